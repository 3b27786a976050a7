/*
 * Trains a classifier on arrays held in memory and turns the result into predictions, a readable
 * listing or a C++ header. A fit checks the settings, copies the arrays into a dataset, breeds a
 * population under one process-wide lock, then joins the chosen program with a fitted readout in a
 * FittedModel. While breeding, ObservedPopulation turns every logged generation into a record that
 * goes to the history and to the caller's observer, and exceptions thrown from that log are how a
 * run ends early. A request for several members runs the same fit once per member, and prediction
 * and export have a matching ensemble branch. The state left at the end of a single fit is kept as
 * a checkpoint, from which a later call can continue.
 */
#include "Fitting.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <utility>

#include "FitnessEnvironment.h"
#include "Instruction.h"
#include "ProgramDescription.h"
#include "Rand.h"
#include "commands/EnsembleCommand.h"
#include "data/DataLoader.h"
#include "model/Ensemble.h"
#include "model/ModelExport.h"
#include "model/ProgramListing.h"
#include "report/Report.h"
#include "report/RunSummary.h"
#include "run/ProgressPopulation.h"
#include "run/ValidationTracker.h"
#include "settings/SettingsJson.h"
#include "threads/ThreadedPopulation.h"

namespace QuorinPython {

namespace {

using QuorinTool::Program;

/// The tool's population, bred the same way, that hands each logged
/// generation to an observer instead of writing logs and progress lines.
/// Its logging sorts the population exactly when the tool's does (once per
/// logged generation, after summing it), because the order decides the next
/// generation's draws.
class ObservedPopulation : public QuorinTool::ProgressPopulation {
public:
    // The callback and the record list are held by reference, so both must outlive the population.
    // Fit declares its history ahead of the population for that reason.
    ObservedPopulation(Quorin::Config<double>* configuration, const GenerationObserver& callback, double cases,
                       std::vector<GenerationRecord>& records)
        : ProgressPopulation(configuration, Nowhere(), cases, false, true), observer(callback), history(records) {}

    // A log with only a title has no generation number, so its record is filed under generation 0.
    void Log(std::string title) override { Record(title, 0); }
    void Log(unsigned generation) override { Record(std::to_string(generation), generation); }

private:
    // A stream with a null buffer discards what is written to it. It is a function-local static
    // because the base class needs it in its constructor, before any member of this class exists.
    static std::ostream& Nowhere() {
        static std::ostream nowhere(nullptr);
        return nowhere;
    }

    // The order matters. Sorting comes first, so that program 0 and the front of the population
    // are the best when they are measured and validated. The record enters the history before the
    // observer runs, so if the observer throws StopFit, the last history entry is the generation
    // where the fit stopped. The early stopping hook comes last, after this generation has been
    // scored and reported.
    void Record(const std::string& title, unsigned generation) {
        // The library's statistics block, left unwritten: it sorts the
        // population and keeps what Measure reads.
        StatisticsBlock(title);
        GenerationRecord record;
        record.row = Measure(generation);
        // Set only when the run has validation cases; otherwise the record keeps its default
        // validation accuracy.
        if (validate) record.row.validationAccuracy = validate(generation);
        // Counts only instructions not marked as introns: a best program of 12 instructions with 5
        // introns adds 7. An empty population has no program 0 to read.
        if (!programs.empty())
            for (const Quorin::Instruction<double>* instruction :
                 ProgramAt(0)->ConstRawAccessToTheInternalInstructions())
                if (!instruction->isIntron) ++record.bestEffectiveLength;
        history.push_back(record);
        if (observer) observer(record);
        if (afterLog) afterLog(generation);
    }

