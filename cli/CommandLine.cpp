#include "CommandLine.h"

#include <unistd.h>

#include <CLI/CLI.hpp>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "commands/EvolveCommand.h"
#include "commands/PredictCommand.h"
#include "commands/ShowCommand.h"
#include "model/ModelFile.h"
#include "report/RunReport.h"
#include "settings/OptionTable.h"

namespace QuorinTool {

namespace {

/// Adds the option of `row`, stored in `s`, to `command`.
CLI::Option* AddOption(CLI::App& command, const OptionRow& row, EvolveSettings& s) {
    const std::string names = (row.shortName.empty() ? "" : "-" + row.shortName + ",") + row.Flag();
    return std::visit(
        [&](auto member) {
            using Value = std::decay_t<decltype(s.*member)>;
            CLI::Option* option = nullptr;
            if constexpr (std::is_same_v<Value, bool>) {
                if (row.negated)
                    option = command.add_flag_callback(
                        names, [&s, member] { s.*member = false; }, row.help);
                else
                    option = command.add_flag(names, s.*member, row.help);
            } else {
                option = command.add_option(names, s.*member, row.help);
                // An empty text and a 0 the run replaces are no values to show.
                if (!row.zeroIsAutomatic && !row.DefaultText().empty()) option->capture_default_str();
            }
            if (row.IsArgument())
                option->required();
            else
                option->group(row.group);
            return option;
        },
        row.field);
}

}  // namespace

int RunCommandLine(int argc, const char* const* argv, std::ostream& out, std::ostream& err) {
    // For the documentation's build: the option table as Markdown.
    if (argc == 2 && std::string(argv[1]) == "--options-table") {
        out << OptionsMarkdown();
        return 0;
    }
    CLI::App app("Evolves linear genetic programs that classify the cases of a data file.", "quorin");
    app.set_version_flag("--version", std::string("quorin ") + toolVersion);
    app.require_subcommand(1);

    EvolveSettings s;
    CLI::App* evolve =
        app.add_subcommand("evolve", "Evolve a classifier from a training file (and check it on a test file)");
    std::vector<std::pair<const OptionRow*, CLI::Option*>> given;
    for (const OptionRow& row : EvolveOptions()) {
        CLI::Option* option = AddOption(*evolve, row, s);
        if (row.given) given.emplace_back(&row, option);
    }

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
    // As in evolve, where they are not part of what a checkpoint keeps.
    resume->add_option("-j,--threads", r.threads, EvolveOption("threads").help);
    resume->add_flag("-q,--quiet", r.quiet, EvolveOption("quiet").help);
    resume->add_option("--progress-interval", r.progressInterval, EvolveOption("progress-interval").help)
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
    // As in evolve, but for their defaults.
    const std::pair<const char*, std::string*> csvOptions[] = {{"target", &predict.target},
                                                               {"ignore", &predict.ignore},
                                                               {"delimiter", &predict.delimiter},
                                                               {"decimal", &predict.decimal}};
    const char* const csvDefaults[] = {" (default: the model's class column; a file without it gives no accuracy)",
                                       " (default: none; columns the model does not take are left out anyway)",
                                       " (default: as the model's run read its training file)",
                                       " (default: as the model's run read its training file)"};
    for (std::size_t i = 0; i < 4; ++i)
        predictCommand->add_option(std::string("--") + csvOptions[i].first, *csvOptions[i].second,
                                   EvolveOption(csvOptions[i].first).help + csvDefaults[i]);
    predictCommand->add_option("-o,--output", predict.output,
                               "Write the predictions' CSV to this file (default: standard output; the accuracy of "
                               "labelled data then goes to standard error)");
    predictCommand->add_flag("--scores", predict.scores, "Add one column per output register");
    ShowSettings show;
    CLI::App* showCommand = app.add_subcommand(
        "show", "Print the best program of a run: its effective instructions, simplified, with the data's names");
    showCommand->add_option("MODEL", show.model, "A model.json, or a run folder holding one")->required();
    showCommand
        ->add_option("--format", show.format, "text (to read), c or python (a function to paste, exact constants)")
        ->check(CLI::IsMember({"text", "c", "python"}))
        ->capture_default_str();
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
    if (showCommand->parsed()) return RunShow(show, out, err);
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
    for (const auto& option : given) s.*(option.first->given) = option.second->count() > 0;
    s.inPlace = !s.quiet && terminal;
    return RunEvolve(s, out, err);
}

}  // namespace QuorinTool
