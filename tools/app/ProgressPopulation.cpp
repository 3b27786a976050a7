#include "ProgressPopulation.h"

#include <cstdio>
#include <vector>

#include "Instruction.h"

namespace QuorinTool {

ProgressPopulation::ProgressPopulation(Quorin::Config<double>* configuration, std::ostream& stream, unsigned cases,
                                       bool overwrite, bool silent)
    : Base(configuration),
      out(stream),
      numCases(cases),
      inPlace(overwrite),
      quiet(silent),
      start(std::chrono::steady_clock::now()) {}

void ProgressPopulation::Log(std::string title) {
    Base::Log(title);
    if (statisticsFile) statisticsFile->Append(Measure(0));
    Report(0);  // the only titled log is the initial population's
}

void ProgressPopulation::Log(unsigned generation) {
    Base::Log(generation);
    if (statisticsFile) statisticsFile->Append(Measure(generation));
    Report(generation);
}

std::string ProgressPopulation::HeaderLine() {
    return "generation  best error  mean error  best accuracy  mean length  effective length     time";
}

void ProgressPopulation::Report(unsigned generation) {
    if (quiet || programs.empty()) return;
    // The base class's log has just sorted the population fittest first and
    // kept the statistics it reported.
    const Program* best = ProgramAt(0);
    const Quorin::GenerationStatistics<double>& statistics = LatestStatistics();
    unsigned effective = 0;
    for (const Quorin::Instruction<double>* instruction : best->ConstRawAccessToTheInternalInstructions())
        if (!instruction->isIntron) ++effective;
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    char line[160];
    std::snprintf(line, sizeof line, "%10u  %10g  %10.2f  %13.4f  %11.1f  %16u  %6.1f s", generation, best->Fitness(),
                  statistics.meanFitness, 1.0 - best->Fitness() / numCases, statistics.meanSize, effective, seconds);
    if (inPlace)
        out << "\r" << line << std::flush;
    else
        out << line << std::endl;
    reported = true;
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
    if (programs.empty()) return row;
    double effective = 0;
    for (const Quorin::IProgram<double>* program : programs)
        // Every program's marks are current: set when it was last evaluated, and copied with it.
        for (const Quorin::Instruction<double>* instruction : program->ConstRawAccessToTheInternalInstructions())
            if (!instruction->isIntron) ++effective;
    row.bestFitness = programs.front()->Fitness();
    row.bestAccuracy = 1.0 - row.bestFitness / numCases;
    row.meanEffectiveLength = effective / static_cast<double>(programs.size());
    return row;
}

void ProgressPopulation::Finish() {
    if (inPlace && reported) out << std::endl;
    reported = false;
}

}  // namespace QuorinTool
