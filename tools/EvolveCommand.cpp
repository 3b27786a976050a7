#include "EvolveCommand.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <csignal>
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

#include "CheckedFile.h"
#include "Checkpoint.h"
#include "Config.h"
#include "FeatureScaling.h"
#include "FitnessEnvironment.h"
#include "InstructionArgument.h"
#include "InstructionOperation.h"
#include "ModelExport.h"
#include "ModelFile.h"
#include "OutputFolder.h"
#include "ProgressPopulation.h"
#include "Rand.h"
#include "SettingsJson.h"
#include "Signals.h"

namespace QuorinTool {

namespace {

/// An input or usage problem found before the run starts: exit status 2.
class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/// The shortest decimal text that reads back to `value`.
std::string NumberText(double value) {
    for (int precision = 6; precision <= std::numeric_limits<double>::max_digits10; ++precision) {
        std::ostringstream out;
        out << std::setprecision(precision) << value;
        if (std::strtod(out.str().c_str(), nullptr) == value) return out.str();
    }
    return DoubleLiteral(value);
}

/// `text` quoted for a POSIX shell when it needs it.
std::string ShellWord(const std::string& text) {
    const bool plain = !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || std::string("-_./=+,:@%").find(c) != std::string::npos;
    });
    if (plain) return text;
    std::string quoted = "'";
    for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

std::string FormatName(DataFormat format) { return format == DataFormat::Csv ? "CSV" : "pattern lines"; }

DataFormat FormatOf(const std::string& option, const std::string& fileName) {
    if (option == "csv") return DataFormat::Csv;
    if (option == "patterns") return DataFormat::Patterns;
    return FormatForFileName(fileName);
}

std::string Accuracy(unsigned correct, unsigned total) {
    char text[64];
    std::snprintf(text, sizeof text, "%.4f (%u of %u)", total ? double(correct) / total : 0.0, correct, total);
    return text;
}

unsigned CountCorrect(const Dataset& data, const std::vector<unsigned>& predicted) {
    unsigned correct = 0;
    for (std::size_t i = 0; i < data.cases.size(); ++i)
        if (predicted[i] == data.cases[i].classNumber) ++correct;
    return correct;
}

std::string ClassName(const Dataset& data, unsigned classNumber) {
    const std::string number = std::to_string(classNumber);
    const std::string& label = data.classLabels[classNumber];
    return label.empty() || label == number ? number : number + " " + label;
}

/// Rows: true class; columns: predicted class, plus "other" for a register
/// beyond the classes.
std::string ConfusionMatrix(const Dataset& data, const std::vector<unsigned>& predicted, unsigned registers) {
    const unsigned classes = data.NumClasses();
    const unsigned columns = registers > classes ? classes + 1 : classes;
    std::vector<std::vector<unsigned>> counts(classes, std::vector<unsigned>(columns, 0));
    for (std::size_t i = 0; i < data.cases.size(); ++i)
        ++counts[data.cases[i].classNumber][std::min(predicted[i], columns - 1)];
    std::size_t labelWidth = 0;
    for (unsigned c = 0; c < classes; ++c) labelWidth = std::max(labelWidth, ClassName(data, c).size());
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
        out << std::left << std::setw(static_cast<int>(labelWidth)) << ClassName(data, r) << std::right;
        for (unsigned c = 0; c < columns; ++c) out << std::setw(static_cast<int>(cellWidth)) << counts[r][c];
        out << "\n";
    }
    return out.str();
}

void AddCases(Quorin::FitnessEnvironment<double>& environment, const Dataset& data, const FeatureScaling& scaling) {
    for (const DataCase& c : data.cases) environment.AddCase(MakeFitnessCase(c.classNumber, scaling.Apply(data, c)));
}

