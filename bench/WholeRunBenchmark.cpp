#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "BenchmarkSupport.h"
#include "Quorin.h"

// Whole runs as the tool made them with its first defaults (population 1000,
// initial lengths 4 to 16, at most 64 instructions, weights 1, 2, 2 for
// constants, features and registers, 3 and 0.5 for additions and
// if-less-than, one register per class, statistics log and dumps written),
// and one generation of such a run: breeding, evaluation and the statistics
// block. On the Iris training split and on 10,000 synthetic cases of 8
// features and 4 classes. The "Uncached" variants evaluate every program
// again, as before results were reused; the "AlwaysCached" ones reuse
// results however little work they spare, as before the cache had a floor; the "Unpacked" ones breed on
// instruction objects, as before programs were copied packed. The centroid
// runs score the digits training split by the nearest class centroid of 20
// output registers (4 working registers after them, 20 generations), with
// the widest block loop or ("ScalarLoop") one value at a time: the same
// scoring with one case per lane.

namespace {

using namespace Quorin;
using namespace QuorinBench;

struct DataSet {
    std::vector<std::string> lines;
    unsigned numClasses;
    unsigned numFeatures;
    unsigned generations;
    unsigned centroidOutputs = 0;  ///< scored by the nearest centroid of that many registers when set
};

const DataSet& Iris() {
    static const DataSet data{DataPatterns("iris.train.pat"), 3, 4, 50};
    return data;
}

const DataSet& Digits() {
    static const DataSet data{DataPatterns("digits.train.pat"), 10, 64, 20, 20};
    return data;
}

const DataSet& Synthetic() {
    static const DataSet data{SyntheticPatterns(10000, 4, 8), 4, 8, 20};
    return data;
}

/// The tool's first default configuration for `data`, logging into `folder`.
std::unique_ptr<Config<double>> DefaultRun(const DataSet& data, const LogFolder& folder) {
    std::unique_ptr<Config<double>> config(new Config<double>());
    config->numRegisters = data.numClasses;
    config->numFeatures = data.numFeatures;
    config->argumentFactories->AddElement(InstructionArgumentConstant<double>::Generate, 1);
    config->argumentFactories->AddElement(InstructionArgumentFeature<double>::Generate, 2);
    config->argumentFactories->AddElement(InstructionArgumentRegister<double>::Generate, 2);
    config->operationFactories->AddElement(InstructionOperationPlus<double>::Generate, 3);
    config->operationFactories->AddElement(InstructionOperationIflt<double>::Generate, 0.5);
    config->populationSize = 1000;
    config->numGenerations = data.generations;
    config->minInitialSize = 4;
    config->maxInitialSize = 16;
    config->maxProgramSize = 64;
    config->solutionThreshold = 0;
    config->populationLogInterval = data.generations;
    config->statisticsLogName = folder.Name("statistics");
    config->populationLogPrefix = folder.Name("population");
    if (data.centroidOutputs != 0) {
        config->numOutputRegisters = data.centroidOutputs;
        config->numRegisters = data.centroidOutputs + 4;
        config->centroidFitness = true;
    }
    return config;
}

typedef GenerationalTournamentPopulation<MultiClassProgram<double>, double> Population;

void WholeRun(benchmark::State& state, const DataSet& (*dataSet)()) {
    const DataSet& data = dataSet();
    for (auto _ : state) {
        LogFolder folder;
        std::unique_ptr<Config<double>> config = DefaultRun(data, folder);
        FitnessEnvironment<double> environment(config.get());
        AddCases(environment, data.lines);
        Rand::Init(1);
        Population population(config.get());
        benchmark::DoNotOptimize(population.Evolve(environment));
    }
}

/// A run of `DefaultRun`'s settings on `data`, seed 1, its first
/// generation evaluated.
struct StartedRun {
    explicit StartedRun(const DataSet& data) : config(DefaultRun(data, folder)), environment(config.get()) {
        AddCases(environment, data.lines);
        Rand::Init(1);
        population.reset(new Population(config.get()));
        population->EvaluateFlaggedPrograms(environment);
    }
    void NextGeneration() {
        population->IteratePopulation();
        population->EvaluateFlaggedPrograms(environment);
    }

