#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "BenchmarkSupport.h"
#include "Quorin.h"
#include "commands/EvolveCommand.h"
#include "threads/ThreadedPopulation.h"

// Evaluation on several threads, measured in wall time. The argument is the
// thread count; 0 stands for every core the process may use.
// - UpdateFitnessThreads: one generation of 1,000 fresh programs of the
//   tool's default settings on 10,000 synthetic cases (8 features, 4
//   classes), all stale, every one evaluated (no reused results).
// - EvolveRunThreads: a whole `quorin evolve --fitness misses` run on those
//   cases: population 1000, 40 generations, no early stop, its run folder
//   written and removed.
// - EvolveIrisThreads: the tool's default run on the Iris training split,
//   whose small batches must not get slower on more threads.

namespace {

using namespace Quorin;
using namespace QuorinBench;

unsigned ThreadsOf(const benchmark::State& state) {
    return state.range(0) == 0 ? AvailableCores() : unsigned(state.range(0));
}

const std::vector<std::string>& SyntheticCases() {
    static const std::vector<std::string> lines = SyntheticPatterns(10000, 4, 8);
    return lines;
}

void UpdateFitnessThreads(benchmark::State& state) {
    // The same programs every turn: without this, one thread would answer
    // them from the results of the first turn.
    Uncached uncached;
    Config<double> config;
    config.numRegisters = 4;
    config.numFeatures = 8;
    QuorinTool::EvolveSettings defaults;
    QuorinTool::AddInstructionFactories(config, defaults);
    config.minInitialSize = defaults.minInitialLength;
    config.maxInitialSize = defaults.maxInitialLength;
    config.maxProgramSize = defaults.maxLength;
    config.populationSize = 1000;
    FitnessEnvironment<double> environment(&config);
    AddCases(environment, SyntheticCases());
    Rand::Init(1);
    ThreadedPopulation<GenerationalTournamentPopulation<MultiClassProgram<double>, double>> population(&config);
    population.SetThreads(ThreadsOf(state));
    // The programs are the same every round: reused results would answer
    // every one of them after the first.
    detail::evaluationCacheEnabled = false;
    for (auto _ : state) {
        state.PauseTiming();
        population.RandomiseFitness();  // every program stale again
        state.ResumeTiming();
        population.EvaluateFlaggedPrograms(environment);
    }
    detail::evaluationCacheEnabled = true;
    state.counters["threads"] = population.ThreadsOfLastBatch();
    state.counters["programs"] = benchmark::Counter(1000.0 * state.iterations(), benchmark::Counter::kIsRate);
}

/// A folder of its own for the run files, removed at exit.
const std::filesystem::path& WorkFolder() {
    static struct Folder {
        std::filesystem::path path;
        Folder() {
            std::string pattern = (std::filesystem::temp_directory_path() / "quorin-bench-XXXXXX").string();
            if (mkdtemp(&pattern[0]) == nullptr) throw std::runtime_error("mkdtemp failed");
            path = pattern;
            std::ofstream out(path / "synthetic.pat");
            for (const std::string& line : SyntheticCases()) out << line << "\n";
        }
        ~Folder() {
            std::error_code ignored;
            std::filesystem::remove_all(path, ignored);
        }
    } folder;
    return folder.path;
}

void EvolveRun(benchmark::State& state, QuorinTool::EvolveSettings settings) {
    settings.threads = ThreadsOf(state);
    settings.quiet = true;
    const std::filesystem::path run = WorkFolder() / "run";
    settings.output = run.string();
    for (auto _ : state) {
        std::ostringstream out, err;
        if (QuorinTool::RunEvolve(settings, out, err) != 0) throw std::runtime_error(err.str());
        state.PauseTiming();
        std::filesystem::remove_all(run);
        state.ResumeTiming();
    }
    state.counters["threads"] = settings.threads;
}

void EvolveRunThreads(benchmark::State& state) {
    // The run of the former defaults (counted misses), whose evaluation the
    // threads share.
    QuorinTool::EvolveSettings settings = QuorinTool::EarlierDefaults();
    settings.trainFile = (WorkFolder() / "synthetic.pat").string();
    settings.population = 1000;
    settings.generations = 40;
    settings.threshold = -1;
    EvolveRun(state, settings);
}

void EvolveIrisThreads(benchmark::State& state) {
    QuorinTool::EvolveSettings settings;
    settings.trainFile = std::string(QUORIN_DATA_DIR) + "/iris.train.pat";
    settings.testFile = std::string(QUORIN_DATA_DIR) + "/iris.test.pat";
    EvolveRun(state, settings);
}

/// The thread counts every benchmark here runs at (0: every core).
void ThreadCounts(benchmark::internal::Benchmark* benchmark) {
    benchmark->ArgName("threads");
    for (int threads : {1, 2, 4, 8, 0}) benchmark->Arg(threads);
}

BENCHMARK(UpdateFitnessThreads)->Apply(ThreadCounts)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(EvolveRunThreads)->Apply(ThreadCounts)->UseRealTime()->Unit(benchmark::kSecond);
BENCHMARK(EvolveIrisThreads)->Apply(ThreadCounts)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