std::string CommandLine(const EvolveSettings& s) {
    std::ostringstream out;
    out << "quorin evolve " << ShellWord(s.trainFile);
    if (!s.testFile.empty()) out << " --test " << ShellWord(s.testFile);
    if (s.format != "auto") out << " --format " << s.format;
    if (!s.scale) out << " --no-scale";
    out << " --population " << s.population << " --generations " << s.generations << " --min-initial-length "
        << s.minInitialLength << " --max-initial-length " << s.maxInitialLength << " --max-length " << s.maxLength;
    if (s.registers != 0) out << " --registers " << s.registers;
    out << " --threshold " << NumberText(s.threshold) << " --seed " << s.seed << " --constant-weight "
        << NumberText(s.constantWeight) << " --feature-weight " << NumberText(s.featureWeight) << " --register-weight "
        << NumberText(s.registerWeight) << " --plus-weight " << NumberText(s.plusWeight) << " --iflt-weight "
        << NumberText(s.ifltWeight) << " --dump-interval " << s.dumpInterval;
    return out.str();
}

}  // namespace

std::vector<unsigned> LibraryPredictions(Program& program, Quorin::FitnessEnvironment<double>& environment) {
    std::vector<unsigned> predicted;
    program.MarkIntrons();
    if (!environment.LoadFirstCase()) return predicted;
    do {
        environment.ZeroRegisters();
        program.Execute(environment);
        predicted.push_back(program.OutputRegisters().LargestRegisterIndex());
    } while (environment.LoadNextCase());
    return predicted;
}

Quorin::MultiClassFitnessCase<double>* MakeFitnessCase(unsigned classNumber, const std::vector<double>& features) {
    std::ostringstream line;
    line << std::setprecision(std::numeric_limits<double>::max_digits10);
    line << "case 0 0 " << classNumber << " class";
    for (double value : features) line << " " << value;
    std::unique_ptr<Quorin::MultiClassFitnessCase<double>> made(
        Quorin::MultiClassFitnessCase<double>::Generate(line.str()));
    bool same = made->ClassNumber() == classNumber && made->NumberOfFeatures() == features.size();
    for (unsigned i = 0; same && i < features.size(); ++i) same = made->F(i) == features[i];
    if (!same) throw std::runtime_error("MakeFitnessCase - the library read other values from: " + line.str());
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
    addArgument(Quorin::InstructionArgumentConstant<double>::Generate, s.constantWeight);
    addArgument(Quorin::InstructionArgumentFeature<double>::Generate, s.featureWeight);
    addArgument(Quorin::InstructionArgumentRegister<double>::Generate, s.registerWeight);
    addOperation(Quorin::InstructionOperationPlus<double>::Generate, s.plusWeight);
    addOperation(Quorin::InstructionOperationIflt<double>::Generate, s.ifltWeight);
}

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
    if (s.registersGiven && s.registers == 0)
        return "--registers must be at least the number of classes: every register is an output";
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
    for (const auto& weight : weights)
        if (!(weight.value >= 0) || !std::isfinite(weight.value))
            return std::string(weight.name) + " must be a finite number of at least 0";
    if (!(s.constantWeight + s.featureWeight + s.registerWeight > 0))
        return "at least one of --constant-weight, --feature-weight and --register-weight must be above 0";
    if (!(s.plusWeight + s.ifltWeight > 0)) return "at least one of --plus-weight and --iflt-weight must be above 0";
    // Each weight finite, the sum may still not be: every draw would then
    // pick the last entry.
    if (!std::isfinite(s.constantWeight + s.featureWeight + s.registerWeight))
        return "the sum of --constant-weight, --feature-weight and --register-weight must be a finite number";
    if (!std::isfinite(s.plusWeight + s.ifltWeight))
        return "the sum of --plus-weight and --iflt-weight must be a finite number";
    if (!(s.progressInterval >= 0) || !std::isfinite(s.progressInterval))
        return "--progress-interval must be a finite number of seconds, at least 0";
    return "";
}

