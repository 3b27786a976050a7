// The program text is the source of a function over registers r and
// features cf. These tests compile the text of many programs into one driver
// with the project's compiler, run it, and compare the registers it leaves
// with the program's own Execute.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iomanip>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "Config.h"
#include "FitnessEnvironment.h"
#include "InstructionArgument.h"
#include "InstructionOperation.h"
#include "Program.h"
#include "Rand.h"
#include "TestSupport.h"

using Quorin::Config;
using Quorin::FitnessEnvironment;
using Quorin::IProgram;
using Quorin::MultiClassProgram;
using Quorin::Rand;

namespace {

/// Multiples of 1/8 in [-2, 2]: constants whose text reads back exactly.
Quorin::IInstructionArgument<double>* ExactConstant(Config<double>* config) {
    return new QuorinTest::FixedConstant(config, (static_cast<int>(Rand::Int(33)) - 16) / 8.0);
}

/// Feature values that print exactly, so the driver sees the same cases.
std::vector<double> RandomFeatures(unsigned count) {
    static const double values[] = {-2, -1, -0.5, 0, 0.25, 0.5, 1, 2};
    std::vector<double> features;
    for (unsigned i = 0; i < count; ++i) features.push_back(values[Rand::Int(8)]);
    return features;
}

/// One function of the driver: a program text and the registers that the
/// matching Execute left on each case.
struct Exported {
    std::string name;
    std::string text;
    unsigned registers;
    std::vector<std::vector<double>> features;
    std::vector<std::vector<double>> expected;
};

std::string Exact(double value) {
    std::ostringstream out;
    out << std::setprecision(17) << value;
    return out.str();
}

/// Collects program texts with their expected results, then compiles and
/// runs them all at once.
class ExportedTexts {
public:
    /// Adds the text of `program` with introns commented, against the run of
    /// `reference` under the same fresh marks, and, when the text is a
    /// complete function body, the text without comments against the run of
    /// `reference` with every mark cleared. `reference` is `program` itself
    /// when its constants print exactly, otherwise the same instructions with
    /// the constants as printed. Returns the expected results of the two.
    std::pair<std::vector<std::vector<double>>, std::vector<std::vector<double>>> Add(
        const std::string& name, IProgram<double>& program, IProgram<double>& reference,
        FitnessEnvironment<double>& environment, const std::vector<std::vector<double>>& features, bool showFitness) {
        program.UpdateFitness(environment);
        reference.MarkIntrons();
        EXPECT_EQ(QuorinTest::IntronFlags(reference), QuorinTest::IntronFlags(program)) << name;
        const std::string commented = program.ToString(showFitness, true);
        ExpectGuardedLinesLive(name, commented);
        auto marked = QuorinTest::RegistersOnEveryCase(reference, environment);
        exported.push_back({name + " (introns commented)", commented, RegisterCount(program), features, marked});

        for (auto* instruction : reference.RawAccessToTheInternalInstructions()) instruction->isIntron = false;
        auto unmarked = QuorinTest::RegistersOnEveryCase(reference, environment);
        const auto& instructions = program.ConstRawAccessToTheInternalInstructions();
        if (instructions.empty() || !instructions.back()->IsConditional())
            exported.push_back(
                {name, program.ToString(showFitness, false), RegisterCount(program), features, unmarked});
        return {marked, unmarked};
    }

    /// Compiles every text into one driver, runs it and compares each
    /// function's registers with the expected ones, exactly.
    void CompileRunAndCompare() const {
        QuorinTest::TempDirectory directory;
        {
            std::ofstream source("driver.cpp", std::ios::binary);
            source << DriverSource();
        }
        const std::string compile = std::string(QUORIN_CXX_COMPILER) + " -std=c++17 -o driver driver.cpp 2>&1";
        QuorinTest::CommandResult compiled = QuorinTest::RunCommand(compile);
        ASSERT_EQ(compiled.status, 0) << "the exported texts do not compile:\n" << compiled.output;
        QuorinTest::CommandResult run = QuorinTest::RunCommand("./driver");
        ASSERT_EQ(run.status, 0) << run.output;

        std::istringstream lines(run.output);
        for (const Exported& function : exported) {
            for (std::size_t c = 0; c < function.features.size(); ++c) {
                std::string line;
                ASSERT_TRUE(std::getline(lines, line)) << "driver output ends early at " << function.name;
                std::istringstream values(line);
                std::vector<double> registers;
                for (double value; values >> value;) registers.push_back(value);
                EXPECT_EQ(registers, function.expected[c]) << function.name << ", case " << c << ":\n" << function.text;
            }
        }
        std::string rest;
        EXPECT_FALSE(std::getline(lines, rest)) << "unexpected driver output: " << rest;
    }

private:
    static unsigned RegisterCount(const IProgram<double>& program) { return program.OutputRegisters().Size(); }