    LogFolder folder;
    std::unique_ptr<Config<double>> config;
    FitnessEnvironment<double> environment;
    std::unique_ptr<Population> population;
};

void OneGeneration(benchmark::State& state, const DataSet& (*dataSet)()) {
    StartedRun run(dataSet());
    unsigned generation = 0;
    for (auto _ : state) {
        run.NextGeneration();
        run.population->Log(++generation);
    }
}

/// The statistics of each generation of a run (breeding and evaluation
/// not timed): the diversity count, the sums and the fittest program.
void GenerationStatistics(benchmark::State& state, const DataSet& (*dataSet)()) {
    StartedRun run(dataSet());
    for (auto _ : state) {
        state.PauseTiming();
        run.NextGeneration();
        state.ResumeTiming();
        benchmark::DoNotOptimize(run.population->Statistics());
    }
}

/// The text of a population dump, after a few generations.
void PopulationText(benchmark::State& state, const DataSet& (*dataSet)()) {
    StartedRun run(dataSet());
    for (int generation = 0; generation < 5; ++generation) run.NextGeneration();
    for (auto _ : state) benchmark::DoNotOptimize(run.population->ToString(true, true));
}

/// Making the environment of a run from its pattern lines, as `WholeRun`
/// does, or (`byStream`) reading every line by formatted stream extraction,
/// as all lines were read before plain ones were read directly.
void ReadCases(benchmark::State& state, const DataSet& (*dataSet)(), bool byStream) {
    const DataSet& data = dataSet();
    LogFolder folder;
    std::unique_ptr<Config<double>> config = DefaultRun(data, folder);
    for (auto _ : state) {
        FitnessEnvironment<double> environment(config.get());
        if (byStream) {
            for (const std::string& line : data.lines) {
                unsigned classNumber = 0;
                std::vector<double> features;
                detail::ReadPatternLineByStream(line, classNumber, features);
                environment.AddCase(new MultiClassFitnessCase<double>(classNumber, features));
            }
        } else {
            AddCases(environment, data.lines);
        }
        benchmark::DoNotOptimize(environment.NumberOfCases());
    }
}

BENCHMARK_CAPTURE(WholeRun, iris, Iris)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(WholeRun, synthetic10000, Synthetic)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(OneGeneration, iris, Iris)->Iterations(50)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(OneGeneration, synthetic10000, Synthetic)->Iterations(20)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(GenerationStatistics, synthetic10000, Synthetic)->Iterations(20)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(PopulationText, synthetic10000, Synthetic)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(ReadCases, synthetic10000, Synthetic, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(ReadCases, synthetic10000_byStream, Synthetic, true)->Unit(benchmark::kMillisecond);

// -- results reused or not
void WholeRunUncached(benchmark::State& state, const DataSet& (*dataSet)()) {
    Uncached uncached;
    WholeRun(state, dataSet);
}

BENCHMARK_CAPTURE(WholeRunUncached, iris, Iris)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(WholeRunUncached, synthetic10000, Synthetic)->Iterations(1)->Unit(benchmark::kMillisecond);

/// Keeps and looks up every result while alive, however small the work.
class AlwaysCached {
public:
    AlwaysCached() : kept(detail::evaluationCacheMinimumWork) { detail::evaluationCacheMinimumWork = 0; }
    ~AlwaysCached() { detail::evaluationCacheMinimumWork = kept; }

private:
    std::size_t kept;
};

void WholeRunAlwaysCached(benchmark::State& state, const DataSet& (*dataSet)()) {
    AlwaysCached cached;
    WholeRun(state, dataSet);
}

BENCHMARK_CAPTURE(WholeRunAlwaysCached, iris, Iris)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(WholeRunAlwaysCached, synthetic10000, Synthetic)->Iterations(1)->Unit(benchmark::kMillisecond);

/// Breeds on instruction objects while alive, as before programs were
/// copied packed.
class Unpacked {
public:
    Unpacked() { detail::packedBreedingEnabled = false; }
    ~Unpacked() { detail::packedBreedingEnabled = true; }
};

void WholeRunUnpacked(benchmark::State& state, const DataSet& (*dataSet)()) {
    Unpacked unpacked;
    WholeRun(state, dataSet);
}

BENCHMARK_CAPTURE(WholeRunUnpacked, iris, Iris)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(WholeRunUnpacked, synthetic10000, Synthetic)->Iterations(1)->Unit(benchmark::kMillisecond);

/// Runs the compiled path's block loop one value at a time while alive.
class ScalarLoop {
public:
    ScalarLoop() { detail::compiledBlockLoop = detail::BlockLoop::scalar; }
    ~ScalarLoop() { detail::compiledBlockLoop = detail::BlockLoop::widest; }
};

void WholeRunScalarLoop(benchmark::State& state, const DataSet& (*dataSet)()) {
    ScalarLoop scalar;
    WholeRun(state, dataSet);
}

BENCHMARK_CAPTURE(WholeRun, digitsCentroid, Digits)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(WholeRunScalarLoop, digitsCentroid, Digits)->Iterations(1)->Unit(benchmark::kMillisecond);
// -- end

}  // namespace

BENCHMARK_MAIN();
