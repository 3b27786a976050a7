#pragma once

#include <string>
#include <vector>

#include "model/Prediction.h"

namespace QuorinTool {

/// The most members an ensemble may have.
constexpr unsigned maxMembers = 1000;

/// How the members of an ensemble make one prediction. "vote": each member
/// gives its class one vote, and the class of the most votes wins; of
/// classes with as many votes, the one whose first vote came from the
/// earliest member. A member that names no class ("other") votes for none;
/// when none votes, the ensemble names no class either. `Combine` and the
/// Predict of an ensemble's model.h follow the same rule.
bool IsCombineRule(const std::string& rule);
/// Every rule, for messages: "vote".
std::string CombineRuleNames();

/// The class `memberClasses` (one a member, in member order; a number of
/// `numClasses` or more for none) vote for, or `numClasses` for none.
unsigned Vote(const std::vector<unsigned>& memberClasses, unsigned numClasses);

/// The ensemble's predictions from its members' (`members[m]`, each of the
/// same cases, classified by the member's readout): the class of each case
/// under `rule`, and in place of registers the share of the members' votes
/// each class has. Throws std::invalid_argument for an unknown rule or
/// members of different cases.
Predictions Combine(const std::vector<Predictions>& members, unsigned numClasses, const std::string& rule);

}  // namespace QuorinTool
