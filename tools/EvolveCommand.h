#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "Config.h"
#include "DataLoader.h"
#include "FitnessCase.h"
#include "FitnessEnvironment.h"
#include "Program.h"

namespace QuorinTool {

/// Every setting of `quorin evolve`, with its default.
struct EvolveSettings {
    std::string trainFile;
    std::string testFile;         ///< empty: no test set
    std::string format = "auto";  ///< "auto" (by extension), "patterns" or "csv"
    bool scale = true;            ///< map each feature onto [-1, 1]
    // Defaults measured on the bundled Iris and Wine splits: a large
    // population over few generations generalises better than a small one
    // run long, and a few seconds suffice.
    unsigned population = 1000;
    unsigned generations = 50;
    unsigned minInitialLength = 4;
    unsigned maxInitialLength = 16;
    unsigned maxLength = 64;
    unsigned registers = 0;  ///< 0: one register per class
    double threshold = 0;    ///< a program with at most this many training errors ends the run
    unsigned seed = 1;
    double constantWeight = 1;
    double featureWeight = 2;
    double registerWeight = 2;
    double plusWeight = 3;
    double ifltWeight = 0.5;  ///< few conditionals: piecewise rules overfit sooner than sums
    std::string output;       ///< empty: the first free runs/run-NNN
    unsigned dumpInterval = 50;
    unsigned threads = 0;  ///< threads evaluating a generation; 0: every core the process may use
    bool quiet = false;    ///< no progress lines
    bool inPlace = false;  ///< progress lines overwrite each other (a terminal)
};

/// The checks that need no data: the first problem found, or "" when the
/// settings are usable.
std::string CheckSettings(const EvolveSettings& settings);

/// Adds the instruction factories the settings ask for to `config`, in a
/// fixed order: constant, feature and register arguments, then the addition
/// and the if-less-than. A factory whose weight is 0 is left out.
void AddInstructionFactories(Quorin::Config<double>& config, const EvolveSettings& settings);

/// Runs `quorin evolve`: loads and checks the data, creates the run folder,
/// evolves, reports on `out` and writes the results. Problems go to `err`.
/// Returns the exit status: 0 success, 1 a failure while running, 2 a usage
/// or input error (found before anything is created or drawn).
int RunEvolve(const EvolveSettings& settings, std::ostream& out, std::ostream& err);

/// A new library case of class `classNumber` with exactly the values
/// `features`, built from a pattern line; the caller owns it. Throws
/// std::runtime_error if the library reads other values back.
Quorin::MultiClassFitnessCase<double>* MakeFitnessCase(unsigned classNumber, const std::vector<double>& features);

/// The class each case of `environment` gets from `program`, computed the
/// way the library scores a program: fresh intron marks, then per case
/// zeroed registers, one run and the index of the largest register.
std::vector<unsigned> LibraryPredictions(Quorin::MultiClassProgram<double>& program,
                                         Quorin::FitnessEnvironment<double>& environment);

}  // namespace QuorinTool
