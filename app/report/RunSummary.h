#pragma once

#include <ctime>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "data/DataLoader.h"

namespace QuorinTool {

/// What a finished run reports about itself, beyond its model.
struct SummaryFacts {
    std::string command;    ///< the command line that repeats the run
    std::string runFolder;  ///< where the run's files are
    std::time_t finished = 0;
    double wallSeconds = 0;
    nlohmann::json options;  ///< the run's settings
    const Dataset* training = nullptr;
    const Dataset* test = nullptr;  ///< null: no test set
    std::vector<unsigned> trainingPredicted;
    std::vector<unsigned> testPredicted;
    unsigned registers = 0;
    unsigned threads = 0;           ///< threads of the run (changes no result)
    unsigned generations = 0;       ///< generations bred
    bool reachedThreshold = false;  ///< false: the generation limit ended the run
    double threshold = 0;
    double bestFitness = 0;
    std::vector<unsigned> featureUsage;  ///< reads of each feature by the simplified best program
    std::vector<std::string> files;      ///< the files of the run folder
};

/// `when` in UTC: "2026-12-22 11:30:05 UTC", or with `iso`
/// "2026-12-22T11:30:05Z".
std::string UtcTime(std::time_t when, bool iso);

/// `programText`, a program's ToString, with the name of every feature it
/// reads at the end of the line that reads it: "  // cf[2] petal_length".
std::string WithFeatureNames(const std::string& programText, const std::vector<std::string>& featureNames);

/// The lines summary.txt adds after the result: wall time, version, date.
std::string SummaryFooter(const SummaryFacts& facts);

/// summary.json: the run's facts for programs to read; ends in a line break.
std::string SummaryJson(const SummaryFacts& facts);

}  // namespace QuorinTool
