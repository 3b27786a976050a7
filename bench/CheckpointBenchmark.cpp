// The cost of a checkpoint: describing every program of a generation and
// writing the text, as the tool does (programs written as text directly),
// beside building a JSON value per program and dumping it.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "BenchmarkSupport.h"
#include "ProgramDescription.h"
#include "Quorin.h"
#include "model/ModelFile.h"
#include "run/Checkpoint.h"

namespace {

/// A default-sized population (1000 programs) with lengths 4 to 40, a
/// typical spread in the middle of a run.
struct Generation {
    Quorin::Config<double> config;
    std::vector<std::unique_ptr<Quorin::MultiClassProgram<double>>> programs;

    Generation() {
        QuorinBench::UseLibraryParts(config, 3, 4);
        Quorin::Rand::Init(1);
        for (unsigned i = 0; i < 1000; ++i)
            programs.emplace_back(new Quorin::MultiClassProgram<double>(4 + i % 37, &config));
    }
};

QuorinTool::Checkpoint Describe(const Generation& generation) {
    QuorinTool::Checkpoint checkpoint;
    for (const auto& program : generation.programs) checkpoint.programs.push_back(Quorin::DescribeProgram(*program));
    return checkpoint;
}

void CheckpointAsText(benchmark::State& state) {
    const Generation generation;
    std::size_t bytes = 0;
    for (auto _ : state) {
        const std::string text = QuorinTool::CheckpointJson(Describe(generation));
        bytes = text.size();
        benchmark::DoNotOptimize(text.data());
    }
    state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(CheckpointAsText)->Unit(benchmark::kMillisecond);

void CheckpointAsJsonValues(benchmark::State& state) {
    const Generation generation;
    for (auto _ : state) {
        const QuorinTool::Checkpoint checkpoint = Describe(generation);
        nlohmann::json programs = nlohmann::json::array();
        for (const auto& program : checkpoint.programs) programs.push_back(QuorinTool::ProgramToJson(program));
        const std::string text = programs.dump();
        benchmark::DoNotOptimize(text.data());
    }
}
BENCHMARK(CheckpointAsJsonValues)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
