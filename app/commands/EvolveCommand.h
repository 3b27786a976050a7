#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "Config.h"
#include "FitnessCase.h"
#include "FitnessEnvironment.h"
#include "OperationTable.h"
#include "Program.h"
#include "data/DataLoader.h"
#include "data/FeatureScaling.h"
#include "model/ModelExport.h"
#include "model/Prediction.h"
#include "model/Readout.h"
#include "model/ReadoutChoice.h"
#include "report/RunReport.h"
#include "report/RunStatistics.h"
#include "run/ProgressPopulation.h"
#include "settings/EvolveSettings.h"
#include "settings/OptionTable.h"

namespace QuorinTool {

/// The threads a run over `numCases` cases of `numClasses` classes uses:
/// `settings.threads`, or for 0 as many as its work pays for, from one to
/// `cores` (the run passes `Quorin::IdleCores()`: threads on cores that
/// other work keeps busy made runs slower than one thread).
unsigned ThreadCount(const EvolveSettings& settings, std::size_t numCases, unsigned numClasses, unsigned cores);

/// The output registers of a run of `settings` on `numClasses` classes:
/// --registers, or without it one per class, and with a readout that reads
/// the registers as a point at least --min-registers.
unsigned OutputRegisters(const EvolveSettings& settings, unsigned numClasses);

/// Adds the instruction factories the settings ask for to `config`, in a
/// fixed order: constant, feature and register arguments, then the
/// operations in the order of the operation table (the addition, the
/// if-less-than, the subtraction, ...). A factory whose weight is 0 is left
/// out.
void AddInstructionFactories(Quorin::Config<double>& config, const EvolveSettings& settings);

/// The data of a run, checked against its settings, with every case scaled
/// once.
struct RunData {
    Dataset training;             ///< its cases' features scaled
    std::optional<Dataset> test;  ///< its cases' features scaled, in the training set's class numbering
    FeatureScaling scaling;       ///< fitted to the training set; the identity without scaling
    unsigned registers = 0;       ///< output registers: the setting, or one per class
    /// With --validation: the cases held out of the training file, which
    /// `training` then lacks, their features scaled, in its class numbering.
    std::optional<Dataset> validation;
    /// The weight of each training case, from the settings' weight column
    /// and class weights; empty when every case counts once.
    std::vector<double> weights;