    /// With fresh marks, every uncommented conditional guards an uncommented
    /// line.
    static void ExpectGuardedLinesLive(const std::string& name, const std::string& text) {
        std::istringstream in(text);
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
            if (lines[i].compare(0, 4, "\tif(") != 0) continue;
            const std::string& next = lines[i + 1];
            EXPECT_TRUE(next.size() > 1 && next[0] == '\t' && next.compare(0, 3, "\t//") != 0)
                << name << ": line " << i + 1 << " guards no live line:\n"
                << text;
        }
    }

    /// Each text gets the minimal declaration it needs; the macro gives every
    /// one its own namespace so that they can share one translation unit.
    std::string DriverSource() const {
        std::ostringstream source;
        source << "#include <cstdio>\n#include <vector>\n\n";
        for (std::size_t k = 0; k < exported.size(); ++k) {
            source << "#define Quorin QuorinExport" << k << "\n"
                   << "namespace Quorin { struct Program { template <class T> static void Execute(std::vector<T>& r, "
                      "const std::vector<T>& cf); }; }\n"
                   << exported[k].text << "\n#undef Quorin\n\n";
        }
        source << "static void Run(void (*function)(std::vector<double>&, const std::vector<double>&), unsigned n,\n"
                  "                const std::vector<double>& cf) {\n"
                  "    std::vector<double> r(n, 0.0);\n"
                  "    function(r, cf);\n"
                  "    for (double value : r) std::printf(\"%.17g \", value);\n"
                  "    std::printf(\"\\n\");\n"
                  "}\n\n"
                  "int main() {\n";
        for (std::size_t k = 0; k < exported.size(); ++k) {
            for (const std::vector<double>& features : exported[k].features) {
                source << "    Run(&QuorinExport" << k << "::Program::Execute<double>, " << exported[k].registers
                       << ", {";
                for (std::size_t i = 0; i < features.size(); ++i) source << (i ? ", " : "") << Exact(features[i]);
                source << "});\n";
            }
        }
        source << "    return 0;\n}\n";
        return source.str();
    }

    std::vector<Exported> exported;
};

class ProgramTextTest : public QuorinTest::Seeded {};

TEST_F(ProgramTextTest, ExampleProgramsCompileToTheirExecution) {
    struct Example {
        const char* name;
        unsigned registers;
        std::vector<std::string> instructions;
    } examples[] = {
        {"A", 4, {"if(cf[0] < cf[1])", "if(cf[2] < cf[3])", "r[1] = r[1] + 0.5;", "r[2] = r[2] + 0.5;"}},
        {"B", 4, {"r[1] = cf[0] + 0.5;", "if(r[1] < cf[1])", "r[0] = r[0] + 0.25;", "r[1] = cf[1] + 0.75;"}},
        {"C", 4, {"r[0] = cf[0] + 0.5;", "if(cf[1] < cf[0])", "r[0] = cf[1] + 0.75;"}},
        {"worked example",
         3,
         {"r[2] = cf[1] + 0.5;", "if(cf[0] < r[1])", "r[0] = r[0] + -0.25;", "r[2] = r[1] + cf[0];"}},
        {"empty", 4, {}},
        {"last conditional", 4, {"r[3] = cf[2] + 1e-07;", "if(cf[0] < -0.5)"}},
        {"constants in every notation",
         4,
         {"r[0] = cf[0] + 1e-07;", "r[1] = r[0] + -0.736924;", "r[2] = 1.2e+06 + 100;", "if(r[3] < 0)",
          "r[3] = r[3] + r[3];", "r[3] = r[3] + 1e-05;"}},
        {"guarded chain",
         4,
         {"if(cf[0] < cf[1])", "if(r[0] < cf[2])", "if(cf[3] < 1)", "r[0] = r[0] + cf[0];", "if(r[0] < cf[1])",
          "r[1] = r[0] + r[0];", "r[2] = r[1] + r[1];", "r[0] = cf[3] + cf[2];"}},
    };
    ExportedTexts texts;
    std::vector<std::pair<std::vector<std::vector<double>>, std::vector<std::vector<double>>>> results;
    for (std::size_t e = 0; e < sizeof(examples) / sizeof(examples[0]); ++e) {
        const Example& example = examples[e];
        auto config = QuorinTest::MakeConfig(example.registers, 4);
        FitnessEnvironment<double> environment(config.get());
        std::vector<std::vector<double>> features;
        for (int c = 0; c < 12; ++c) {
            features.push_back(RandomFeatures(4));
            QuorinTest::AddCase(environment, c % example.registers, features.back());
        }
        auto program = QuorinTest::MakeProgram(config.get(), example.instructions);
        results.push_back(texts.Add(example.name, *program, *program, environment, features, e % 2 == 0));
    }
    // Program C is where the two texts part: a false condition leaves the
    // intron's write in place only when it runs.
    EXPECT_NE(results[2].first, results[2].second);
    texts.CompileRunAndCompare();
}