    const GenerationObserver& observer;
    std::vector<GenerationRecord>& history;
};

// Copies the caller's flat arrays into the form the rest of the pipeline takes, throwing
// std::invalid_argument at the first inconsistency. The caller must supply rows entries in
// classes, rows * columns in features and, if weights is not null, rows in weights; these lengths
// cannot be checked here.
QuorinTool::Dataset MakeDataset(const TrainingData& data) {
    if (data.featureNames.size() != data.columns)
        throw std::invalid_argument("Fit - " + std::to_string(data.featureNames.size()) + " feature names for " +
                                    std::to_string(data.columns) + " features");
    if (data.rows == 0 || data.columns == 0) throw std::invalid_argument("Fit - no cases or no features");
    if (data.classLabels.size() > QuorinTool::maxClasses)
        throw std::invalid_argument("Fit - more than " + std::to_string(QuorinTool::maxClasses) + " classes");
    QuorinTool::Dataset dataset;
    dataset.fileName = "the training data";
    dataset.format = QuorinTool::DataFormat::Csv;
    dataset.featureNames = data.featureNames;
    dataset.classLabels = data.classLabels;
    // As the header of a CSV file with the class in a last column.
    dataset.classColumn = "class";
    dataset.columnNames = data.featureNames;
    dataset.columnNames.push_back(dataset.classColumn);
    dataset.cases.reserve(data.rows);
    for (std::size_t row = 0; row < data.rows; ++row) {
        QuorinTool::DataCase c;
        c.line = static_cast<unsigned>(row + 1);
        c.classNumber = data.classes[row];
        // Must come before the label lookup, which indexes classLabels with this number. With 3
        // labels, classes 0 to 2 pass and 3 throws.
        if (c.classNumber >= data.classLabels.size())
            throw std::invalid_argument("Fit - case " + std::to_string(row) + " has no class label");
        c.label = data.classLabels[c.classNumber];
        // Features are stored row after row: with 4 columns, row 2 takes elements 8 to 11.
        c.features.assign(data.features + row * data.columns, data.features + (row + 1) * data.columns);
        if (data.weights != nullptr) {
            c.weight = data.weights[row];
            // The negated comparison also catches NaN, for which >= is false, and isfinite catches
            // infinity. A weight of exactly 0 is accepted.
            if (!(c.weight >= 0) || !std::isfinite(c.weight))
                throw std::invalid_argument("Fit - case " + std::to_string(row) +
                                            " has a weight that is not a finite number of at least 0");
        }
        for (double value : c.features)
            if (!std::isfinite(value))
                throw std::invalid_argument("Fit - case " + std::to_string(row) + " has a feature that is not finite");
        dataset.cases.push_back(std::move(c));
    }
    return dataset;
}

// One mutex for the whole process, created on first use. Fit holds it from seeding the random
// generator until the draw count is read back, so two fits never mix their draws. It is not
// recursive: FitEnsemble must not take it, since it calls Fit, and an observer, which runs while
// it is held, must not start another fit.
std::mutex& FitLock() {
    static std::mutex lock;
    return lock;
}

}  // namespace

std::string ProgressHeader() { return QuorinTool::ProgressPopulation::HeaderLine(); }

std::string ProgressLine(const GenerationRecord& record) {
    const QuorinTool::GenerationStatistics& r = record.row;
    // The fixed widths add up to 90 characters, and wider values push a line beyond that. snprintf
    // cuts the text at 159 characters instead of overrunning the buffer.
    char line[160];
    std::snprintf(line, sizeof line, "%10u  %10g  %10.2f  %13.4f  %11.1f  %16u  %6.1f s", r.generation, r.bestFitness,
                  r.meanFitness, r.bestAccuracy, r.meanLength, record.bestEffectiveLength, r.seconds);
    return line;
}

// Only the model comes from the text. The history, the training counts and the state to continue
// from are not filled in, as they are after a fit.
std::unique_ptr<FittedModel> FittedModel::FromJson(const std::string& text, const std::string& source) {
    std::unique_ptr<FittedModel> fitted(new FittedModel(QuorinTool::ParseModel(text, source)));
    return fitted;
}

// Worked out anew on each call, so ProgramText and FeatureUsage each pay for a simplification.
Quorin::SimplifiedProgram<double> FittedModel::Simplified() const { return QuorinTool::Simplify(model); }

std::string FittedModel::ProgramText() const {
    QuorinTool::ListingNames names;
    names.features = model.featureNames;
    names.classes = model.classLabels;
    names.rule = model.readout->Rule();
    return QuorinTool::ProgramListing(Simplified(), model.scaling, names, QuorinTool::ListingFormat::text);
}

std::vector<unsigned> FittedModel::FeatureUsage() const { return Simplified().FeatureUsage(NumFeatures()); }

// Takes unscaled features, row after row, NumFeatures() values to a row. For an ensemble, every
// member predicts from the same raw rows through a FittedModel of its own, because each has its
// own scaling, program and readout; only then are the results combined.
QuorinTool::Predictions FittedModel::Predict(const double* features, std::size_t rows) const {
    if (model.IsEnsemble()) {
        std::vector<QuorinTool::Predictions> members;
        for (const QuorinTool::Model& member : model.members)
            members.push_back(FittedModel(member).Predict(features, rows));
        return QuorinTool::Combine(members, model.MemberReadouts(), NumClasses(), model.combine);
    }
    // The program and the cases are given this object's address, so it is declared first and
    // destroyed last.
    Quorin::Config<double> config;
    config.numRegisters = model.numRegisters;
    config.numOutputRegisters = model.numOutputs;
    config.numFeatures = NumFeatures();
    std::unique_ptr<Program> program(Quorin::ReadProgram(model.program, &config));
    Quorin::FitnessEnvironment<double> cases(&config);
    std::vector<double> scaled(NumFeatures());
    for (std::size_t row = 0; row < rows; ++row) {
        for (unsigned i = 0; i < NumFeatures(); ++i) {
            // The check is made on the scaled value because even a finite input can overflow
            // during scaling. One bad value fails the whole call, and the row in the message
            // counts from 0.
            scaled[i] = model.scaling.Apply(i, features[row * NumFeatures() + i]);
            if (!std::isfinite(scaled[i]))
                throw QuorinTool::DataError("row " + std::to_string(row) + ": feature " + model.featureNames[i] +
                                            " is not finite once scaled");
        }
        cases.AddCase(new Quorin::MultiClassFitnessCase<double>(0, scaled));
    }
    QuorinTool::Predictions predictions = model.readout->Predict(*program, cases);
    model.readout->Classify(predictions);
    return predictions;
}

std::string FittedModel::Header(const std::vector<std::string>& comments, const std::string& namespaceName) const {
    if (model.IsEnsemble()) {
        // Sized in full up front because ReadProgram is given the address of each element; growing
        // the vector inside the loop could move them.
        std::vector<Quorin::Config<double>> configs(model.members.size());
        std::vector<std::unique_ptr<Program>> programs;
        std::vector<QuorinTool::ExportedMember> exported;
        for (std::size_t k = 0; k < model.members.size(); ++k) {
            const QuorinTool::Model& member = model.members[k];
            configs[k].numRegisters = member.numRegisters;
            configs[k].numOutputRegisters = member.numOutputs;
            configs[k].numFeatures = NumFeatures();
            programs.emplace_back(Quorin::ReadProgram(member.program, &configs[k]));
            // Holds a plain pointer to a program owned by the programs list. It stays valid as
            // that list grows, since only the unique_ptrs move, but the list must live until the
            // export returns.
            exported.push_back({programs.back().get(), member.scaling, member.readout});
        }
        QuorinTool::ModelDescription description;
        description.namespaceName = namespaceName;
        description.comments = comments;
        description.featureNames = model.featureNames;
        description.classLabels = model.classLabels;
        return QuorinTool::ExportEnsembleHeader(exported, model.combine, description);
    }
    Quorin::Config<double> config;
    config.numRegisters = model.numRegisters;
    config.numOutputRegisters = model.numOutputs;
    config.numFeatures = NumFeatures();
    std::unique_ptr<Program> program(Quorin::ReadProgram(model.program, &config));
    QuorinTool::ModelDescription description;
    description.namespaceName = namespaceName;
    description.comments = comments;
    description.featureNames = model.featureNames;
    description.classLabels = model.classLabels;
    // The readout goes into the description here, whereas in the ensemble branch each exported
    // member carries its own.
    description.readout = model.readout;
    return QuorinTool::ExportHeader(*program, model.scaling, description);
}

namespace {

/// The fit of an ensemble: each member a whole fit of its own seed, one
/// after another, as `quorin evolve --ensemble` runs them.
std::unique_ptr<FittedModel> FitEnsemble(const TrainingData& data, const QuorinTool::EvolveSettings& requested,
                                         const GenerationObserver& observer) {
    // The whole request is checked before the first member is trained, so a bad ensemble setting
    // does not surface after a long run. The filler file name goes into a copy, keeping it out of
    // the settings saved with the model.
    QuorinTool::EvolveSettings checked = requested;
    if (checked.trainFile.empty()) checked.trainFile = "-";  // read by nothing; the check wants one
    const std::string problem = QuorinTool::CheckSettings(checked);
    if (!problem.empty()) throw std::invalid_argument(problem);
    std::vector<QuorinTool::Model> members;
    std::vector<GenerationRecord> history;
    unsigned generations = 0;
    bool stopped = false;
    // A stop ends the loop only after the current member has been added: with 5 members requested
    // and a stop during the second, the ensemble has 2.
    for (unsigned k = 1; k <= requested.ensemble && !stopped; ++k) {
        QuorinTool::EvolveSettings member = requested;
        // Back to the default member count, so that the call to Fit below trains a single model.
        // Left as requested, it would lead straight back here without end.
        member.ensemble = QuorinTool::EvolveSettings().ensemble;
        member.combine = QuorinTool::EvolveSettings().combine;
        member.seed = QuorinTool::MemberSeed(requested.seed, k);
        std::unique_ptr<FittedModel> fitted = Fit(data, member, observer);
        // Stopped, the ensemble is that of the members so far.
        stopped = fitted->stopped;
        members.push_back(std::move(fitted->model));
        // Histories are joined member after member, but the generation count is the largest, not
        // the sum: members that ran 40, 100 and 70 generations give 100.
        history.insert(history.end(), fitted->history.begin(), fitted->history.end());
        generations = std::max(generations, fitted->generationsRun);
    }
    std::unique_ptr<FittedModel> fitted(new FittedModel(
        QuorinTool::MakeEnsembleModel(std::move(members), requested.combine, QuorinTool::SettingsToJson(requested))));
    fitted->history = std::move(history);
    fitted->generationsRun = generations;
    fitted->stopped = stopped;
    // The combined model is run over all rows passed in, and each match adds 1 whatever the case's
    // weight. A single fit instead counts over its training part, which excludes cases held out
    // for validation.
    const QuorinTool::Predictions predicted = fitted->Predict(data.features, data.rows);
    for (std::size_t i = 0; i < data.rows; ++i) fitted->trainingCorrect += predicted.classes[i] == data.classes[i];
    fitted->trainingCases = static_cast<unsigned>(data.rows);
    return fitted;
}

}  // namespace

// Without a checkpoint the fit starts from a fresh generation; with one it carries on from the
// saved programs, statistics and position in the random draws. Bad settings or data throw, but an
// observer that throws StopFit still gets a usable model, with stopped set.
std::unique_ptr<FittedModel> Fit(const TrainingData& data, const QuorinTool::EvolveSettings& requested,
                                 const GenerationObserver& observer, const QuorinTool::Checkpoint* from) {
    if (requested.ensemble > 1) {
        if (from != nullptr) throw std::invalid_argument("Fit - an ensemble cannot continue an earlier fit yet");
        return FitEnsemble(data, requested, observer);
    }
    QuorinTool::EvolveSettings settings = requested;
    if (settings.trainFile.empty()) settings.trainFile = "-";  // read by nothing; the check wants one
    std::string problem = QuorinTool::CheckSettings(settings);
    // Looked at only when the settings are otherwise in order, so the first problem found is the
    // one reported.
    if (problem.empty() && data.weights != nullptr) problem = QuorinTool::CaseWeightProblem(settings);
    if (!problem.empty()) throw std::invalid_argument(problem);

    const QuorinTool::RunData run = QuorinTool::PrepareData(MakeDataset(data), std::nullopt, settings);
    // Done before any population is built, and reported with its own exception type so a caller
    // can tell it from a wrong setting.
    const std::string memory = QuorinTool::CheckMemory(settings, run.registers);
    if (!memory.empty()) throw NotEnoughMemory(memory);
    Quorin::Config<double> config;
    // Configure names the log files; this population writes none.
    QuorinTool::Configure(config, settings, run, "");
    Quorin::FitnessEnvironment<double> training(&config);
    QuorinTool::AddCases(training, run.training);

    using Population = Quorin::ThreadedPopulation<ObservedPopulation>;
    // Declared outside the locked block because the population writes into it by reference and the
    // result needs it after the population is gone.
    std::vector<GenerationRecord> history;
    std::unique_ptr<Program> best;
    std::shared_ptr<QuorinTool::Checkpoint> state(new QuorinTool::Checkpoint());
    state->settings = settings;
    // No file: an identity that names none, in the form a checkpoint holds.
    state->training.path = state->training.absolutePath = "the training data";
    state->training.checksum = "0000000000000000";
    unsigned finished = 0;
    bool stale = false;  // stopped early: no better validation accuracy for a while
    bool stoppedEarly = false;
    // Fitted with the run's threads, which wait meanwhile.
    const std::unique_ptr<QuorinTool::IReadout> finalReadout = QuorinTool::FinalReadoutOf(settings);
    {
        // Declared before the population, so the lock is released only after the population has
        // been destroyed.
        std::lock_guard<std::mutex> hold(FitLock());
        std::unique_ptr<Population> population;
        if (from != nullptr) {
            // Continuing at exactly the saved generation is allowed: from generation 80, a limit
            // of 80 passes and 50 throws.
            if (settings.generations < from->generation)
                throw std::invalid_argument("Fit - --generations " + std::to_string(settings.generations) +
                                            " is below generation " + std::to_string(from->generation) +
                                            ", where the fit to continue stands");
            // As the tool's resume: the saved programs take the place of a
            // first generation, which would draw, so none is built.
            config.populationSize = 0;
            population.reset(new Population(&config, observer, run.TotalWeight(), history));
            // The zero serves only the constructor; the real size must be back before breeding
            // goes on.
            config.populationSize = settings.population;
            std::vector<Program*> programs;
            // Until Restore takes them, the programs are plain pointers with no owner, so if one
            // cannot be read, those already built are deleted before the error goes on.
            try {
                for (const auto& description : from->programs)
                    programs.push_back(Quorin::ReadProgram(description, &config));
            } catch (...) {
                for (Program* program : programs) delete program;
                throw;
            }
            population->Restore(programs, from->statistics);
            // Comes after the population is rebuilt and just before breeding, so the next draw is
            // the one the earlier fit would have made. A fresh fit needs the reverse, seeding
            // before construction, because building the first generation already draws.
            Quorin::Rand::Replay(settings.seed, from->draws);
        } else {
            // As the tool's Evolve: the first call that affects a draw.
            Quorin::Rand::Init(settings.seed);
            population.reset(new Population(&config, observer, run.TotalWeight(), history));
        }
        const unsigned threads =
            QuorinTool::ThreadCount(settings, run.training.NumCases(), run.training.NumClasses(), Quorin::IdleCores());
        population->SetThreads(threads);
        finalReadout->SetFitThreads(threads);
        std::vector<unsigned> classes;
        for (const auto& c : run.training.cases) classes.push_back(c.classNumber);
        population->AccuracyBy(*finalReadout, QuorinTool::FitnessCountsFinalMisses(settings), training, classes,
                               run.training.NumClasses());
        std::unique_ptr<QuorinTool::ValidationTracker> validation;
        if (run.validation) {
            // As the tool: the first best program of a generation that no
            // later one beats on the validation cases.
            validation.reset(new QuorinTool::ValidationTracker(config, run, training, *finalReadout,
                                                               settings.earlyStopping, population->Fits()));
            // Puts the earlier choice back, with its generation and score, so that programs bred
            // from here on have to beat it.
            if (from != nullptr && from->chosen)
                validation->Restore(Quorin::ReadProgram(from->chosen->program, &config), from->chosen->generation,
                                    from->chosen->correct);
            // Called from the log right after the sort, which is why the front program is the best
            // one. The hooks capture local variables by reference and are used only while the
            // population evolves inside this block.
            population->validate = [&](unsigned generation) {
                return validation->Score(dynamic_cast<const Program&>(*population->Programs().front()), generation);
            };
            // Throws only if there is something left to cut short. With a limit of 100, a stale
            // generation 99 stops the run, while at 100, or once a solution exists, it ends by
            // itself and is not marked stale.
            population->afterLog = [&](unsigned generation) {
                if (validation->Stale(generation) && generation < config.numGenerations &&
                    !population->SolutionExists())
                    throw QuorinTool::StoppedEarly{generation};
            };
        }
        // Three endings lead on from here: a normal return, an early stop for want of validation
        // progress, and a stop asked for by the observer. Any other exception leaves Fit,
        // releasing the lock on the way.
        try {
            finished =
                from != nullptr ? population->EvolveFrom(training, from->generation) : population->Evolve(training);
            // A run that uses up its generations without reaching the threshold returns a number
            // above the limit, so 101 with a limit of 100 is saved as 100.
            state->generation = std::min(finished, config.numGenerations);
        } catch (const QuorinTool::StoppedEarly& stop) {
            stale = true;
            state->generation = stop.generation;
        } catch (const StopFit&) {
            // Thrown from a log: the population is evaluated and sorted.
            stoppedEarly = true;
            // The last record is the generation that was being logged when the stop came. A
            // continued fit that has logged nothing still stands where its checkpoint stood.
            state->generation = history.empty() && from != nullptr ? from->generation : history.back().row.generation;
        }
        // Kept in the order the last log left, before GetFittestProgram
        // sorts again: the order decides the next generation's draws.
        state->draws = Quorin::Rand::Draws();
        state->statistics = population->StatisticsLength();
        state->programs.reserve(population->Programs().size());
        for (const Quorin::IProgram<double>* program : population->Programs())
            state->programs.push_back(Quorin::DescribeProgram(*program));
        // The kept program is described for the checkpoint before Release hands it over to best,
        // as the tracker no longer owns it afterwards.
        if (validation && validation->Kept()) {
            state->chosen = QuorinTool::ValidationChoice{validation->KeptGeneration(), validation->KeptCorrect(),
                                                         Quorin::DescribeProgram(*validation->Kept())};
            best.reset(validation->Release());
        } else {
            // With no program kept by validation, best gets its own Program object, because the
            // population is destroyed at the end of this block.
            best.reset(new Program(QuorinTool::ReturnedProgram(*population, settings)));
        }
    }

    // Saves the settings as the caller gave them, without the filler file name that the
    // checkpoint's copy may hold.
    QuorinTool::Model model =
        QuorinTool::MakeModel(*best, run.training, run.registers, run.scaling, QuorinTool::SettingsToJson(requested));
    // As the tool: the readout learns from the training cases' registers.
    std::vector<unsigned> classes;
    for (const auto& c : run.training.cases) classes.push_back(c.classNumber);
    QuorinTool::Predictions predicted;
    std::shared_ptr<QuorinTool::ReadoutChoice> choice = QuorinTool::ReadoutChoiceOf(settings);
    // These steps build on each other: choosing the readout fills in predicted, fitting learns
    // from it, and Classify must run before the predicted classes are counted below.
    model.readout = QuorinTool::ReturnedReadout(*finalReadout, choice.get(), *best, training, classes,
                                                run.training.NumClasses(), predicted, run.weights);
    model.readoutChoice = choice;
    model.readout->Fit(predicted, classes, run.training.NumClasses(), run.weights);
    model.readout->Classify(predicted);
    std::unique_ptr<FittedModel> fitted(new FittedModel(std::move(model)));
    fitted->history = std::move(history);
    fitted->generationsRun = state->generation;
    // The two flags are needed because finished stays 0 when a stop is thrown, and 0 would pass
    // the comparison. Without a stop, a limit of 100 and a return of 37 mean the threshold was
    // reached; 101 means it was not.
    fitted->reachedThreshold = !stoppedEarly && !stale && finished <= config.numGenerations;
    fitted->stopped = stoppedEarly;
    // Moved last, since generationsRun above still reads from it.
    fitted->state = std::move(state);
    fitted->trainingCorrect = QuorinTool::CountCorrect(run.training, predicted.classes);
    fitted->trainingCases = run.training.NumCases();
    return fitted;
}

}  // namespace QuorinPython
