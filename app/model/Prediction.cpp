/*
 * Gathers what a program leaves in its output registers over a whole set of cases, one row per
 * case, for a readout to fit on or classify.
 */
#include "model/Prediction.h"

namespace QuorinTool {

Predictions Predict(Quorin::MultiClassProgram<double>& program, Quorin::FitnessEnvironment<double>& cases,
                    bool withFeatures) {
    Predictions predictions;
    predictions.classes.reserve(cases.NumberOfCases());
    predictions.registers.reserve(cases.NumberOfCases());
    program.MarkIntrons();
    for (bool more = cases.LoadFirstCase(); more; more = cases.LoadNextCase()) {
        // A register read before it is written would otherwise still hold the previous case's
        // value.
        cases.ZeroRegisters();
        program.Execute(cases);
        predictions.classes.push_back(program.OutputRegisters().LargestRegisterIndex());
        predictions.registers.push_back(program.OutputRegisters().values);
        // With 3 output registers, feature 0 lands at index 3 of the row.
        if (withFeatures) {
            const Quorin::IFitnessCase<double>& current = *cases.CurrentCase();
            for (unsigned i = 0; i < current.NumberOfFeatures(); ++i)
                predictions.registers.back().push_back(current.F(i));
        }
    }
    return predictions;
}

}  // namespace QuorinTool
