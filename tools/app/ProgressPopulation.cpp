#include "ProgressPopulation.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <unordered_set>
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
    if (statistics) statistics->Append(Measure(0));
    diversityLogged = false;  // true only for the population just logged
    Report(0);                // the only titled log is the initial population's
}

void ProgressPopulation::Log(unsigned generation) {
    Base::Log(generation);
    if (statistics) statistics->Append(Measure(generation));
    diversityLogged = false;  // true only for the population just logged
    Report(generation);
}

void ProgressPopulation::LogStatistics(std::string fileName, std::string title) {
    // Counting distinct programs renders every program's text, which takes
    // as long as the rest of a generation; the block just appended already
    // holds the count, so it is read back from there.
    std::error_code error;
    const std::uintmax_t before = std::filesystem::file_size(fileName, error);
    Base::LogStatistics(fileName, title);
    diversityLogged = false;
    std::ifstream in(fileName, std::ios::binary);
    if (!in.seekg(error ? 0 : static_cast<std::streamoff>(before))) return;
    const std::string block((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::string label = "\nDiversity:";
    const std::size_t at = block.find(label);
    if (at == std::string::npos) return;
    const char* digits = block.c_str() + at + label.size();
    char* end = nullptr;
    const unsigned long count = std::strtoul(digits, &end, 10);
    if (end == digits || std::strncmp(end, " / ", 3) != 0 || count > programs.size()) return;
    loggedDiversity = static_cast<unsigned>(count);
    diversityLogged = true;
}

std::string ProgressPopulation::HeaderLine() {
    return "generation  best error  mean error  best accuracy  mean length  effective length     time";
}

void ProgressPopulation::Report(unsigned generation) {
    if (quiet || programs.empty()) return;
    // The base class's log has just sorted the population fittest first.
    const Program* best = ProgramAt(0);
    double errorSum = 0, lengthSum = 0;
    for (const Quorin::IProgram<double>* program : programs) {
        errorSum += program->Fitness();
        lengthSum += program->Size();
    }
    unsigned effective = 0;
    for (const Quorin::Instruction<double>* instruction : best->ConstRawAccessToTheInternalInstructions())
        if (!instruction->isIntron) ++effective;
    const double count = static_cast<double>(programs.size());
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    char line[160];
    std::snprintf(line, sizeof line, "%10u  %10g  %10.2f  %13.4f  %11.1f  %16u  %6.1f s", generation, best->Fitness(),
                  errorSum / count, 1.0 - best->Fitness() / numCases, lengthSum / count, effective, seconds);
    if (inPlace)
        out << "\r" << line << std::flush;
    else
        out << line << std::endl;
    reported = true;
}

GenerationStatistics ProgressPopulation::Measure(unsigned generation) const {
    GenerationStatistics row;
    row.generation = generation;
    row.programs = static_cast<unsigned>(programs.size());
    row.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (programs.empty()) return row;
    double fitnessSum = 0, lengthSum = 0, effectiveSum = 0;
    for (const Quorin::IProgram<double>* program : programs) {
        fitnessSum += program->Fitness();
        lengthSum += program->Size();
        // Every program's marks are current: set when it was last evaluated, and copied with it.
        for (const Quorin::Instruction<double>* instruction : program->ConstRawAccessToTheInternalInstructions())
            if (!instruction->isIntron) ++effectiveSum;
    }
    const double count = static_cast<double>(programs.size());
    row.bestFitness = programs.front()->Fitness();
    row.meanFitness = fitnessSum / count;
    row.bestAccuracy = 1.0 - row.bestFitness / numCases;
    row.distinctPrograms = loggedDiversity;
    if (!diversityLogged) {
        std::unordered_set<std::string> texts;  // as the statistics log counts: texts with fitness, no intron marks
        for (const Quorin::IProgram<double>* program : programs) texts.insert(program->ToString(true, false));
        row.distinctPrograms = static_cast<unsigned>(texts.size());
    }
    row.meanLength = lengthSum / count;
    row.meanEffectiveLength = effectiveSum / count;
    return row;
}

void ProgressPopulation::Finish() {
    if (inPlace && reported) out << std::endl;
    reported = false;
}

}  // namespace QuorinTool
