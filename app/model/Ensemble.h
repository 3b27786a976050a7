#pragma once

#include <string>
#include <vector>

#include "model/Prediction.h"
#include "model/Readout.h"

namespace QuorinTool {

/// The most members an ensemble may have.
constexpr unsigned maxMembers = 1000;

/// How the members of an ensemble make one prediction. "vote": each member
/// gives its class one vote, and the class of the most votes wins; of
/// classes with as many votes, the one whose first vote came from the
/// earliest member. A member that names no class ("other") votes for none;
/// when none votes, the ensemble names no class either. "mean": the class
/// probabilities of every member (IReadout::Probabilities of its class)
/// summed in member order and divided by the number of members; the first
/// largest names the class. `Combine` and the Predict of an ensemble's
/// model.h follow the same rule.
bool IsCombineRule(const std::string& rule);
/// Every rule, for messages: "vote or mean".
std::string CombineRuleNames();

/// The class `memberClasses` (one a member, in member order; a number of
/// `numClasses` or more for none) vote for, or `numClasses` for none.
unsigned Vote(const std::vector<unsigned>& memberClasses, unsigned numClasses);

/// The ensemble's predictions from its members' (`members[m]`, each of the
/// same cases, classified by the member's readout `readouts[m]`, which only
/// "mean" needs): the class of each case under `rule`, and in place of
/// registers each class's probability: its share of the votes, or the mean
/// of the members' probabilities. Throws std::invalid_argument for an
/// unknown rule, members of different cases or too few readouts.
Predictions Combine(const std::vector<Predictions>& members, const std::vector<const IReadout*>& readouts,
                    unsigned numClasses, const std::string& rule);

}  // namespace QuorinTool
