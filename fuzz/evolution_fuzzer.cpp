// A short evolution driven by the input: a seed value, a small configuration
// (the edge values the library defines included: lengths 0, a reversed length
// range, maxProgramSize 0, one register, populations of 0 and 1, a log
// interval of 0, zero weights) and a handful of cases written as pattern
// lines. Any exception, crash, leak or undefined behaviour is a finding;
// afterwards the run is checked against what Evolve promises and repeated
// with the same seed value, which must give the same logs byte for byte.
#include <fuzzer/FuzzedDataProvider.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "Config.h"
#include "FitnessCase.h"
#include "FitnessEnvironment.h"
#include "GenerationalTournamentPopulation.h"
#include "InstructionArgument.h"
#include "InstructionOperation.h"
#include "Program.h"
#include "Rand.h"

namespace {

using namespace Quorin;
typedef double T;
typedef MultiClassProgram<T> Program;

// Lets the checks see every program.
class Population : public GenerationalTournamentPopulation<Program, T> {
public:
    using GenerationalTournamentPopulation<Program, T>::GenerationalTournamentPopulation;
    const std::vector<IProgram<T>*>& Programs() const { return programs; }
};

// Scratch directory for the logs of every run; made once, emptied after
// every input and removed at exit.
std::string scratch;

void RemoveScratch() { rmdir(scratch.c_str()); }

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

struct Settings {
    unsigned seed;
    unsigned numRegisters, numFeatures;
    double weights[5];  // constant, feature, register, plus, if-less-than
    unsigned minInitialSize, maxInitialSize, maxProgramSize;
    unsigned populationSize, numGenerations, populationLogInterval;
    T solutionThreshold;
    std::vector<std::string> lines;
};

Settings Read(FuzzedDataProvider& input) {
    Settings s;
    s.seed = input.ConsumeIntegral<unsigned>();
    s.numRegisters = input.ConsumeIntegralInRange<unsigned>(1, 4);
    s.numFeatures = input.ConsumeIntegralInRange<unsigned>(1, 4);
    for (double& weight : s.weights) weight = input.ConsumeIntegralInRange<unsigned>(0, 3);
    s.minInitialSize = input.ConsumeIntegralInRange<unsigned>(0, 8);
    s.maxInitialSize = input.ConsumeIntegralInRange<unsigned>(0, 8);
    s.maxProgramSize = input.ConsumeIntegralInRange<unsigned>(0, 16);
    s.populationSize = input.ConsumeIntegralInRange<unsigned>(0, 12);
    s.numGenerations = input.ConsumeIntegralInRange<unsigned>(0, 5);
    s.populationLogInterval = input.ConsumeIntegralInRange<unsigned>(0, 3);
    s.solutionThreshold = T(input.ConsumeIntegralInRange<int>(-1, 2));
    const unsigned cases = input.ConsumeIntegralInRange<unsigned>(1, 6);
    for (unsigned c = 0; c < cases; ++c) {
        std::ostringstream line;
        line.precision(std::numeric_limits<T>::max_digits10);
        line << "case" << c << " x y " << input.ConsumeIntegralInRange<unsigned>(0, s.numRegisters) << " label";
        for (unsigned f = 0; f < s.numFeatures; ++f) line << " " << input.ConsumeFloatingPoint<T>();
        s.lines.push_back(line.str());
    }
    return s;
}

// One run, seeded afresh with the input's seed value; returns Evolve's result
// and passes back the statistics log and the final population's text. Every
// log file is checked and removed.
unsigned Run(const Settings& s, std::string& statistics, std::string& finalText) {
    Config<T> config;
    config.numRegisters = s.numRegisters;
    config.numFeatures = s.numFeatures;
    // A zero weight added last after nonzero ones is reachable only when a
    // draw rounds to 1.0, about once in 2^31 draws, and a mutation that can
    // differ only through it redraws until it does: correct, but minutes per
    // mutation. Such an entry is left out, as the tool leaves out every
    // zero-weight entry; zero weights elsewhere, and all-zero collections,
    // stay in.
    const auto add = [](auto& collection, auto factory, double weight, bool last) {
        if (last && weight == 0 && collection.TotalWeight() > 0) return;
        collection.AddElement(factory, weight);
    };
    add(*config.argumentFactories, InstructionArgumentConstant<T>::Generate, s.weights[0], false);
    add(*config.argumentFactories, InstructionArgumentFeature<T>::Generate, s.weights[1], false);
    add(*config.argumentFactories, InstructionArgumentRegister<T>::Generate, s.weights[2], true);
    add(*config.operationFactories, InstructionOperationPlus<T>::Generate, s.weights[3], false);
    add(*config.operationFactories, InstructionOperationIflt<T>::Generate, s.weights[4], true);
    config.minInitialSize = s.minInitialSize;
    config.maxInitialSize = s.maxInitialSize;
    config.maxProgramSize = s.maxProgramSize;
    config.populationSize = s.populationSize;
    config.numGenerations = s.numGenerations;
    config.populationLogInterval = s.populationLogInterval;
    config.solutionThreshold = s.solutionThreshold;
    config.statisticsLogName = scratch + "/stats";
    config.populationLogPrefix = scratch + "/pop";

    FitnessEnvironment<T> environment(&config);
    for (const std::string& line : s.lines) environment.AddCase(MultiClassFitnessCase<T>::Generate(line));

    Rand::Init(s.seed);
    Population population(&config);
    const unsigned result = population.Evolve(environment);

    if (result > s.numGenerations + 1) std::abort();
    if (population.Size() != s.populationSize) std::abort();
    if ((result <= s.numGenerations) != population.SolutionExists()) std::abort();
    if (s.populationSize == 0 && population.GetFittestProgram() != nullptr) std::abort();
    // Every generation bred is culled to maxProgramSize.
    if (result > 0 && s.numGenerations > 0)
        for (const IProgram<T>* program : population.Programs())
            if (program->Size() > s.maxProgramSize) std::abort();
    finalText = population.ToString(true, true);

    // "initial" is always dumped; generation g only when the interval divides it.
    const std::string initial = config.populationLogPrefix + ".initial.txt";
    if (result == 0 && ReadFile(initial) != population.ToString(true, true) + "\n") std::abort();
    if (std::remove(initial.c_str()) != 0) std::abort();
    const unsigned logged = result > s.numGenerations ? s.numGenerations : result;
    for (unsigned g = 1; g <= s.numGenerations; ++g) {
        const std::string dump = config.populationLogPrefix + "." + std::to_string(g) + ".txt";
        const bool expected = g <= logged && s.populationLogInterval != 0 && g % s.populationLogInterval == 0;
        if ((std::remove(dump.c_str()) == 0) != expected) std::abort();
    }

    statistics = ReadFile(config.statisticsLogName + ".txt");
    if (std::remove((config.statisticsLogName + ".txt").c_str()) != 0) std::abort();
    return result;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    std::string pattern = (std::filesystem::temp_directory_path() / "quorin-evolution-fuzzer-XXXXXX").string();
    std::vector<char> path(pattern.begin(), pattern.end());
    path.push_back('\0');
    if (mkdtemp(path.data()) == nullptr) std::abort();
    scratch = path.data();
    std::atexit(RemoveScratch);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    const Settings settings = Read(input);

    std::string firstLog, secondLog, firstText, secondText;
    const unsigned first = Run(settings, firstLog, firstText);
    const unsigned second = Run(settings, secondLog, secondText);
    if (first != second || firstLog != secondLog || firstText != secondText) std::abort();

    // One statistics block per logged generation: "initial", then 1 .. result
    // (or 1 .. numGenerations when no solution was found).
    const unsigned logged = first > settings.numGenerations ? settings.numGenerations : first;
    std::size_t blocks = 0;
    for (std::size_t at = firstLog.find("Diversity:"); at != std::string::npos;
         at = firstLog.find("Diversity:", at + 1))
        ++blocks;
    if (blocks != logged + 1u) std::abort();
    return 0;
}
