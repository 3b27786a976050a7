#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "FitnessEnvironment.h"
#include "GenerationalTournamentPopulation.h"
#include "Program.h"
#include "files/CheckedFile.h"
#include "model/Readout.h"
#include "report/RunStatistics.h"
#include "run/TrainingFits.h"

namespace QuorinTool {

using Program = Quorin::MultiClassProgram<double>;

/// How the progress of a run is shown.
struct ProgressStyle {
    bool quiet = false;    ///< nothing at all
    bool inPlace = false;  ///< one line, rewritten (a terminal): generation i of N, speed and time left
    /// Off a terminal, at most one line in this many seconds (the first and
    /// the last generation are always shown); 0: every generation.
    double interval = 5;
};

/// The library's generational tournament population that also reports every
/// logged generation on a stream: generation, best and mean training error,
/// best training accuracy, mean length, the best program's effective length
/// and the time since construction. The library's logs are written with the
/// library's text, but checked: a write that fails throws
/// std::runtime_error with the system's reason; a `populationLogInterval`
/// of 0 writes no dump, not even the initial one. Reporting draws nothing.
class ProgressPopulation : public Quorin::GenerationalTournamentPopulation<Program, double> {
public:
    using Base = Quorin::GenerationalTournamentPopulation<Program, double>;

    /// `out` is not owned; `numCases` is the size of the training set (with
    /// case weights, their total).
    ProgressPopulation(Quorin::Config<double>* configuration, std::ostream& out, double numCases,
                       const ProgressStyle& style);
    /// The older form: every generation, or in place.
    ProgressPopulation(Quorin::Config<double>* configuration, std::ostream& out, double numCases, bool inPlace,
                       bool quiet);
    ~ProgressPopulation() override = default;

    void Log(std::string title) override;
    void Log(unsigned generation) override;
    void LogStatistics(std::string fileName, std::string title) override;
    void LogPopulation(std::string fileName) const override;

    /// Called for every logged generation (0: the initial one) before its
    /// row of statistics.csv is written, while the population is as the
    /// library left it: the row's validation accuracy. Must draw nothing.
    std::function<double(unsigned generation)> validate;
    /// Where the population dumps are committed; null: each at once.
    CommitQueue* dumpCommits = nullptr;

    /// Called after every generation is logged (0: the initial one) while
    /// the population is as the library left it; may throw to stop the run.
    std::function<void(unsigned generation)> afterLog;

    /// Bytes of the statistics log so far (the length it had when the run
    /// was restored included).
    std::uintmax_t StatisticsLength() const { return statisticsLength; }

    /// Replaces the programs (taking them over, in this order) by those of a
    /// saved run whose statistics log was `statistics` bytes long.
    void Restore(std::vector<Program*>& saved, std::uintmax_t statistics);

    /// Continues a run whose generation `last` is evolved and logged: breeds,
    /// evaluates and logs generation after generation exactly as Evolve
    /// does from there, with the same result.
    unsigned EvolveFrom(Quorin::FitnessEnvironment<double>& environment, unsigned last);

    /// The programs in their order, which breeding depends on.
    const std::vector<Quorin::IProgram<double>*>& Programs() const { return programs; }

    /// The header line of the report's columns.
    static std::string HeaderLine();

    /// Shows the last generation if it was held back, and ends an in-place
    /// report with a line feed.
    void Finish();

    /// From now on every logged generation is also appended to `file` (not
    /// owned; null stops it), quiet or not.
    void WriteStatisticsTo(StatisticsFile* file) { statisticsFile = file; }

    /// From now on the best program's training accuracy is what `readout`
    /// (copied) classifies right among `cases` (not owned; case i of class
    /// `classes[i]`, of `numClasses`), fitted to them, unless the fitness
    /// counts its misses (`fitnessCountsItsMisses`). Otherwise, and
    /// before, it is 1 - fitness / cases.
    void AccuracyBy(const IReadout& readout, bool fitnessCountsItsMisses, Quorin::FitnessEnvironment<double>& cases,
                    std::vector<unsigned> classes, unsigned numClasses);
    /// The fits BestAccuracy keeps, for others to share; null while the
    /// accuracy is 1 - fitness / cases.
    TrainingFits* Fits() { return fits.get(); }

    /// The fittest program's training accuracy, 0 to 1, once the log has
    /// sorted the population. Draws nothing.
    double BestAccuracy() const;

    /// The program whose accuracy BestAccuracy last gave while it is among
    /// the fittest, else the fittest. Sorting again may put another program of equal
    /// fitness first, and a readout other than the fitness's may tell them
    /// apart. Draws nothing.
    Program* AccuracyProgram();

    /// The statistics of the latest logged generation: the diversity, size
    /// and means the statistics log reported, with the best program's
    /// fitness and accuracy and the mean effective length of the population
    /// as the log left it (fittest first). Draws nothing.
    GenerationStatistics Measure(unsigned generation) const;

private:
    /// What follows the library's log of `generation`: the hooks, the row
    /// and the progress line.
    void Logged(unsigned generation);
    void Report(unsigned generation);

    std::ostream& out;
    double numCases;  ///< the training cases, or their total weight
    ProgressStyle style;
    bool reported = false;
    std::string heldBack;  ///< the latest line not shown
    std::uintmax_t statisticsLength = 0;
    std::unique_ptr<AppendedFile> statisticsLog;  ///< the statistics log, open once written
    std::string statisticsLogName;
    unsigned firstGeneration = 0;
    StatisticsFile* statisticsFile = nullptr;
    /// Set when the fitness is not the misses; kept across calls, which
    /// ask again about a program that survived.
    mutable std::unique_ptr<TrainingFits> fits;
    mutable const Program* accuracyProgram = nullptr;  ///< not owned
    std::chrono::steady_clock::time_point start;
    std::chrono::steady_clock::time_point lastShown;
};

}  // namespace QuorinTool
