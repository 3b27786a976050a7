/*
 * Turns the tool's command line into settings for one of five commands, runs that command and
 * returns the process's exit code. A Commands object declares the commands to CLI11 and binds
 * their options to its own settings fields, so parsing writes straight into them. RunCommandLine
 * then copies over what binding cannot express, namely whether certain options were given at all,
 * and hands the settings to the command's function. When CLI11 refuses the line, ParseProblem goes
 * through the raw words again to name the command, the bad number or the nearest known word. The
 * manual page is written from the same declarations, without parsing anything.
 */
#include "CommandLine.h"

#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cctype>
#include <sstream>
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
    // CLI11 takes all names of an option as one comma-separated text, here the short name, if the
    // row has one, before what Flag() gives.
    const std::string names = (row.shortName.empty() ? "" : "-" + row.shortName + ",") + row.Flag();
    // The row's field is a variant of pointers to members of EvolveSettings, so the lambda is
    // compiled once for each type a setting can have. CLI11 keeps a reference to the member it is
    // bound to, so `s` must stay at its address until parsing is over.
    return std::visit(
        [&](auto member) {
            using Value = std::decay_t<decltype(s.*member)>;
            CLI::Option* option = nullptr;
            if constexpr (std::is_same_v<Value, bool>) {
                // A negated row is a switch that turns something off: giving it stores false, and
                // leaving it out keeps the field's initial value. A plain flag would store true
                // instead.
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
            // An argument must be given and stays in CLI11's own group for positionals; the others
            // go under the row's heading, which both --help and ManPage use.
            if (row.IsArgument())
                option->required();
            else
                option->group(row.group);
            return option;
        },
        row.field);
}

/// Has every number option of `command` refuse a value its type cannot
/// hold with a message of the tool's own, kept in `problem`.
void CheckNumbers(CLI::App& command, std::string& problem) {
    // Walks only the options that exist by now, so it has to be called after the last one was
    // added.
    for (CLI::Option* option : command.get_options()) {
        const std::string type = option->get_type_name(), name = option->get_name();
        // Sets `problem` and also returns the text, because CLI11 takes a non-empty result of a
        // check as a refusal. `problem` is held by reference and must outlive the parse; `name` is
        // copied, since the check outlives this turn of the loop.
        const auto refuse = [&problem, name](const std::string& value, const std::string& what) {
            problem = name + " must be " + what + ", not " + value;
            return problem;
        };
        if (type == "UINT")
            option->check(CLI::Validator(
                [refuse](std::string& value) {
                    // The trial conversion only tests the text; CLI11 converts it again when it
                    // stores the value. 4294967295 still fits, while 4294967296 and abc are
                    // refused.
                    unsigned number = 0;
                    return CLI::detail::lexical_cast(value, number)
                               ? std::string()
                               : refuse(value, "a whole number from 0 to 4294967295");
                },
                ""));
        else if (type == "FLOAT")
            option->check(CLI::Validator(
                [refuse](std::string& value) {
                    double number = 0;
                    return CLI::detail::lexical_cast(value, number) ? std::string() : refuse(value, "a number");
                },
                ""));
    }
}

/// The tool's commands, and where each puts what the command line gives.
struct Commands {
    // CLI11 holds references to the fields below, so the object must stay where it was built; that
    // is why copying is deleted.
    CLI::App app{"Evolves linear genetic programs that classify the cases of a data file.", "quorin"};
    EvolveSettings evolveSettings;
    std::vector<std::pair<const OptionRow*, CLI::Option*>> given;  // the options whose presence is a setting
    ResumeSettings resumeSettings;
    // The three numbers land here first. RunCommandLine moves one into resumeSettings only if its
    // option was counted, so a 0 that was typed differs from an option left out.
    unsigned resumeGenerations = 0, resumeCheckpoints = 0;
    double resumeSeconds = 0;
    CLI::Option* generationsOption = nullptr;
    CLI::Option* checkpointsOption = nullptr;
    CLI::Option* secondsOption = nullptr;
    PredictSettings predictSettings;
    ShowSettings showSettings;
    std::string reportFolder;
    std::string numberProblem;  ///< a number option's value that could not be read, as the tool words it
    CLI::App* evolve = nullptr;
    CLI::App* resume = nullptr;
    CLI::App* predict = nullptr;
    CLI::App* show = nullptr;
    CLI::App* report = nullptr;

