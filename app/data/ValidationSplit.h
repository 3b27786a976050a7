#pragma once

#include <cstdint>
#include <vector>

#include "data/DataLoader.h"

namespace QuorinTool {

/// splitmix64: the hold-out's own generator, so that choosing the
/// validation cases leaves the random source of evolution untouched.
class SplitMix64 {
public:
    explicit SplitMix64(std::uint64_t seed) : state(seed) {}
    std::uint64_t Next();
    /// A number below `bound` (at least 1); the modulo's bias is below
    /// 2^-32 for any case count a run can hold.
    std::uint64_t Below(std::uint64_t bound) { return Next() % bound; }

private:
    std::uint64_t state;
};

/// Moves a stratified `fraction` of the cases of `training` into the
/// returned set: of each class, round(fraction * its count) cases, but one
/// always stays, chosen by a Fisher-Yates shuffle of the class's cases with
/// SplitMix64 seeded from `seed`. Both sets keep the file's order and every
/// other fact of `training`. Throws DataError naming the file when no case
/// is held out, and std::invalid_argument for a training set held in shares
/// by several processes.
Dataset SplitOffValidation(Dataset& training, double fraction, unsigned seed);

/// Replaces the cases of `training` by a stratified bootstrap sample: of
/// each class as many cases as it has, drawn with replacement by SplitMix64
/// seeded from `seed`, each drawn case as often as it was drawn, in file
/// order. Throws std::invalid_argument for a training set held in shares by
/// several processes.
void DrawBootstrap(Dataset& training, unsigned seed);

/// The fold of each case of classes `classes` (each below `numClasses`)
/// among `folds`: each class's cases, shuffled by SplitMix64 seeded from
/// `seed`, are dealt to the folds in turn, the deal going on from class to
/// class, so that every fold holds about as many cases of each class.
std::vector<unsigned> StratifiedFolds(const std::vector<unsigned>& classes, unsigned numClasses, unsigned folds,
                                      unsigned seed);

}  // namespace QuorinTool
