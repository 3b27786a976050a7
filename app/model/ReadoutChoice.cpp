#include "model/ReadoutChoice.h"

#include <algorithm>
#include <cstdio>
#include <stdexcept>
#include <utility>

#include "data/ValidationSplit.h"

namespace QuorinTool {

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
    if (candidates.empty()) throw std::invalid_argument("ReadoutChoice - no candidate");
    correct.assign(candidates.size(), 0);
    tried.assign(candidates.size(), false);
}

std::size_t ReadoutChoice::Choose(const Predictions& points, unsigned numOutputs, const std::vector<unsigned>& classes,
                                  unsigned numClasses, unsigned threads) {
    const std::vector<unsigned> fold = StratifiedFolds(classes, numClasses, folds, seed);
    cases = classes.size();
    chosen = 0;
    for (std::size_t c = 0; c < candidates.size(); ++c) {
        const Predictions view = ReadoutView(points, numOutputs, *candidates[c]);
        correct[c] = 0;
        const double width = view.registers.empty() ? 0.0 : double(view.registers[0].size());
        tried[c] = !(candidates[c]->FitIterates() && double(cases) * width * numClasses > maxIteratedWork);
        if (!tried[c]) continue;
        for (unsigned k = 0; k < folds; ++k) {
            Predictions fitted, held;
            std::vector<unsigned> fittedClasses, heldClasses;
            for (std::size_t i = 0; i < cases; ++i) {
                Predictions& part = fold[i] == k ? held : fitted;
                part.classes.push_back(view.classes[i]);
                part.registers.push_back(view.registers[i]);
                (fold[i] == k ? heldClasses : fittedClasses).push_back(classes[i]);
            }
            if (held.registers.empty()) continue;
            const std::unique_ptr<IReadout> readout = candidates[c]->Clone();
            readout->SetFitThreads(threads);
            readout->FitClassifier(fitted, fittedClasses, numClasses);
            readout->Classify(held);
            for (std::size_t i = 0; i < heldClasses.size(); ++i) correct[c] += held.classes[i] == heldClasses[i];
        }
        if (!tried[chosen] || correct[c] > correct[chosen]) chosen = c;
    }
    return chosen;
}

std::unique_ptr<IReadout> ReadoutChoice::ChooseFor(Quorin::MultiClassProgram<double>& program,
                                                   Quorin::FitnessEnvironment<double>& environment,
                                                   const std::vector<unsigned>& classes, unsigned numClasses,
                                                   unsigned threads, Predictions& read) {
    const Predictions points = Predict(program, environment, true);
    const auto numOutputs = static_cast<unsigned>(program.OutputRegisters().Size());
    const IReadout& best = Candidate(Choose(points, numOutputs, classes, numClasses, threads));
    read = ReadoutView(points, numOutputs, best);
    return best.Clone();
}

std::string ReadoutChoice::NameOf(const IReadout& readout) {
    return std::string(readout.Name()) + (readout.BesideFeatures() ? "+features" : "");
}

namespace {

std::string AccuracyText(std::size_t right, std::size_t of) {
    char text[32];
    std::snprintf(text, sizeof text, "%.4f", of == 0 ? 0.0 : double(right) / double(of));
    return text;
}

}  // namespace

std::string ReadoutChoice::Text() const {
    std::string text;
    for (std::size_t c = 0; c < candidates.size(); ++c)
        text += (c ? ", " : "") + NameOf(*candidates[c]) + " " +
                (tried[c] ? AccuracyText(correct[c], cases) : std::string("not tried (too many cases)")) +
                (c == chosen ? " (chosen)" : "");
    return text;
}

nlohmann::ordered_json ReadoutChoice::Json() const {
    nlohmann::ordered_json out;
    out["folds"] = folds;
    out["cases"] = cases;
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (std::size_t c = 0; c < candidates.size(); ++c) {
        nlohmann::ordered_json entry;
        entry["readout"] = candidates[c]->Name();
        entry["readoutFeatures"] = candidates[c]->BesideFeatures();
        entry["correct"] = tried[c] ? nlohmann::ordered_json(correct[c]) : nlohmann::ordered_json(nullptr);
        entry["chosen"] = c == chosen;
        list.push_back(entry);
    }
    out["candidates"] = list;
    return out;
}

}  // namespace QuorinTool
