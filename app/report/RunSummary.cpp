/*
 * Turns a finished run's facts into text: an annotated program listing, a footer for people and a
 * JSON document for programs. SummaryJson does the most: it takes the training set, the optional
 * test set and their predictions from one SummaryFacts, counts the hits and the confusion matrix
 * through two local helpers, and dumps the result. The footer and the JSON both take their date
 * from UtcTime, in two layouts. Nothing is kept between calls but a compiled pattern. The caller
 * must have set the training pointer, which is followed unchecked, and must supply one prediction
 * per case.
 */
#include "report/RunSummary.h"

#include <algorithm>
#include <cstdio>
#include <regex>

#include "model/ModelFile.h"

namespace QuorinTool {

namespace {

// Works for the training and the test set alike. `predicted` is indexed by case without a check,
// so it must hold at least NumCases() entries in the data set's order.
nlohmann::ordered_json SetFacts(const Dataset& data, const std::vector<unsigned>& predicted) {
    unsigned correct = 0;
    for (std::size_t i = 0; i < data.NumCases(); ++i)
        if (predicted[i] == data.ClassOf(i)) ++correct;
    nlohmann::ordered_json facts;
    facts["file"] = data.fileName;
    facts["format"] = data.format == DataFormat::Csv ? "csv" : "patterns";
    facts["cases"] = data.NumCases();
    facts["correct"] = correct;
    // The guard keeps an empty set from dividing by zero; it reports 0. The cast makes the
    // division fractional: 45 correct of 50 cases gives 0.9, not 0.
    facts["accuracy"] = data.NumCases() ? double(correct) / data.NumCases() : 0.0;
    return facts;
}

/// Counts by true class (rows) and predicted class (columns), with a last
/// column for registers beyond the classes, as the text matrix shows it.
nlohmann::json ConfusionCounts(const Dataset& data, const std::vector<unsigned>& predicted, unsigned registers) {
    const unsigned classes = data.NumClasses();
    const unsigned columns = registers > classes ? classes + 1 : classes;
    std::vector<std::vector<unsigned>> counts(classes, std::vector<unsigned>(columns, 0));
    // With 3 classes and 8 registers there are 4 columns, so a prediction of 6 becomes min(6, 3) =
    // 3 and lands in the last one. Without spare registers the last column is the last class
    // itself.
    for (std::size_t i = 0; i < data.NumCases(); ++i) ++counts[data.ClassOf(i)][std::min(predicted[i], columns - 1)];
    return counts;
}

}  // namespace

std::string UtcTime(std::time_t when, bool iso) {
    std::tm parts{};
    // The reentrant form fills the local struct, so concurrent calls share no static buffer.
    gmtime_r(&when, &parts);
    char text[64];
    std::strftime(text, sizeof text, iso ? "%Y-%m-%dT%H:%M:%SZ" : "%Y-%m-%d %H:%M:%S UTC", &parts);
    return text;
}

std::string WithFeatureNames(const std::string& programText, const std::vector<std::string>& featureNames) {
    // Static, so that the pattern is compiled once and not on each call. Its group captures the
    // digits between the brackets.
    static const std::regex feature(R"(cf\[(\d+)\])");
    std::string result;
    std::size_t start = 0;
    while (start < programText.size()) {
        std::size_t end = programText.find('\n', start);
        // A last line without a line feed ends at the end of the text. `start` then moves past the
        // end and stops the loop, and no line feed is added that the input did not have.
        if (end == std::string::npos) end = programText.size();
        const std::string line = programText.substr(start, end - start);
        std::string names;
        // Not the header, which names cf itself.
        if (line.find("Execute(") == std::string::npos)
            for (std::sregex_iterator it(line.begin(), line.end(), feature), last; it != last; ++it) {
                if ((*it)[1].length() > 9) continue;  // beyond any feature, and beyond stoul
                const unsigned long index = std::stoul((*it)[1].str());
                // An index without a name leaves the reference as it stands, with no note for it.
                if (index >= featureNames.size()) continue;
                const std::string named = it->str() + " " + featureNames[index];
                // A feature read twice on a line is named once, because its "cf[2] petal_length"
                // is already in the list.
                if (names.find(named) == std::string::npos) names += (names.empty() ? "" : ", ") + named;
            }
        result += line;
        if (!names.empty()) result += "  // " + names;
        if (end < programText.size()) result += "\n";
        start = end + 1;
    }
    return result;
}

std::string SummaryFooter(const SummaryFacts& facts) {
    char wall[64];
    std::snprintf(wall, sizeof wall, "%.2f s", facts.wallSeconds);
    return std::string("Wall time:         ") + wall + "\nVersion:           quorin " + toolVersion +
           "\nDate:              " + UtcTime(facts.finished, false) + "\n";
}

std::string SummaryJson(const SummaryFacts& facts) {
    const Dataset& training = *facts.training;
    // The ordered type writes the members in the order they are assigned here; plain json would
    // sort them by key.
    nlohmann::ordered_json out;
    out["format"] = "quorin-summary";
    out["formatVersion"] = 1;
    out["toolVersion"] = toolVersion;
    out["date"] = UtcTime(facts.finished, true);
    out["wallSeconds"] = facts.wallSeconds;
    out["command"] = facts.command;
    out["runFolder"] = facts.runFolder;
    out["features"] = training.featureNames;
    out["featureUsage"] = facts.featureUsage;  // one count per feature, as "features" names them
    out["classes"] = training.classLabels;
    out["registers"] = facts.registers;
    out["threads"] = facts.threads;
    out["generations"] = facts.generations;
    out["stoppedBy"] = facts.reachedThreshold ? "threshold" : "generation limit";
    out["threshold"] = ExactNumber(facts.threshold);
    out["bestFitness"] = ExactNumber(facts.bestFitness);
    out["training"] = SetFacts(training, facts.trainingPredicted);
    // Without a test set the member is still written, as null, so readers find the key either way.
    out["test"] = facts.test ? SetFacts(*facts.test, facts.testPredicted) : nlohmann::ordered_json();
    nlohmann::ordered_json matrix;
    matrix["set"] = facts.test ? "test" : "training";
    std::vector<std::string> columns;
    for (unsigned c = 0; c < training.NumClasses(); ++c) columns.push_back(std::to_string(c));
    // The condition must match the one in ConfusionCounts, or the names and the counts would
    // differ in number: 3 classes and 8 registers give "0", "1", "2", "other".
    if (facts.registers > training.NumClasses()) columns.push_back("other");
    matrix["columns"] = columns;  // predicted classes; "other" for a register beyond them
    matrix["rows"] = facts.test ? ConfusionCounts(*facts.test, facts.testPredicted, facts.registers)
                                : ConfusionCounts(training, facts.trainingPredicted, facts.registers);
    out["confusionMatrix"] = matrix;
    out["options"] = facts.options;
    out["files"] = facts.files;
    return out.dump(2) + "\n";
}

}  // namespace QuorinTool
