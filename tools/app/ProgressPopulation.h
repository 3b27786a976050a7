#pragma once

#include <chrono>
#include <ostream>
#include <string>

#include "GenerationalTournamentPopulation.h"
#include "Program.h"
#include "RunStatistics.h"

namespace QuorinTool {

using Program = Quorin::MultiClassProgram<double>;

/// The library's generational tournament population that also reports every
/// logged generation on a stream: generation, best and mean training error,
/// best training accuracy, mean length, the best program's effective length
/// and the time since construction. The library's own logs are still
/// written (the base class's Log runs first). Reporting draws nothing.
class ProgressPopulation : public Quorin::GenerationalTournamentPopulation<Program, double> {
public:
    using Base = Quorin::GenerationalTournamentPopulation<Program, double>;

    /// `out` is not owned; `numCases` is the size of the training set.
    /// With `inPlace`, every line overwrites the previous one (for a
    /// terminal); with `quiet`, nothing is written.
    ProgressPopulation(Quorin::Config<double>* configuration, std::ostream& out, unsigned numCases, bool inPlace,
                       bool quiet);
    ~ProgressPopulation() override = default;

    void Log(std::string title) override;
    void Log(unsigned generation) override;

    /// The header line of the report's columns.
    static std::string HeaderLine();

    /// Ends an in-place report with a line feed.
    void Finish();

    /// From now on every logged generation is also appended to `file` (not
    /// owned; null stops it), quiet or not.
    void WriteStatisticsTo(StatisticsFile* file) { statisticsFile = file; }

    /// The statistics of the latest logged generation: the diversity, size
    /// and means the statistics log reported, with the best program's
    /// fitness and accuracy and the mean effective length of the population
    /// as the log left it (fittest first). Draws nothing.
    GenerationStatistics Measure(unsigned generation) const;

private:
    void Report(unsigned generation);

    std::ostream& out;
    unsigned numCases;
    bool inPlace;
    bool quiet;
    bool reported = false;
    StatisticsFile* statisticsFile = nullptr;
    std::chrono::steady_clock::time_point start;
};

}  // namespace QuorinTool
