#pragma once

#include <optional>
#include <string>

#include "InstructionOperation.h"
#include "OperationTable.h"

namespace QuorinTool {

/// The tool's default weight of `Operation`, from its row of the operation
/// table.
template <template <class> class Operation>
double DefaultWeight() {
    return Quorin::OperationTable<double>::Row<Operation>().defaultWeight;
}

/// Every setting of `quorin evolve`, with its default.
struct EvolveSettings {
    std::string trainFile;
    std::string testFile;         ///< empty: no test set
    std::string format = "auto";  ///< "auto" (by extension), "patterns" or "csv"
    std::string target;           ///< CSV: the class column, a name or a number from 1; empty: `class`, else the last
    std::string ignore;           ///< CSV: the columns left out, names or numbers from 1, separated by commas
    std::string delimiter = "auto";  ///< CSV: the field separator, one character or "tab"; "auto": from the header
    std::string decimal = ".";       ///< CSV: the decimal mark of the numbers, "." or ","
    bool scale = true;               ///< map each feature onto [-1, 1]
    // Defaults chosen by 5-fold cross-validation on the training splits of
    // the bundled collection (docs/accuracy.md): linear discriminants on 32
    // output registers, their covariance shrunk by the Ledoit-Wolf weight,
    // need fewer generations than the largest register did; 50 bound the
    // largest set's run. Quadratic discriminants fitted on the returned
    // program's registers and the features ("auto") gained most on top, and
    // choosing between them and linear ones for each run ("select") more.
    unsigned population = 1000;
    unsigned generations = 50;
    unsigned minInitialLength = 4;
    unsigned maxInitialLength = 16;
    unsigned maxLength = 256;
    unsigned registers = 0;  ///< output registers; 0: one per class, at least minRegisters for points
    /// Without --registers, and with a readout of points: at least this many
    /// output registers, for classes whose points a few dimensions do not
    /// separate.
    unsigned minRegisters = 32;
    unsigned calculationRegisters = 4;  ///< working registers after the outputs
    double threshold = 0;               ///< a program with at most this many training errors ends the run
    unsigned seed = 1;
    double constantWeight = 1;
    double featureWeight = 2;
    double registerWeight = 2;
    double plusWeight = DefaultWeight<Quorin::InstructionOperationPlus>();
    double ifltWeight = DefaultWeight<Quorin::InstructionOperationIflt>();
    double minusWeight = DefaultWeight<Quorin::InstructionOperationMinus>();
    double timesWeight = DefaultWeight<Quorin::InstructionOperationTimes>();
    double divideWeight = DefaultWeight<Quorin::InstructionOperationDivide>();
    /// "misses"; "margin": the misses plus a margin loss; "centroid": the
    /// misses of the nearest class centroid of the output registers
    std::string fitness = "lda";
    /// The readout of the returned program, fitted on the training cases'
    /// output registers after evolution: a readout's name, "fitness" (or
    /// empty) for the one the fitness scores with, "auto" (see
    /// FinalReadoutName), or "select": with a fitness whose readout reads
    /// points, the one of readoutCandidates most accurate by
    /// cross-validation on the training cases, else the fitness's own
    std::string finalReadout = "select";
    /// With "select": the readouts to choose among, separated by commas, in
    /// the order that breaks ties, each a readout's name or "fitness" (the
    /// fitness's own), "+features" after it for one beside the features.
    /// The first also scores the accuracy each generation logs.
    std::string readoutCandidates = "qda+features,lda+features";
    /// How the covariance readouts shrink their covariances: "fixed" (a
    /// tenth of the way to the scaled identity), "ledoit-wolf" or
    /// "ledoit-wolf-common"
    std::string shrinkage = "ledoit-wolf-common";
    /// Whether the final readout reads the features, as the program reads
    /// them, beside the output registers
    bool readoutFeatures = false;
    /// CSV: the column holding each case's weight, taken out of the
    /// features; "" for none. A case of weight w counts as w copies of it in
    /// its place, one of weight 0 is left out.
    std::string weightColumn;
    /// "none", or "balanced": each case weighs as many cases as there are,
    /// over the number of classes times the cases of its class.
    std::string classWeight = "none";
    double marginWeight = 0.5;  ///< with "margin": the most the margin loss adds to a program's misses
    /// The fraction of the training cases held out to choose the returned
    /// program; 0: none, the fittest program is returned.
    double validation = 0;
    /// Members of an ensemble, each a whole run of its own seed (see
    /// MemberSeed) in members/K of the run folder; 1: one run.
    unsigned ensemble = 1;
    /// The training cases a run learns from: "none" (all of them) or
    /// "bootstrap" (as many drawn with replacement, class by class, by a
    /// generator of their own seeded from --seed).
    std::string sample = "none";
    std::string combine = "vote";  ///< how an ensemble's members' predictions become one (model/Ensemble.h)
    unsigned earlyStopping = 0;    ///< with a hold-out: stop after this many generations without a better one; 0: never
    std::string output;            ///< empty: the first free runs/run-NNN
    /// A population dump every this many generations, the initial one
    /// included; 0: none. Off by default: a dump of a population of long
    /// programs takes megabytes, and the checkpoint keeps the last one.
    unsigned dumpInterval = 0;
    unsigned threads = 0;                        ///< threads evaluating a generation; 0: as many as the work pays for
    std::string modelNamespace = "QuorinModel";  ///< the namespace of model.h's functions
    bool quiet = false;                          ///< no progress lines
    bool inPlace = false;                        ///< progress lines overwrite each other (a terminal)
    bool registersGiven = false;  ///< --registers was on the command line (0 then is an error, not the default)
    /// A checkpoint every this many generations (0: none by count); one is
    /// always written when the run stops and at its end.
    unsigned checkpointInterval = 0;
    /// A checkpoint once this many seconds have passed since the last (0:
    /// none by time): a checkpoint costs about a generation's time, and a
    /// minute lost is little.
    double checkpointSeconds = 60;
    double progressInterval = 5;  ///< off a terminal, seconds between progress lines at most (0: every generation)
};

/// The values saved settings (a checkpoint's, model.json's) stand for where
/// they leave an option out: the defaults the files written before the
/// readout of points became the default were written under. Those options
/// on the command line run as the tool did then.
inline EvolveSettings EarlierDefaults() {
    EvolveSettings s;
    s.generations = 300;
    s.fitness = "misses";
    s.minRegisters = 0;
    s.shrinkage = "fixed";
    s.finalReadout.clear();
    return s;
}

/// The settings of `quorin resume`: the rest comes from the checkpoint.
struct ResumeSettings {
    std::string run;                             ///< a run folder, or its checkpoint file
    std::optional<unsigned> generations;         ///< a new generation limit
    std::optional<unsigned> checkpointInterval;  ///< a new checkpoint interval
    std::optional<double> checkpointSeconds;     ///< a new checkpoint time
    unsigned threads = 0;                        ///< as EvolveSettings::threads (not part of the checkpoint)
    bool quiet = false;
    bool inPlace = false;
    double progressInterval = 5;
};

}  // namespace QuorinTool