    Commands();
    Commands(const Commands&) = delete;
    Commands& operator=(const Commands&) = delete;
};

// Declares every command and option. Nothing is read from the command line here, which lets
// ManPage use a freshly built object.
Commands::Commands() {
    app.set_version_flag("--version", std::string("quorin ") + toolVersion);
    // Exactly one command must follow; with none, CLI11 raises the RequiredError that ParseProblem
    // words itself.
    app.require_subcommand(1);

    evolve = app.add_subcommand("evolve", "Evolve a classifier from a training file (and check it on a test file)");
    for (const OptionRow& row : EvolveOptions()) {
        CLI::Option* option = AddOption(*evolve, row, evolveSettings);
        // Only rows that name a `given` field are remembered, with the row's address, so the table
        // behind EvolveOptions() must outlast this object. The counts are read after the parse.
        if (row.given) given.emplace_back(&row, option);
    }

    // Options shared with evolve take their help text from evolve's table, so both commands
    // describe them alike.
    ResumeSettings& r = resumeSettings;
    resume =
        app.add_subcommand("resume", "Continue a stopped run from its last checkpoint, as if it had never stopped");
    resume->add_option("RUN", r.run, "Run folder (or its checkpoint.json)")->required();
    generationsOption =
        resume->add_option("-g,--generations", resumeGenerations, "A new generation limit (default: the run's)");
    checkpointsOption = resume->add_option("--checkpoint-interval", resumeCheckpoints,
                                           "A new checkpoint interval (default: the run's)");
    secondsOption =
        resume->add_option("--checkpoint-seconds", resumeSeconds, "A new checkpoint time (default: the run's)");
    // As in evolve, where they are not part of what a checkpoint keeps.
    resume->add_option("-j,--threads", r.threads, EvolveOption("threads").help);
    resume->add_flag("-q,--quiet", r.quiet, EvolveOption("quiet").help);
    resume->add_option("--progress-interval", r.progressInterval, EvolveOption("progress-interval").help)
        ->capture_default_str();

    PredictSettings& p = predictSettings;
    predict = app.add_subcommand("predict",
                                 "Classify the cases of a data file with the best program of a run (its model.json)");
    predict->add_option("MODEL", p.model, "A model.json, or a run folder holding one")->required();
    predict
        ->add_option("DATA", p.dataFile,
                     "Cases to classify: pattern lines, or CSV whose header names the model's features in any "
                     "order; other columns are left out, and the model's class column, where there is one, gives "
                     "the accuracy")
        ->required();
    predict->add_option("--format", p.format, EvolveOption("format").help)->capture_default_str();
    // As in evolve, but for their defaults.
    const std::pair<const char*, std::string*> csvOptions[] = {
        {"target", &p.target}, {"ignore", &p.ignore}, {"delimiter", &p.delimiter}, {"decimal", &p.decimal}};
    // Matched to csvOptions by position: entry 1 completes the help of --ignore. A new option
    // needs an entry in both arrays at the same place, and the loop's bound of 4 raised.
    const char* const csvDefaults[] = {" (default: the model's class column; a file without it gives no accuracy)",
                                       " (default: none; columns the model does not take are left out anyway)",
                                       " (default: as the model's run read its training file)",
                                       " (default: as the model's run read its training file)"};
    for (std::size_t i = 0; i < 4; ++i)
        predict->add_option(std::string("--") + csvOptions[i].first, *csvOptions[i].second,
                            EvolveOption(csvOptions[i].first).help + csvDefaults[i]);
    predict->add_option("-o,--output", p.output,
                        "Write the predictions' CSV to this file (default: standard output; the accuracy of "
                        "labelled data then goes to standard error)");
    predict->add_flag("--scores", p.scores, "Add one column per output register");

    show = app.add_subcommand(
        "show", "Print the best program of a run: its effective instructions, simplified, with the data's names");
    show->add_option("MODEL", showSettings.model, "A model.json, or a run folder holding one")->required();
    show->add_option("--format", showSettings.format,
                     "text (to read), c or python (a function to paste, exact constants)")
        ->check(CLI::IsMember({"text", "c", "python"}))
        ->capture_default_str();

    report = app.add_subcommand(
        "report", "Write report.html again for a run folder (finished, interrupted or resumed) from its files");
    report->add_option("RUN", reportFolder, "The run folder")->required();
    // Has to stay last, as CheckNumbers sees only options already added. The filter that accepts
    // everything is needed because get_subcommands without one lists just the commands that were
    // parsed.
    for (CLI::App* command : app.get_subcommands([](CLI::App*) { return true; })) CheckNumbers(*command, numberProblem);
}

