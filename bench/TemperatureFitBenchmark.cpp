// The readout's temperature fit after a run: the bisection's passes settled
// by estimates of the slope where they can (the tool's way), against every
// pass an exact sum of every case's term (`temperatureEstimates` off); the
// same temperature either way.
#include <benchmark/benchmark.h>

#include <cstddef>
#include <memory>
#include <random>
#include <vector>

#include "model/Prediction.h"
#include "model/Readout.h"

namespace {

/// Four classes' scores of `count` cases, each case's own class ahead by
/// one on noise of spread 1.
struct Scores {
    QuorinTool::Predictions training;
    std::vector<unsigned> classes;

    explicit Scores(std::size_t count) {
        std::mt19937_64 draw(7);
        std::normal_distribution<double> noise(0, 1);
        for (std::size_t i = 0; i < count; ++i) {
            const unsigned target = static_cast<unsigned>(i % 4);
            std::vector<double> scores(4);
            for (unsigned c = 0; c < 4; ++c) scores[c] = noise(draw) + (c == target ? 1 : 0);
            training.registers.push_back(scores);
            classes.push_back(target);
        }
        training.classes.assign(count, 0);
    }
};

void TemperatureFit(benchmark::State& state) {
    const Scores scores(static_cast<std::size_t>(state.range(0)));
    QuorinTool::temperatureEstimates = state.range(1) != 0;
    for (auto _ : state) {
        std::unique_ptr<QuorinTool::IReadout> readout = QuorinTool::ReadoutTable::Named("largest");
        readout->Fit(scores.training, scores.classes, 4);
        benchmark::DoNotOptimize(readout->Temperature());
    }
    QuorinTool::temperatureEstimates = true;
}
// Cases, then 1 with the estimates, 0 without.
BENCHMARK(TemperatureFit)->ArgsProduct({{10000, 200000}, {1, 0}})->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
