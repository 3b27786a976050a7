#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iomanip>
#include <iterator>
#include <locale>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "Config.h"
#include "FitnessCase.h"
#include "FitnessEnvironment.h"
#include "FitnessMeasure.h"
#include "Instruction.h"
#include "InstructionArgument.h"
#include "InstructionOperation.h"
#include "OperationTable.h"
#include "Program.h"
#include "Rand.h"
#include "RegisterCollection.h"
#include "WeightedCollection.h"

namespace QuorinTest {

/// Reseeds the process-wide generator before every test, so that test order
/// never matters.
class Seeded : public ::testing::Test {
protected:
    void SetUp() override { Quorin::Rand::Init(1); }
};

/// Asserts that `action` throws a std::string equal to `message`.
inline void ExpectThrowsMessage(const std::function<void()>& action, const std::string& message) {
    try {
        action();
    } catch (const std::string& thrown) {
        EXPECT_EQ(thrown, message);
        return;
    } catch (...) {
        ADD_FAILURE() << "threw something other than a std::string";
        return;
    }
    ADD_FAILURE() << "did not throw; expected \"" << message << "\"";
}

/// The next `count` raw draws after seeding with `seed`, then the one after:
/// used to check how many draws an operation made.
inline int RawDrawAfter(unsigned seed, unsigned count) {
    std::srand(seed);
    for (unsigned i = 0; i < count; ++i) std::rand();
    return std::rand();
}

/// True when the next raw draw is the one that follows `count` draws after
/// seeding with `seed`: an operation started right after `Rand::Init(seed)`
/// made exactly `count` draws. Reseeds the generator.
inline bool DrewExactly(unsigned seed, unsigned count) {
    const int next = std::rand();  // before RawDrawAfter reseeds
    return next == RawDrawAfter(seed, count);
}

/// A decimal comma, for checks that a global locale other than the
/// classic one is honoured.
struct CommaPunctuation : std::numpunct<char> {
    char do_decimal_point() const override { return ','; }
};

/// The classic locale with a decimal comma.
inline std::locale DecimalCommaLocale() { return std::locale(std::locale::classic(), new CommaPunctuation); }

/// Result of running a command: its standard output and exit status.
struct CommandResult {
    std::string output;
    int status;
};

/// Runs `command` through the shell and captures its standard output.
inline CommandResult RunCommand(const std::string& command) {
    CommandResult result{"", -1};
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return result;
    std::array<char, 4096> buffer;
    std::size_t read;
    while ((read = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0) result.output.append(buffer.data(), read);
    int status = pclose(pipe);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

/// The rows of a plain CSV text (no quotes), each split at its commas.
inline std::vector<std::vector<std::string>> CsvRows(const std::string& text) {
    std::vector<std::vector<std::string>> rows;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        std::vector<std::string> fields;
        std::istringstream cells(line);
        for (std::string cell; std::getline(cells, cell, ',');) fields.push_back(cell);
        rows.push_back(fields);
    }
    return rows;
}

/// Path of a demonstration program.
inline std::string DemoPath(const std::string& name) { return std::string(QUORIN_DEMO_DIR) + "/" + name; }

/// A fresh, empty directory that the process works in while the object
/// lives; the old working directory is restored and the directory removed
/// afterwards. For tests that write files through relative names.
class TempDirectory {
public:
    TempDirectory() : previous(std::filesystem::current_path()) {
        std::string pattern = (std::filesystem::temp_directory_path() / "quorin-test-XXXXXX").string();
        if (mkdtemp(&pattern[0]) == nullptr) throw std::string("QuorinTest::TempDirectory - mkdtemp failed");
        path = pattern;
        std::filesystem::current_path(path);
    }
    TempDirectory(const TempDirectory&) = delete;
    TempDirectory& operator=(const TempDirectory&) = delete;
    ~TempDirectory() {
        std::error_code ignored;
        std::filesystem::current_path(previous, ignored);
        std::filesystem::remove_all(path, ignored);
    }

    const std::filesystem::path& Path() const { return path; }

private:
    std::filesystem::path previous;
    std::filesystem::path path;
};

/// The names of the entries of `folder`.
inline std::set<std::string> Entries(const std::filesystem::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        names.insert(entry.path().filename().string());
    return names;
}

/// The whole content of the file `name`, or the empty text when it cannot be
/// read.
inline std::string ReadFile(const std::string& name) {
    std::ifstream in(name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

/// Appends the addition and the if-less-than (the table's first two rows, the
/// instruction set the tests' expected draws were recorded with) and all
/// three argument kinds (constant, feature, register) to the collections of
/// `config`, each at weight 1.
inline void AddAllFactories(Quorin::Config<double>& config) {
    config.operationFactories->AddElement(Quorin::OperationTable<double>::Rows()[0].factory, 1);
    config.operationFactories->AddElement(Quorin::OperationTable<double>::Rows()[1].factory, 1);
    config.argumentFactories->AddElement(&Quorin::InstructionArgumentConstant<double>::Generate, 1);
    config.argumentFactories->AddElement(&Quorin::InstructionArgumentFeature<double>::Generate, 1);
    config.argumentFactories->AddElement(&Quorin::InstructionArgumentRegister<double>::Generate, 1);
}

/// Replaces the factories of `collection`, either collection of a
/// configuration, by `factories`, each at weight 1.
template <class Factory>
void ReplaceFactories(Quorin::WeightedCollection<Factory>*& collection, const std::vector<Factory>& factories) {
    std::unique_ptr<Quorin::WeightedCollection<Factory>> replacement(new Quorin::WeightedCollection<Factory>());
    for (Factory factory : factories) replacement->AddElement(factory, 1);
    delete collection;
    collection = replacement.release();
}

/// A configuration of `registers` registers and `features` features whose
/// collections hold both operations and all three argument kinds, each at
/// weight 1.
inline std::unique_ptr<Quorin::Config<double>> MakeConfig(unsigned registers, unsigned features) {
    std::unique_ptr<Quorin::Config<double>> config(new Quorin::Config<double>());
    config->numRegisters = registers;
    config->numFeatures = features;
    AddAllFactories(*config);
    return config;
}

/// Arguments with a chosen constant or index: the library's own classes,
/// which draw nothing when built from a value.
using FixedConstant = Quorin::InstructionArgumentConstant<double>;
using FixedFeature = Quorin::InstructionArgumentFeature<double>;
using FixedRegister = Quorin::InstructionArgumentRegister<double>;

/// A new argument read from its text: "r[i]", "cf[i]" or a number (read
/// with full precision). Throws a std::string for any other text.
inline Quorin::IInstructionArgument<double>* ParseArgument(Quorin::Config<double>* config, const std::string& text) {
    auto index = [&text](std::size_t start) {
        std::string digits = text.substr(start, text.size() - start - 1);
        if (text.back() != ']' || digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos)
            throw "QuorinTest::ParseArgument - bad argument " + text;
        return static_cast<unsigned>(std::stoul(digits));
    };
    if (text.compare(0, 2, "r[") == 0) return new FixedRegister(config, index(2));
    if (text.compare(0, 3, "cf[") == 0) return new FixedFeature(config, index(3));
    std::size_t used = 0;
    double constant = 0;
    try {
        constant = std::stod(text, &used);
    } catch (...) {
    }
    if (used == 0 || used != text.size()) throw "QuorinTest::ParseArgument - bad argument " + text;
    return new FixedConstant(config, constant);
}

/// A new instruction read from its text form, "r[1] = cf[0] + 0.5;" or
/// "if(cf[0] < r[1])" (a conditional gets destination r[0]). The operator
/// symbol picks the operation. Throws a std::string for a text it cannot
/// read. Draws nothing.
inline Quorin::Instruction<double>* ParseInstruction(Quorin::Config<double>* config, const std::string& text) {
    std::string body = text;
    std::string destinationText = "r[0]";
    if (body.compare(0, 3, "if(") == 0 && body.back() == ')') {
        body = body.substr(3, body.size() - 4);
    } else if (!body.empty() && body.back() == ';') {
        body.pop_back();
        std::size_t equals = body.find(" = ");
        if (equals == std::string::npos) throw "QuorinTest::ParseInstruction - bad instruction " + text;
        destinationText = body.substr(0, equals);
        body = body.substr(equals + 3);
    } else {
        throw "QuorinTest::ParseInstruction - bad instruction " + text;
    }
    std::istringstream in(body);
    std::string first, symbol, second, rest;
    if (!(in >> first >> symbol >> second) || (in >> rest))
        throw "QuorinTest::ParseInstruction - bad instruction " + text;
    const Quorin::OperationRow<double>* row = Quorin::OperationTable<double>::OfSymbol(symbol);
    if (row == nullptr) throw "QuorinTest::ParseInstruction - bad operator in " + text;
    std::unique_ptr<Quorin::IInstructionOperation<double>> operation(row->factory(config));
    std::unique_ptr<Quorin::IInstructionArgument<double>> destination(ParseArgument(config, destinationText));
    if (destination->ArgumentType() != 2) throw "QuorinTest::ParseInstruction - bad destination in " + text;
    std::unique_ptr<Quorin::IInstructionArgument<double>> firstArgument(ParseArgument(config, first));
    std::unique_ptr<Quorin::IInstructionArgument<double>> secondArgument(ParseArgument(config, second));
    return new Quorin::Instruction<double>(
        config, operation.release(), static_cast<Quorin::InstructionArgumentRegister<double>*>(destination.release()),
        firstArgument.release(), secondArgument.release());
}

/// A program of the given instruction texts (see ParseInstruction), in
/// order; fitness 0 and stale.
inline std::unique_ptr<Quorin::MultiClassProgram<double>> MakeProgram(Quorin::Config<double>* config,
                                                                      const std::vector<std::string>& texts) {
    std::unique_ptr<Quorin::MultiClassProgram<double>> program(new Quorin::MultiClassProgram<double>(0, config));
    auto& instructions = program->RawAccessToTheInternalInstructions();
    for (const std::string& text : texts) {
        std::unique_ptr<Quorin::Instruction<double>> instruction(ParseInstruction(config, text));
        instructions.push_back(instruction.get());
        instruction.release();
    }
    return program;
}

/// True when the compiled evaluation path takes the whole evaluation of
/// `program` on `environment`. Scores into a scratch measure and register
/// bank; the program's intron flags are set as its evaluation sets them.
inline bool RunsCompiled(Quorin::MultiClassProgram<double>& program, Quorin::Config<double>* config,
                         Quorin::FitnessEnvironment<double>& environment) {
    Quorin::MultiClassFitnessMeasure<double> measure(config);
    Quorin::RegisterCollection<double> registers(config->NumberOfOutputs());
    return Quorin::detail::EvaluateCompiled<double>(
               program, program.RawAccessToTheInternalInstructions(), config->numRegisters, config->NumberOfOutputs(),
               &measure, registers, environment) == Quorin::detail::CompiledOutcome::evaluated;
}

/// A MultiClassProgram in all but its dynamic type, so that its evaluation
/// always takes the virtual path.
class VirtualPathProgram : public Quorin::MultiClassProgram<double> {
public:
    explicit VirtualPathProgram(const Quorin::MultiClassProgram<double>& source)
        : Quorin::MultiClassProgram<double>(source) {}
};

/// The intron flags of a program's instructions, first to last.
inline std::vector<bool> IntronFlags(const Quorin::IProgram<double>& program) {
    std::vector<bool> flags;
    for (const Quorin::Instruction<double>* instruction : program.ConstRawAccessToTheInternalInstructions())
        flags.push_back(instruction->isIntron);
    return flags;
}

/// The registers `program` leaves on every case of `environment`, each run
/// from zeroed registers under the marks it holds.
inline std::vector<std::vector<double>> RegistersOnEveryCase(Quorin::IProgram<double>& program,
                                                             Quorin::FitnessEnvironment<double>& environment) {
    std::vector<std::vector<double>> result;
    for (bool more = environment.LoadFirstCase(); more; more = environment.LoadNextCase()) {
        environment.ZeroRegisters();
        program.Execute(environment);
        result.push_back(program.OutputRegisters().values);
    }
    return result;
}

/// Appends to `environment` a multi-class case of class `classNumber` with
/// the given features.
inline void AddCase(Quorin::FitnessEnvironment<double>& environment, unsigned classNumber,
                    const std::vector<double>& features) {
    environment.AddCase(new Quorin::MultiClassFitnessCase<double>(classNumber, features));
}

/// A fitness case of another kind than multi-class, with the given features.
class PlainCase : public Quorin::IFitnessCase<double> {
public:
    explicit PlainCase(const std::vector<double>& values = {}) { features = values; }
    void MakeAbstract() const override {}
};

/// The fixture of the population suites: ten programs of 2 to 4
/// instructions, culled to 4, over one register and four features, with all
/// factories at weight 1. With one register every program predicts class 0,
/// so a program's fitness is the number of its cases of another class.
class OneRegisterPopulationTest : public Seeded {
protected:
    void SetUp() override {
        Seeded::SetUp();
        config.numRegisters = 1;
        config.numFeatures = 4;
        AddAllFactories(config);
        config.minInitialSize = 2;
        config.maxInitialSize = 4;
        config.maxProgramSize = 4;
        config.populationSize = 10;
    }

    /// Adds `misclassified` cases of class 1, each with four features, or
    /// one case of class 0 when that is 0.
    static void Fill(Quorin::FitnessEnvironment<double>& environment, unsigned misclassified) {
        if (misclassified == 0) environment.AddCase(new Quorin::MultiClassFitnessCase<double>("c 0 0 0 zero 1 2 3 4"));
        for (unsigned i = 0; i < misclassified; ++i)
            environment.AddCase(new Quorin::MultiClassFitnessCase<double>("c 0 0 1 one 1 2 3 4"));
    }

    /// Evaluates `program` on cases from Fill, which give it that fitness.
    void SetFitness(Quorin::IProgram<double>* program, unsigned fitness) {
        Quorin::FitnessEnvironment<double> environment(&config);
        Fill(environment, fitness);
        program->UpdateFitness(environment);
    }

    Quorin::Config<double> config;
};

}  // namespace QuorinTest
