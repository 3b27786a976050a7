#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "SimplifiedProgram.h"
#include "commands/EvolveCommand.h"
#include "model/ModelFile.h"
#include "model/Prediction.h"
#include "report/RunStatistics.h"
#include "run/Checkpoint.h"

namespace QuorinPython {

/// One logged generation: the row the tool writes to statistics.csv, and
/// the length of the fittest program without its introns, which the
/// progress line shows.
struct GenerationRecord {
    QuorinTool::GenerationStatistics row;
    unsigned bestEffectiveLength = 0;
};

/// The header of the progress report, as the tool prints it.
std::string ProgressHeader();

/// The progress line of `record`, with the tool's columns.
std::string ProgressLine(const GenerationRecord& record);

/// Called after every logged generation, on the fitting thread. It may throw
/// StopFit to end the fit there with the best program so far; anything else
/// it throws passes out of Fit, and nothing leaks.
using GenerationObserver = std::function<void(const GenerationRecord&)>;

/// Thrown by an observer to stop a fit after the generation it was shown.
struct StopFit {};

/// The training data as the caller holds it: `rows` cases of `columns`
/// features in row-major order, and the class number of each case, below
/// `classLabels.size()`.
struct TrainingData {
    const double* features = nullptr;
    std::size_t rows = 0;
    std::size_t columns = 0;
    const unsigned* classes = nullptr;
    /// How many cases each row counts as, as a CSV weight column gives
    /// them; null when every row counts once.
    const double* weights = nullptr;
    std::vector<std::string> featureNames;  ///< one per column
    std::vector<std::string> classLabels;   ///< the text of each class number
};

/// The best program of a fit, as the tool's model.json holds it, and what
/// the fit recorded on the way.
class FittedModel {
public:
    /// The model of `saved`, as ParseModel read it: no history.
    explicit FittedModel(QuorinTool::Model saved) : model(std::move(saved)) {}

    /// The model in the text of a model.json; `source` names it in messages.
    /// Throws QuorinTool::ModelError when the text is not a usable model.
    static std::unique_ptr<FittedModel> FromJson(const std::string& text, const std::string& source);

    unsigned NumFeatures() const { return static_cast<unsigned>(model.featureNames.size()); }
    unsigned NumClasses() const { return static_cast<unsigned>(model.classLabels.size()); }
    unsigned NumRegisters() const { return model.numRegisters; }
    /// The class registers, the first ones; the rest are working registers.
    unsigned NumOutputs() const { return model.NumberOfOutputs(); }

    /// The text of the tool's model.json.
    std::string Json() const { return QuorinTool::ModelJson(model); }

    /// The best program as the tool's summary prints it: its effective
    /// instructions, simplified, one a line, with the features by name.
    std::string ProgramText() const;

    /// How often the simplified program reads each feature.
    std::vector<unsigned> FeatureUsage() const;

    /// What the program computes for `rows` raw cases of NumFeatures() values
    /// in row-major order, as `quorin predict` computes it. Throws
    /// QuorinTool::DataError for a value that is not finite once scaled.
    QuorinTool::Predictions Predict(const double* features, std::size_t rows) const;

    /// The C++ header the tool exports for this model, with `comments` as its
    /// opening lines and its functions in `namespaceName`.
    std::string Header(const std::vector<std::string>& comments, const std::string& namespaceName) const;

    QuorinTool::Model model;
    std::vector<GenerationRecord> history;

private:
    Quorin::SimplifiedProgram<double> Simplified() const;

public:
    unsigned generationsRun = 0;
    bool reachedThreshold = false;
    bool stopped = false;  ///< by StopFit, after generation generationsRun
    /// Where the fit left its population, as the tool's checkpoint holds a
    /// run (no data files: their identities are empty); null for a model
    /// read from a file.
    std::shared_ptr<const QuorinTool::Checkpoint> state;
    unsigned trainingCorrect = 0;
    unsigned trainingCases = 0;  ///< 0 for a model read from a file
};

/// A fit that needs more memory than the process may use; the message
/// gives the estimate, as the tool's does. Python sees a MemoryError.
class NotEnoughMemory : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/// Evolves a classifier from `data` under `settings` (the training file and
/// output settings are not used) exactly as `quorin evolve` does from a file
/// of the same cases: the same checks, scaling, configuration, seeding and
/// draws, so the same best program. Writes no file. One fit at a time in a
/// process: the random source is the C library's, so a fit waits for any
/// other to end. With `from`, the state of an earlier fit of the same data
/// and settings but for a smaller generation limit, the fit goes on from
/// there as `quorin resume` goes on from a checkpoint: the same programs as
/// one fit to the larger limit. Throws std::invalid_argument for unusable
/// settings or data, and passes on whatever `observer` throws but StopFit.
std::unique_ptr<FittedModel> Fit(const TrainingData& data, const QuorinTool::EvolveSettings& settings,
                                 const GenerationObserver& observer, const QuorinTool::Checkpoint* from = nullptr);

}  // namespace QuorinPython
