#pragma once

#include <string>
#include <variant>
#include <vector>

#include "OperationTable.h"
#include "data/DataLoader.h"
#include "settings/EvolveSettings.h"

namespace QuorinTool {

/// Where an option's value lives: a whole number (`unsigned`), a real
/// number, a text or a switch.
using OptionField = std::variant<unsigned EvolveSettings::*, double EvolveSettings::*, std::string EvolveSettings::*,
                                 bool EvolveSettings::*>;

/// When the command that repeats a run spells an option out.
enum class Echo {
    always,   ///< whatever its value, so that a later change of its default changes no repeated run
    whenSet,  ///< a text only when not empty (--test), a switch only when given (--no-scale)
    /// only when not the default: added after runs were first repeated, so
    /// that a default run repeats as it did
    unlessDefault,
    never  ///< changes nothing a run computes or writes: where it goes, how fast, what it prints while running
};

/// When the saved settings (model.json, checkpoint.json) hold an option.
enum class Saved {
    always,
    unlessDefault,  ///< added after the first files were written: left out at its `EarlierDefaults` value
    never
};

/// One option of `quorin evolve`: everything the command line, the checks,
/// the repeated command, the saved settings, the Python estimator, the help,
/// the manual page and the documentation know of it.
struct OptionRow {
    std::string name;       ///< the long name without "--" ("population"); for an argument its name ("TRAIN")
    std::string shortName;  ///< one letter, or ""
    OptionField field;
    std::string help;
    std::string group;       ///< the heading of --help it is listed under; "" for an argument
    std::string jsonKey;     ///< its key in the saved settings
    Saved saved;             ///< whether the saved settings hold it
    std::string pythonName;  ///< the estimator's parameter, or "" for none
    Echo echo;
    /// The problem with this option's value in the settings, or "". Rows are
    /// checked in table order: the first problem is the one reported.
    std::string (*check)(const OptionRow& row, const EvolveSettings& settings) = nullptr;
    /// When given, the option matters only where this holds (and is echoed
    /// only then): --margin-weight with the margin fitness.
    bool (*applies)(const EvolveSettings& settings) = nullptr;
    /// A switch that turns its field off (--no-scale clears `scale`).
    bool negated = false;
    /// 0 stands for a value the run chooses (one register per class, every
    /// core): no default is shown, and Python's default is None.
    bool zeroIsAutomatic = false;
    /// Set when the option was given at all (a given --registers 0 is an
    /// error where the default 0 is not).
    bool EvolveSettings::*given = nullptr;

    bool IsArgument() const { return group.empty(); }
    /// "--population", or the argument's name.
    std::string Flag() const { return IsArgument() ? name : "--" + name; }
    /// What --help shows after the name: UINT, FLOAT, TEXT, or "" for a switch.
    std::string TypeName() const;
    /// The value in `settings` as the command line writes it; "" for a switch.
    std::string ValueText(const EvolveSettings& settings) const;
    /// The default value as the command line writes it ("" for a switch).
    std::string DefaultText() const;
    bool IsDefault(const EvolveSettings& settings) const;
    /// Whether the value is the one saved settings stand for without it
    /// (`EarlierDefaults`).
    bool IsEarlierDefault(const EvolveSettings& settings) const;
};

/// Every option of `quorin evolve`, in the order --help lists them; the
/// weight of each operation comes from its row of the operation table.
const std::vector<OptionRow>& EvolveOptions();

/// The row named `name` (without "--"); throws std::invalid_argument for a
/// name no row has.
const OptionRow& EvolveOption(const std::string& name);

/// The weight setting of the operation of `row`; throws
/// std::invalid_argument for an operation the settings lack.
double& OperationWeight(EvolveSettings& settings, const Quorin::OperationRow<double>& row);
double OperationWeight(const EvolveSettings& settings, const Quorin::OperationRow<double>& row);

/// Whether the readout of `fitness` reads the output registers as a point
/// (a nearest class or discriminants) rather than as one score per class.
bool ReadsPoints(const std::string& fitness);

/// The readout a run fits to the returned program's output registers: ""
/// for the one its fitness scores with, else a readout's name. "auto" is
/// quadratic discriminants (on the features too) for a readout of points,
/// where they gained most in cross-validation, and the fitness's own for
/// one score per class; "" (files written before "auto") is "fitness".
/// "select" is the first of --readout-candidates for a readout of points,
/// the fitness's own for one score per class.
std::string FinalReadoutName(const EvolveSettings& settings);
/// Whether that readout reads the features beside the output registers.
bool FinalReadsFeatures(const EvolveSettings& settings);

/// One of --readout-candidates: a readout's name ("fitness" resolved to the
/// fitness's own) and whether it reads the features.
struct ReadoutCandidateName {
    std::string name;
    bool features = false;
};
/// Whether the run chooses its returned program's readout among
/// --readout-candidates: "select" with a readout of points.
bool SelectsReadout(const EvolveSettings& settings);
/// --readout-candidates, in its order; throws std::invalid_argument naming
/// the first entry that names no readout (or none at all).
std::vector<ReadoutCandidateName> ReadoutCandidateNames(const EvolveSettings& settings);

/// The checks that need no data: the first problem found, or "" when the
/// settings are usable.
std::string CheckSettings(const EvolveSettings& settings);

/// Why a run of `settings` cannot weigh its cases (a weight column, class
/// weights, Python's sample weights), or "" when it can.
std::string CaseWeightProblem(const EvolveSettings& settings);

/// The CSV column options as the command line gives them (`evolve` and
/// `predict` share them): the problem with them, or "" when they are usable.
std::string CheckCsvOptions(const std::string& target, const std::string& ignore, const std::string& delimiter,
                            const std::string& decimal);

/// The layout the CSV options give, as CheckCsvOptions accepts them.
CsvLayout CsvLayoutOf(const std::string& target, const std::string& ignore, const std::string& delimiter,
                      const std::string& decimal);
CsvLayout CsvLayoutOf(const EvolveSettings& settings);

/// The `quorin evolve` command that repeats a run of `settings`: every
/// option that changes what the run computes or writes, spelled out, so that
/// it gives the same files after a default has changed. `registers` is the
/// run's register count (a setting of 0 means one per class).
std::string CommandLine(const EvolveSettings& settings, unsigned registers);

/// `text` quoted for a POSIX shell when it needs it.
std::string ShellWord(const std::string& text);

/// The shortest decimal text that reads back to `value`.
std::string NumberText(double value);

/// The options as a Markdown table (option, default, Python parameter,
/// meaning), for the manual.
std::string OptionsMarkdown();

}  // namespace QuorinTool
