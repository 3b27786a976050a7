/*
 * Splits and resamples classified cases class by class, so that each class keeps about its share.
 * The functions list the case indices of each class, draw from a SplitMix64 seeded with the
 * caller's seed mixed with a constant of their own, and note the outcome per case index. The two
 * that change a Dataset then walk its cases in their old order, so the draws decide which cases
 * appear, not where. The same seed and case order give the same result.
 */
#include "data/ValidationSplit.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace QuorinTool {

std::uint64_t SplitMix64::Next() {
    std::uint64_t z = (state += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
}

Dataset SplitOffValidation(Dataset& training, double fraction, unsigned seed) {
    if (training.share.parts > 1)
        throw std::invalid_argument("SplitOffValidation - the training cases are shared by several processes");
    // A class number not below NumClasses() makes at() throw std::out_of_range, before training is
    // changed.
    std::vector<std::vector<std::size_t>> byClass(training.NumClasses());
    for (std::size_t i = 0; i < training.cases.size(); ++i) byClass.at(training.cases[i].classNumber).push_back(i);
    // Its own stream beside evolution's use of --seed: the constant only
    // keeps the two from starting alike.
    SplitMix64 generator(0x76616c6964617465ull ^ seed);
    std::vector<bool> held(training.cases.size(), false);
    std::size_t heldCount = 0;
    for (std::vector<std::size_t>& cases : byClass) {
        // Below(i) picks from 0 to i - 1, so a case may stay in place; classes of one case or none
        // use up no draw.
        for (std::size_t i = cases.size(); i > 1; --i) std::swap(cases[i - 1], cases[generator.Below(i)]);
        if (cases.empty()) continue;
        const auto wanted = static_cast<std::size_t>(std::floor(fraction * double(cases.size()) + 0.5));
        // With fraction 0.25 and 10 cases, floor(3.0) holds out 3; with fraction 1 and 4 cases, 4
        // are wanted and 3 taken. The empty check above keeps size() - 1 from wrapping.
        const std::size_t count = std::min(wanted, cases.size() - 1);
        for (std::size_t k = 0; k < count; ++k) held[cases[k]] = true;
        heldCount += count;
    }
    // Thrown before any case is moved, so training is still whole for the caller.
    if (heldCount == 0)
        throw DataError(training.fileName + ": --validation holds out no case of the " +
                        std::to_string(training.cases.size()) + ": the fraction is too small");
    Dataset validation = training;
    validation.cases.clear();
    validation.warnings.clear();
    std::vector<DataCase> kept;
    for (std::size_t i = 0; i < training.cases.size(); ++i)
        (held[i] ? validation.cases : kept).push_back(std::move(training.cases[i]));
    training.cases = std::move(kept);
    return validation;
}

void DrawBootstrap(Dataset& training, unsigned seed) {
    if (training.share.parts > 1)
        throw std::invalid_argument("DrawBootstrap - the training cases are shared by several processes");
    std::vector<std::vector<std::size_t>> byClass(training.NumClasses());
    for (std::size_t i = 0; i < training.cases.size(); ++i) byClass.at(training.cases[i].classNumber).push_back(i);
    // Its own stream, apart from the hold-out's and evolution's.
    SplitMix64 generator(0x626f6f7473747261ull ^ seed);
    std::vector<std::size_t> drawn(training.cases.size(), 0);
    // A class of three cases that draws positions 1, 1 and 0 gets the counts 1, 2 and 0. Below
    // never sees 0, as an empty class skips the loop.
    for (const std::vector<std::size_t>& cases : byClass)
        for (std::size_t k = 0; k < cases.size(); ++k) ++drawn[cases[generator.Below(cases.size())]];
    std::vector<DataCase> sample;
    sample.reserve(training.cases.size());
    for (std::size_t i = 0; i < training.cases.size(); ++i)
        for (std::size_t copy = 0; copy < drawn[i]; ++copy) sample.push_back(training.cases[i]);
    training.cases = std::move(sample);
}

std::vector<unsigned> StratifiedFolds(const std::vector<unsigned>& classes, unsigned numClasses, unsigned folds,
                                      unsigned seed) {
    std::vector<std::vector<std::size_t>> byClass(numClasses);
    for (std::size_t i = 0; i < classes.size(); ++i) byClass.at(classes[i]).push_back(i);
    // Its own stream, apart from the hold-out's, the sample's and evolution's.
    SplitMix64 generator(0x666f6c6473706c74ull ^ seed);
    std::vector<unsigned> fold(classes.size(), 0);
    // Counting on across classes evens out the fold sizes: two classes of 3 cases in 2 folds get
    // 0, 1, 0 and 1, 0, 1, three cases a fold, where a restart would give four and two. folds must
    // not be 0 when there are cases.
    std::size_t dealt = 0;
    for (std::vector<std::size_t>& cases : byClass) {
        for (std::size_t i = cases.size(); i > 1; --i) std::swap(cases[i - 1], cases[generator.Below(i)]);
        for (std::size_t i : cases) fold[i] = static_cast<unsigned>(dealt++ % folds);
    }
    return fold;
}

}  // namespace QuorinTool
