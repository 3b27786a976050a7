/*
 * Carries out one evolution from checked settings to a finished run folder. RunEvolve first
 * validates the settings and the data, and a problem there ends with status 2; it then evolves,
 * scores the best program and writes the results, and a failure in that stage ends with status 1.
 * The other functions prepare the library's configuration and cases or turn results into text. One
 * feature scaling, fitted on the training data, serves the training cases, the test cases and the
 * exported model, so a program sees its inputs in the same form in all three. Predictions are
 * matched to cases by position, so the order of the cases must be kept throughout.
 */
#include "EvolveCommand.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iomanip>
#include <limits>
#include <memory>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "Config.h"
#include "FeatureScaling.h"
#include "FitnessEnvironment.h"
#include "InstructionArgument.h"
#include "InstructionOperation.h"
#include "ModelExport.h"
#include "OutputFolder.h"
#include "ProgressPopulation.h"
#include "Rand.h"
#include "threads/ThreadedPopulation.h"

namespace QuorinTool {

namespace {

/// An input or usage problem found before the run starts: exit status 2.
class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/// The shortest decimal text that reads back to `value`.
std::string NumberText(double value) {
    // 0.1234567 becomes 0.123457 at six digits, which reads back differently, and is returned at
    // seven. For finite values 17 digits are enough, so the loop ends there at the latest; NaN
    // never equals itself and reaches the line after the loop.
    for (int precision = 6; precision <= std::numeric_limits<double>::max_digits10; ++precision) {
        std::ostringstream out;
        out << std::setprecision(precision) << value;
        if (std::strtod(out.str().c_str(), nullptr) == value) return out.str();
    }
    return DoubleLiteral(value);
}

/// `text` quoted for a POSIX shell when it needs it.
std::string ShellWord(const std::string& text) {
    // Empty text counts as not plain, because unquoted it would vanish from the command. The cast
    // is needed since std::isalnum is undefined for negative char values.
    const bool plain = !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || std::string("-_./=+,:@%").find(c) != std::string::npos;
    });
    if (plain) return text;
    std::string quoted = "'";
    // A single quote cannot stand inside single quotes, so it closes the quoted part, adds an
    // escaped quote and opens a new part: it's becomes 'it'\''s'.
    for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

std::string FormatName(DataFormat format) { return format == DataFormat::Csv ? "CSV" : "pattern lines"; }

DataFormat FormatOf(const std::string& option, const std::string& fileName) {
    if (option == "csv") return DataFormat::Csv;
    if (option == "patterns") return DataFormat::Patterns;
    // Reached for "auto", but also for any unknown word, so CheckSettings must have refused those
    // before.
    return FormatForFileName(fileName);
}

std::string Accuracy(unsigned correct, unsigned total) {
    char text[64];
    // 3 of 4 gives "0.7500 (3 of 4)". An empty set gives 0.0 instead of a division by zero.
    std::snprintf(text, sizeof text, "%.4f (%u of %u)", total ? double(correct) / total : 0.0, correct, total);
    return text;
}

// `predicted` needs one entry for each case, in the order of data.cases, as LibraryPredictions
// delivers it. A prediction beyond the classes matches no case and counts as wrong.
unsigned CountCorrect(const Dataset& data, const std::vector<unsigned>& predicted) {
    unsigned correct = 0;
    for (std::size_t i = 0; i < data.cases.size(); ++i)
        if (predicted[i] == data.cases[i].classNumber) ++correct;
    return correct;
}

// Class 2 labelled "cat" gives "2 cat"; without a label, or labelled "2", it gives just "2". The
// number must be a valid index into classLabels.
std::string ClassName(const Dataset& data, unsigned classNumber) {
    const std::string number = std::to_string(classNumber);
    const std::string& label = data.classLabels[classNumber];
    return label.empty() || label == number ? number : number + " " + label;
}

/// Rows: true class; columns: predicted class, plus "other" for a register
/// beyond the classes.
std::string ConfusionMatrix(const Dataset& data, const std::vector<unsigned>& predicted, unsigned registers) {
    const unsigned classes = data.NumClasses();
    // Every register is an output, so spare ones can win. With 3 classes and 5 registers there are
    // 4 columns, and predictions 3 and 4 are both capped to column 3, "other". The cap also keeps
    // the index inside the row.
    const unsigned columns = registers > classes ? classes + 1 : classes;
    std::vector<std::vector<unsigned>> counts(classes, std::vector<unsigned>(columns, 0));
    for (std::size_t i = 0; i < data.cases.size(); ++i)
        ++counts[data.cases[i].classNumber][std::min(predicted[i], columns - 1)];
    std::size_t labelWidth = 0;
    for (unsigned c = 0; c < classes; ++c) labelWidth = std::max(labelWidth, ClassName(data, c).size());
    // Five characters hold the word "other"; numbers ask for their length plus two, which leaves
    // at least two blanks before each.
    std::size_t cellWidth = 5;
    for (unsigned c = 0; c < columns; ++c) {
        for (unsigned r = 0; r < classes; ++r) cellWidth = std::max(cellWidth, std::to_string(counts[r][c]).size() + 2);
        cellWidth = std::max(cellWidth, std::to_string(c).size() + 2);
    }
    std::ostringstream out;
    out << std::string(labelWidth, ' ');
    for (unsigned c = 0; c < columns; ++c)
        out << std::setw(static_cast<int>(cellWidth)) << (c < classes ? std::to_string(c) : std::string("other"));
    out << "\n";
    for (unsigned r = 0; r < classes; ++r) {
        // std::setw holds for one output only, but std::left stays in force, so std::right is
        // restored before the counts.
        out << std::left << std::setw(static_cast<int>(labelWidth)) << ClassName(data, r) << std::right;
        for (unsigned c = 0; c < columns; ++c) out << std::setw(static_cast<int>(cellWidth)) << counts[r][c];
        out << "\n";
    }
    return out.str();
}

// Adds the cases in the order of data.cases, on which the pairing of predictions with true classes
// depends.
void AddCases(Quorin::FitnessEnvironment<double>& environment, const Dataset& data, const FeatureScaling& scaling) {
    for (const DataCase& c : data.cases) environment.AddCase(MakeFitnessCase(c.classNumber, scaling.Apply(data, c)));
}

// Writes what is needed to repeat the result. Doubles go through NumberText, so the command reads
// back to exactly the same values. The output folder, quiet and in-place settings are not
// included.
std::string CommandLine(const EvolveSettings& s) {
    std::ostringstream out;
    out << "quorin evolve " << ShellWord(s.trainFile);
    if (!s.testFile.empty()) out << " --test " << ShellWord(s.testFile);
    if (s.format != "auto") out << " --format " << s.format;
    if (!s.scale) out << " --no-scale";
    out << " --population " << s.population << " --generations " << s.generations << " --min-initial-length "
        << s.minInitialLength << " --max-initial-length " << s.maxInitialLength << " --max-length " << s.maxLength;
    // 0 stands for one register per class, which RunEvolve works out again from the data.
    if (s.registers != 0) out << " --registers " << s.registers;
    out << " --threshold " << NumberText(s.threshold) << " --seed " << s.seed << " --constant-weight "
        << NumberText(s.constantWeight) << " --feature-weight " << NumberText(s.featureWeight) << " --register-weight "
        << NumberText(s.registerWeight) << " --plus-weight " << NumberText(s.plusWeight) << " --iflt-weight "
        << NumberText(s.ifltWeight) << " --dump-interval " << s.dumpInterval;
    return out.str();
}

}  // namespace