/// The number of single-character edits that turn `a` into `b`.
std::size_t EditDistance(const std::string& a, const std::string& b) {
    // A single row of the usual distance table is kept: after step i, row[j] is the distance
    // between the first i characters of `a` and the first j of `b`. Before any step it is j, for j
    // insertions.
    std::vector<std::size_t> row(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        // Holds the previous row's value at j - 1, which row[j - 1] has lost by the time it is
        // needed.
        std::size_t diagonal = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const std::size_t above = row[j];
            // The cheapest of dropping a character of `a`, adding one of `b`, or replacing one
            // (free if they are equal). Two swapped letters therefore cost 2: shwo is 2 away from
            // show.
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
            diagonal = above;
        }
    }
    return row[b.size()];
}

/// The name of `names` that `word` is most likely a slip for, or "": within
/// a few edits, or the only one it begins.
std::string Nearest(const std::string& word, const std::vector<std::string>& names) {
    std::string best;
    // One more than the edits allowed, since the comparison below is strict. A word of 6
    // characters may be 6 / 3 = 2 edits off, so evovle finds evolve; one of 4 may be only 1 off,
    // so shwo finds nothing. Of equally near names the first wins.
    std::size_t bestDistance = std::max<std::size_t>(1, word.size() / 3) + 1;
    for (const std::string& name : names) {
        const std::size_t distance = EditDistance(word, name);
        if (distance < bestDistance) {
            best = name;
            bestDistance = distance;
        }
    }
    // Too far off by edits, a word may still be the start of a long name. Under 4 characters,
    // leading dashes included, it says too little to guess from.
    if (!best.empty() || word.size() < 4) return best;
    for (const std::string& name : names)
        if (name.compare(0, word.size(), word) == 0) {
            // Two names begin with the word, so neither is offered: --check could be
            // --checkpoint-interval or --checkpoint-seconds.
            if (!best.empty()) return "";
            best = name;
        }
    return best;
}

/// Every name an option of `command` is given by ("-p", "--population").
std::vector<std::string> OptionNames(CLI::App& command) {
    std::vector<std::string> names;
    for (const CLI::Option* option : command.get_options()) {
        // CLI11 stores the names without their dashes; they are put back so that the result
        // compares directly with typed words.
        for (const std::string& name : option->get_lnames()) names.push_back("--" + name);
        for (const std::string& name : option->get_snames()) names.push_back("-" + name);
    }
    return names;
}

