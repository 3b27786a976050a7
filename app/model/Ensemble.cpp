/*
 * Merges the predictions of several models into one set, case by case. Combine checks its input
 * first, then gathers each member's class and, for a mean, its probabilities, turns them into
 * shares per class and picks the winner. Voting leaves the winner to Vote, while a mean takes the
 * first largest share. numClasses serves as the number for no class throughout.
 */
#include "model/Ensemble.h"

#include <stdexcept>

namespace QuorinTool {

bool IsCombineRule(const std::string& rule) { return rule == "vote" || rule == "mean"; }

std::string CombineRuleNames() { return "vote or mean"; }

unsigned Vote(const std::vector<unsigned>& memberClasses, unsigned numClasses) {
    std::vector<unsigned> votes(numClasses, 0);
    for (unsigned c : memberClasses)
        if (c < numClasses) ++votes[c];
    // In member order, so that a tie goes to the class voted for first.
    unsigned best = numClasses, most = 0;
    // Counts are complete before this pass, so members 2, 0, 0, 2 give two votes each and class 2
    // wins by coming first.
    for (unsigned c : memberClasses)
        if (c < numClasses && votes[c] > most) {
            best = c;
            most = votes[c];
        }
    return best;
}

Predictions Combine(const std::vector<Predictions>& members, const std::vector<const IReadout*>& readouts,
                    unsigned numClasses, const std::string& rule) {
    if (!IsCombineRule(rule)) throw std::invalid_argument("Combine - no rule \"" + rule + "\"");
    const bool mean = rule == "mean";
    if (mean && readouts.size() < members.size()) throw std::invalid_argument("Combine - a member without a readout");
    Predictions combined;
    if (members.empty()) return combined;
    const unsigned cases = members[0].NumCases();
    for (const Predictions& member : members)
        if (member.NumCases() != cases) throw std::invalid_argument("Combine - members of different cases");
    const double count = static_cast<double>(members.size());
    std::vector<unsigned> classes(members.size());
    for (unsigned i = 0; i < cases; ++i) {
        std::vector<double> shares(numClasses, 0.0);
        for (std::size_t m = 0; m < members.size(); ++m) {
            classes[m] = members[m].classes[i];
            if (mean) {
                const std::vector<double> p = readouts[m]->Probabilities(members[m].registers[i], classes[m]);
                // Stops at the shorter of the two sizes; classes beyond p add nothing.
                for (unsigned c = 0; c < numClasses && c < p.size(); ++c) shares[c] += p[c];
            } else if (classes[m] < numClasses) {
                shares[classes[m]] += 1.0;
            }
        }
        // Divides by all members, including those that name no class: two votes for class 1 from
        // three members give 2 / 3, and the shares then sum to less than 1.
        for (double& share : shares) share /= count;
        unsigned best = numClasses;
        if (mean) {
            best = 0;
            for (unsigned c = 1; c < numClasses; ++c)
                if (shares[c] > shares[best]) best = c;
        } else {
            best = Vote(classes, numClasses);
        }
        combined.classes.push_back(best);
        // The shares are moved out, so the class must be chosen before this.
        combined.registers.push_back(std::move(shares));
    }
    return combined;
}

}  // namespace QuorinTool
