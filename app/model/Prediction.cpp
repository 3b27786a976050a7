#include "model/Prediction.h"

namespace QuorinTool {

Predictions Predict(Quorin::MultiClassProgram<double>& program, Quorin::FitnessEnvironment<double>& cases) {
    Predictions predictions;
    predictions.classes.reserve(cases.NumberOfCases());
    predictions.registers.reserve(cases.NumberOfCases());
    program.MarkIntrons();
    for (bool more = cases.LoadFirstCase(); more; more = cases.LoadNextCase()) {
        cases.ZeroRegisters();
        program.Execute(cases);
        predictions.classes.push_back(program.OutputRegisters().LargestRegisterIndex());
        predictions.registers.push_back(program.OutputRegisters().values);
    }
    return predictions;
}

}  // namespace QuorinTool