/// What the tool says of a command line CLI11 refused: the command it is
/// for, and for a word it does not know the nearest it does.
std::string ParseProblem(Commands& commands, int argc, const char* const* argv, const CLI::ParseError& error) {
    // Leaves out the program's name, so argc must be at least 1.
    std::vector<std::string> words(argv + 1, argv + argc);
    CLI::App* command = &commands.app;
    std::size_t at = 0;
    while (at < words.size() && words[at].compare(0, 1, "-") == 0) ++at;
    // The first word without a leading dash is taken for the command. If there is none, `at`
    // equals words.size() and `command` stays the app itself.
    if (at < words.size()) {
        std::vector<std::string> names;
        for (CLI::App* sub : commands.app.get_subcommands([](CLI::App*) { return true; }))
            names.push_back(sub->get_name());
        const auto found = std::find(names.begin(), names.end(), words[at]);
        // A wrong command is reported before anything else, because the options after it can only
        // be judged against a known command.
        if (found == names.end()) {
            const std::string nearest = Nearest(words[at], names);
            return "quorin: there is no command " + words[at] +
                   (nearest.empty() ? " (quorin --help lists the commands)" : "; did you mean " + nearest + "?");
        }
        command = commands.app.get_subcommand(*found);
    }
    const std::string prefix = command == &commands.app ? "quorin" : "quorin " + command->get_name();
    // Set only if a number check refused a value, and then more exact than CLI11's text. For
    // resume -g abc it reads: quorin resume: --generations must be a whole number from 0 to
    // 4294967295, not abc.
    if (!commands.numberProblem.empty()) return prefix + ": " + commands.numberProblem;
    // A negative number is a value, not an option.
    const auto isOption = [](const std::string& word) {
        // A lone dash, -5 and -.5 all count as values.
        return word.size() > 1 && word[0] == '-' && !std::isdigit(static_cast<unsigned char>(word[1])) &&
               word[1] != '.';
    };
    const std::vector<std::string> known = OptionNames(*command);
    for (std::size_t i = command == &commands.app ? 0 : at + 1; i < words.size(); ++i) {
        // After a bare double dash every word is an argument, even one that starts with a dash.
        if (words[i] == "--") break;
        if (!isOption(words[i])) continue;
        // Cuts a value joined by an equals sign, so --format=c is looked up as --format; without
        // the sign find gives npos and the whole word stays.
        const std::string name = words[i].substr(0, words[i].find('='));
        if (std::find(known.begin(), known.end(), name) != known.end()) continue;
        // Only long names are offered: Nearest allows one edit even in a word of two characters,
        // so any short option would pass as near to any other.
        std::vector<std::string> longNames;
        for (const std::string& option : known)
            if (option.compare(0, 2, "--") == 0) longNames.push_back(option);
        const std::string nearest = Nearest(name, longNames);
        return prefix + ": there is no option " + name +
               (nearest.empty() ? " (" + prefix + " --help lists the options)" : "; did you mean " + nearest + "?");
    }
    if (command == &commands.app && error.get_name() == "RequiredError")
        return "quorin: a command is required (quorin --help lists the commands)";
    // The words hold no unknown command or option, so the problem is of another kind, such as a
    // missing argument, and CLI11's own message is used.
    return prefix + ": " + error.what();
}

/// `text` as roff prints it literally.
std::string Roff(const std::string& text) {
    // A line starting with a dot or an apostrophe is a request to roff; the zero-width \& in front
    // makes it text. It does no harm where the text ends up in the middle of a line.
    std::string escaped = text.compare(0, 1, ".") == 0 || text.compare(0, 1, "'") == 0 ? "\\&" : "";
    // A bare backslash would start an escape and a bare hyphen may be set as a typographic one, so
    // --quiet becomes \-\-quiet and can be copied from the page.
    for (char c : text) escaped += c == '\\' ? std::string("\\e") : c == '-' ? std::string("\\-") : std::string(1, c);
    return escaped;
}

