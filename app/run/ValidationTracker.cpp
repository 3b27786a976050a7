/*
 * Scores each generation's best program on the validation cases and keeps a copy of the one that
 * did best. Score uses a readout fitted to the training cases, and Stale compares the generation
 * of the kept copy with the current one.
 */
#include "run/ValidationTracker.h"

#include <utility>
#include <vector>

#include "report/Report.h"

namespace QuorinTool {

ValidationTracker::ValidationTracker(Quorin::Config<double>& config, const RunData& runData,
                                     Quorin::FitnessEnvironment<double>& training, const IReadout& readout,
                                     unsigned stale, TrainingFits* shared)
    : data(runData), earlyStopping(stale), fits(shared), validation(new Quorin::FitnessEnvironment<double>(&config)) {
    // Shared fits are borrowed, which saves fitting the same program twice; otherwise ownFits
    // holds the tracker's own.
    if (!fits) {
        std::vector<unsigned> classes;
        for (std::size_t i = 0; i < data.training.NumCases(); ++i) classes.push_back(data.training.ClassOf(i));
        ownFits.reset(
            new TrainingFits(readout, training, std::move(classes), data.training.NumClasses(), data.weights));
        fits = ownFits.get();
    }
    AddCases(*validation, *data.validation);
}

double ValidationTracker::Score(const Program& best, unsigned generation) {
    // As Assess classifies the validation cases; the temperature, which
    // only the probabilities read, is left out.
    const TrainingFits::Fit& fit = fits->Of(best);
    // Predicting refreshes intron marks: the population's program is left as it is.
    std::unique_ptr<Program> copy(new Program(best));
    Predictions predictions = fit.readout->Predict(*copy, *validation);
    fit.readout->Classify(predictions);
    const unsigned correct = CountCorrect(*data.validation, predictions.classes);
    // Strictly more, so of equal scores the earliest generation is kept and a tie does not
    // postpone stopping.
    if (!kept || correct > keptCorrect) {
        kept = std::move(copy);
        keptGeneration = generation;
        keptCorrect = correct;
    }
    return double(correct) / double(data.validation->NumCases());
}

// Takes ownership of the program.
void ValidationTracker::Restore(Program* program, unsigned generation, unsigned correct) {
    kept.reset(program);
    keptGeneration = generation;
    keptCorrect = correct;
}

// With a limit of 10 and the kept program from generation 30, this turns true at 40; a limit of 0
// disables it.
bool ValidationTracker::Stale(unsigned generation) const {
    return earlyStopping != 0 && kept && generation - keptGeneration >= earlyStopping;
}

}  // namespace QuorinTool
