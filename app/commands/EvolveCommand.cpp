#include "commands/EvolveCommand.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <iomanip>
#include <limits>
#include <memory>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <vector>

#include "Config.h"
#include "FitnessEnvironment.h"
#include "InstructionArgument.h"
#include "InstructionOperation.h"
#include "OperationTable.h"
#include "Rand.h"
#include "commands/EnsembleCommand.h"
#include "data/FeatureScaling.h"
#include "data/ValidationSplit.h"
#include "files/CheckedFile.h"
#include "files/OutputFolder.h"
#include "model/ModelExport.h"
#include "model/ModelFile.h"
#include "model/ProgramListing.h"
#include "report/Report.h"
#include "report/RunSummary.h"
#include "run/Checkpoint.h"
#include "run/Processes.h"
#include "run/ProgressPopulation.h"
#include "run/Signals.h"
#include "run/ValidationTracker.h"
#include "settings/SettingsJson.h"
#include "threads/ThreadedPopulation.h"

namespace QuorinTool {

namespace {

std::string FormatName(DataFormat format) { return format == DataFormat::Csv ? "CSV" : "pattern lines"; }

DataFormat FormatOf(const std::string& option, const std::string& fileName) {
    if (option == "csv") return DataFormat::Csv;
    if (option == "patterns") return DataFormat::Patterns;
    return FormatForFileName(fileName);
}

void CheckClasses(const Dataset& training) {
    std::set<unsigned> present;
    for (std::size_t i = 0; i < training.NumCases(); ++i) present.insert(training.ClassOf(i));
    if (present.size() < 2)
        throw DataError(training.fileName + ": all cases have one class; at least two classes are needed");
}

}  // namespace

namespace {

void CheckFinite(const std::vector<double>& features) {
    // The values go in as they are; a pattern line could not carry these.
    for (std::size_t i = 0; i < features.size(); ++i)
        if (!std::isfinite(features[i]))
            throw std::runtime_error("MakeFitnessCase - feature " + std::to_string(i) + " is not a finite number");
}

/// The features of every case of `data` replaced by their scaled values.
void ScaleCases(const FeatureScaling& scaling, Dataset& data) {
    for (DataCase& c : data.cases) c.features = scaling.Apply(data, c);
}

}  // namespace

Quorin::MultiClassFitnessCase<double>* MakeFitnessCase(unsigned classNumber, const std::vector<double>& features) {
    CheckFinite(features);
    return new Quorin::MultiClassFitnessCase<double>(classNumber, features);
}

void AddInstructionFactories(Quorin::Config<double>& config, const EvolveSettings& s) {
    // A weight of 0 means the part is never used. Registered anyway, a last
    // entry of weight 0 would still be drawn whenever a draw is exactly 1.0.
    const auto addArgument = [&](Quorin::ArgumentFactory<double> factory, double weight) {
        if (weight > 0) config.argumentFactories->AddElement(factory, weight);
    };
    const auto addOperation = [&](Quorin::OperationFactory<double> factory, double weight) {
        if (weight > 0) config.operationFactories->AddElement(factory, weight);
    };
    addArgument(Quorin::InstructionArgumentConstant<double>::Generate, s.constantWeight);
    addArgument(Quorin::InstructionArgumentFeature<double>::Generate, s.featureWeight);
    addArgument(Quorin::InstructionArgumentRegister<double>::Generate, s.registerWeight);
    for (const Quorin::OperationRow<double>& row : Quorin::OperationTable<double>::Table())
        addOperation(row.factory, OperationWeight(s, row));
}

namespace {

/// Moves the values of the feature column `column` of `data` into its
/// cases' weights; `required` says whether the column must be there.
void TakeWeightColumn(Dataset& data, const std::string& column, bool required) {
    const auto found = std::find(data.featureNames.begin(), data.featureNames.end(), column);
    if (found == data.featureNames.end()) {
        if (!required) return;
        if (data.format != DataFormat::Csv)
            throw DataError(data.fileName + ": --weight names a CSV column, and this file holds pattern lines");
        throw DataError(data.fileName + ": --weight " + column + ": no feature column of that name");
    }
    const auto index = static_cast<std::size_t>(found - data.featureNames.begin());
    data.featureNames.erase(found);
    // Predicting needs no weights: the column is left out as an ignored one
    // is, and those stay in file order.
    std::vector<std::string> ignored;
    for (const std::string& name : data.columnNames)
        if (name == column ||
            std::find(data.ignoredColumns.begin(), data.ignoredColumns.end(), name) != data.ignoredColumns.end())
            ignored.push_back(name);
    data.ignoredColumns = std::move(ignored);
    for (DataCase& c : data.cases) {
        const double weight = c.features[index];
        c.features.erase(c.features.begin() + static_cast<std::ptrdiff_t>(index));
        if (!required) continue;
        if (!(weight >= 0) || !std::isfinite(weight)) {
            DataError error(data.fileName + ":" + std::to_string(c.line) + ": the weight " + NumberText(weight) +
                            " is not a finite number of at least 0");
            error.line = c.line;
            throw error;
        }
        c.weight = weight;
    }
}

/// The weight of each case of `training` as the settings give it, cases of
/// weight 0 left out; empty when every case weighs 1.
std::vector<double> WeighCases(Dataset& training, const EvolveSettings& s) {
    // Runs of several processes, each holding its share of the cases, have
    // no weights.
    const auto one = [](const DataCase& c) { return c.weight == 1; };
    if (s.classWeight == "none" && std::all_of(training.cases.begin(), training.cases.end(), one)) return {};
    if (s.classWeight == "balanced") {
        std::vector<double> counts(training.NumClasses(), 0);
        for (const DataCase& c : training.cases)
            if (c.weight > 0) ++counts[c.classNumber];
        unsigned present = 0;
        double cases = 0;
        for (double count : counts) {
            present += count > 0;
            cases += count;
        }
        for (DataCase& c : training.cases)
            if (c.weight > 0) c.weight *= cases / (present * counts[c.classNumber]);
    }
    training.cases.erase(
        std::remove_if(training.cases.begin(), training.cases.end(), [](const DataCase& c) { return c.weight == 0; }),
        training.cases.end());
    if (training.cases.empty()) throw DataError(training.fileName + ": every case has the weight 0");
    std::vector<double> weights;
    for (const DataCase& c : training.cases) weights.push_back(c.weight);
    if (std::all_of(weights.begin(), weights.end(), [](double w) { return w == 1; })) weights.clear();
    return weights;
}

}  // namespace

double RunData::TotalWeight() const {
    if (weights.empty()) return training.NumCases();
    double total = 0;
    for (double weight : weights) total += weight;
    return total;
}

RunData PrepareData(Dataset training, std::optional<Dataset> test, const EvolveSettings& s) {
    CheckClasses(training);
    RunData data;
    if (!s.weightColumn.empty()) {
        TakeWeightColumn(training, s.weightColumn, true);
        if (test) TakeWeightColumn(*test, s.weightColumn, false);
    }
    data.weights = WeighCases(training, s);
    if (test) MatchToTraining(training, *test);
    data.registers = OutputRegisters(s, training.NumClasses());
    if (data.registers < training.NumClasses())
        throw std::invalid_argument("--registers " + std::to_string(data.registers) +
                                    " is below the number of classes (" + std::to_string(training.NumClasses()) +
                                    "): every register is an output");
    if (data.registers + s.calculationRegisters > maxClasses)
        throw std::invalid_argument("--registers and --calculation-registers together must be at most " +
                                    std::to_string(maxClasses));
    if (s.validation > 0) data.validation = SplitOffValidation(training, s.validation, s.seed);
    if (s.sample == "bootstrap") {
        DrawBootstrap(training, s.seed);
        if (!data.weights.empty()) {
            data.weights.clear();
            for (const DataCase& c : training.cases) data.weights.push_back(c.weight);
        }
    }
    if (s.scale)
        data.scaling = training.share.parts > 1 ? FeatureScaling::FitShared(training) : FeatureScaling::Fit(training);
    ScaleCases(data.scaling, training);
    if (test) ScaleCases(data.scaling, *test);
    if (data.validation) ScaleCases(data.scaling, *data.validation);
    data.training = std::move(training);
    data.test = std::move(test);
    return data;
}

RunData LoadData(const EvolveSettings& s) {
    Dataset training = LoadDataset(s.trainFile, FormatOf(s.format, s.trainFile), CsvLayoutOf(s));
    CheckClasses(training);
    std::optional<Dataset> test;
    if (!s.testFile.empty()) test = LoadDataset(s.testFile, FormatOf(s.format, s.testFile), CsvLayoutOf(s));
    return PrepareData(std::move(training), std::move(test), s);
}

void Configure(Quorin::Config<double>& config, const EvolveSettings& s, const RunData& data,
               const std::filesystem::path& logFolder) {
    config.numRegisters = data.registers + s.calculationRegisters;
    config.numOutputRegisters = data.registers;
    config.numFeatures = data.training.NumFeatures();
    // Weighted, the cases count as their total weight, and the readout's
    // measure counts the weights.
    config.caseWeights = data.weights;
    ReadoutOf(s)->Configure(config, s.marginWeight, data.TotalWeight());
    config.solutionThreshold = s.threshold;
    AddInstructionFactories(config, s);
    config.minInitialSize = s.minInitialLength;
    config.maxInitialSize = s.maxInitialLength;
    config.maxProgramSize = s.maxLength;
    config.populationSize = s.population;
    config.numGenerations = s.generations;
    config.populationLogInterval = s.dumpInterval;
    config.statisticsLogName = (logFolder / "statistics").string();
    config.populationLogPrefix = (logFolder / "population").string();
}

void AddCases(Quorin::FitnessEnvironment<double>& environment, const Dataset& data,
              const std::vector<std::vector<double>>& features) {
    for (std::size_t i = 0; i < data.cases.size(); ++i)
        environment.AddCase(MakeFitnessCase(data.cases[i].classNumber, features[i]));
}

void AddCases(Quorin::FitnessEnvironment<double>& environment, const Dataset& data) {
    for (const DataCase& c : data.cases) environment.AddCase(MakeFitnessCase(c.classNumber, c.features));
}

void MoveCases(Quorin::FitnessEnvironment<double>& environment, Dataset& data) {
    data.featureCount = data.NumFeatures();
    if (data.classes.empty()) {
        data.classes.reserve(data.cases.size());
        for (const DataCase& c : data.cases) data.classes.push_back(c.classNumber);
    }
    for (DataCase& c : data.cases) {
        CheckFinite(c.features);
        environment.AddCase(new Quorin::MultiClassFitnessCase<double>(c.classNumber, std::move(c.features)));
    }
    std::vector<DataCase>().swap(data.cases);
}

unsigned OutputRegisters(const EvolveSettings& s, unsigned numClasses) {
    if (s.registers != 0) return s.registers;
    return ReadsPoints(s.fitness) ? std::max(numClasses, s.minRegisters) : numClasses;
}

unsigned ThreadCount(const EvolveSettings& s, std::size_t numCases, unsigned numClasses, unsigned cores) {
    if (s.threads != 0) return s.threads;
    // A generation's breeding, statistics and logs run on one thread; more
    // threads shorten only the evaluation, which grows with the cases, the
    // programs and their length, and with what a measure does for each case
    // (a readout of points compares the outputs with every class's
    // mean or discriminant). One thread per this much work: below it, the bundled sets'
    // runs were no faster on two threads than on one.
    constexpr double workPerThread = 12.5e6;
    const double length = (double(s.minInitialLength) + double(s.maxInitialLength)) / 2 + 1;
    const double outputs = OutputRegisters(s, numClasses);
    double perCase = length;
    if (ReadsPoints(s.fitness))
        perCase += double(numClasses) * outputs;
    else if (s.fitness == "margin")
        perCase += outputs;
    const double threads = std::floor(double(numCases) * double(s.population) * perCase / workPerThread);
    return threads < 1 ? 1u : threads >= double(cores) ? cores : static_cast<unsigned>(threads);
}

namespace {

/// The run's population, evaluating on `threads` threads (in each process
/// that shares the run); the caller owns it.
ProgressPopulation* NewProgressPopulation(Quorin::Config<double>& config, std::ostream& out, double numCases,
                                          const ProgressStyle& style, unsigned threads) {
    return NewRunPopulation(config, out, numCases, style, threads);
}

}  // namespace

EvolveOutcome Evolve(Quorin::Config<double>& config, Quorin::FitnessEnvironment<double>& training,
                     const EvolveSettings& s, std::ostream& progress, StatisticsFile* statistics) {
    // The first call that affects a draw: one seed, one run.
    Quorin::Rand::Init(s.seed);
    Quorin::ThreadedPopulation<ProgressPopulation> population(&config, progress, training.NumberOfCases(), s.inPlace,
                                                              s.quiet);
    const unsigned threads = ThreadCount(s, training.NumberOfCases(), config.NumberOfOutputs(), Quorin::IdleCores());
    population.SetThreads(threads);
    population.WriteStatisticsTo(statistics);
    std::vector<unsigned> classes;
    unsigned numClasses = 0;
    for (bool more = training.LoadFirstCase(); more; more = training.LoadNextCase()) {
        classes.push_back(
            dynamic_cast<const Quorin::MultiClassFitnessCase<double>&>(*training.CurrentCase()).ClassNumber());
        numClasses = std::max(numClasses, classes.back() + 1);
    }
    const std::unique_ptr<IReadout> finalReadout = FinalReadoutOf(s);
    finalReadout->SetFitThreads(threads);
    population.AccuracyBy(*finalReadout, FitnessCountsFinalMisses(s), training, classes, numClasses);
    const unsigned stopped = population.Evolve(training);
    population.Finish();
    EvolveOutcome outcome;
    outcome.best.reset(new Program(ReturnedProgram(population, s)));
    outcome.generationsRun = std::min(stopped, config.numGenerations);
    outcome.reachedThreshold = stopped <= config.numGenerations;
    return outcome;
}

std::unique_ptr<IReadout> ReadoutOf(const EvolveSettings& s) {
    std::unique_ptr<IReadout> readout = ReadoutTable::ForFitness(s.fitness, ReadoutTable::ShrinkageNamed(s.shrinkage));
    if (!readout)
        throw std::invalid_argument("--fitness must be " + ReadoutTable::FitnessNames() + ", not " + s.fitness);
    return readout;
}

std::unique_ptr<IReadout> FinalReadoutOf(const EvolveSettings& s) {
    const std::string name = FinalReadoutName(s);
    if (name.empty()) return ReadoutOf(s);
    std::unique_ptr<IReadout> readout = ReadoutTable::Named(name, ReadoutTable::ShrinkageNamed(s.shrinkage));
    readout->SetBesideFeatures(FinalReadsFeatures(s));
    return readout;
}

std::unique_ptr<ReadoutChoice> ReadoutChoiceOf(const EvolveSettings& s) {
    if (!SelectsReadout(s)) return nullptr;
    const Shrinkage shrink = ReadoutTable::ShrinkageNamed(s.shrinkage);
    std::vector<std::unique_ptr<IReadout>> candidates;
    for (const ReadoutCandidateName& name : ReadoutCandidateNames(s)) {
        candidates.push_back(ReadoutTable::Named(name.name, shrink));
        candidates.back()->SetBesideFeatures(name.features);
    }
    return std::make_unique<ReadoutChoice>(std::move(candidates), s.seed);
}

std::unique_ptr<IReadout> ReturnedReadout(const IReadout& readout, ReadoutChoice* choice, Program& program,
                                          Quorin::FitnessEnvironment<double>& training,
                                          const std::vector<unsigned>& classes, unsigned numClasses, Predictions& read,
                                          const std::vector<double>& weights) {
    if (!choice) {
        read = readout.Predict(program, training);
        return readout.Clone();
    }
    std::unique_ptr<IReadout> chosen =
        choice->ChooseFor(program, training, classes, numClasses, readout.FitThreads(), read, weights);
    chosen->SetFitThreads(readout.FitThreads());
    return chosen;
}

bool FitnessCountsFinalMisses(const EvolveSettings& s) {
    const std::unique_ptr<IReadout> scored = ReadoutOf(s);
    return scored->FitnessCountsMisses() && std::string(scored->Name()) == FinalReadoutOf(s)->Name() &&
           !FinalReadsFeatures(s);
}

Program& ReturnedProgram(ProgressPopulation& population, const EvolveSettings& s) {
    return FinalReadoutName(s).empty() ? *population.GetFittestProgram() : *population.AccuracyProgram();
}

Assessment Assess(Program& program, Quorin::Config<double>& config, const RunData& data,
                  Quorin::FitnessEnvironment<double>& training, const IReadout& readout,
                  std::shared_ptr<ReadoutChoice> choice) {
    Assessment assessment;
    const CaseShare& share = data.training.share;
    if (choice && share.parts > 1) throw std::invalid_argument("Assess - a readout is chosen on every training case");
    std::vector<unsigned> held;
    if (choice)
        for (std::size_t i = 0; i < data.training.NumCases(); ++i) held.push_back(data.training.ClassOf(i));
    assessment.readout = ReturnedReadout(readout, choice.get(), program, training, held, data.training.NumClasses(),
                                         assessment.training, data.weights);
    assessment.choice = std::move(choice);
    if (share.parts > 1) {
        // Each process predicted the cases it holds; rank 0 puts them back
        // in file order, with their registers, which the readout learns
        // from, and alone counts and tests.
        const std::vector<unsigned> gathered = GatherOnFirst(assessment.training.classes);
        std::vector<double> flat;
        for (const std::vector<double>& registers : assessment.training.registers)
            flat.insert(flat.end(), registers.begin(), registers.end());
        const std::size_t width = assessment.training.registers.empty() ? program.OutputRegisters().Size()
                                                                        : assessment.training.registers[0].size();
        const std::vector<double> gatheredRegisters = GatherOnFirst(flat);
        assessment.training.registers.clear();
        assessment.training.classes.clear();
        if (ProcessRank() != 0) {
            ServeTemperatureTerms();
            return assessment;
        }
        const std::size_t count = data.training.NumCases();
        assessment.training.classes.resize(count);
        assessment.training.registers.resize(count);
        std::size_t at = 0;
        for (unsigned part = 0; part < share.parts; ++part)
            for (std::size_t i = part; i < count; i += share.parts) {
                assessment.training.registers[i].assign(gatheredRegisters.begin() + at * width,
                                                        gatheredRegisters.begin() + (at + 1) * width);
                assessment.training.classes[i] = gathered.at(at++);
            }
    }
    std::vector<unsigned> classes;
    for (std::size_t i = 0; i < data.training.NumCases(); ++i) classes.push_back(data.training.ClassOf(i));
    if (share.parts > 1) {
        // The others wait in ServeTemperatureTerms until told the fit ended,
        // also when it fails.
        struct EndSharing {
            ~EndSharing() { EndSharedTemperatureTerms(); }
        } endSharing;
        assessment.readout->Fit(assessment.training, classes, data.training.NumClasses(), data.weights,
                                SharedTemperatureTerms());
    } else {
        assessment.readout->Fit(assessment.training, classes, data.training.NumClasses(), data.weights);
    }
    assessment.readout->Classify(assessment.training);
    assessment.trainingCorrect = CountCorrect(data.training, assessment.training.classes);
    // Cases outside the fitness environment, classified as the training cases.
    const auto assessCases = [&](const Dataset& cases, Predictions& predictions, unsigned& correct) {
        Quorin::FitnessEnvironment<double> environment(&config);
        AddCases(environment, cases);
        predictions = assessment.readout->Predict(program, environment);
        assessment.readout->Classify(predictions);
        correct = CountCorrect(cases, predictions.classes);
    };
    if (data.test) assessCases(*data.test, assessment.test, assessment.testCorrect);
    if (data.validation) assessCases(*data.validation, assessment.validation, assessment.validationCorrect);
    return assessment;
}

namespace {

/// `lines` as the summary prints them, each label with its colon padded to
/// `width`.
std::string Rendered(const LabelledFacts& lines, std::size_t width) {
    std::string text;
    for (const auto& line : lines) {
        std::string label = line.first + ":";
        label.resize(std::max(width, label.size() + 1), ' ');
        text += label + line.second + "\n";
    }
    return text;
}

}  // namespace

LabelledFacts DataFacts(const EvolveSettings& s, const RunData& data) {
    const Dataset& training = data.training;
    LabelledFacts facts;
    facts.emplace_back("Training data", training.fileName + " (" + FormatName(training.format) +
                                            "): " + std::to_string(training.NumCases()) + " cases, " +
                                            std::to_string(training.NumFeatures()) + " features, " +
                                            std::to_string(training.NumClasses()) + " classes");
    if (data.test)
        facts.emplace_back("Test data",
                           data.test->fileName + ": " + std::to_string(data.test->cases.size()) + " cases");
    if (data.validation)
        facts.emplace_back("Validation", std::to_string(data.validation->cases.size()) +
                                             " training cases held out (stratified), none of them a fitness case");
    std::string classes;
    for (unsigned c = 0; c < training.NumClasses(); ++c)
        classes +=
            (c ? ", " : "") + (training.format == DataFormat::Csv ? training.classLabels[c] + " -> " + std::to_string(c)
                                                                  : ClassName(training, c));
    if (training.format == DataFormat::Csv)
        facts.emplace_back("Class mapping", classes + " (sorted labels of column " + training.classColumn + ")");
    else
        facts.emplace_back("Classes", classes);
    // Only where there are some: other summaries read as they did.
    if (training.format == DataFormat::Csv && !training.ignoredColumns.empty()) {
        std::string ignored;
        for (std::size_t i = 0; i < training.ignoredColumns.size(); ++i)
            ignored += (i ? ", " : "") + training.ignoredColumns[i];
        facts.emplace_back("Ignored", ignored);
    }
    if (training.format == DataFormat::Csv && training.caseNames)
        facts.emplace_back("Case names", "the unnamed first column");
    facts.emplace_back(
        "Scaling", s.scale ? "each feature onto [-1, 1] by the training minimum and maximum" : "none (raw features)");
    facts.emplace_back("Command", CommandLine(s, data.registers));
    return facts;
}

std::string DataSummary(const EvolveSettings& s, const RunData& data) { return Rendered(DataFacts(s, data), 16); }

LabelledFacts ResultFacts(const EvolveSettings& s, const RunData& data, const EvolveOutcome& outcome,
                          const Assessment& assessment) {
    LabelledFacts facts;
    facts.emplace_back(
        "Generations",
        std::to_string(outcome.generationsRun) +
            (outcome.stopped        ? std::string(" (stopped)")
             : outcome.stoppedEarly ? " (stopped early: no better validation accuracy for " +
                                          std::to_string(s.earlyStopping) + " generations)"
             : outcome.reachedThreshold ? " (a program reached the threshold " + NumberText(s.threshold) + ")"
                                        : std::string(" (limit reached)")));
    if (data.validation)
        facts.emplace_back("Returned program", "the best of generation " + std::to_string(outcome.chosenGeneration) +
                                                   ", the first most accurate on the validation cases");
    if (assessment.choice)
        facts.emplace_back("Readout",
                           ReadoutChoice::NameOf(*assessment.readout) + ", chosen by " +
                               std::to_string(ReadoutChoice::folds) +
                               "-fold cross-validated accuracy on the training cases: " + assessment.choice->Text());
    facts.emplace_back("Training accuracy", Accuracy(assessment.trainingCorrect, data.training.NumCases()));
    if (data.validation)
        facts.emplace_back("Held-out accuracy", Accuracy(assessment.validationCorrect, data.validation->NumCases()));
    if (data.test) facts.emplace_back("Test accuracy", Accuracy(assessment.testCorrect, data.test->NumCases()));
    return facts;
}

std::string ResultSummary(const EvolveSettings& s, const RunData& data, const EvolveOutcome& outcome,
                          const Assessment& assessment) {
    std::ostringstream result;
    const Quorin::SimplifiedProgram<double> program = Simplify(*outcome.best, data.scaling);
    ListingNames names;
    names.features = data.training.featureNames;
    names.classes = data.training.classLabels;
    names.rule = assessment.readout->Rule();
    result << ProgramHeading(data.scaling) << ProgramListing(program, data.scaling, names, ListingFormat::text)
           << "Features used:     "
           << FeatureUsageText(program.FeatureUsage(data.training.NumFeatures()), data.training.featureNames) << "\n\n";
    result << Rendered(ResultFacts(s, data, outcome, assessment), 19);
    result << "\nConfusion matrix, " << (data.test ? "test" : "training")
           << " set (rows: true class, columns: predicted class):\n"
           << (data.test ? ConfusionMatrix(*data.test, assessment.test.classes, data.registers)
                         : ConfusionMatrix(data.training, assessment.training.classes, data.registers));
    return result.str();
}

RunFacts DescribeRun(const EvolveSettings& s, const RunData& data, const EvolveOutcome* outcome,
                     const Assessment* assessment) {
    RunFacts facts;
    facts.command = CommandLine(s, data.registers);
    facts.data = DataFacts(s, data);
    facts.featureNames = data.training.featureNames;
    if (!outcome || !assessment) return facts;
    facts.finished = true;
    facts.results = ResultFacts(s, data, *outcome, *assessment);
    facts.program = outcome->best->ToString(true, true);
    const Quorin::SimplifiedProgram<double> program = Simplify(*outcome->best, data.scaling);
    ListingNames names;
    names.features = data.training.featureNames;
    facts.simplified = ProgramListing(program, data.scaling, names, ListingFormat::text);
    facts.featuresUsed = FeatureUsageText(program.FeatureUsage(data.training.NumFeatures()), names.features);
    facts.matrices.push_back(CountConfusion(data.training, assessment->training.classes, data.registers, "training",
                                            Accuracy(assessment->trainingCorrect, data.training.NumCases())));
    if (data.test)
        facts.matrices.push_back(CountConfusion(*data.test, assessment->test.classes, data.registers, "test",
                                                Accuracy(assessment->testCorrect, data.test->NumCases())));
    return facts;
}

ModelDescription DescribeModel(const EvolveSettings& s, const RunData& data, const Assessment& assessment) {
    ModelDescription model;
    model.namespaceName = s.modelNamespace;
    model.comments = {
        "Generated by quorin evolve: the best program of a run, as a classifier.", CommandLine(s, data.registers),
        "Training accuracy " + Accuracy(assessment.trainingCorrect, data.training.NumCases()) +
            (data.test ? ", test accuracy " + Accuracy(assessment.testCorrect, data.test->NumCases()) : std::string()),
        "Predict takes the raw features in the order of the training file and applies the",
        "run's feature scaling itself."};
    model.featureNames = data.training.featureNames;
    model.classLabels = data.training.classLabels;
    model.readout = assessment.readout;
    return model;
}

namespace {

/// Without dumps, the generations between two drawings of a running run's
/// report page.
constexpr unsigned reportInterval = 50;

/// Thrown from the generation hook when a signal asked the run to stop; the
/// checkpoint is written by then.
struct Stopped {
    unsigned generation;
};

/// A run to continue: its checkpoint and folder.
struct Continuation {
    Checkpoint checkpoint;
    std::filesystem::path folder;
    std::unique_ptr<OutputFolder> claimed;  ///< the folder, locked by this process where it writes the run
};

std::string SignalName(int signal) {
    switch (signal) {
        case SIGINT:
            return "SIGINT";
        case SIGTERM:
            return "SIGTERM";
        default:
            return "signal " + std::to_string(signal);
    }
}

/// Loads a data file of the run; a continued run reads it where it was and
/// refuses it when it is no longer what the run was given.
Dataset LoadRunData(const std::string& given, const EvolveSettings& s, const FileIdentity* expected,
                    const std::string& checkpointName, FileIdentity& identity, const CaseShare& share = CaseShare()) {
    const std::string path = expected ? expected->absolutePath : given;
    try {
        identity = IdentifyFile(path);
    } catch (const std::runtime_error& e) {
        throw DataError(expected ? checkpointName + ": the data file it names: " + e.what() : std::string(e.what()));
    }
    if (expected) {
        if (!identity.SameContent(*expected))
            throw DataError(given + " changed since the run started (" + std::to_string(expected->size) +
                            " bytes, checksum " + expected->checksum + "; now " + std::to_string(identity.size) +
                            " bytes, checksum " + identity.checksum + "); " + checkpointName +
                            " continues only a run on the same data");
        identity.path = expected->path;
        identity.absolutePath = expected->absolutePath;
    }
    try {
        Dataset data = LoadDataset(path, FormatOf(s.format, given), CsvLayoutOf(s), share);
        data.fileName = given;
        return data;
    } catch (const std::bad_alloc&) {
        throw DataError(ReadingMemoryMessage(given, identity.size));
    }
}

std::string FolderForCommand(const std::filesystem::path& folder) { return ShellWord(folder.string()); }

/// Removes the population dumps of generations after `generation`: a
/// continued run writes those again, and a shorter one must not keep them.
void RemoveDumpsAfter(const std::filesystem::path& folder, unsigned generation) {
    const std::string prefix = "population.";
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        if (name.compare(0, prefix.size(), prefix) != 0 || name.size() < prefix.size() + 5) continue;
        const std::string number = name.substr(prefix.size(), name.size() - prefix.size() - 4);
        if (number.empty() || number.size() > 10 || number.find_first_not_of("0123456789") != std::string::npos)
            continue;
        if (std::stoull(number) > generation) std::filesystem::remove(entry.path());
    }
}

/// A stream that keeps nothing: what processes other than rank 0 report.
struct Discard : std::ostream {
    Discard() : std::ostream(nullptr) {}
};

/// A run whose input is checked and whose folder is claimed: what its
/// stages share.
struct PreparedRun {
    std::chrono::steady_clock::time_point wallStart;
    std::string command;  ///< "quorin evolve" or "quorin resume", as its messages begin
    unsigned processes = 1;
    unsigned threads = 1;  ///< threads evaluating a generation, `ThreadCount` of the settings and the data
    bool root = true;      ///< this process reports and writes the run folder
    RunData data;
    Checkpoint saved;  ///< what every checkpoint of this run shares
    std::unique_ptr<OutputFolder> folder;
    /// Commits of the folder's files that need not wait: the dumps, the
    /// page and the checkpoints while the run goes on, the results at its
    /// end.
    std::unique_ptr<CommitQueue> commits{new CommitQueue};
    std::string checkpointName;
    double earlierSeconds = 0;  ///< the wall time of the parts of the run before this one
};

/// What a run left, as plain facts for its files and its report.
struct RunResult {
    std::unique_ptr<Quorin::Config<double>> config;  ///< the configuration the best program refers to
    EvolveOutcome outcome;
    Assessment assessment;
    int signal = 0;  ///< the signal that stopped the run, or 0
};

/// The lines the run prints before it starts and the summary begins with:
/// the data, the command, the threads and processes.
std::string RunHeading(const EvolveSettings& s, const PreparedRun& run) {
    // The thread and process counts change no result: the command leaves
    // them out, and only the summary's text records them (the processes
    // when there are several).
    return DataSummary(s, run.data) + "Threads:        " + std::to_string(run.threads) + "\n" +
           (run.processes > 1 ? "Processes:      " + std::to_string(run.processes) + "\n" : "");
}

/// The report page's header: what the clock and the thread count change.
ReportHeader PageHeader(const PreparedRun& run, std::time_t when) {
    ReportHeader header;
    header.version = toolVersion;
    header.date = UtcTime(when, true);
    // Every part of a resumed run counts.
    header.wallSeconds =
        run.earlierSeconds + std::chrono::duration<double>(std::chrono::steady_clock::now() - run.wallStart).count();
    header.threads = run.threads;
    return header;
}

/// The reason a run of these settings cannot be shared by several
/// processes, or "".
std::string Unshared(const EvolveSettings& s) {
    if (s.ensemble > 1) return "--ensemble needs one process: its members run one after another; run without mpirun";
    if (s.sample != "none")
        return "--sample " + s.sample +
               " needs one process: the sample is drawn from every training case; run "
               "without mpirun";
    if (s.validation > 0)
        return "--validation needs one process: the hold-out is drawn from every training case; run without "
               "mpirun";
    if (!s.weightColumn.empty() || s.classWeight != "none")
        return "--weight and --class-weight need one process: a weighted sum depends on the order of the cases; run "
               "without mpirun";
    const char* why = ReadoutOf(s)->OneProcessOnly();
    if (why != nullptr)
        return "--fitness " + s.fitness + " needs one process: " + why +
               "; run without mpirun, or with --fitness misses";
    // Each generation's logged accuracy fits the readout on the training
    // cases, which each process holds a share of.
    if (SelectsReadout(s))
        return "--final-readout select needs one process: it cross-validates its candidates on every training "
               "case; run without mpirun";
    if (!FitnessCountsFinalMisses(s))
        return "--final-readout " + FinalReadoutName(s) +
               " needs one process: each generation fits it on every training case; run without mpirun";
    return "";
}

/// Loads the run's data files in every process, each its share of the
/// training cases, and checks them against the settings (and a continued
/// run's checkpoint). Returns false once the problem is reported on `err`.
bool LoadInput(const EvolveSettings& s, const Continuation* continued, const CaseShare& share, PreparedRun& run,
               std::ostream& err) {
    const std::string& command = run.command;
    const std::string& checkpointName = run.checkpointName;
    const unsigned processes = run.processes;
    // Every process reads each file, checking all of it but the numbers of
    // the other processes' cases; the first fault in the file is the one
    // one process would report, and only the process that found it
    // reports it. A file a process cannot read stops every process.
    struct Fault {
        std::string message;
        long key = std::numeric_limits<long>::max();  // lowest first (see DataError::ReportOrder)
    };
    const auto faultOf = [](const std::exception& e) {
        Fault fault;
        fault.message = e.what();
        fault.key = 0;
        if (const auto* dataError = dynamic_cast<const DataError*>(&e)) fault.key = dataError->ReportOrder();
        return fault;
    };
    const auto loadedEverywhere = [&](const Fault& fault) {
        if (AllProcessesOk(fault.message.empty())) return true;
        if (RankOfLowest(fault.key) == ProcessRank()) {
            err << command << ": " << fault.message;
            if (processes > 1 && fault.key == 0) err << " (process " << share.part << " of " << processes << ")";
            err << std::endl;
        }
        return false;
    };
    std::string problemHere;
    try {
        const bool hasTest = !s.testFile.empty();
        if (continued && continued->checkpoint.hasTest != hasTest)
            throw DataError(checkpointName + ": the test file does not match the run's options");
        Dataset training;
        Fault fault;
        try {
            training = LoadRunData(s.trainFile, s, continued ? &continued->checkpoint.training : nullptr,
                                   checkpointName, run.saved.training, share);
        } catch (const std::exception& e) {
            fault = faultOf(e);
        }
        if (!loadedEverywhere(fault)) return false;
        CheckClasses(training);
        std::optional<Dataset> test;
        if (hasTest) {
            try {
                test = LoadRunData(s.testFile, s, continued ? &continued->checkpoint.test : nullptr, checkpointName,
                                   run.saved.test);
            } catch (const std::exception& e) {
                fault = faultOf(e);
            }
            if (!loadedEverywhere(fault)) return false;
            run.saved.hasTest = true;
        }
        run.data = PrepareData(std::move(training), std::move(test), s);
        const std::string memory = CheckMemory(s, run.data.registers);
        if (!memory.empty()) throw std::invalid_argument(memory);
        if (continued) {
            Quorin::Config<double> config;
            Configure(config, s, run.data, continued->folder);
            CheckCheckpointForRun(continued->checkpoint, config, s, continued->folder / "statistics.txt",
                                  checkpointName);
        }
        std::vector<std::string> warnings = run.data.training.warnings;
        if (run.data.test)
            warnings.insert(warnings.end(), run.data.test->warnings.begin(), run.data.test->warnings.end());
        if (run.root)
            for (const std::string& warning : warnings) err << command << ": warning: " << warning << "\n";
    } catch (const std::bad_alloc&) {
        // The cases read, what they became took the memory.
        problemHere = ReadingMemoryMessage(s.trainFile, run.saved.training.size);
    } catch (const std::exception& e) {
        problemHere = e.what();
    }
    // Found alike by every process as a rule (the memory check may differ
    // from machine to machine): the lowest rank that found it reports it.
    if (!AllProcessesOk(problemHere.empty())) {
        if (RankOfLowest(problemHere.empty() ? std::numeric_limits<long>::max() : 0) == ProcessRank())
            err << command << ": " << problemHere << std::endl;
        return false;
    }
    return true;
}

/// Claims the run folder: a new or empty one, marked unfinished, for a new
/// run; a continued run's own. Returns false once the problem is reported.
bool ClaimFolder(const EvolveSettings& s, Continuation* continued, PreparedRun& run, std::ostream& err) {
    std::string problemHere;
    try {
        if (continued && continued->claimed)
            run.folder = std::move(continued->claimed);
        else if (continued || !run.root)
            run.folder.reset(
                new OutputFolder(continued ? continued->folder : std::filesystem::path(), FolderUse::NameOnly));
        else
            run.folder.reset(new OutputFolder(s.output,
                                              "Unfinished: quorin evolve has started this run and has not finished "
                                              "it.\nStatus:     running, or stopped before its first checkpoint.\n"));
    } catch (const std::exception& e) {
        problemHere = e.what();
        err << run.command << ": " << problemHere << std::endl;
    }
    return AllProcessesOk(problemHere.empty());
}

/// Checks the settings, loads and checks the data in every process and
/// claims the run folder, in this order, before a number is drawn; a
/// continued run's random source then goes back to where its checkpoint
/// left it, before anything is written. Returns the exit status of a
/// problem, reported on `err`, or nothing when the run can start.
std::optional<int> Prepare(const EvolveSettings& s, Continuation* continued, std::ostream& err, PreparedRun& run) {
    run.wallStart = std::chrono::steady_clock::now();
    run.command = continued ? "quorin resume" : "quorin evolve";
    const std::string problem = CheckSettings(s);
    if (!problem.empty()) {
        err << run.command << ": " << problem << std::endl;
        return 2;
    }
    // Shared by several processes, each reads and evaluates its share of
    // the training cases; rank 0 alone reports and writes the run folder.
    run.processes = static_cast<unsigned>(ProcessCount());
    run.root = ProcessRank() == 0;
    CaseShare share;
    share.part = static_cast<unsigned>(ProcessRank());
    share.parts = run.processes;
    const std::string unshared = Unshared(s);
    if (run.processes > 1 && !unshared.empty()) {
        if (run.root) err << run.command << ": " << unshared << std::endl;
        return 2;
    }
    // Everything that can be wrong with the input is found here, before a
    // number is drawn; the run folder is claimed last.
    run.checkpointName =
        continued ? (continued->folder / checkpointFileName).string() : std::string(checkpointFileName);
    if (!LoadInput(s, continued, share, run, err) || !ClaimFolder(s, continued, run, err)) return 2;
    run.threads = ThreadCount(s, run.data.training.NumCases(), run.data.training.NumClasses(), Quorin::IdleCores());
    run.saved.settings = s;
    if (continued) {
        run.earlierSeconds = continued->checkpoint.elapsedSeconds;
        // A long replay stops at a signal.
        const int stopped = LargestOfAllProcesses(ReplayDraws(s.seed, continued->checkpoint.draws));
        if (stopped != 0) {
            if (run.root)
                err << run.command << ": stopped by " << SignalName(stopped) << "; nothing was changed" << std::endl;
            return StoppedStatus(stopped);
        }
    }
    return std::nullopt;
}

/// The run's population: the first generation drawn from its seed value, or a
/// continued run's programs restored and its logs cut back to its
/// checkpoint (Prepare has replayed its draws). The caller owns it.
ProgressPopulation* StartPopulation(Quorin::Config<double>& config, const EvolveSettings& s,
                                    const Continuation* continued, const PreparedRun& prepared, std::ostream& err) {
    const RunData& data = prepared.data;
    OutputFolder* folder = prepared.folder.get();
    const bool root = prepared.root;
    ProgressStyle style;
    style.quiet = s.quiet || !root;
    style.inPlace = s.inPlace;
    style.interval = s.progressInterval;
    std::unique_ptr<ProgressPopulation> population;
    if (continued) {
        const Checkpoint& c = continued->checkpoint;
        // The saved programs take the place of a first generation, which
        // would draw: none is built.
        config.populationSize = 0;
        population.reset(NewProgressPopulation(config, err, data.TotalWeight(), style, prepared.threads));
        config.populationSize = s.population;
        std::vector<Program*> programs;
        try {
            for (const auto& description : c.programs) programs.push_back(Quorin::ReadProgram(description, &config));
        } catch (...) {
            for (Program* program : programs) delete program;
            throw;
        }
        population->Restore(programs, c.statistics);
        // The logs go back to where the checkpoint left them.
        if (root) {
            TruncateFile(folder->WorkingPath("statistics.txt"), c.statistics);
            RemoveDumpsAfter(folder->WorkingFolder(), c.generation);
        }
    } else {
        // The first call that affects a draw: one seed, one run.
        Quorin::Rand::Init(s.seed);
        population.reset(NewProgressPopulation(config, err, data.TotalWeight(), style, prepared.threads));
    }
    return population.release();
}

/// Evolves the prepared run from its start or its checkpoint, writing
/// checkpoints as the settings ask and when a signal stops it, and assesses
/// the best program. Prints the heading on `out`, progress on `err`.
RunResult Execute(const EvolveSettings& s, const Continuation* continued, PreparedRun& prepared, std::ostream& out,
                  std::ostream& err) {
    const RunData& data = prepared.data;
    OutputFolder* folder = prepared.folder.get();
    const bool root = prepared.root;
    const Checkpoint& saved = prepared.saved;
    RunResult result;
    result.config.reset(new Quorin::Config<double>());
    Quorin::Config<double>& config = *result.config;
    Configure(config, s, data, folder->WorkingFolder());
    Quorin::FitnessEnvironment<double> training(&config);
    // From here on the environment alone holds the training features.
    MoveCases(training, prepared.data.training);

    out << RunHeading(s, prepared) << "Run folder:     " << folder->FinalFolder().string() << "\n";
    if (continued)
        out << "Resumed:        from generation " << continued->checkpoint.generation << " of " << s.generations
            << "\n";
    out << "\n" << std::flush;
    if (root && !s.quiet && !s.inPlace) err << ProgressPopulation::HeaderLine() << "\n" << std::flush;

    std::unique_ptr<StatisticsFile> statistics;
    if (root) {
        folder->WriteFile("report.json", RunFactsJson(DescribeRun(s, data)));
        const std::string name = folder->WorkingPath("statistics.csv").string();
        const bool validating = data.validation.has_value();
        statistics.reset(continued ? new StatisticsFile(name, continued->checkpoint.generation, validating)
                                   : new StatisticsFile(name, validating));
        // With every dump, or without dumps every reportInterval
        // generations, the page is drawn again, so that a running or an
        // interrupted run has one too.
        const unsigned redraw = s.dumpInterval != 0 ? s.dumpInterval : reportInterval;
        statistics->AfterEachRow([&, redraw](const GenerationStatistics& row) {
            if (row.generation % redraw == 0) {
                const ReportHeader header = PageHeader(prepared, std::time(nullptr));
                WriteReport(folder->WorkingFolder(), folder->FinalFolder().filename().string(), &header,
                            prepared.commits.get());
            }
        });
    }

    std::unique_ptr<ProgressPopulation> population(StartPopulation(config, s, continued, prepared, err));
    ProgressPopulation& run = *population;
    run.WriteStatisticsTo(statistics.get());
    run.dumpCommits = prepared.commits.get();
    std::vector<unsigned> heldClasses;
    for (std::size_t i = 0; i < data.training.NumCases(); ++i)
        if (data.training.share.Holds(i)) heldClasses.push_back(data.training.ClassOf(i));
    // Fitted with the run's threads, which wait meanwhile.
    const std::unique_ptr<IReadout> finalReadout = FinalReadoutOf(s);
    finalReadout->SetFitThreads(prepared.threads);
    run.AccuracyBy(*finalReadout, FitnessCountsFinalMisses(s), training, heldClasses, data.training.NumClasses());
    std::unique_ptr<ValidationTracker> validation;
    if (data.validation) {
        validation.reset(new ValidationTracker(config, data, training, *finalReadout, s.earlyStopping, run.Fits()));
        if (continued && continued->checkpoint.chosen) {
            const ValidationChoice& choice = *continued->checkpoint.chosen;
            validation->Restore(Quorin::ReadProgram(choice.program, &config), choice.generation, choice.correct);
        }
        run.validate = [&](unsigned generation) {
            // The log left the population fittest first; GetFittestProgram
            // would sort it again, and an unstable sort may reorder ties.
            return validation->Score(dynamic_cast<const Program&>(*run.Programs().front()), generation);
        };
    }
    auto lastCheckpoint = std::chrono::steady_clock::now();
    run.afterLog = [&](unsigned generation) {
        // Every process stops after the same generation.
        const int signal = LargestOfAllProcesses(StopRequest());
        const bool finished = generation >= config.numGenerations || run.SolutionExists();
        const bool stale = validation && validation->Stale(generation);
        const bool last = finished || stale;
        const auto now = std::chrono::steady_clock::now();
        const bool due = (s.checkpointInterval != 0 && generation % s.checkpointInterval == 0) ||
                         (s.checkpointSeconds > 0 &&
                          std::chrono::duration<double>(now - lastCheckpoint).count() >= s.checkpointSeconds);
        if (root && (signal != 0 || last || due)) {
            lastCheckpoint = now;
            // The dumps and logs the checkpoint counts on reach the disk
            // before it.
            prepared.commits->Wait();
            SyncFile(folder->WorkingPath("statistics.txt"));
            statistics->Sync();
            Checkpoint checkpoint = saved;
            checkpoint.generation = generation;
            checkpoint.draws = Quorin::Rand::Draws();
            checkpoint.statistics = run.StatisticsLength();
            checkpoint.elapsedSeconds =
                prepared.earlierSeconds + std::chrono::duration<double>(now - prepared.wallStart).count();
            checkpoint.finished = last;
            checkpoint.solved = run.SolutionExists();
            if (validation && validation->Kept())
                checkpoint.chosen = ValidationChoice{validation->KeptGeneration(), validation->KeptCorrect(),
                                                     Quorin::DescribeProgram(*validation->Kept())};
            // The programs are written straight from the population.
            const std::unique_ptr<AtomicFile> file(folder->NewFile(checkpointFileName));
            WriteCheckpoint(*file, checkpoint, run.Programs());
            // Flushed while the run goes on: until then the last one stands.
            file->Commit(prepared.commits.get());
        }
        if (signal != 0 && !last) throw Stopped{generation};
        if (stale && !finished) throw StoppedEarly{generation};
    };

    EvolveOutcome& outcome = result.outcome;
    int& signal = result.signal;
    try {
        const unsigned stopped =
            continued ? run.EvolveFrom(training, continued->checkpoint.generation) : run.Evolve(training);
        outcome.generationsRun = std::min(stopped, config.numGenerations);
        outcome.reachedThreshold = stopped <= config.numGenerations;
    } catch (const Stopped& stop) {
        signal = LargestOfAllProcesses(StopRequest());
        outcome.generationsRun = stop.generation;
        outcome.stopped = true;
    } catch (const StoppedEarly& stop) {
        outcome.generationsRun = stop.generation;
        outcome.stoppedEarly = true;
    }
    run.Finish();
    // The root waits in Publish, its last files flushed with the checkpoint.
    if (!root) prepared.commits->Wait();
    if (validation && validation->Kept()) {
        outcome.chosenGeneration = validation->KeptGeneration();
        outcome.best.reset(validation->Release());
    } else {
        outcome.best.reset(new Program(ReturnedProgram(run, s)));
    }

    // Predicting runs case by case: the columns would only take room.
    training.ForgetColumns();
    result.assessment = Assess(*outcome.best, config, data, training, *finalReadout, ReadoutChoiceOf(s));
    return result;
}

/// Writes the run's results into its folder (model.h, model.json, the
/// report, the summaries last) and prints them on `out`; returns the exit
/// status.
int Publish(const EvolveSettings& s, const PreparedRun& prepared, const RunResult& run, std::ostream& out,
            std::ostream& err) {
    const RunData& data = prepared.data;
    OutputFolder* folder = prepared.folder.get();
    const EvolveOutcome& outcome = run.outcome;
    const Assessment& assessment = run.assessment;
    const int signal = run.signal;
    const std::string& command = prepared.command;
    const std::string about = RunHeading(s, prepared);
    const std::string resumeCommand = "quorin resume " + FolderForCommand(folder->FinalFolder());
    std::string result = ResultSummary(s, data, outcome, assessment);
    ModelDescription model = DescribeModel(s, data, assessment);
    if (signal) {
        const std::string where = std::to_string(outcome.generationsRun) + " of " + std::to_string(s.generations);
        result = "Unfinished:        stopped by " + SignalName(signal) + " after generation " + where +
                 "; the best program so far follows\nResume with:       " + resumeCommand + "\n\n" + result;
        model.comments.push_back("Unfinished: the best program after generation " + where + ".");
    }
    // Flushed to the disk together; the page reads report.json by its name.
    CommitQueue* later = prepared.commits.get();
    folder->WriteFile("model.h", ExportHeader(*outcome.best, data.scaling, model), later);
    Model modelFile = MakeModel(*outcome.best, data.training, data.registers, data.scaling, SettingsToJson(s));
    modelFile.readout = assessment.readout;
    modelFile.readoutChoice = assessment.choice;
    folder->WriteFile("model.json", ModelJson(modelFile), later);
    folder->WriteFile("report.json", RunFactsJson(DescribeRun(s, data, &outcome, &assessment)), later);
    later->Wait();
    const std::time_t finished = std::time(nullptr);
    const ReportHeader header = PageHeader(prepared, finished);
    WriteReport(folder->WorkingFolder(), folder->FinalFolder().filename().string(), &header, later);

    SummaryFacts facts;
    facts.command = CommandLine(s, data.registers);
    facts.runFolder = folder->FinalFolder().string();
    // The summary and the page tell one time.
    facts.finished = finished;
    facts.wallSeconds = header.wallSeconds;
    facts.threads = header.threads;
    facts.options = SettingsToJson(s);
    facts.training = &data.training;
    facts.test = data.test ? &*data.test : nullptr;
    facts.trainingPredicted = assessment.training.classes;
    facts.testPredicted = assessment.test.classes;
    facts.registers = data.registers;
    facts.generations = outcome.generationsRun;
    facts.reachedThreshold = outcome.reachedThreshold;
    facts.threshold = s.threshold;
    facts.bestFitness = outcome.best->Fitness();
    facts.featureUsage = Simplify(*outcome.best, data.scaling).FeatureUsage(data.training.NumFeatures());
    facts.files = {"summary.txt", "summary.json"};
    // Every other file on the disk under its name before the summaries.
    later->Wait();
    for (const auto& entry : std::filesystem::directory_iterator(folder->WorkingFolder())) {
        const std::string name = entry.path().filename().string();
        if (name != "summary.txt" && name != "summary.json" && name[0] != '.') facts.files.push_back(name);
    }
    std::sort(facts.files.begin(), facts.files.end());
    // The summary last: while it says unfinished, the other files may be
    // of an earlier state.
    folder->WriteFile("summary.json", SummaryJson(facts));
    folder->WriteFile("summary.txt", about + "\n" + result + "\n" + SummaryFooter(facts));

    char wall[64];
    std::snprintf(wall, sizeof wall, "%.2f s", facts.wallSeconds);
    out << "\n" << result << "\nWall time:         " << wall << "\n";
    out << "Files in " << folder->FinalFolder().string()
        << ": summary.txt, summary.json, report.html, model.json (quorin predict), model.h (Predict), "
           "statistics.txt, statistics.csv, "
        << (s.dumpInterval != 0 ? "population.*.txt, " : "") << checkpointFileName << std::endl;
    if (signal) {
        err << command << ": stopped by " << SignalName(signal) << " after generation " << outcome.generationsRun
            << " of " << s.generations << "; the unfinished run is in " << folder->FinalFolder().string() << "\n"
            << "Resume with: " << resumeCommand << std::endl;
        return StoppedStatus(signal);
    }
    return 0;
}

int Run(const EvolveSettings& s, Continuation* continued, std::ostream& given, std::ostream& err) {
    PreparedRun prepared;
    if (const std::optional<int> status = Prepare(s, continued, err, prepared)) return *status;
    const std::string& command = prepared.command;
    const std::unique_ptr<OutputFolder>& folder = prepared.folder;
    const bool root = prepared.root;
    Discard discard;
    std::ostream& out = root ? given : discard;
    try {
        const RunResult result = Execute(s, continued, prepared, out, err);
        if (!root) return result.signal ? StoppedStatus(result.signal) : 0;
        return Publish(s, prepared, result, out, err);
    } catch (const std::string& e) {
        err << command << ": " << e << std::endl;
    } catch (const std::bad_alloc&) {
        err << command << ": out of memory: " << RunMemoryMessage(s, prepared.data) << std::endl;
    } catch (const std::exception& e) {
        err << command << ": " << e.what() << std::endl;
    }
    // The other processes may be waiting for this one: all end at once.
    if (!root) AbortAllProcesses(1);
    try {
        // A checkpoint still on its way is there to resume from; a failure
        // of its own was reported already or comes second.
        prepared.commits->Wait();
    } catch (const std::exception&) {
    }
    err << command << ": the unfinished run is in " << folder->FinalFolder().string();
    if (std::filesystem::exists(folder->WorkingPath(checkpointFileName)))
        err << "; quorin resume " << FolderForCommand(folder->FinalFolder())
            << " continues it from its last checkpoint";
    err << std::endl;
    AbortAllProcesses(1);
    return 1;
}

}  // namespace

