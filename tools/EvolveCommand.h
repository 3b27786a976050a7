#pragma once

#include <optional>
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
    bool quiet = false;           ///< no progress lines
    bool inPlace = false;         ///< progress lines overwrite each other (a terminal)
    bool registersGiven = false;  ///< --registers was on the command line (0 then is an error, not the default)
    /// A checkpoint every this many generations (0: only when stopped and at
    /// the end); a few seconds of a default run apart, and cheap beside them.
    unsigned checkpointInterval = 10;
    double progressInterval = 5;  ///< off a terminal, seconds between progress lines at most (0: every generation)
};

/// The settings of `quorin resume`: the rest comes from the checkpoint.
struct ResumeSettings {
    std::string run;                             ///< a run folder, or its checkpoint file
    std::optional<unsigned> generations;         ///< a new generation limit
    std::optional<unsigned> checkpointInterval;  ///< a new checkpoint interval
    bool quiet = false;
    bool inPlace = false;
    double progressInterval = 5;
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

/// Runs `quorin resume`: continues the run of a checkpoint from where it
/// stands, so that the finished folder is the one an uninterrupted run with
/// the same options and seed leaves. Refuses, with exit status 2, data files
/// that changed since the run started. Returns the exit status as RunEvolve.
int RunResume(const ResumeSettings& settings, std::ostream& out, std::ostream& err);

/// The memory a run of `settings` with `registers` registers may need,
/// checked against what the machine has: "" when it fits, else the problem
/// with an estimate.
std::string CheckMemory(const EvolveSettings& settings, unsigned registers);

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
