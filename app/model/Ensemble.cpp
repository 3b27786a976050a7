#include "model/Ensemble.h"

#include <stdexcept>

namespace QuorinTool {

bool IsCombineRule(const std::string& rule) { return rule == "vote"; }

std::string CombineRuleNames() { return "vote"; }

unsigned Vote(const std::vector<unsigned>& memberClasses, unsigned numClasses) {
    std::vector<unsigned> votes(numClasses, 0);
    for (unsigned c : memberClasses)
        if (c < numClasses) ++votes[c];
    // In member order, so that a tie goes to the class voted for first.
    unsigned best = numClasses, most = 0;
    for (unsigned c : memberClasses)
        if (c < numClasses && votes[c] > most) {
            best = c;
            most = votes[c];
        }
    return best;
}

Predictions Combine(const std::vector<Predictions>& members, unsigned numClasses, const std::string& rule) {
    if (!IsCombineRule(rule)) throw std::invalid_argument("Combine - no rule \"" + rule + "\"");
    Predictions combined;
    if (members.empty()) return combined;
    const unsigned cases = members[0].NumCases();
    for (const Predictions& member : members)
        if (member.NumCases() != cases) throw std::invalid_argument("Combine - members of different cases");
    std::vector<unsigned> classes(members.size());
    for (unsigned i = 0; i < cases; ++i) {
        std::vector<double> shares(numClasses, 0.0);
        for (std::size_t m = 0; m < members.size(); ++m) {
            classes[m] = members[m].classes[i];
            if (classes[m] < numClasses) shares[classes[m]] += 1.0 / static_cast<double>(members.size());
        }
        combined.classes.push_back(Vote(classes, numClasses));
        combined.registers.push_back(std::move(shares));
    }
    return combined;
}

}  // namespace QuorinTool