int RunEvolve(const EvolveSettings& s, std::ostream& out, std::ostream& err) {
    if (s.ensemble > 1) return RunEnsemble(s, out, err);
    return Run(s, nullptr, out, err);
}

int RunResume(const ResumeSettings& r, std::ostream& out, std::ostream& err) {
    Continuation continued;
    std::string problem;
    try {
        const std::filesystem::path file = CheckpointFile(r.run, continued.folder);
        std::error_code missing;
        if (std::filesystem::is_directory(continued.folder / "members", missing) &&
            !std::filesystem::exists(file, missing))
            throw ModelError(continued.folder.string() +
                             ": an ensemble (--ensemble), which quorin resume cannot continue yet; run it again");
        // Claimed before the checkpoint is read, so that no other command
        // writes the run meanwhile.
        if (ProcessRank() == 0) continued.claimed.reset(new OutputFolder(continued.folder, FolderUse::Write));
        try {
            continued.checkpoint = LoadCheckpoint(file);
        } catch (const std::bad_alloc&) {
            std::error_code error;
            const std::uintmax_t size = std::filesystem::file_size(file, error);
            throw ModelError(ReadingMemoryMessage(file.string(), error ? 0 : size));
        }
    } catch (const std::exception& e) {
        problem = e.what();
        err << "quorin resume: " << problem << std::endl;
    }
    if (!AllProcessesOk(problem.empty())) return 2;
    EvolveSettings s = continued.checkpoint.settings;
    const unsigned generation = continued.checkpoint.generation;

    if (r.generations) {
        if (*r.generations < generation) {
            err << "quorin resume: --generations " << *r.generations << " is below generation " << generation
                << ", where the checkpoint of " << r.run << " stands" << std::endl;
            return 2;
        }
        s.generations = *r.generations;
    }
    if ((continued.checkpoint.solved || generation >= s.generations) && SummaryIsFinished(continued.folder)) {
        if (ProcessRank() == 0)
            out << "quorin resume: " << r.run << " is finished (generation " << generation << " of " << s.generations
                << (continued.checkpoint.solved ? ", a program reached the threshold" : "")
                << "); nothing to do, its files are as they were" << std::endl;
        return 0;
    }
    if (r.checkpointInterval) s.checkpointInterval = *r.checkpointInterval;
    if (r.checkpointSeconds) s.checkpointSeconds = *r.checkpointSeconds;
    s.threads = r.threads;
    s.quiet = r.quiet;
    s.inPlace = r.inPlace;
    s.progressInterval = r.progressInterval;
    return Run(s, &continued, out, err);
}