// Returns the index of the largest output register for each case, in the order of the environment,
// or an empty list when it has no cases. The program is not left as it was: its introns are marked
// and its registers overwritten.
std::vector<unsigned> LibraryPredictions(Program& program, Quorin::FitnessEnvironment<double>& environment) {
    std::vector<unsigned> predicted;
    program.MarkIntrons();
    if (!environment.LoadFirstCase()) return predicted;
    do {
        // Registers keep their contents between executions, so without this the result of one case
        // would leak into the next.
        environment.ZeroRegisters();
        program.Execute(environment);
        predicted.push_back(program.OutputRegisters().LargestRegisterIndex());
    } while (environment.LoadNextCase());
    return predicted;
}

// Passes the values to the library as a text line, such as "case 0 0 2 class 0.5 -1" for class 2
// with two features. 17 significant digits let each finite double survive the trip, and the result
// is compared exactly afterwards. The caller owns the returned case.
Quorin::MultiClassFitnessCase<double>* MakeFitnessCase(unsigned classNumber, const std::vector<double>& features) {
    std::ostringstream line;
    line << std::setprecision(std::numeric_limits<double>::max_digits10);
    line << "case 0 0 " << classNumber << " class";
    for (double value : features) line << " " << value;
    std::unique_ptr<Quorin::MultiClassFitnessCase<double>> made(
        Quorin::MultiClassFitnessCase<double>::Generate(line.str()));
    // The count is compared first, so that the loop reads only features that exist. A NaN feature
    // is refused here too, since it is unequal to itself.
    bool same = made->ClassNumber() == classNumber && made->NumberOfFeatures() == features.size();
    for (unsigned i = 0; same && i < features.size(); ++i) same = made->F(i) == features[i];
    if (!same) throw std::runtime_error("MakeFitnessCase - the library read other values from: " + line.str());
    // Until this point the unique_ptr owns the case, so the exception above does not leak it.
    return made.release();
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
    // A weighted draw walks its entries in the order they were added, so changing the order of
    // these calls would change what a given seed produces.
    addArgument(Quorin::InstructionArgumentConstant<double>::Generate, s.constantWeight);
    addArgument(Quorin::InstructionArgumentFeature<double>::Generate, s.featureWeight);
    addArgument(Quorin::InstructionArgumentRegister<double>::Generate, s.registerWeight);
    addOperation(Quorin::InstructionOperationPlus<double>::Generate, s.plusWeight);
    addOperation(Quorin::InstructionOperationIflt<double>::Generate, s.ifltWeight);
}

