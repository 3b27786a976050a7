#include "run/ValidationTracker.h"

#include <utility>

namespace QuorinTool {

ValidationTracker::ValidationTracker(Quorin::Config<double>& configuration, const RunData& runData,
                                     Quorin::FitnessEnvironment<double>& environment, const IReadout& rule,
                                     unsigned stale)
    : config(configuration), data(runData), training(environment), readout(rule.Clone()), earlyStopping(stale) {}

double ValidationTracker::Score(const Program& best, unsigned generation) {
    // Assessing refreshes intron marks: the population's program is left as it is.
    std::unique_ptr<Program> copy(new Program(best));
    const unsigned correct = Assess(*copy, config, data, training, *readout).validationCorrect;
    if (!kept || correct > keptCorrect) {
        kept = std::move(copy);
        keptGeneration = generation;
        keptCorrect = correct;
    }
    return double(correct) / double(data.validation->NumCases());
}

void ValidationTracker::Restore(Program* program, unsigned generation, unsigned correct) {
    kept.reset(program);
    keptGeneration = generation;
    keptCorrect = correct;
}

bool ValidationTracker::Stale(unsigned generation) const {
    return earlyStopping != 0 && kept && generation - keptGeneration >= earlyStopping;
}

}  // namespace QuorinTool