TEST_F(ProgramTextTest, RandomProgramsCompileToTheirExecution) {
    using Operation = Quorin::OperationFactory<double>;
    using Argument = Quorin::ArgumentFactory<double>;
    const Operation plus = &Quorin::InstructionOperationPlus<double>::Generate;
    const Operation iflt = &Quorin::InstructionOperationIflt<double>::Generate;
    const Argument constant = &Quorin::InstructionArgumentConstant<double>::Generate;
    const Argument feature = &Quorin::InstructionArgumentFeature<double>::Generate;
    const Argument reg = &Quorin::InstructionArgumentRegister<double>::Generate;
    struct Setup {
        const char* name;
        unsigned registers;
        unsigned features;
        std::vector<std::pair<Operation, double>> operations;
        std::vector<std::pair<Argument, double>> arguments;
        bool exactConstants;
    } setups[] = {
        {"all kinds", 4, 4, {{plus, 1}, {iflt, 1}}, {{constant, 1}, {feature, 1}, {reg, 1}}, false},
        {"one register", 1, 2, {{plus, 3}, {iflt, 1}}, {{constant, 1}, {feature, 2}}, false},
        {"mostly conditionals", 6, 1, {{plus, 1}, {iflt, 3}}, {{reg, 2}, {feature, 1}}, true},
        {"exact constants", 3, 3, {{plus, 1}, {iflt, 1}}, {{&ExactConstant, 1}, {feature, 1}, {reg, 2}}, true},
    };
    ExportedTexts texts;
    for (const Setup& setup : setups) {
        Config<double> config;
        config.numRegisters = setup.registers;
        config.numFeatures = setup.features;
        for (const auto& operation : setup.operations)
            config.operationFactories->AddElement(operation.first, operation.second);
        for (const auto& argument : setup.arguments)
            config.argumentFactories->AddElement(argument.first, argument.second);
        FitnessEnvironment<double> environment(&config);
        std::vector<std::vector<double>> features;
        for (unsigned c = 0; c < 6; ++c) {
            features.push_back(RandomFeatures(setup.features));
            QuorinTest::AddCase(environment, c % setup.registers, features.back());
        }
        for (int p = 0; p < 10; ++p) {
            const std::string name = std::string(setup.name) + " #" + std::to_string(p);
            MultiClassProgram<double> program(Rand::Int(30), &config);
            if (setup.exactConstants) {
                texts.Add(name, program, program, environment, features, p % 2 == 0);
                continue;
            }
            std::vector<std::string> lines;
            for (const auto* instruction : program.ConstRawAccessToTheInternalInstructions())
                lines.push_back(instruction->ToString(false));
            auto printed = QuorinTest::MakeProgram(&config, lines);
            ASSERT_EQ(printed->ToString(false, false), program.ToString(false, false)) << name;
            texts.Add(name, program, *printed, environment, features, p % 2 == 0);
        }
    }
    texts.CompileRunAndCompare();
}

}  // namespace
