#pragma once

#include <string>
#include <vector>

#include "data/DataLoader.h"

namespace QuorinTool {

/// "0.9333 (42 of 45)": the share of correct cases with four decimals, then
/// the counts. No cases give 0.0000.
std::string Accuracy(unsigned correct, unsigned total);

/// How many cases of `data` have the class `predicted` gives them, case by
/// case in the data's order.
unsigned CountCorrect(const Dataset& data, const std::vector<unsigned>& predicted);

/// Class `classNumber` of `data` as a report names it: the number, then its
/// label when the label says more than the number ("1 versicolor", "3").
std::string ClassName(const Dataset& data, unsigned classNumber);

/// The confusion matrix of `predicted` against the classes of `data`, as
/// text: rows the true class, columns the predicted one, and with more
/// `registers` than classes a last column "other" for a register beyond them.
std::string ConfusionMatrix(const Dataset& data, const std::vector<unsigned>& predicted, unsigned registers);

}  // namespace QuorinTool
