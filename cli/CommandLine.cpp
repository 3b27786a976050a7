#include "CommandLine.h"

#include <unistd.h>

#include <CLI/CLI.hpp>
#include <string>

#include "OperationTable.h"
#include "commands/EvolveCommand.h"
#include "commands/PredictCommand.h"
#include "model/ModelFile.h"
#include "report/RunReport.h"

namespace QuorinTool {

namespace {

/// The CSV column options `evolve` and `predict` share; `fallback` names
/// where an option left out comes from ("" for the tool's defaults).
void AddCsvOptions(CLI::App* command, std::string& target, std::string& ignore, std::string& delimiter,
                   std::string& decimal, const std::string& fallback) {
    const auto defaultText = [&](const std::string& text) {
        return " (default: " + (fallback.empty() ? text : fallback) + ")";
    };
    command
        ->add_option("--target", target,
                     "CSV: the class column, a header name or a column number counted from 1" +
                         defaultText("the column named class, or else the last"))
        ->group("Data");
    command
        ->add_option("--ignore", ignore,
                     "CSV: columns that are neither features nor the class (an id, a leak), names or numbers "
                     "separated by commas" +
                         defaultText("none"))
        ->group("Data");
    command
        ->add_option("--delimiter", delimiter,
                     "CSV: the field separator, one character or tab" +
                         defaultText("auto: comma, semicolon or tab, whichever the header holds most"))
        ->group("Data");
    command->add_option("--decimal", decimal, "CSV: the decimal mark of the numbers, . or ," + defaultText("."))
        ->group("Data");
}

}  // namespace

int RunCommandLine(int argc, const char* const* argv, std::ostream& out, std::ostream& err) {
    CLI::App app("Evolves linear genetic programs that classify the cases of a data file.", "quorin");
    app.set_version_flag("--version", std::string("quorin ") + toolVersion);
    app.require_subcommand(1);

    EvolveSettings s;
    bool noScale = false;
    CLI::App* evolve =
        app.add_subcommand("evolve", "Evolve a classifier from a training file (and check it on a test file)");
    evolve
        ->add_option("TRAIN", s.trainFile,
                     "Training file: pattern lines, or CSV with a header row. The class column of a CSV file is the "
                     "one --target names, or else the one named class, or else the last; every other column is a "
                     "feature but those --ignore names and an unnamed first column, which holds the case names")
        ->required();
    evolve->add_option("--test", s.testFile, "Test file, of the training file's format, features and classes")
        ->group("Data");
    evolve
        ->add_option("--format", s.format,
                     "File format: auto (.csv is CSV, anything else pattern lines), patterns or csv")
        ->capture_default_str()
        ->group("Data");
    AddCsvOptions(evolve, s.target, s.ignore, s.delimiter, s.decimal, "");
    evolve
        ->add_flag("--no-scale", noScale,
                   "Keep the raw features (default: map each onto [-1, 1] by the training range)")
        ->group("Data");

    evolve->add_option("-p,--population", s.population, "Programs per generation")
        ->capture_default_str()
        ->group("Evolution");
    evolve->add_option("-g,--generations", s.generations, "Generation limit")
        ->capture_default_str()
        ->group("Evolution");
    evolve->add_option("--min-initial-length", s.minInitialLength, "Shortest program of the first generation")
        ->capture_default_str()
        ->group("Evolution");
    evolve->add_option("--max-initial-length", s.maxInitialLength, "Longest program of the first generation")
        ->capture_default_str()
        ->group("Evolution");
    evolve->add_option("--max-length", s.maxLength, "Maximum program length; longer offspring are cut back")
        ->capture_default_str()
        ->group("Evolution");
    CLI::Option* registersOption =
        evolve
            ->add_option("--registers", s.registers,
                         "Output registers per program, at least the number of classes (default: the number of "
                         "classes)")
            ->group("Evolution");
    evolve
        ->add_option("--calculation-registers", s.calculationRegisters,
                     "Working registers after the output registers: read and written, never a result")
        ->capture_default_str()
        ->group("Evolution");
    evolve
        ->add_option("--fitness", s.fitness,
                     "Fitness: misses (the count of misclassified training cases), margin (the misses plus "
                     "a loss of each case's margin, which tells apart programs of equal misses) or centroid "
                     "(the misses when each case goes to the class whose mean output registers are nearest)")
        ->capture_default_str()
        ->group("Evolution");
    evolve
        ->add_option("--margin-weight", s.marginWeight,
                     "With --fitness margin: the most the margin loss adds to a program's misses")
        ->capture_default_str()
        ->group("Evolution");
    evolve->add_option("--threshold", s.threshold, "Stop when a program has at most this many training errors")
        ->capture_default_str()
        ->group("Evolution");
    evolve->add_option("-s,--seed", s.seed, "Seed value of the random source; one seed gives one run")
        ->capture_default_str()
        ->group("Evolution");

    evolve->add_option("--constant-weight", s.constantWeight, "Weight of constant source arguments")
        ->capture_default_str()
        ->group("Instruction weights");
    evolve->add_option("--feature-weight", s.featureWeight, "Weight of feature source arguments")
        ->capture_default_str()
        ->group("Instruction weights");
    evolve->add_option("--register-weight", s.registerWeight, "Weight of register source arguments")
        ->capture_default_str()
        ->group("Instruction weights");
    for (const Quorin::OperationRow<double>& row : Quorin::OperationTable<double>::Table())
        evolve
            ->add_option(std::string("--") + row.optionName + "-weight", OperationWeight(s, row), row.optionDescription)
            ->capture_default_str()
            ->group("Instruction weights");

    evolve->add_option("-o,--output", s.output, "Run folder, new or empty (default: the first free runs/run-NNN)")
        ->group("Output");
    evolve
        ->add_option("--dump-interval", s.dumpInterval,
                     "Write a population dump every this many generations, and one of the initial population (0: none)")
        ->capture_default_str()
        ->group("Output");
    evolve
        ->add_option("--model-namespace", s.modelNamespace,
                     "Namespace of model.h's Predict, so that several models fit in one program")
        ->capture_default_str()
        ->group("Output");
    evolve
        ->add_option("--checkpoint-interval", s.checkpointInterval,
                     "Also write a checkpoint every this many generations (0: none by count)")
        ->capture_default_str()
        ->group("Output");
    evolve
        ->add_option("--checkpoint-seconds", s.checkpointSeconds,
                     "Write a checkpoint once this many seconds have passed since the last (0: none by time); "
                     "one is always written when the run stops and at its end")
        ->capture_default_str()
        ->group("Output");
    evolve->add_flag("-q,--quiet", s.quiet, "No progress lines (they go to standard error)")->group("Output");
    evolve
        ->add_option("--progress-interval", s.progressInterval,
                     "Off a terminal, seconds between progress lines at most (0: every generation)")
        ->capture_default_str()
        ->group("Output");

    evolve
        ->add_option("-j,--threads", s.threads,
                     "Threads evaluating a generation (default 0: every core the process may use); the results are "
                     "the same for any count")
        ->group("Speed");

    ResumeSettings r;
    unsigned resumeGenerations = 0, resumeCheckpoints = 0;
    CLI::App* resume =
        app.add_subcommand("resume", "Continue a stopped run from its last checkpoint, as if it had never stopped");
    resume->add_option("RUN", r.run, "Run folder (or its checkpoint.json)")->required();
    CLI::Option* generationsOption =
        resume->add_option("-g,--generations", resumeGenerations, "A new generation limit (default: the run's)");
    CLI::Option* checkpointsOption = resume->add_option("--checkpoint-interval", resumeCheckpoints,
                                                        "A new checkpoint interval (default: the run's)");
    double resumeSeconds = 0;
    CLI::Option* secondsOption =
        resume->add_option("--checkpoint-seconds", resumeSeconds, "A new checkpoint time (default: the run's)");
    resume->add_option("-j,--threads", r.threads,
                       "Threads evaluating a generation (default 0: every core the process may use); the results are "
                       "the same for any count");
    resume->add_flag("-q,--quiet", r.quiet, "No progress lines (they go to standard error)");
    resume
        ->add_option("--progress-interval", r.progressInterval,
                     "Off a terminal, seconds between progress lines at most (0: every generation)")
        ->capture_default_str();

    PredictSettings predict;
    CLI::App* predictCommand = app.add_subcommand(
        "predict", "Classify the cases of a data file with the best program of a run (its model.json)");
    predictCommand->add_option("MODEL", predict.model, "A model.json, or a run folder holding one")->required();
    predictCommand
        ->add_option("DATA", predict.dataFile,
                     "Cases to classify: pattern lines, or CSV whose header names the model's features in any "
                     "order; other columns are left out, and the model's class column, where there is one, gives "
                     "the accuracy")
        ->required();
    predictCommand
        ->add_option("--format", predict.format,
                     "File format: auto (.csv is CSV, anything else pattern lines), patterns or csv")
        ->capture_default_str();
    AddCsvOptions(predictCommand, predict.target, predict.ignore, predict.delimiter, predict.decimal, "the model's");
    predictCommand->add_option("-o,--output", predict.output,
                               "Write the predictions' CSV to this file (default: standard output; the accuracy of "
                               "labelled data then goes to standard error)");
    predictCommand->add_flag("--scores", predict.scores, "Add one column per output register");
    std::string reportFolder;
    CLI::App* report = app.add_subcommand(
        "report", "Write report.html again for a run folder (finished, interrupted or resumed) from its files");
    report->add_option("RUN", reportFolder, "The run folder")->required();

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // Help and version end the program successfully; every other parse
        // problem is a usage error.
        const int status = app.exit(e, out, err);
        return status == 0 ? 0 : 2;
    }
    if (predictCommand->parsed()) return RunPredict(predict, out, err);
    if (report->parsed()) return RunReportCommand(reportFolder, out, err);
    // Progress goes to standard error: results stay apart on standard
    // output.
    const bool terminal = isatty(STDERR_FILENO);
    if (resume->parsed()) {
        if (generationsOption->count()) r.generations = resumeGenerations;
        if (checkpointsOption->count()) r.checkpointInterval = resumeCheckpoints;
        if (secondsOption->count()) r.checkpointSeconds = resumeSeconds;
        r.inPlace = !r.quiet && terminal;
        return RunResume(r, out, err);
    }
    s.scale = !noScale;
    s.registersGiven = registersOption->count() > 0;
    s.inPlace = !s.quiet && terminal;
    return RunEvolve(s, out, err);
}

}  // namespace QuorinTool