    /// The cases the training set counts as: their weights summed in case
    /// order, or their number.
    double TotalWeight() const;
};

/// Checks that `training` has at least two classes, takes the settings'
/// weight column out of both sets' features, weighs the training cases and
/// leaves out those of weight 0, matches `test` to it, checks the register
/// count, holds out the validation cases the settings ask for, fits the
/// scaling the settings ask for to the remaining training cases and scales
/// every case, in this order. Throws DataError naming the file (and
/// the line) for data that cannot be used, and std::invalid_argument for a
/// register count below the number of classes.
RunData PrepareData(Dataset training, std::optional<Dataset> test, const EvolveSettings& settings);

/// Loads the training and test files of `settings` and prepares them with
/// PrepareData. A training set of one class is reported before any problem
/// of the test file. Throws as LoadDataset and PrepareData do.
RunData LoadData(const EvolveSettings& settings);

/// Sets `config`, as constructed, for a run of `settings` on `data`; the
/// statistics log and the population dumps go into `logFolder`.
void Configure(Quorin::Config<double>& config, const EvolveSettings& settings, const RunData& data,
               const std::filesystem::path& logFolder);

/// Appends to `environment` a new library case for each case of `data`, of
/// its class and with the features of the same row of `features`.
void AddCases(Quorin::FitnessEnvironment<double>& environment, const Dataset& data,
              const std::vector<std::vector<double>>& features);
/// The same with the features each case of `data` holds.
void AddCases(Quorin::FitnessEnvironment<double>& environment, const Dataset& data);
/// Moves the cases of `data` into `environment`, as AddCases makes them:
/// `data` keeps the number of features and every case's class (see
/// Dataset::classes) and holds no case afterwards.
void MoveCases(Quorin::FitnessEnvironment<double>& environment, Dataset& data);

/// What evolving left.
struct EvolveOutcome {
    std::unique_ptr<Quorin::MultiClassProgram<double>> best;  ///< a copy of the fittest program at the end
    unsigned generationsRun = 0;                              ///< generations bred after the initial one
    bool reachedThreshold = false;                            ///< a program reached the threshold in time
    bool stopped = false;                                     ///< a signal stopped the run after generationsRun
    /// With a validation hold-out: `best` is the program of this generation,
    /// the first most accurate on the validation cases.
    unsigned chosenGeneration = 0;
    bool stoppedEarly = false;  ///< the validation accuracy had not improved for the early-stopping generations
};

/// Seeds the random source with `settings.seed` (nothing draws before) and
/// evolves a population under `config` on `training`, reporting every
/// generation on `progress` unless the settings are quiet, and appending it
/// to `statistics` when given. The library writes its logs where `config`
/// says.
EvolveOutcome Evolve(Quorin::Config<double>& config, Quorin::FitnessEnvironment<double>& training,
                     const EvolveSettings& settings, std::ostream& progress, StatisticsFile* statistics = nullptr);

/// How a program does on the cases of a run.
struct Assessment {
    Predictions training;
    Predictions test;  ///< none without a test set
    unsigned trainingCorrect = 0;
    unsigned testCorrect = 0;
    Predictions validation;  ///< none without validation cases
    unsigned validationCorrect = 0;
    std::shared_ptr<IReadout> readout;  ///< the run's readout, fitted to the training cases
    /// With --final-readout select: how `readout` was chosen.
    std::shared_ptr<const ReadoutChoice> choice;
};

/// The readout that `settings.fitness` scores with; throws
/// std::invalid_argument for a fitness no readout serves.
std::unique_ptr<IReadout> ReadoutOf(const EvolveSettings& settings);
/// The readout of the returned program: --final-readout's, else the
/// fitness's.
std::unique_ptr<IReadout> FinalReadoutOf(const EvolveSettings& settings);
/// With --final-readout select: the candidates to choose the returned
/// program's readout among, folds drawn from --seed; else null.
std::unique_ptr<ReadoutChoice> ReadoutChoiceOf(const EvolveSettings& settings);
/// The returned program's readout, not yet fitted, on `readout`'s threads:
/// a copy of `readout`, or with `choice` the candidate it chooses on the
/// cases of `training` (of classes `classes`, of `numClasses`, weighing
/// `weights`, empty for none). What the readout reads of each training case
/// goes into `read`.
std::unique_ptr<IReadout> ReturnedReadout(const IReadout& readout, ReadoutChoice* choice,
                                          Quorin::MultiClassProgram<double>& program,
                                          Quorin::FitnessEnvironment<double>& training,
                                          const std::vector<unsigned>& classes, unsigned numClasses, Predictions& read,
                                          const std::vector<double>& weights);
/// Whether a program's fitness is its count of the training cases that the
/// final readout misclassifies.
bool FitnessCountsFinalMisses(const EvolveSettings& settings);
/// The program a finished run returns: the fittest, or with --final-readout
/// the one whose accuracy the statistics log holds last.
Program& ReturnedProgram(ProgressPopulation& population, const EvolveSettings& settings);

/// Predicts every training case of `data`, which `training` holds, and,
/// when it has them, every test and validation case (in an environment of
/// `config`) with `program` (whose intron marks are refreshed), classifies
/// them with a copy of `readout` fitted to the training cases, and counts
/// the correct ones. With `choice`, the readout is the candidate it
/// chooses on the training cases (of one process alone), fitted on
/// `readout`'s threads.
Assessment Assess(Quorin::MultiClassProgram<double>& program, Quorin::Config<double>& config, const RunData& data,
                  Quorin::FitnessEnvironment<double>& training, const IReadout& readout,
                  std::shared_ptr<ReadoutChoice> choice = nullptr);

/// Labelled lines of a summary: ("Training data", "data/iris.train.pat ..."),
/// in the order they are printed.
using LabelledFacts = std::vector<std::pair<std::string, std::string>>;

/// The summary's facts on the data, the classes, the scaling and the command
/// that repeats the run.
LabelledFacts DataFacts(const EvolveSettings& settings, const RunData& data);

/// DataFacts as the summary prints them.
std::string DataSummary(const EvolveSettings& settings, const RunData& data);

/// The summary's facts on the result: the generations and the accuracies.
LabelledFacts ResultFacts(const EvolveSettings& settings, const RunData& data, const EvolveOutcome& outcome,
                          const Assessment& assessment);

/// The summary's account of the result: the best program with its introns
/// commented, the generations, the accuracies and the confusion matrix of
/// the test set (of the training set without one).
std::string ResultSummary(const EvolveSettings& settings, const RunData& data, const EvolveOutcome& outcome,
                          const Assessment& assessment);

/// What report.json holds for a run: its data, command and feature names,
/// and, given what the run left, its result: the summary's result lines,
/// the best program and both confusion matrices.
RunFacts DescribeRun(const EvolveSettings& settings, const RunData& data, const EvolveOutcome* outcome = nullptr,
                     const Assessment* assessment = nullptr);

/// What the exported model of a run says about itself.
ModelDescription DescribeModel(const EvolveSettings& settings, const RunData& data, const Assessment& assessment);

/// Runs `quorin evolve`: loads and checks the data, claims the run folder,
/// evolves with checkpoints, reports results on `out` and writes the files.
/// Progress and problems go to `err`. Returns the exit status: 0 success, 1
/// a failure while running (the run folder stays, marked unfinished), 2 a
/// usage or input error (found before anything is created or drawn), 130 or
/// 143 when SIGINT or SIGTERM stopped the run (see Signals.h).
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

/// The memory message of a run of `settings` on `data` that ran out of
/// memory: what the cases and the programs may take (the estimate of
/// CheckMemory) and what the process may use.
std::string RunMemoryMessage(const EvolveSettings& settings, const RunData& data);

/// The message for a data file of `bytes` that could not be read for want
/// of memory: its size, an estimate of what reading it needs and what the
/// process may use.
std::string ReadingMemoryMessage(const std::string& file, std::uintmax_t bytes);

/// A new library case of class `classNumber` with exactly the values
/// `features`; the caller owns it. Throws std::runtime_error for a value
/// that is not finite, which no data file the tool reads can give.
Quorin::MultiClassFitnessCase<double>* MakeFitnessCase(unsigned classNumber, const std::vector<double>& features);

}  // namespace QuorinTool