namespace {

/// Thrown from the generation hook when a signal asked the run to stop; the
/// checkpoint is written by then.
struct Stopped {
    unsigned generation;
};

/// A run to continue: its checkpoint and folder.
struct Continuation {
    Checkpoint checkpoint;
    std::filesystem::path folder;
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
                    const std::string& checkpointName, FileIdentity& identity) {
    const std::string path = expected ? expected->absolutePath : given;
    try {
        identity = IdentifyFile(path);
    } catch (const std::runtime_error& e) {
        throw DataError(e.what());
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
    Dataset data = LoadDataset(path, FormatOf(s.format, given));
    data.fileName = given;
    return data;
}

std::string FolderForCommand(const std::filesystem::path& folder) { return ShellWord(folder.string()); }

int Run(const EvolveSettings& s, const Continuation* continued, std::ostream& out, std::ostream& err) {
    const auto wallStart = std::chrono::steady_clock::now();
    const std::string command = continued ? "quorin resume" : "quorin evolve";
    const std::string problem = CheckSettings(s);
    if (!problem.empty()) {
        err << command << ": " << problem << std::endl;
        return 2;
    }

    // Everything that can be wrong with the input is found here, before a
    // number is drawn; the run folder is claimed last.
    Dataset training, test;
    const bool hasTest = !s.testFile.empty();
    FeatureScaling scaling;
    unsigned registers = 0;
    Checkpoint saved;  // what every checkpoint of this run shares
    std::unique_ptr<OutputFolder> folder;
    const std::string checkpointName =
        continued ? (continued->folder / checkpointFileName).string() : std::string(checkpointFileName);
    try {
        if (continued && continued->checkpoint.hasTest != hasTest)
            throw DataError(checkpointName + ": the test file does not match the run's options");
        training = LoadRunData(s.trainFile, s, continued ? &continued->checkpoint.training : nullptr, checkpointName,
                               saved.training);
        std::set<unsigned> present;
        for (const DataCase& c : training.cases) present.insert(c.classNumber);
        if (present.size() < 2)
            throw DataError(training.fileName + ": all cases have one class; at least two classes are needed");
        if (hasTest) {
            test = LoadRunData(s.testFile, s, continued ? &continued->checkpoint.test : nullptr, checkpointName,
                               saved.test);
            saved.hasTest = true;
            MatchToTraining(training, test);
        }
        registers = s.registers != 0 ? s.registers : training.NumClasses();
        if (registers < training.NumClasses())
            throw UsageError("--registers " + std::to_string(registers) + " is below the number of classes (" +
                             std::to_string(training.NumClasses()) + "): every register is an output");
        const std::string memory = CheckMemory(s, registers);
        if (!memory.empty()) throw UsageError(memory);
        if (s.scale) scaling = FeatureScaling::Fit(training);
        for (const DataCase& c : training.cases) scaling.Apply(training, c);
        for (const DataCase& c : test.cases) scaling.Apply(test, c);
        for (const Dataset* data : {&training, &test})
            for (const std::string& warning : data->warnings) err << command << ": warning: " << warning << "\n";
        if (continued)
            folder.reset(new OutputFolder(continued->folder));
        else
            folder.reset(new OutputFolder(s.output,
                                          "Unfinished: quorin evolve has started this run and has not finished it.\n"
                                          "Status:     running, or stopped before its first checkpoint.\n"));
    } catch (const std::exception& e) {
        err << command << ": " << e.what() << std::endl;
        return 2;
    }
    saved.settings = s;

    try {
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
        config.statisticsLogName = folder->WorkingPath("statistics").string();
        config.populationLogPrefix = folder->WorkingPath("population").string();

        Quorin::FitnessEnvironment<double> trainingCases(&config);
        Quorin::FitnessEnvironment<double> testCases(&config);
        AddCases(trainingCases, training, scaling);
        AddCases(testCases, test, scaling);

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
        out << about.str() << "Run folder:     " << folder->FinalFolder().string() << "\n";
        if (continued)
            out << "Resumed:        from generation " << continued->checkpoint.generation << " of " << s.generations
                << "\n";
        out << "\n" << std::flush;
        if (!s.quiet && !s.inPlace) err << ProgressPopulation::HeaderLine() << "\n" << std::flush;

        ProgressStyle style;
        style.quiet = s.quiet;
        style.inPlace = s.inPlace;
        style.interval = s.progressInterval;
        std::unique_ptr<ProgressPopulation> population;
        if (continued) {
            const Checkpoint& c = continued->checkpoint;
            // The saved programs take the place of a first generation, which
            // would draw: none is built.
            config.populationSize = 0;
            population.reset(new ProgressPopulation(&config, err, trainingCases.NumberOfCases(), style));
            config.populationSize = s.population;
            std::vector<Program*> programs;
            try {
                for (const auto& description : c.programs)
                    programs.push_back(Quorin::ReadProgram(description, &config));
            } catch (...) {
                for (Program* program : programs) delete program;
                throw;
            }
            population->Restore(programs, c.statistics);
            // The logs go back to where the checkpoint left them.
            TruncateFile(folder->WorkingPath("statistics.txt"), c.statistics);
            const std::string prefix = "population.";
            for (const auto& entry : std::filesystem::directory_iterator(folder->WorkingFolder())) {
                const std::string name = entry.path().filename().string();
                if (name.compare(0, prefix.size(), prefix) != 0 || name.size() < prefix.size() + 5) continue;
                const std::string number = name.substr(prefix.size(), name.size() - prefix.size() - 4);
                if (number.empty() || number.find_first_not_of("0123456789") != std::string::npos) continue;
                if (std::stoull(number) > c.generation) std::filesystem::remove(entry.path());
            }
            Quorin::Rand::Replay(s.seed, c.draws);
        } else {
            // The first call that affects a draw: one seed, one run.
            Quorin::Rand::Init(s.seed);
            population.reset(new ProgressPopulation(&config, err, trainingCases.NumberOfCases(), style));
        }

        ProgressPopulation& run = *population;
        run.afterLog = [&](unsigned generation) {
            const int signal = StopRequest();
            const bool last = generation >= config.numGenerations || run.SolutionExists();
            const bool due = s.checkpointInterval != 0 && generation % s.checkpointInterval == 0;
            if (signal != 0 || last || due) {
                Checkpoint checkpoint = saved;
                checkpoint.generation = generation;
                checkpoint.draws = Quorin::Rand::Draws();
                checkpoint.statistics = run.StatisticsLength();
                checkpoint.programs.reserve(run.Programs().size());
                for (const Quorin::IProgram<double>* program : run.Programs())
                    checkpoint.programs.push_back(Quorin::DescribeProgram(*program));
                folder->WriteFile(checkpointFileName, CheckpointJson(checkpoint));
            }
            if (signal != 0 && !last) throw Stopped{generation};
        };

        unsigned stopped = 0;
        int signal = 0;
        unsigned stoppedAt = 0;
        try {
            stopped =
                continued ? run.EvolveFrom(trainingCases, continued->checkpoint.generation) : run.Evolve(trainingCases);
        } catch (const Stopped& stop) {
            signal = StopRequest();
            stoppedAt = stop.generation;
        }
        run.Finish();
        const unsigned generationsRun = signal ? stoppedAt : std::min(stopped, s.generations);

        Program best(*run.GetFittestProgram());
        const std::vector<unsigned> trainingPredicted = LibraryPredictions(best, trainingCases);
        const unsigned trainingCorrect = CountCorrect(training, trainingPredicted);
        std::vector<unsigned> testPredicted;
        if (hasTest) testPredicted = LibraryPredictions(best, testCases);
        const unsigned testCorrect = hasTest ? CountCorrect(test, testPredicted) : 0;

        const std::string resumeCommand = "quorin resume " + FolderForCommand(folder->FinalFolder());
        std::ostringstream result;
        if (signal)
            result << "Unfinished:        stopped by " << SignalName(signal) << " after generation " << stoppedAt
                   << " of " << s.generations << "; the best program so far follows\n"
                   << "Resume with:       " << resumeCommand << "\n\n";
        result << "Best program (introns commented):\n" << best.ToString(true, true) << "\n\n";
        result << "Generations:       " << generationsRun
               << (signal                     ? std::string(" (stopped)")
                   : stopped <= s.generations ? " (a program reached the threshold " + NumberText(s.threshold) + ")"
                                              : std::string(" (limit reached)"))
               << "\n";
        result << "Training accuracy: " << Accuracy(trainingCorrect, training.NumCases()) << "\n";
        if (hasTest) result << "Test accuracy:     " << Accuracy(testCorrect, test.NumCases()) << "\n";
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
        if (signal)
            model.comments.push_back("Unfinished: the best program after generation " + std::to_string(stoppedAt) +
                                     " of " + std::to_string(s.generations) + ".");
        model.featureNames = training.featureNames;
        model.classLabels = training.classLabels;
        folder->WriteFile("model.h", ExportHeader(best, scaling, model));
        folder->WriteFile("model.json", ModelJson(MakeModel(best, training, registers, scaling, SettingsToJson(s))));
        // The summary last: while it says unfinished, the other files may be
        // of an earlier state.
        folder->WriteFile("summary.txt", about.str() + "\n" + result.str());

        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - wallStart).count();
        char wall[64];
        std::snprintf(wall, sizeof wall, "%.2f s", seconds);
        out << "\n" << result.str() << "\nWall time:         " << wall << "\n";
        out << "Files in " << folder->FinalFolder().string()
            << ": summary.txt, model.json (quorin predict), model.h (Predict), statistics.txt, population.*.txt, "
            << checkpointFileName << std::endl;
        if (signal) {
            err << command << ": stopped by " << SignalName(signal) << " after generation " << stoppedAt << " of "
                << s.generations << "; the unfinished run is in " << folder->FinalFolder().string() << "\n"
                << "Resume with: " << resumeCommand << std::endl;
            return StoppedStatus(signal);
        }
        return 0;
    } catch (const std::string& e) {
        err << command << ": " << e << std::endl;
    } catch (const std::exception& e) {
        err << command << ": " << e.what() << std::endl;
    }
    err << command << ": the unfinished run is in " << folder->FinalFolder().string();
    if (std::filesystem::exists(folder->WorkingPath(checkpointFileName)))
        err << "; quorin resume " << FolderForCommand(folder->FinalFolder())
            << " continues it from its last checkpoint";
    err << std::endl;
    return 1;
}

}  // namespace

