#include <benchmark/benchmark.h>

#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "BenchmarkSupport.h"
#include "Quorin.h"
#include "threads/ThreadedPopulation.h"

// One generation of a population of 500: IteratePopulation followed by
// EvaluateFlaggedPrograms. Both program classes draw the same random
// numbers and get the same fitness values, so with the same number of
// iterations the two runs breed and evaluate exactly the same programs; the
// second of the two to run on a data set checks that and throws otherwise.

namespace {

using namespace Quorin;
using namespace QuorinBench;

struct DataSet {
    std::vector<std::string> lines;
    unsigned numClasses;
    unsigned numFeatures;
};

/// What a run left: the population's text and the next draw.
struct Outcome {
    std::string population;
    unsigned nextDraw;
};

std::map<const DataSet*, Outcome>& Outcomes() {
    static std::map<const DataSet*, Outcome> outcomes;
    return outcomes;
}

const DataSet& Iris() {
    static const DataSet data{DataPatterns("iris.train.pat"), 3, 4};
    return data;
}

const DataSet& Synthetic() {
    static const DataSet data{SyntheticPatterns(10000, 4, 8), 4, 8};
    return data;
}

template <class P>
void Generation(benchmark::State& state, const DataSet& (*dataSet)()) {
    const DataSet& data = dataSet();
    Config<double> config;
    UseLibraryParts(config, data.numClasses, data.numFeatures);
    config.minInitialSize = 8;
    config.maxInitialSize = 64;
    config.maxProgramSize = 128;
    config.populationSize = 500;
    FitnessEnvironment<double> environment(&config);
    AddCases(environment, data.lines);
    Rand::Init(7);
    GenerationalTournamentPopulation<P, double> population(&config);
    population.EvaluateFlaggedPrograms(environment);
    for (auto _ : state) {
        population.IteratePopulation();
        population.EvaluateFlaggedPrograms(environment);
    }
    state.counters["best"] = population.GetFittestProgram()->Fitness();
    const Outcome outcome{population.ToString(true, true), Rand::Int(1000000)};
    auto known = Outcomes().emplace(&data, outcome);
    if (!known.second &&
        (known.first->second.population != outcome.population || known.first->second.nextDraw != outcome.nextDraw))
        throw std::logic_error("the two program classes ended in different populations");
}

void GenerationCompiled(benchmark::State& state, const DataSet& (*dataSet)()) {
    Generation<MultiClassProgram<double>>(state, dataSet);
}

void GenerationVirtual(benchmark::State& state, const DataSet& (*dataSet)()) {
    Generation<VirtualPathProgram>(state, dataSet);
}

/// Breeding alone (`IteratePopulation`, the evaluation between generations
/// untimed) of 1,000 programs of up to 256 instructions, four working
/// registers and four operations on Iris, after 100 generations, as the
/// tool's defaults breed them; the argument is the
/// thread count. `BreedingCopied` copies each parent and edits the copy, as
/// before offspring were planned and built after the draws.
void Breeding(benchmark::State& state, bool planned) {
    const DataSet& data = Iris();
    Config<double> config;
    UseLibraryParts(config, data.numClasses + 4, data.numFeatures);
    config.numOutputRegisters = data.numClasses;
    config.operationFactories->AddElement(InstructionOperationMinus<double>::Generate, 1);
    config.operationFactories->AddElement(InstructionOperationTimes<double>::Generate, 1);
    config.minInitialSize = 4;
    config.maxInitialSize = 16;
    config.maxProgramSize = 256;
    config.populationSize = 1000;
    FitnessEnvironment<double> environment(&config);
    AddCases(environment, data.lines);
    Rand::Init(7);
    ThreadedPopulation<GenerationalTournamentPopulation<MultiClassProgram<double>, double>> population(&config);
    population.SetThreads(static_cast<unsigned>(state.range(0)));
    // Every batch on every thread, however small.
    population.SetMinimumWorkPerThread(0);
    population.EvaluateFlaggedPrograms(environment);
    for (int generation = 0; generation < 100; ++generation) {
        population.IteratePopulation();
        population.EvaluateFlaggedPrograms(environment);
    }
    detail::plannedBreedingEnabled = planned;
    for (auto _ : state) {
        population.IteratePopulation();
        state.PauseTiming();
        population.EvaluateFlaggedPrograms(environment);
        state.ResumeTiming();
    }
    detail::plannedBreedingEnabled = true;
    state.counters["instructions"] = population.Statistics().meanSize;
}

void BreedingPlanned(benchmark::State& state) { Breeding(state, true); }
void BreedingCopied(benchmark::State& state) { Breeding(state, false); }

BENCHMARK(BreedingCopied)->Arg(1)->Arg(4)->Iterations(40)->Unit(benchmark::kMillisecond);
BENCHMARK(BreedingPlanned)->Arg(1)->Arg(4)->Iterations(40)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(GenerationVirtual, iris, Iris)->Iterations(50)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(GenerationCompiled, iris, Iris)->Iterations(50)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(GenerationVirtual, synthetic10000, Synthetic)->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(GenerationCompiled, synthetic10000, Synthetic)->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