// Returns the first problem found, or an empty string when there is none. The length checks form a
// chain, 1 <= minimum initial <= maximum initial <= maximum length, so the later ones rely on the
// earlier ones.
std::string CheckSettings(const EvolveSettings& s) {
    if (s.trainFile.empty()) return "a training file is required";
    if (s.format != "auto" && s.format != "patterns" && s.format != "csv")
        return "--format must be auto, patterns or csv, not " + s.format;
    if (s.population == 0) return "--population must be at least 1";
    if (s.minInitialLength == 0) return "--min-initial-length must be at least 1";
    if (s.maxInitialLength < s.minInitialLength)
        return "--max-initial-length (" + std::to_string(s.maxInitialLength) + ") is below --min-initial-length (" +
               std::to_string(s.minInitialLength) + ")";
    if (s.maxLength < s.maxInitialLength)
        return "--max-length (" + std::to_string(s.maxLength) + ") is below --max-initial-length (" +
               std::to_string(s.maxInitialLength) + ")";
    if (s.registers > maxClasses) return "--registers must be at most " + std::to_string(maxClasses);
    if (!std::isfinite(s.threshold)) return "--threshold must be a finite number";
    if (s.dumpInterval == 0) return "--dump-interval must be at least 1";
    const struct {
        const char* name;
        double value;
    } weights[] = {{"--constant-weight", s.constantWeight},
                   {"--feature-weight", s.featureWeight},
                   {"--register-weight", s.registerWeight},
                   {"--plus-weight", s.plusWeight},
                   {"--iflt-weight", s.ifltWeight}};
    // The comparison is negated so that NaN is refused as well: NaN >= 0 is false, while a plain
    // test for value < 0 would let it through.
    for (const auto& weight : weights)
        if (!(weight.value >= 0) || !std::isfinite(weight.value))
            return std::string(weight.name) + " must be a finite number of at least 0";
    // All weights are known to be finite and not negative here, so the sum is 0 only when each one
    // is. The collection of factories would then stay empty, and drawing from an empty collection
    // throws.
    if (!(s.constantWeight + s.featureWeight + s.registerWeight > 0))
        return "at least one of --constant-weight, --feature-weight and --register-weight must be above 0";
    if (!(s.plusWeight + s.ifltWeight > 0)) return "at least one of --plus-weight and --iflt-weight must be above 0";
    return "";
}