int RunEvolve(const EvolveSettings& s, std::ostream& out, std::ostream& err) { return Run(s, nullptr, out, err); }

int RunResume(const ResumeSettings& r, std::ostream& out, std::ostream& err) {
    Continuation continued;
    try {
        continued.checkpoint = LoadCheckpoint(r.run, continued.folder);
    } catch (const std::exception& e) {
        err << "quorin resume: " << e.what() << std::endl;
        return 2;
    }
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
    if (r.checkpointInterval) s.checkpointInterval = *r.checkpointInterval;
    s.quiet = r.quiet;
    s.inPlace = r.inPlace;
    s.progressInterval = r.progressInterval;
    return Run(s, &continued, out, err);
}

std::string CheckMemory(const EvolveSettings& s, unsigned registers) {
    // Two generations live at once while one is bred; a program may reach
    // the maximum length. Sizes measured on 64-bit glibc, allocation
    // overhead included.
    const double perInstruction = 200, perProgram = 160 + 8.0 * registers;
    const double need = 2.0 * s.population * (perProgram + perInstruction * s.maxLength);
    double have = static_cast<double>(sysconf(_SC_PHYS_PAGES)) * static_cast<double>(sysconf(_SC_PAGESIZE));
    struct rlimit limit;
    if (getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
        have = std::min(have, static_cast<double>(limit.rlim_cur));
    if (!(have > 0) || need <= have) return "";
    const auto gigabytes = [](double bytes) {
        char text[32];
        std::snprintf(text, sizeof text, "%.3g GB", bytes / 1e9);
        return std::string(text);
    };
    return "--population " + std::to_string(s.population) + " with --max-length " + std::to_string(s.maxLength) +
           " may need about " + gigabytes(need) + " of memory, more than the " + gigabytes(have) +
           " there is; choose a smaller population or a shorter --max-length";
}

}  // namespace QuorinTool
