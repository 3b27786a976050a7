#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "FitnessEnvironment.h"
#include "Program.h"
#include "ProgramDescription.h"
#include "model/Readout.h"

namespace QuorinTool {

/// A readout fitted (to classify) on the registers a program gives the
/// training cases, kept for the last few programs asked about, by their
/// exact instructions. A run asks about each logged generation's best
/// program, which often survives from one generation to the next, and a
/// readout such as a logistic regression on thousands of cases costs more
/// to fit than a generation costs to breed and evaluate. Draws nothing.
class TrainingFits {
public:
    /// One program's fit.
    struct Fit {
        std::unique_ptr<IReadout> readout;  ///< fitted as FitClassifier fits it
        double correct = 0;                 ///< the training cases it classifies right, each counting its weight
    };

    /// `readout` is copied; `cases` (not owned, outliving this) hold case i
    /// of class `classes[i]`, of `numClasses`, of weight `weights[i]`
    /// (empty: each 1).
    TrainingFits(const IReadout& readout, Quorin::FitnessEnvironment<double>& cases, std::vector<unsigned> classes,
                 unsigned numClasses, std::vector<double> weights);

    /// The fit for `program`, which is left as it is; valid until the next
    /// call.
    const Fit& Of(const Quorin::MultiClassProgram<double>& program);

    /// Fits made so far, each for a program not among those kept.
    std::size_t Fitted() const { return fitted; }

private:
    typedef std::vector<Quorin::InstructionDescription<double>> Key;
    struct Entry {
        Key key;
        Fit fit;
    };
    static Key KeyOf(const Quorin::MultiClassProgram<double>& program);
    static bool Same(const Key& a, const Key& b);

    /// Elitism keeps the best program, and ties may swap the first place
    /// among a few.
    static constexpr std::size_t kept = 4;

    std::unique_ptr<IReadout> readout;
    Quorin::FitnessEnvironment<double>& cases;
    std::vector<unsigned> classes;
    unsigned numClasses;
    std::vector<double> weights;
    std::vector<Entry> entries;  ///< the latest asked about last
    std::size_t fitted = 0;
};

}  // namespace QuorinTool
