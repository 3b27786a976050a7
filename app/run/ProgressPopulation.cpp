/*
 * Logs and reports an evolving population, generation by generation. Both forms of Log write the
 * library's logs first and then call Logged, which runs the validation hook, appends the
 * statistics row, shows progress and runs the closing hook. Measure and Report read the order and
 * statistics that the log has just left, so they must come after it. BestAccuracy remembers which
 * program it scored, and AccuracyProgram looks for that one later. A resumed run calls Restore and
 * then EvolveFrom; Finish ends the display.
 */
#include "run/ProgressPopulation.h"

#include <cstdio>
#include <memory>
#include <utility>
#include <vector>

#include "Instruction.h"
#include "files/CheckedFile.h"

namespace QuorinTool {

// lastShown is initialised from start, which works because the class declares start first.
ProgressPopulation::ProgressPopulation(Quorin::Config<double>* configuration, std::ostream& stream, double cases,
                                       const ProgressStyle& progressStyle)
    : Base(configuration),
      out(stream),
      numCases(cases),
      style(progressStyle),
      start(std::chrono::steady_clock::now()),
      lastShown(start) {}

// ProgressStyle takes quiet before inPlace, the reverse of the parameters here; the interval of 0
// shows every generation.
ProgressPopulation::ProgressPopulation(Quorin::Config<double>* configuration, std::ostream& stream, double cases,
                                       bool overwrite, bool silent)
    : ProgressPopulation(configuration, stream, cases, ProgressStyle{silent, overwrite, 0}) {}

void ProgressPopulation::Log(std::string title) {
    // A dump interval of 0 asks for no dumps at all, the initial one too.
    if (config->populationLogInterval != 0)
        Base::Log(title);
    else
        LogStatistics(config->statisticsLogName + ".txt", title);
    Logged(0);  // the only titled log is the initial population's
}

void ProgressPopulation::Log(unsigned generation) {
    Base::Log(generation);
    Logged(generation);
}

// The order matters: the validation accuracy has to exist before the row that carries it, and
// afterLog comes last so that, if it throws to stop the run, this generation's row and progress
// are already handled. Without a validate hook the row's accuracy stays empty.
void ProgressPopulation::Logged(unsigned generation) {
    std::optional<double> validation;
    if (validate) validation = validate(generation);
    if (statisticsFile) {
        GenerationStatistics row = Measure(generation);
        row.validationAccuracy = validation;
        statisticsFile->Append(row);
    }
    Report(generation);
    if (afterLog) afterLog(generation);
}

void ProgressPopulation::LogStatistics(std::string fileName, std::string title) {
    const std::string block = StatisticsBlock(title);
    // Kept open from one generation to the next, as statistics.csv is.
    if (!statisticsLog || fileName != statisticsLogName) {
        // The old file is closed before the next is opened. The name is stored only after opening
        // succeeds, and a constructor that throws leaves the pointer null, so the next call tries
        // again.
        statisticsLog.reset();
        statisticsLog.reset(new AppendedFile(fileName, false));
        statisticsLogName = fileName;
    }
    statisticsLog->Append(block);
    // Counted only once Append has returned, so a block whose write threw is not included.
    statisticsLength += block.size();
}

void ProgressPopulation::LogPopulation(std::string fileName) const {
    // ToString(true, true) and a line feed, written as it is made: the
    // whole text is never held.
    AtomicFile file{std::filesystem::path(fileName)};
    std::string text;
    // The text is shorter than one chunk whenever an entry is added, so an entry of up to a chunk
    // fits without reallocating.
    text.reserve(2 * AtomicFile::chunk);
    for (std::size_t i = 0; i < programs.size(); ++i) {
        AppendProgramEntry(text, i, true, true);
        if (text.size() >= AtomicFile::chunk) {
            file.Write(text);
            text.clear();
        }
    }
    text += '\n';
    file.Write(text);
    file.Commit(dumpCommits);
}

// Takes ownership of the saved programs and deletes the present ones. Space is reserved first so
// that push_back cannot throw midway, and each source pointer is nulled once taken, leaving every
// program with one owner.
void ProgressPopulation::Restore(std::vector<Program*>& saved, std::uintmax_t statistics) {
    for (Quorin::IProgram<double>* program : programs) delete program;
    programs.clear();
    programs.reserve(saved.size());
    for (Program*& program : saved) {
        programs.push_back(program);
        program = nullptr;
    }
    statisticsLength = statistics;
}

// Returns the generation that holds a solution, or numGenerations + 1 if none is found. With last
// = 40 and numGenerations = 100 it runs 41 to 100 and then returns 101; with last = 100 the loop
// does not run at all.
unsigned ProgressPopulation::EvolveFrom(Quorin::FitnessEnvironment<double>& environment, unsigned last) {
    firstGeneration = last;
    // The loop of IPopulation::Evolve from the generation after `last`.
    if (SolutionExists()) return last;
    // Here last + 1 would wrap to 0 and start the run over.
    if (last == ~0u) return config->numGenerations + 1;
    for (unsigned generation = last + 1; generation <= config->numGenerations; ++generation) {
        IteratePopulation();
        EvaluateFlaggedPrograms(environment);
        Log(generation);
        if (SolutionExists()) return generation;
        // Incrementing the largest unsigned would wrap to 0, and the loop condition would hold for
        // ever.
        if (generation == ~0u) break;
    }
    return config->numGenerations + 1;
}

std::string ProgressPopulation::HeaderLine() {
    return "generation  best error  mean error  best accuracy  mean length  effective length     time";
}

void ProgressPopulation::Report(unsigned generation) {
    if (style.quiet || programs.empty()) return;
    // The base class's log has just sorted the population fittest first and
    // kept the statistics it reported.
    const Program* best = ProgramAt(0);
    const Quorin::GenerationStatistics<double>& statistics = LatestStatistics();
    const unsigned effective = best->EffectiveSize();
    const auto now = std::chrono::steady_clock::now();
    const double seconds = std::chrono::duration<double>(now - start).count();
    char line[256];
    if (style.inPlace) {
        const unsigned total = config->numGenerations;
        // Only generations evolved since the resume count towards the speed. Resumed after 40 and
        // now at 60 of 100 after 10 s: done is 20, the rate 2 per second, and 40 / 2 gives 20 s
        // left.
        const unsigned done = generation - firstGeneration;
        const double rate = seconds > 0 ? done / seconds : 0;
        char left[64] = "";
        if (rate > 0 && generation < total)
            std::snprintf(left, sizeof left, ", %.0f s left", (total - generation) / rate);
        std::snprintf(line, sizeof line,
                      "generation %u of %u  best error %g  accuracy %.4f  mean length %.1f  %.1f generations/s%s",
                      generation, total, best->Fitness(), BestAccuracy(), statistics.meanSize, rate, left);
        // The carriage return goes back to the start of the line and the escape sequence erases to
        // its end, so a shorter line leaves no remains of a longer one.
        out << "\r" << line << "\x1b[K" << std::flush;
        reported = true;
        return;
    }
    std::snprintf(line, sizeof line, "%10u  %10g  %10.2f  %13.4f  %11.1f  %16u  %6.1f s", generation, best->Fitness(),
                  statistics.meanFitness, BestAccuracy(), statistics.meanSize, effective, seconds);
    const bool first = !reported;
    // With an interval of 5 and lines due at 0, 3 and 6 s, the one at 3 s is held back, and the
    // one at 6 s is shown and discards it.
    if (first || style.interval <= 0 || std::chrono::duration<double>(now - lastShown).count() >= style.interval) {
        out << line << std::endl;
        lastShown = now;
        heldBack.clear();
        reported = true;
    } else {
        heldBack = line;
    }
}

void ProgressPopulation::AccuracyBy(const IReadout& rule, bool fitnessCountsItsMisses,
                                    Quorin::FitnessEnvironment<double>& cases, std::vector<unsigned> classes,
                                    unsigned numClasses) {
    // Fits made under an earlier rule are dropped in either case; a null fits is what tells
    // BestAccuracy to use the fitness.
    fits.reset();
    if (fitnessCountsItsMisses) return;
    fits.reset(new TrainingFits(rule, cases, std::move(classes), numClasses, config->caseWeights));
}

double ProgressPopulation::BestAccuracy() const {
    if (programs.empty()) return 0;
    const Program* best = ProgramAt(0);
    // Noted before either return, so AccuracyProgram works with and without fits.
    accuracyProgram = best;
    // With 200 cases and a fitness of 10 misses this is 1 - 10 / 200 = 0.95.
    if (!fits) return 1.0 - best->Fitness() / numCases;
    return fits->Of(*best).correct / numCases;
}

// The remembered pointer may belong to a deleted program, so it is only compared and never
// dereferenced. A null fittest skips the loop and is returned.
Program* ProgressPopulation::AccuracyProgram() {
    Program* fittest = GetFittestProgram();
    // Only while it is still among the fittest: a program bred since may
    // have taken a freed one's address.
    for (std::size_t i = 0; fittest && i < programs.size(); ++i)
        if (ProgramAt(i) == accuracyProgram && ProgramAt(i)->Fitness() == fittest->Fitness()) return ProgramAt(i);
    return fittest;
}

GenerationStatistics ProgressPopulation::Measure(unsigned generation) const {
    // The base class's log has just sorted the population fittest first and
    // kept the statistics it reported.
    const Quorin::GenerationStatistics<double>& logged = LatestStatistics();
    GenerationStatistics row;
    row.generation = generation;
    row.programs = logged.size;
    row.distinctPrograms = logged.diversity;
    row.meanFitness = logged.meanFitness;
    row.meanLength = logged.meanSize;
    row.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // An empty population has no front program and would divide by zero below, so the best and
    // effective-length fields keep their defaults.
    if (programs.empty()) return row;
    double effective = 0;
    for (const Quorin::IProgram<double>* program : programs)
        // Every program's marks are current: set when it was last evaluated, and copied with it.
        effective += program->EffectiveSize();
    row.bestFitness = programs.front()->Fitness();
    row.bestAccuracy = BestAccuracy();
    row.meanEffectiveLength = effective / static_cast<double>(programs.size());
    return row;
}

// A second call writes nothing, since both the held line and the flag are cleared; a later report
// then counts as the first and is shown at once.
void ProgressPopulation::Finish() {
    if (!heldBack.empty()) out << heldBack << std::endl;
    heldBack.clear();
    if (style.inPlace && reported) out << std::endl;
    reported = false;
}

}  // namespace QuorinTool