namespace {

/// The memory this process may use: the machine's, or less under a limit.
double AvailableMemory() {
    double have = static_cast<double>(sysconf(_SC_PHYS_PAGES)) * static_cast<double>(sysconf(_SC_PAGESIZE));
    struct rlimit limit;
    if (getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
        have = std::min(have, static_cast<double>(limit.rlim_cur));
    return have;
}

std::string Gigabytes(double bytes) {
    char text[32];
    std::snprintf(text, sizeof text, "%.3g GB", bytes / 1e9);
    return text;
}

}  // namespace

std::string ReadingMemoryMessage(const std::string& file, std::uintmax_t bytes) {
    // The text is held while its cases are made: each field of a few
    // characters becomes an 8-byte number, with the vectors around them.
    const double need = 4.0 * static_cast<double>(bytes);
    return file + ": not enough memory to read it: its " + Gigabytes(static_cast<double>(bytes)) + " may need about " +
           Gigabytes(need) + ", and this process may use " + Gigabytes(AvailableMemory()) +
           "; use a smaller file or allow more memory";
}

namespace {

/// What the population of `s` may need, beside what the process may use;
/// `need` and `have` in bytes.
std::string PopulationMemoryText(const EvolveSettings& s, double need, double have) {
    return "--population " + std::to_string(s.population) + " with --max-length " + std::to_string(s.maxLength) +
           " may need about " + Gigabytes(need) + " of memory, more than the " + Gigabytes(have) +
           " there is; choose a smaller population or a shorter --max-length";
}

// Two generations live at once while one is bred; a program may reach the
// maximum length. Sizes measured on 64-bit glibc, allocation overhead
// included.
double PopulationNeed(const EvolveSettings& s, unsigned registers) {
    const double perInstruction = 200, perProgram = 160 + 8.0 * registers;
    return 2.0 * s.population * (perProgram + perInstruction * s.maxLength);
}

}  // namespace

std::string CheckMemory(const EvolveSettings& s, unsigned registers) {
    const double need = PopulationNeed(s, registers);
    const double have = AvailableMemory();
    if (!(have > 0) || need <= have) return "";
    return PopulationMemoryText(s, need, have);
}

std::string RunMemoryMessage(const EvolveSettings& s, const RunData& data) {
    const double need = PopulationNeed(s, data.registers);
    const double have = AvailableMemory();
    if (need > have) return PopulationMemoryText(s, need, have);
    // Within the estimate of the programs, the cases took the rest: each of
    // their copies (the cases, the columns, the columns by class) holds every
    // feature.
    const double cases = static_cast<double>(data.training.NumCases()) * data.training.NumFeatures() * 8.0;
    return "the " + std::to_string(data.training.NumCases()) + " training cases of " +
           std::to_string(data.training.NumFeatures()) + " features take about " + Gigabytes(cases) +
           " in each of their copies, and --population " + std::to_string(s.population) + " with --max-length " +
           std::to_string(s.maxLength) + " about " + Gigabytes(need) + ", of the " + Gigabytes(have) +
           " there is; use fewer cases, a smaller population or a shorter --max-length";
}

}  // namespace QuorinTool