int RunEvolve(const EvolveSettings& s, std::ostream& out, std::ostream& err) {
    const auto wallStart = std::chrono::steady_clock::now();
    const std::string problem = CheckSettings(s);
    if (!problem.empty()) {
        err << "quorin evolve: " << problem << std::endl;
        return 2;
    }

    // Everything that can be wrong with the input is found here, before a
    // folder is created or a number drawn.
    Dataset training, test;
    const bool hasTest = !s.testFile.empty();
    FeatureScaling scaling;
    unsigned registers = 0;
    std::filesystem::path finalFolder;
    try {
        training = LoadDataset(s.trainFile, FormatOf(s.format, s.trainFile));
        // Counts the classes that really occur in the cases, as a run with a single one would have
        // nothing to separate.
        std::set<unsigned> present;
        for (const DataCase& c : training.cases) present.insert(c.classNumber);
        if (present.size() < 2)
            throw DataError(training.fileName + ": all cases have one class; at least two classes are needed");
        if (hasTest) {
            test = LoadDataset(s.testFile, FormatOf(s.format, s.testFile));
            MatchToTraining(training, test);
        }
        // With 3 classes, a setting of 0 gives 3 registers, 5 gives two spare outputs, and 2 is
        // refused because class 2 could never be predicted.
        registers = s.registers != 0 ? s.registers : training.NumClasses();
        if (registers < training.NumClasses())
            throw UsageError("--registers " + std::to_string(registers) + " is below the number of classes (" +
                             std::to_string(training.NumClasses()) + "): every register is an output");
        if (s.scale) scaling = FeatureScaling::Fit(training);
        // The scaled values are thrown away. If Apply throws for a case, it does so here and ends
        // with status 2, not later in AddCases when the folder already exists. Without a test file
        // the second loop has nothing to do.
        for (const DataCase& c : training.cases) scaling.Apply(training, c);
        for (const DataCase& c : test.cases) scaling.Apply(test, c);
        finalFolder = OutputFolder::Choose(s.output);
    } catch (const std::exception& e) {
        err << "quorin evolve: " << e.what() << std::endl;
        return 2;
    }

    // Declared outside the try block so that the end of the function can still name the working
    // folder after a failure. It stays null when creating the folder is what failed.
    std::unique_ptr<OutputFolder> folder;
    try {
        folder.reset(new OutputFolder(finalFolder));
        Quorin::Config<double> config;
        config.numRegisters = registers;
        config.numFeatures = training.NumFeatures();
        config.solutionThreshold = s.threshold;
        AddInstructionFactories(config, s);
        config.minInitialSize = s.minInitialLength;
        config.maxInitialSize = s.maxInitialLength;
        config.maxProgramSize = s.maxLength;
        config.populationSize = s.population;
        config.numGenerations = s.generations;
        config.populationLogInterval = s.dumpInterval;
        // The logs are written to the working folder during the run, together with the files added
        // later.
        config.statisticsLogName = folder->WorkingPath("statistics").string();
        config.populationLogPrefix = folder->WorkingPath("population").string();

        // Both environments hold a pointer to `config`, which is declared first and therefore
        // outlives them.
        Quorin::FitnessEnvironment<double> trainingCases(&config);
        Quorin::FitnessEnvironment<double> testCases(&config);
        AddCases(trainingCases, training, scaling);
        AddCases(testCases, test, scaling);

        // Collected once and used twice, for the screen and for summary.txt. The run folder is
        // added to the screen output only.
        std::ostringstream about;
        about << "Training data:  " << training.fileName << " (" << FormatName(training.format)
              << "): " << training.cases.size() << " cases, " << training.NumFeatures() << " features, "
              << training.NumClasses() << " classes\n";
        if (hasTest) about << "Test data:      " << test.fileName << ": " << test.cases.size() << " cases\n";
        if (training.format == DataFormat::Csv) {
            about << "Class mapping:  ";
            for (unsigned c = 0; c < training.NumClasses(); ++c)
                about << (c ? ", " : "") << training.classLabels[c] << " -> " << c;
            about << " (sorted labels of column " << training.classColumn << ")\n";
        } else {
            about << "Classes:        ";
            for (unsigned c = 0; c < training.NumClasses(); ++c) about << (c ? ", " : "") << ClassName(training, c);
            about << "\n";
        }
        about << "Scaling:        "
              << (s.scale ? "each feature onto [-1, 1] by the training minimum and maximum" : "none (raw features)")
              << "\n";
        about << "Command:        " << CommandLine(s) << "\n";
        // The thread count changes no result, so the command above leaves it
        // out.
        const unsigned threads = s.threads != 0 ? s.threads : Quorin::AvailableCores();
        about << "Threads:        " << threads << "\n";
        out << about.str() << "Run folder:     " << folder->FinalFolder().string() << "\n\n";
        if (!s.quiet) out << ProgressPopulation::HeaderLine() << "\n";
        // Makes the header visible before the long computation begins.
        out << std::flush;

        // The first call that affects a draw: one seed, one run.
        Quorin::Rand::Init(s.seed);
        Quorin::ThreadedPopulation<ProgressPopulation> population(&config, out, trainingCases.NumberOfCases(),
                                                                  s.inPlace, s.quiet);
        population.SetThreads(threads);
        const unsigned stopped = population.Evolve(trainingCases);
        population.Finish();
        // Evolve returns a value above the limit when no program reached the threshold. With a
        // limit of 50, a return of 51 is shown as 50 with "limit reached", while 12 is shown as 12
        // with the threshold.
        const unsigned generationsRun = std::min(stopped, s.generations);

        // A copy, because LibraryPredictions changes the program it runs.
        Program best(*population.GetFittestProgram());
        const std::vector<unsigned> trainingPredicted = LibraryPredictions(best, trainingCases);
        const unsigned trainingCorrect = CountCorrect(training, trainingPredicted);
        std::vector<unsigned> testPredicted;
        if (hasTest) testPredicted = LibraryPredictions(best, testCases);
        const unsigned testCorrect = hasTest ? CountCorrect(test, testPredicted) : 0;

        std::ostringstream result;
        // Depends on LibraryPredictions having run on `best`, since that marks the introns this
        // listing shows as comments.
        result << "Best program (introns commented):\n" << best.ToString(true, true) << "\n\n";
        result << "Generations:       " << generationsRun
               << (stopped <= s.generations ? " (a program reached the threshold " + NumberText(s.threshold) + ")"
                                            : std::string(" (limit reached)"))
               << "\n";
        result << "Training accuracy: " << Accuracy(trainingCorrect, training.NumCases()) << "\n";
        if (hasTest) result << "Test accuracy:     " << Accuracy(testCorrect, test.NumCases()) << "\n";
        // With test data only the test matrix is shown; the training set then appears just as an
        // accuracy.
        result << "\nConfusion matrix, " << (hasTest ? "test" : "training")
               << " set (rows: true class, columns: predicted class):\n"
               << (hasTest ? ConfusionMatrix(test, testPredicted, registers)
                           : ConfusionMatrix(training, trainingPredicted, registers));

        ModelDescription model;
        model.comments = {"Generated by quorin evolve: the best program of a run, as a classifier.", CommandLine(s),
                          "Training accuracy " + Accuracy(trainingCorrect, training.NumCases()) +
                              (hasTest ? ", test accuracy " + Accuracy(testCorrect, test.NumCases()) : std::string()),
                          "Predict takes the raw features in the order of the training file and applies the",
                          "run's feature scaling itself."};
        // Names and labels come from the training set, whose class numbers and feature order the
        // evolved program uses.
        model.featureNames = training.featureNames;
        model.classLabels = training.classLabels;
        folder->WriteFile("summary.txt", about.str() + "\n" + result.str());
        folder->WriteFile("model.h", ExportHeader(best, scaling, model));
        // Has to follow the last file written: if an earlier step throws, the run stays in the
        // working folder and is reported as unfinished.
        folder->Commit();

        // Covers loading, evolution and writing. It is only printed, as summary.txt is already
        // complete.
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - wallStart).count();
        char wall[64];
        std::snprintf(wall, sizeof wall, "%.2f s", seconds);
        out << "\n" << result.str() << "\nWall time:         " << wall << "\n";
        out << "Files in " << folder->FinalFolder().string()
            << ": summary.txt, model.h (Predict), statistics.txt, population.*.txt" << std::endl;
        return 0;
    } catch (const std::string& e) {
        // The library throws plain std::string values, which are not derived from std::exception
        // and need their own handler.
        err << "quorin evolve: " << e << std::endl;
    } catch (const std::exception& e) {
        err << "quorin evolve: " << e.what() << std::endl;
    }
    if (folder) err << "quorin evolve: the unfinished run is in " << folder->WorkingFolder().string() << std::endl;
    return 1;
}

}  // namespace QuorinTool