/// The manual page of the tool, from its commands and their options.
std::string ManPage(Commands& commands) {
    std::ostringstream page;
    page << ".TH QUORIN 1 \"\" \"quorin " << toolVersion << "\" \"User Commands\"\n"
         << ".SH NAME\nquorin \\- " << Roff("evolve linear genetic programs that classify the cases of a data file")
         << "\n.SH SYNOPSIS\n";
    const auto subcommands = commands.app.get_subcommands([](CLI::App*) { return true; });
    const auto usage = [](CLI::App& command) {
        std::string line = "quorin " + command.get_name();
        // Arguments appear in the order they were declared, which gives: quorin predict MODEL DATA
        // [options].
        for (const CLI::Option* option : command.get_options())
            if (option->get_positional()) line += " " + option->get_name();
        return line + " [options]";
    };
    for (CLI::App* command : subcommands) page << ".B " << Roff(usage(*command)) << "\n.br\n";
    page << ".B quorin \\-\\-help\n.br\n.B quorin \\-\\-version\n";
    page << ".SH DESCRIPTION\n"
         << Roff(commands.app.get_description()) << "\n"
         << Roff("quorin COMMAND --help lists the options of a command.") << "\n";
    page << ".SH COMMANDS\n";
    for (CLI::App* command : subcommands) {
        page << ".SS " << Roff(usage(*command)) << "\n" << Roff(command->get_description() + ".") << "\n";
        // Arguments first, then the options by their groups in --help's order.
        const auto groupOf = [](const CLI::Option* option) {
            return option->get_positional() ? std::string("Arguments") : option->get_group();
        };
        // Groups follow in the order in which their first option was declared. The help option is
        // passed over here and below, as the description already tells of it.
        std::vector<std::string> groups = {"Arguments"};
        for (const CLI::Option* option : command->get_options())
            if (option != command->get_help_ptr() &&
                std::find(groups.begin(), groups.end(), groupOf(option)) == groups.end())
                groups.push_back(groupOf(option));
        for (const std::string& group : groups) {
            page << ".PP\n.I " << Roff(group) << "\n";
            for (const CLI::Option* option : command->get_options()) {
                if (option == command->get_help_ptr() || groupOf(option) != group) continue;
                // The second argument asks for all names at once, as in -g,--generations; the loop
                // then puts a space after the comma. It ends as soon as the first comma has its
                // space, or at once if there is no comma.
                std::string names = option->get_positional() ? option->get_name() : option->get_name(false, true);
                std::string::size_type comma;
                while ((comma = names.find(',')) != std::string::npos && names[comma + 1] != ' ')
                    names.insert(comma + 1, " ");
                page << ".TP\n.B " << Roff(names);
                // A flag expects no value, so its maximum is 0 and no type is printed after its
                // names.
                if (!option->get_positional() && !option->get_type_name().empty() && option->get_expected_max() != 0)
                    page << " \\fI" << Roff(option->get_type_name()) << "\\fR";
                page << "\n" << Roff(option->get_description());
                if (!option->get_default_str().empty()) page << Roff(" (default: " + option->get_default_str() + ")");
                page << "\n";
            }
        }
    }
    page << ".SH EXIT STATUS\n"
         << Roff(
                "0 success; 1 a failure while running (the run folder stays, marked unfinished); 2 a usage or "
                "input error, found before anything runs; 130 or 143 a run stopped by SIGINT or SIGTERM, which "
                "quorin resume continues.")
         << "\n";
    return page.str();
}

}  // namespace

// Returns the exit code: 0 for help, version and the two documentation outputs, 2 for a line that
// cannot be parsed, otherwise what the command's function returns.
int RunCommandLine(int argc, const char* const* argv, std::ostream& out, std::ostream& err) {
    // For the documentation's build: the option table as Markdown, and the
    // manual page.
    if (argc == 2 && std::string(argv[1]) == "--options-table") {
        out << OptionsMarkdown();
        return 0;
    }
    // Built before the check for --man, because the page is made from it; it has to live until the
    // command returns, as the settings passed on are its fields.
    Commands commands;
    if (argc == 2 && std::string(argv[1]) == "--man") {
        out << ManPage(commands);
        return 0;
    }
    try {
        commands.app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // Help and version end the program successfully; every other parse
        // problem is a usage error.
        if (e.get_exit_code() == 0) return commands.app.exit(e, out, err);
        err << ParseProblem(commands, argc, argv, e) << std::endl;
        return 2;
    }
    // A successful parse leaves exactly one command parsed, so once the other four are ruled out
    // below, evolve is what remains.
    if (commands.predict->parsed()) return RunPredict(commands.predictSettings, out, err);
    if (commands.show->parsed()) return RunShow(commands.showSettings, out, err);
    if (commands.report->parsed()) return RunReportCommand(commands.reportFolder, out, err);
    // Progress goes to standard error: results stay apart on standard
    // output.
    const bool terminal = isatty(STDERR_FILENO);
    if (commands.resume->parsed()) {
        ResumeSettings& r = commands.resumeSettings;
        if (commands.generationsOption->count()) r.generations = commands.resumeGenerations;
        if (commands.checkpointsOption->count()) r.checkpointInterval = commands.resumeCheckpoints;
        if (commands.secondsOption->count()) r.checkpointSeconds = commands.resumeSeconds;
        // Stays false when standard error is redirected to a file or pipe, or when quiet was asked
        // for.
        r.inPlace = !r.quiet && terminal;
        return RunResume(r, out, err);
    }
    EvolveSettings& s = commands.evolveSettings;
    // Both the row's `given` and the settings are reached through a pointer to member: the bool it
    // names becomes true if the option was on the command line, even with its default value.
    for (const auto& option : commands.given) s.*(option.first->given) = option.second->count() > 0;
    s.inPlace = !s.quiet && terminal;
    return RunEvolve(s, out, err);
}

}  // namespace QuorinTool
