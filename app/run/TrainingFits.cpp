/*
 * Finds how many training cases a program classifies right by fitting a copy of the readout to its
 * outputs. Of turns the program into a key of its instructions and searches the kept entries with
 * Same; only a miss leads to predicting, fitting and counting.
 */
#include "run/TrainingFits.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "model/Prediction.h"

namespace QuorinTool {

TrainingFits::TrainingFits(const IReadout& rule, Quorin::FitnessEnvironment<double>& environment,
                           std::vector<unsigned> caseClasses, unsigned classCount, std::vector<double> caseWeights)
    : readout(rule.Clone()),
      cases(environment),
      classes(std::move(caseClasses)),
      numClasses(classCount),
      weights(std::move(caseWeights)) {}

TrainingFits::Key TrainingFits::KeyOf(const Quorin::MultiClassProgram<double>& program) {
    Key key;
    key.reserve(program.Size());
    Quorin::VisitInstructionDescriptions(
        program, [&key](const Quorin::InstructionDescription<double>& instruction) { key.push_back(instruction); });
    return key;
}

bool TrainingFits::Same(const Key& a, const Key& b) {
    // Constants by their bits: 0 and -0 give different results, and a NaN
    // is itself.
    const auto sameArgument = [](const Quorin::ArgumentDescription<double>& x,
                                 const Quorin::ArgumentDescription<double>& y) {
        return x.type == y.type && x.index == y.index && std::memcmp(&x.value, &y.value, sizeof x.value) == 0;
    };
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (a[i].operation != b[i].operation || a[i].destination != b[i].destination ||
            !sameArgument(a[i].first, b[i].first) || !sameArgument(a[i].second, b[i].second))
            return false;
    return true;
}

const TrainingFits::Fit& TrainingFits::Of(const Quorin::MultiClassProgram<double>& program) {
    Key key = KeyOf(program);
    for (std::size_t i = 0; i < entries.size(); ++i)
        if (Same(entries[i].key, key)) {
            // Moves the hit to the back, so the front is the entry unused for longest. With A B C
            // D kept, asking for B gives A C D B, and a new E then pushes out A.
            std::rotate(entries.begin() + std::ptrdiff_t(i), entries.begin() + std::ptrdiff_t(i) + 1, entries.end());
            return entries.back().fit;
        }
    // A copy: the caller's program keeps its form and marks.
    Quorin::MultiClassProgram<double> copy(program);
    Predictions predictions = readout->Predict(copy, cases);
    // Built completely before the list is touched, so a fit that throws leaves the kept entries
    // unchanged.
    Entry entry;
    entry.key = std::move(key);
    // The fit goes into a clone, so the member readout stays a template for later programs.
    entry.fit.readout = readout->Clone();
    entry.fit.readout->FitClassifier(predictions, classes, numClasses, weights);
    entry.fit.readout->Classify(predictions);
    // With weights 2, 0.5 and 1, and the first and last cases right, correct is 3.
    for (std::size_t i = 0; i < predictions.classes.size() && i < classes.size(); ++i)
        if (predictions.classes[i] == classes[i]) entry.fit.correct += i < weights.size() ? weights[i] : 1;
    ++fitted;
    if (entries.size() == kept) entries.erase(entries.begin());
    entries.push_back(std::move(entry));
    return entries.back().fit;
}

}  // namespace QuorinTool
