#pragma once

#include <vector>

#include "FitnessEnvironment.h"
#include "Program.h"

namespace QuorinTool {

/// What a program computes for each case of a set, in the set's order.
struct Predictions {
    std::vector<unsigned> classes;  ///< the index of the largest output register
    /// the output registers, as the run left them; for a readout beside the
    /// features, followed by the case's features as the program reads them
    std::vector<std::vector<double>> registers;

    unsigned NumCases() const { return static_cast<unsigned>(classes.size()); }
};

/// Runs `program` on every case of `cases` the way the library scores it:
/// fresh intron marks (the program's flags are rewritten), then per case
/// zeroed registers, one run and the index of the largest register. Draws
/// nothing. An environment without cases gives no predictions. With
/// `withFeatures`, each case's registers are followed by its features.
Predictions Predict(Quorin::MultiClassProgram<double>& program, Quorin::FitnessEnvironment<double>& cases,
                    bool withFeatures = false);

}  // namespace QuorinTool
