#pragma once

#include <cstddef>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "model/Prediction.h"
#include "model/Readout.h"

namespace QuorinTool {

/// `points` as `readout` reads them: each case's first `numOutputs` values
/// (the output registers), or all of them (the features follow) for a
/// readout beside the features.
Predictions ReadoutView(const Predictions& points, unsigned numOutputs, const IReadout& readout);

/// Chooses a returned program's readout among candidates by stratified
/// k-fold cross-validation on the training cases: each candidate is fitted
/// on all folds but one and classifies that one, fold after fold, and the
/// candidate that classifies the most cases right wins, the first among
/// equals. The program is fixed, so its registers are computed once. Draws
/// nothing: the folds come from their own generator. A candidate whose fit
/// iterates is left out above `maxIteratedWork`: on letter (14,000 cases,
/// 48 values, 26 classes) its folds would cost more than the evolution.
/// When every candidate is left out, the first is chosen.
///
/// With case weights, a case of whole weight w (up to
/// Quorin::detail::maxWeightedCopies) takes part as w copies of it in its
/// place, each in its own fold, so the choice is that on the rows repeated
/// so, bit for bit; a case of any other weight above 0 takes part once,
/// fitted and counted by its weight.
class ReadoutChoice {
public:
    static constexpr unsigned folds = 10;
    /// Cases times the values a candidate reads times the classes.
    static constexpr double maxIteratedWork = 5e6;

    /// The candidates, in the order that breaks ties (at least one); the
    /// folds are drawn from `seed`.
    ReadoutChoice(std::vector<std::unique_ptr<IReadout>> candidates, unsigned seed);

    /// Scores every candidate on `points` (case i of class `classes[i]`,
    /// of `numClasses`: its `numOutputs` output registers, then its
    /// features), each fit on `threads` threads, case i weighing
    /// `weights[i]` (empty: each 1). Returns the index of the chosen
    /// candidate.
    std::size_t Choose(const Predictions& points, unsigned numOutputs, const std::vector<unsigned>& classes,
                       unsigned numClasses, unsigned threads, const std::vector<double>& weights = {});
    /// Choose on what `program` computes for the cases of `cases`, of
    /// classes `classes`. Returns a copy of the chosen candidate, not yet
    /// fitted, and puts what it reads of each case into `read`.
    std::unique_ptr<IReadout> ChooseFor(Quorin::MultiClassProgram<double>& program,
                                        Quorin::FitnessEnvironment<double>& cases, const std::vector<unsigned>& classes,
                                        unsigned numClasses, unsigned threads, Predictions& read,
                                        const std::vector<double>& weights = {});

    std::size_t Size() const { return candidates.size(); }
    const IReadout& Candidate(std::size_t i) const { return *candidates[i]; }
    /// The held-out cases candidate `i` classified right, over all folds
    /// (with weights, their weight).
    double Correct(std::size_t i) const { return correct[i]; }
    /// Whether candidate `i` was scored: else left out for its work.
    bool Tried(std::size_t i) const { return tried[i]; }
    /// The cases the folds hold (a whole weight's copies each count).
    std::size_t Cases() const { return cases; }
    std::size_t Chosen() const { return chosen; }

    /// A candidate as --readout-candidates names it: "lda", "qda+features".
    static std::string NameOf(const IReadout& readout);
    /// One line: each candidate and its cross-validated accuracy, the chosen
    /// one marked.
    std::string Text() const;
    /// model.json's record of the choice: the folds and each candidate's
    /// readout, whether it reads the features, and its held-out cases
    /// classified right (null when left out).
    nlohmann::ordered_json Json() const;

private:
    std::vector<std::unique_ptr<IReadout>> candidates;
    std::vector<double> correct;
    std::vector<bool> tried;
    unsigned seed;
    std::size_t cases = 0;
    /// The held-out weight of all folds; equal to `cases` when every case
    /// weighs 1, and then the record counts cases.
    double total = 0.0;
    bool counted = true;
    std::size_t chosen = 0;
};

}  // namespace QuorinTool
