// The cost of a checkpoint: writing it into its file straight from the
// programs of a generation, as the tool does; describing every program and
// writing the whole text (as the tool did before); and building a JSON
// value per program and dumping it.
#include <benchmark/benchmark.h>

#include <filesystem>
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
/// typical spread in the middle of a run, held packed as bred programs are.
struct Generation {
    Quorin::Config<double> config;
    std::vector<std::unique_ptr<Quorin::MultiClassProgram<double>>> programs;
    std::vector<Quorin::IProgram<double>*> list;

    Generation() {
        QuorinBench::UseLibraryParts(config, 3, 4);
        Quorin::Rand::Init(1);
        for (unsigned i = 0; i < 1000; ++i) {
            const Quorin::MultiClassProgram<double> made(4 + i % 37, &config);
            programs.emplace_back(new Quorin::MultiClassProgram<double>(made, Quorin::detail::PackedCopy()));
            list.push_back(programs.back().get());
        }
    }
};

QuorinTool::Checkpoint Describe(const Generation& generation) {
    QuorinTool::Checkpoint checkpoint;
    for (const auto& program : generation.programs) checkpoint.programs.push_back(Quorin::DescribeProgram(*program));
    return checkpoint;
}

void CheckpointWritten(benchmark::State& state) {
    const Generation generation;
    const QuorinBench::LogFolder folder;
    const QuorinTool::Checkpoint checkpoint;
    for (auto _ : state) {
        QuorinTool::AtomicFile file(folder.Path() / "checkpoint.json");
        QuorinTool::WriteCheckpoint(file, checkpoint, generation.list);
        file.Commit();
    }
    state.counters["bytes"] = static_cast<double>(std::filesystem::file_size(folder.Path() / "checkpoint.json"));
}
BENCHMARK(CheckpointWritten)->Unit(benchmark::kMillisecond);

void CheckpointAsText(benchmark::State& state) {
    const Generation generation;
    const QuorinBench::LogFolder folder;
    std::size_t bytes = 0;
    for (auto _ : state) {
        const std::string text = QuorinTool::CheckpointJson(Describe(generation));
        QuorinTool::WriteFileAtomically(folder.Path() / "checkpoint.json", text);
        bytes = text.size();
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
