/*
 * Picks one readout for a fixed program by cross-validation. ChooseFor runs the program once over
 * the cases and hands the values to Choose, which expands case weights into entries, deals those
 * entries into folds and, candidate by candidate, fits a fresh clone on all folds but one and
 * scores it on that one. ReadoutView cuts the values down to what a candidate reads, both for
 * scoring and for the data handed back to the caller. Choose leaves its scores in the members, and
 * Text and Json report from them, so they describe the latest Choose.
 */
#include "model/ReadoutChoice.h"

#include <algorithm>
#include <cstdio>
#include <stdexcept>
#include <utility>

#include "FitnessMeasure.h"
#include "data/ValidationSplit.h"

namespace QuorinTool {

// Returns a copy in either case, so the caller's points stay whole for the next candidate. With 3
// outputs, a row of 7 values is cut to its first 3, while a row of 2 keeps both, since the length
// is capped at the row's own size.
Predictions ReadoutView(const Predictions& points, unsigned numOutputs, const IReadout& readout) {
    if (readout.BesideFeatures()) return points;
    Predictions view;
    view.classes = points.classes;
    view.registers.reserve(points.registers.size());
    for (const std::vector<double>& values : points.registers)
        view.registers.emplace_back(values.begin(), values.begin() + std::min<std::size_t>(numOutputs, values.size()));
    return view;
}

ReadoutChoice::ReadoutChoice(std::vector<std::unique_ptr<IReadout>> from, unsigned foldSeed)
    : candidates(std::move(from)), seed(foldSeed) {
    // Choose starts from index 0 and ChooseFor dereferences what it returns, so both need at least
    // one candidate.
    if (candidates.empty()) throw std::invalid_argument("ReadoutChoice - no candidate");
    correct.assign(candidates.size(), 0);
    tried.assign(candidates.size(), false);
}

namespace {

/// The cases the folds take: each case of a whole weight up to the copies'
/// limit that many times over in its place, any other case of weight above
/// 0 once with its weight. `entryWeights` is left empty when every entry
/// weighs 1.
void WeightedEntries(const Predictions& points, const std::vector<unsigned>& classes,
                     const std::vector<double>& weights, Predictions& entries, std::vector<unsigned>& entryClasses,
                     std::vector<double>& entryWeights) {
    bool ones = true;
    Quorin::detail::ForWeightedCopies(weights, classes.size(), [&](std::size_t i, double factor) {
        entries.classes.push_back(points.classes[i]);
        entries.registers.push_back(points.registers[i]);
        entryClasses.push_back(classes[i]);
        entryWeights.push_back(factor);
        ones = ones && factor == 1.0;
    });
    // An empty vector is the sign for Choose that plain counts will do. Weights 2, 0 and 1 give
    // three entries of factor 1 and clear it; weights 2 and 0.5 give factors 1, 1 and 0.5 and keep
    // all three.
    if (ones) entryWeights.clear();
}

}  // namespace

std::size_t ReadoutChoice::Choose(const Predictions& given, unsigned numOutputs,
                                  const std::vector<unsigned>& givenClasses, unsigned numClasses, unsigned threads,
                                  const std::vector<double>& weights) {
    Predictions expanded;
    std::vector<unsigned> expandedClasses;
    std::vector<double> entryWeights;
    if (!weights.empty()) WeightedEntries(given, givenClasses, weights, expanded, expandedClasses, entryWeights);
    // Both arms are lvalues, so this binds to one of them without a copy; `expanded` is declared
    // outside so that it lives as long as the reference.
    const Predictions& points = weights.empty() ? given : expanded;
    const std::vector<unsigned>& classes = weights.empty() ? givenClasses : expandedClasses;
    const auto weightOf = [&](std::size_t i) { return entryWeights.empty() ? 1.0 : entryWeights[i]; };

    // Dealt after the expansion, so the copies of a case are entries of their own. One deal serves
    // all candidates, which are thus compared on the same held-out cases.
    const std::vector<unsigned> fold = StratifiedFolds(classes, numClasses, folds, seed);
    cases = classes.size();
    counted = entryWeights.empty();
    total = 0.0;
    for (std::size_t i = 0; i < cases; ++i) total += weightOf(i);
    chosen = 0;
    for (std::size_t c = 0; c < candidates.size(); ++c) {
        const Predictions view = ReadoutView(points, numOutputs, *candidates[c]);
        correct[c] = 0.0;
        const double width = view.registers.empty() ? 0.0 : double(view.registers[0].size());
        // Worked out in double, where the product can't wrap as an integer could. 14,000 cases of
        // 48 values and 26 classes make 17,472,000, above the limit of 5,000,000, so an iterating
        // candidate is left out; 1,000 cases of 10 values and 3 classes make 30,000, and it is
        // tried.
        tried[c] = !(candidates[c]->FitIterates() && double(cases) * width * numClasses > maxIteratedWork);
        if (!tried[c]) continue;
        for (unsigned k = 0; k < folds; ++k) {
            Predictions fitted, held;
            std::vector<unsigned> fittedClasses, heldClasses;
            std::vector<double> fittedWeights, heldWeights;
            for (std::size_t i = 0; i < cases; ++i) {
                const bool out = fold[i] == k;
                Predictions& part = out ? held : fitted;
                part.classes.push_back(view.classes[i]);
                part.registers.push_back(view.registers[i]);
                (out ? heldClasses : fittedClasses).push_back(classes[i]);
                // With plain counts both weight vectors stay empty, and FitClassifier then gets an
                // empty list for "each weighs 1".
                if (!counted) (out ? heldWeights : fittedWeights).push_back(weightOf(i));
            }
            // A fold may hold no entry, for instance when there are fewer entries than folds; it
            // has nothing to score, so the fit is saved.
            if (held.registers.empty()) continue;
            // Each fold fits its own clone, so nothing learned from one fold's cases reaches
            // another, and the candidate itself stays unfitted for ChooseFor to clone.
            const std::unique_ptr<IReadout> readout = candidates[c]->Clone();
            readout->SetFitThreads(threads);
            readout->FitClassifier(fitted, fittedClasses, numClasses, fittedWeights);
            readout->Classify(held);
            for (std::size_t i = 0; i < heldClasses.size(); ++i)
                if (held.classes[i] == heldClasses[i]) correct[c] += counted ? 1.0 : heldWeights[i];
        }
        // Only a tried candidate gets here. It replaces an untried one whatever its score, and a
        // tried one only with a strictly higher score, so the earlier wins a tie. With the first
        // left out and scores 80, 85 and 85 after it, `chosen` goes from 0 to 1 to 2 and stays
        // there.
        if (!tried[chosen] || correct[c] > correct[chosen]) chosen = c;
    }
    return chosen;
}

std::unique_ptr<IReadout> ReadoutChoice::ChooseFor(Quorin::MultiClassProgram<double>& program,
                                                   Quorin::FitnessEnvironment<double>& environment,
                                                   const std::vector<unsigned>& classes, unsigned numClasses,
                                                   unsigned threads, Predictions& read,
                                                   const std::vector<double>& weights) {
    // The same points serve the scoring and `read`, so the caller can fit the returned clone on
    // `read` without running the program again.
    const Predictions points = Predict(program, environment, true);
    const auto numOutputs = static_cast<unsigned>(program.OutputRegisters().Size());
    const IReadout& best = Candidate(Choose(points, numOutputs, classes, numClasses, threads, weights));
    read = ReadoutView(points, numOutputs, best);
    return best.Clone();
}

std::string ReadoutChoice::NameOf(const IReadout& readout) {
    return std::string(readout.Name()) + (readout.BesideFeatures() ? "+features" : "");
}

namespace {

std::string AccuracyText(double right, double of) {
    char text[32];
    // `of` is 0 when no entry had any weight; the test keeps "nan" out of the text.
    std::snprintf(text, sizeof text, "%.4f", of == 0 ? 0.0 : right / of);
    return text;
}

}  // namespace

std::string ReadoutChoice::Text() const {
    std::string text;
    for (std::size_t c = 0; c < candidates.size(); ++c)
        text += (c ? ", " : "") + NameOf(*candidates[c]) + " " +
                (tried[c] ? AccuracyText(correct[c], total) : std::string("not tried (too many cases)")) +
                (c == chosen ? " (chosen)" : "");
    return text;
}

nlohmann::ordered_json ReadoutChoice::Json() const {
    nlohmann::ordered_json out;
    out["folds"] = folds;
    out["cases"] = cases;
    // Written only for weighted scores, where `cases` is no longer what the `correct` values are
    // measured against.
    if (!counted) out["weight"] = total;
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (std::size_t c = 0; c < candidates.size(); ++c) {
        nlohmann::ordered_json entry;
        entry["readout"] = candidates[c]->Name();
        entry["readoutFeatures"] = candidates[c]->BesideFeatures();
        const nlohmann::ordered_json right =
            counted ? nlohmann::ordered_json(static_cast<std::size_t>(correct[c])) : nlohmann::ordered_json(correct[c]);
        entry["correct"] = tried[c] ? right : nlohmann::ordered_json(nullptr);
        entry["chosen"] = c == chosen;
        list.push_back(entry);
    }
    out["candidates"] = list;
    return out;
}

}  // namespace QuorinTool
