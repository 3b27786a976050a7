/*
 * Describes each option of `quorin evolve` as one row of a table and derives from it the checks of
 * the settings, the command line that repeats a run and the options' reference in Markdown. A row
 * ties the option's name to a member pointer into EvolveSettings, so one piece of code reads any
 * setting through its row. The order of the rows matters: checks run in it and stop at the first
 * problem, and later checks rely on earlier ones. The functions that resolve the readout names
 * also serve those checks and throw on malformed candidates, so settings should pass CheckSettings
 * before they are used.
 */
#include "settings/OptionTable.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <iomanip>
#include <limits>
#include <set>
#include <sstream>
#include <stdexcept>
#include <type_traits>
#include <typeinfo>

#include "data/DataLoader.h"
#include "model/Ensemble.h"
#include "model/ModelExport.h"
#include "model/Readout.h"

namespace QuorinTool {

// Asks the fitness's own readout instead of keeping a list of names here. An unknown fitness gives
// a null readout and so false, not an exception, which lets this be called before --fitness has
// been checked.
bool ReadsPoints(const std::string& fitness) {
    const std::unique_ptr<IReadout> readout = ReadoutTable::ForFitness(fitness);
    return readout && !readout->PredictsRegisterIndex();
}

// Splits the list at the commas, takes the suffix off each word and looks the rest up as a
// readout. The loop runs at least once and throws std::invalid_argument at the first bad word, so
// a returned list holds at least one entry and callers may take its front(). The order given is
// kept, and so are duplicates.
std::vector<ReadoutCandidateName> ReadoutCandidateNames(const EvolveSettings& s) {
    static const std::string beside = "+features";
    std::vector<ReadoutCandidateName> names;
    std::size_t start = 0;
    while (true) {
        const std::size_t end = s.readoutCandidates.find(',', start);
        // At the last word `end` is npos, and a count of npos takes the rest of the string. With
        // "qda+features,lda+features" the words start at 0 and 13.
        std::string word = s.readoutCandidates.substr(start, end == std::string::npos ? end : end - start);
        // Kept for the message: `word` loses its suffix below, and the user should see the word as
        // typed.
        const std::string given = word;
        ReadoutCandidateName candidate;
        // The word must be longer than the suffix, so a bare "+features" is not cut down to an
        // empty name; it stays whole and is looked up, and refused, as a readout's name.
        if (word.size() > beside.size() && word.compare(word.size() - beside.size(), beside.size(), beside) == 0) {
            candidate.features = true;
            word.resize(word.size() - beside.size());
        }
        const auto problem = [&](const std::string& why) {
            return std::invalid_argument("--readout-candidates: \"" + given + "\" " + why +
                                         "; each must be fitness or " + ReadoutTable::Names() +
                                         ", +features after it for one beside the features, separated by commas");
        };
        std::unique_ptr<IReadout> readout;
        if (word == "fitness") {
            // "fitness" is replaced by the readout it stands for, so the entry carries that
            // readout's name and callers need not know the word. An unknown fitness leaves the
            // pointer null and is refused below.
            readout = ReadoutTable::ForFitness(s.fitness);
        } else {
            for (const ReadoutRow& row : ReadoutTable::Rows())
                if (word == row.name) readout = row.make("", Shrinkage::tenth);
        }
        // Must come before the next test, which dereferences the readout.
        if (!readout) throw problem("names no readout");
        // A readout that predicts a register's index takes the class from the registers themselves
        // and has no use for further coordinates, so the suffix is an error here and is not
        // silently dropped.
        if (candidate.features && readout->PredictsRegisterIndex())
            throw problem("cannot read the features: its readout reads the class registers alone");
        candidate.name = readout->Name();
        names.push_back(candidate);
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return names;
}

// True only when there is a choice to make: with a fitness whose readout predicts the register
// index, "select" falls back to the fitness's own readout, and the candidates are not even parsed.
bool SelectsReadout(const EvolveSettings& s) { return s.finalReadout == "select" && ReadsPoints(s.fitness); }

// Turns the words fitness, auto and select into a readout's name, where "" means the fitness's own
// readout. With the default settings the first candidate, from "qda+features", gives the name. The
// select case parses the candidates and so throws if they are malformed.
std::string FinalReadoutName(const EvolveSettings& s) {
    if (s.finalReadout == "fitness") return "";
    if (s.finalReadout == "auto") return ReadsPoints(s.fitness) ? "qda" : "";
    if (s.finalReadout == "select") return SelectsReadout(s) ? ReadoutCandidateNames(s).front().name : "";
    return s.finalReadout;
}

// Follows the same cases as FinalReadoutName, and the two must agree on which readout is meant.
// Under "select" the first candidate's suffix decides and readoutFeatures is not looked at; under
// "auto" a fitness that reads points turns the features on even without the flag.
bool FinalReadsFeatures(const EvolveSettings& s) {
    if (s.finalReadout == "select") return SelectsReadout(s) && ReadoutCandidateNames(s).front().features;
    return s.readoutFeatures || (s.finalReadout == "auto" && ReadsPoints(s.fitness));
}

namespace {

/// What `parse` refuses: the message of the std::invalid_argument it
/// throws, or "".
std::string Refusal(const std::function<void()>& parse) {
    // Lets a check reuse a parser that throws, so that the rule and its message stand in one
    // place. Other exception types pass through, since they do not describe a bad option.
    try {
        parse();
    } catch (const std::invalid_argument& e) {
        return e.what();
    }
    return "";
}

/// Identifiers joined by "::" ("a", "a::b"), none a keyword or reserved
/// (two underscores, or an underscore and a capital, at its start).
bool IsNamespaceName(const std::string& name) {
    // The alternative tokens such as "and", "or" and "not" belong here too: C++ treats them as
    // operators, so they cannot name a namespace either.
    static const std::set<std::string> keywords = {
        "alignas",     "alignof",  "and",       "and_eq",    "asm",       "auto",         "bitand",
        "bitor",       "bool",     "break",     "case",      "catch",     "char",         "char16_t",
        "char32_t",    "char8_t",  "class",     "co_await",  "co_return", "co_yield",     "compl",
        "concept",     "const",    "consteval", "constexpr", "constinit", "const_cast",   "continue",
        "decltype",    "default",  "delete",    "do",        "double",    "dynamic_cast", "else",
        "enum",        "explicit", "export",    "extern",    "false",     "float",        "for",
        "friend",      "goto",     "if",        "inline",    "int",       "long",         "mutable",
        "namespace",   "new",      "noexcept",  "not",       "not_eq",    "nullptr",      "operator",
        "or",          "or_eq",    "private",   "protected", "public",    "register",     "reinterpret_cast",
        "requires",    "return",   "short",     "signed",    "sizeof",    "static",       "static_assert",
        "static_cast", "struct",   "switch",    "template",  "this",      "thread_local", "throw",
        "true",        "try",      "typedef",   "typeid",    "typename",  "union",        "unsigned",
        "using",       "virtual",  "void",      "volatile",  "wchar_t",   "while",        "xor",
        "xor_eq"};
    // Each turn takes the part up to the next "::". "a::b" gives "a" and "b"; "a::" gives "a" and
    // then an empty part, which is refused, as is the empty first part of "::a". A single colon
    // stays inside its part and fails the character test.
    std::size_t start = 0;
    while (true) {
        const std::size_t end = name.find("::", start);
        const std::string part = name.substr(start, end == std::string::npos ? std::string::npos : end - start);
        // The test for an empty part comes first because part[0] is read next. The casts are
        // needed because the <cctype> functions are undefined for negative values, which a plain
        // char can hold.
        const bool identifier = !part.empty() && !std::isdigit(static_cast<unsigned char>(part[0])) &&
                                std::all_of(part.begin(), part.end(), [](char c) {
                                    return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
                                });
        // Refuses "_Model" but takes "_model". The length is tested before part[1] is read;
        // compare() needs no such test, as it stops at the end of a short part.
        const bool reserved = part.compare(0, 2, "__") == 0 ||
                              (part.size() > 1 && part[0] == '_' && std::isupper(static_cast<unsigned char>(part[1])));
        if (!identifier || reserved || keywords.count(part)) return false;
        if (end == std::string::npos) return true;
        start = end + 2;
    }
}

/// The addition and the if-less-than: the core instruction set, whose
/// weights the saved settings have always held.
bool IsCoreOperation(const Quorin::OperationRow<double>& row) {
    // Goes by the operation's type and not by its option name. The answer decides whether the
    // weight is saved even at its default, and which names CheckWeightSums puts in its message.
    return row.type == &typeid(Quorin::InstructionOperationPlus<double>) ||
           row.type == &typeid(Quorin::InstructionOperationIflt<double>);
}

/// The setting of each operation's weight, by its row's option name.
double EvolveSettings::*WeightField(const Quorin::OperationRow<double>& row) {
    // An operation added to the operation table needs a field in EvolveSettings and an entry here.
    // Without one this throws while MakeEvolveOptions builds its rows, so no option can be looked
    // up at all.
    static const std::pair<const char*, double EvolveSettings::*> fields[] = {
        {"plus", &EvolveSettings::plusWeight},
        {"iflt", &EvolveSettings::ifltWeight},
        {"minus", &EvolveSettings::minusWeight},
        {"times", &EvolveSettings::timesWeight},
        {"divide", &EvolveSettings::divideWeight}};
    for (const auto& field : fields)
        if (std::string(row.optionName) == field.first) return field.second;
    throw std::invalid_argument(std::string("OperationWeight - no setting for --") + row.optionName + "-weight");
}

// Reads the row's setting as a Value. The type must be that of the row's field: std::get throws
// std::bad_variant_access otherwise, so a check that asks for an unsigned fits no row of a double.
template <class Value>
const Value& Get(const OptionRow& row, const EvolveSettings& s) {
    return s.*std::get<Value EvolveSettings::*>(row.field);
}

// The checks of single options; the messages name the option as given.

std::string AtLeastOne(const OptionRow& row, const EvolveSettings& s) {
    return Get<unsigned>(row, s) == 0 ? row.Flag() + " must be at least 1" : "";
}

// Serves both kinds of registers, the outputs and the working ones. A 0 passes, which --registers
// needs, since 0 there means that the run chooses the count.
std::string AtMostMaxClasses(const OptionRow& row, const EvolveSettings& s) {
    return Get<unsigned>(row, s) > maxClasses ? row.Flag() + " must be at most " + std::to_string(maxClasses) : "";
}

// Refuses NaN and both infinities but lets a negative number through, unlike the two checks below.
std::string Finite(const OptionRow& row, const EvolveSettings& s) {
    return std::isfinite(Get<double>(row, s)) ? "" : row.Flag() + " must be a finite number";
}

// The comparison alone refuses NaN, which is not >= 0, and isfinite refuses infinity. A single
// weight of 0 is allowed; CheckWeightSums sees to it that not all of a kind are 0.
std::string FiniteWeight(const OptionRow& row, const EvolveSettings& s) {
    const double value = Get<double>(row, s);
    return value >= 0 && std::isfinite(value) ? "" : row.Flag() + " must be a finite number of at least 0";
}

std::string FiniteSeconds(const OptionRow& row, const EvolveSettings& s) {
    const double value = Get<double>(row, s);
    return value >= 0 && std::isfinite(value) ? "" : row.Flag() + " must be a finite number of seconds, at least 0";
}

/// `value` unless it is below `floor`, named as "--name (value)".
std::string NotBelow(const char* name, unsigned value, const char* floorName, unsigned floor) {
    // Equal values pass. A maximum length of 8 under a longest initial program of 16 gives
    // "--max-length (8) is below --max-initial-length (16)".
    if (value >= floor) return "";
    return std::string(name) + " (" + std::to_string(value) + ") is below " + floorName + " (" + std::to_string(floor) +
           ")";
}

/// The column list of --ignore: names or numbers, separated by commas.
std::vector<std::string> IgnoredColumns(const std::string& ignore) {
    // An empty string means no columns, so it returns before the loop, which would make one empty
    // name of it. Empty names inside a list are kept: "id," gives "id" and "", and CheckCsvOptions
    // reports the second.
    std::vector<std::string> columns;
    if (ignore.empty()) return columns;
    std::size_t start = 0;
    while (true) {
        const std::size_t comma = ignore.find(',', start);
        columns.push_back(ignore.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        if (comma == std::string::npos) return columns;
        start = comma + 1;
    }
}

std::string CheckCsvColumns(const OptionRow&, const EvolveSettings& s) {
    return CheckCsvOptions(s.target, s.ignore, s.delimiter, s.decimal);
}

// Builds the table in the order that the checks, the echoed command and the reference all follow,
// so moving a row changes all three. The initialisers go by position: after the check come the
// test whether the option applies, whether the switch is negated, whether 0 means automatic, and
// the flag that records that the option was given. Rows that need a later one fill those before it
// with nullptr or false.
std::vector<OptionRow> MakeEvolveOptions() {
    using S = EvolveSettings;
    const char* data = "Data";
    const char* evolution = "Evolution";
    const char* weights = "Instruction weights";
    const char* output = "Output";
    // name, short name, field, help, group, JSON key, saved, Python parameter, echo, check
    std::vector<OptionRow> rows = {
        {"TRAIN", "", &S::trainFile,
         "Training file: pattern lines, or CSV with a header row. The class column of a CSV file is the one "
         "--target names, or else the one named class, or else the last; every other column is a feature but "
         "those --ignore names and an unnamed first column, which holds the case names",
         "", "train", Saved::always, "", Echo::always,
         [](const OptionRow&, const S& s) {
             // Being the first row, it reports a missing training file before any other problem.
             return s.trainFile.empty() ? std::string("a training file is required") : "";
         }},
        {"test", "", &S::testFile, "Test file, of the training file's format, features and classes", data, "test",
         Saved::always, "", Echo::whenSet},
        {"format", "", &S::format, "File format: auto (.csv is CSV, anything else pattern lines), patterns or csv",
         data, "format", Saved::always, "", Echo::always,
         [](const OptionRow&, const S& s) {
             return s.format == "auto" || s.format == "patterns" || s.format == "csv"
                        ? ""
                        : "--format must be auto, patterns or csv, not " + s.format;
         }},
        // The CSV columns, checked together where the last is.
        {"target", "", &S::target, "CSV: the class column, a header name or else a column number counted from 1", data,
         "target", Saved::unlessDefault, "", Echo::whenSet},
        {"ignore", "", &S::ignore,
         "CSV: columns that are neither features nor the class (an id, a leak), names or numbers separated by "
         "commas",
         data, "ignore", Saved::unlessDefault, "", Echo::whenSet},
        {"delimiter", "", &S::delimiter,
         "CSV: the field separator, one character or tab; auto: comma, semicolon or tab, whichever the header "
         "holds most",
         data, "delimiter", Saved::unlessDefault, "", Echo::unlessDefault},
        {"decimal", "", &S::decimal, "CSV: the decimal mark of the numbers, . or ,", data, "decimal",
         Saved::unlessDefault, "", Echo::unlessDefault, CheckCsvColumns},
        {"weight", "", &S::weightColumn,
         "CSV: the column of each case's weight, not a feature: a case of weight w counts as w copies of it, "
         "one of weight 0 is left out",
         data, "weight", Saved::unlessDefault, "", Echo::whenSet},
        {"no-scale", "", &S::scale, "Keep the raw features (default: map each onto [-1, 1] by the training range)",
         data, "scale", Saved::always, "scale", Echo::whenSet, nullptr, nullptr, true},
        {"population", "p", &S::population, "Programs per generation", evolution, "population", Saved::always,
         "population_size", Echo::always, AtLeastOne},
        {"generations", "g", &S::generations, "Generation limit", evolution, "generations", Saved::always,
         "generations", Echo::always},
        {"min-initial-length", "", &S::minInitialLength, "Shortest program of the first generation", evolution,
         "min-initial-length", Saved::always, "min_initial_length", Echo::always, AtLeastOne},
        {"max-initial-length", "", &S::maxInitialLength, "Longest program of the first generation", evolution,
         "max-initial-length", Saved::always, "max_initial_length", Echo::always,
         [](const OptionRow&, const S& s) {
             // With the checks of the rows next to it this forms a chain: the shortest initial
             // length is at least 1, the longest is no less, and the maximum length no less than
             // that. All three are therefore at least 1, though only the first is tested for it.
             return NotBelow("--max-initial-length", s.maxInitialLength, "--min-initial-length", s.minInitialLength);
         }},
        {"max-length", "", &S::maxLength, "Maximum program length; longer offspring are cut back", evolution,
         "max-length", Saved::always, "max_length", Echo::always,
         [](const OptionRow&, const S& s) {
             // Last link of the chain. Raising --max-initial-length to 300 alone fails here,
             // because the default maximum length is 256.
             return NotBelow("--max-length", s.maxLength, "--max-initial-length", s.maxInitialLength);
         }},
        {"registers", "", &S::registers,
         "Output registers per program, at least the number of classes (default: the number of classes)", evolution,
         "registers", Saved::always, "registers", Echo::always,
         [](const OptionRow& row, const S& s) {
             // Only a 0 that was given is refused here. Whether, say, 3 registers are enough
             // depends on the number of classes in the data, which the settings do not hold.
             if (s.registersGiven && s.registers == 0)
                 return std::string(
                     "--registers must be at least the number of classes: every register is an "
                     "output");
             return AtMostMaxClasses(row, s);
         },
         nullptr, false, true, &S::registersGiven},
        {"min-registers", "", &S::minRegisters,
         "Without --registers, with a fitness whose readout reads the output registers as a point (all but "
         "misses and margin): at least this many output registers",
         evolution, "min-registers", Saved::unlessDefault, "min_registers", Echo::never},
        {"threshold", "", &S::threshold, "Stop when a program has at most this many training errors", evolution,
         "threshold", Saved::always, "threshold", Echo::always, Finite},
        {"seed", "s", &S::seed, "Seed value of the random source; one seed gives one run", evolution, "seed",
         Saved::always, "random_state", Echo::always},
        {"constant-weight", "", &S::constantWeight, "Weight of constant source arguments", weights, "constant-weight",
         Saved::always, "constant_weight", Echo::always, FiniteWeight},
        {"feature-weight", "", &S::featureWeight, "Weight of feature source arguments", weights, "feature-weight",
         Saved::always, "feature_weight", Echo::always, FiniteWeight},
        {"register-weight", "", &S::registerWeight, "Weight of register source arguments", weights, "register-weight",
         Saved::always, "register_weight", Echo::always, FiniteWeight},
    };
    // The weight options come from the operation table, so names and help have one source. The
    // option name "plus" gives the option and JSON key "plus-weight" and the Python parameter
    // "plus_weight".
    for (const Quorin::OperationRow<double>& operation : Quorin::OperationTable<double>::Table()) {
        const std::string name = std::string(operation.optionName) + "-weight";
        // The weights of operations outside the core set are saved only when they differ from
        // their defaults. A reader of saved settings must therefore take a missing key as the
        // default, not as 0.
        rows.push_back({name, "", WeightField(operation), operation.optionDescription, weights, name,
                        IsCoreOperation(operation) ? Saved::always : Saved::unlessDefault,
                        std::string(operation.optionName) + "_weight", Echo::always, FiniteWeight});
    }
    // A second list, because the generated weight rows have to stand between the two and an
    // initialiser list cannot hold a loop.
    const std::vector<OptionRow> rest = {
        {"calculation-registers", "", &S::calculationRegisters,
         "Working registers after the output registers: read and written, never a result", evolution,
         "calculation-registers", Saved::unlessDefault, "calculation_registers", Echo::always, AtMostMaxClasses},
        {"fitness", "", &S::fitness,
         "Fitness: misses (the count of misclassified training cases), margin (the misses plus a loss of each "
         "case's margin, which tells apart programs of equal misses), centroid (the misses when each case goes "
         "to the class whose mean output registers are nearest), mahalanobis (as centroid, by Mahalanobis "
         "distance under the classes' pooled covariance of the output registers, shrunk towards a multiple of "
         "the identity), lda (the misses of linear discriminants fitted on the output registers with that "
         "covariance) or qda (the misses of quadratic discriminants, each class with its own covariance, so "
         "shrunk)",
         evolution, "fitness", Saved::unlessDefault, "fitness", Echo::always,
         [](const OptionRow&, const S& s) {
             // Stands above the readout rows on purpose: their checks ask for the fitness's
             // readout, and an unknown name should be reported here and not as a fault of another
             // option.
             return ReadoutTable::ForFitness(s.fitness)
                        ? ""
                        : "--fitness must be " + ReadoutTable::FitnessNames() + ", not " + s.fitness;
         }},
        {"final-readout", "", &S::finalReadout,
         "The returned program's readout, fitted on the training cases' output registers after evolution: auto "
         "(qda on the output registers and the features, as --readout-features, with a fitness whose readout "
         "reads the registers as a point; with misses and margin the fitness's own), select (with such a "
         "fitness the one of --readout-candidates that classifies the most training cases right in a 10-fold "
         "cross-validation on them, folds chosen by --seed without a draw of evolution's random source; with "
         "misses and margin the fitness's own), fitness (the one the fitness scores with), " +
             ReadoutTable::Names(),
         evolution, "final-readout", Saved::unlessDefault, "final_readout", Echo::always,
         [](const OptionRow&, const S& s) {
             // These words are not rows of the readout table, so they are accepted before the
             // lookup. An empty value means the same as "fitness".
             if (s.finalReadout.empty() || s.finalReadout == "fitness" || s.finalReadout == "auto" ||
                 s.finalReadout == "select")
                 return std::string();
             for (const ReadoutRow& row : ReadoutTable::Rows())
                 if (s.finalReadout == row.name) return std::string();
             return "--final-readout must be auto, select, fitness, " + ReadoutTable::Names() + ", not " +
                    s.finalReadout;
         },
         [](const S& s) { return !FinalReadoutName(s).empty() || ReadsPoints(s.fitness); }},
        {"shrinkage", "", &S::shrinkage,
         "How the readouts fitted on covariances (mahalanobis, lda, qda) shrink each covariance towards its mean "
         "variance times the identity: fixed (a tenth of the way), ledoit-wolf (by the weight Ledoit and Wolf "
         "estimate from the training cases) or ledoit-wolf-common (as ledoit-wolf, but qda shrinks every class "
         "by the classes' mean weight towards their mean variance, and leaves registers constant over the "
         "training cases at variance 1)",
         evolution, "shrinkage", Saved::unlessDefault, "shrinkage", Echo::always,
         [](const OptionRow&, const S& s) { return Refusal([&s] { ReadoutTable::ShrinkageNamed(s.shrinkage); }); },
         [](const S& s) {
             // The shrinkage matters as soon as one readout of the run shrinks: the one that
             // scores, the final one or a candidate. The command line leaves the option out only
             // when none of them does.
             const std::unique_ptr<IReadout> scored = ReadoutTable::ForFitness(s.fitness);
             bool shrinks = scored && scored->Shrinks();
             const std::string final = FinalReadoutName(s);
             if (!final.empty()) shrinks = shrinks || ReadoutTable::Named(final)->Shrinks();
             // Under "select" the final name is just the first candidate, so the others have to be
             // asked as well: the one chosen in the end may be the only one that shrinks.
             if (SelectsReadout(s))
                 for (const ReadoutCandidateName& candidate : ReadoutCandidateNames(s))
                     shrinks = shrinks || ReadoutTable::Named(candidate.name)->Shrinks();
             return shrinks;
         }},
        {"readout-features", "", &S::readoutFeatures,
         "The final readout reads the features, as the program reads them, beside the output registers", evolution,
         "readout-features", Saved::unlessDefault, "readout_features", Echo::whenSet,
         [](const OptionRow&, const S& s) {
             // Under "select" the suffix of each candidate says whether it reads the features, so
             // the flag would be a second, conflicting answer. Returning here also keeps
             // FinalReadoutName below from parsing the candidates, which would throw before the
             // next row's check has turned a bad list into a message.
             if (SelectsReadout(s))
                 return s.readoutFeatures ? std::string(
                                                "--readout-features does not combine with --final-readout select: "
                                                "each of --readout-candidates says whether it reads the features")
                                          : std::string();
             // The name is either empty or one the readout table knows, because the
             // --final-readout row has been checked by now; Named() below relies on that.
             const std::string final = FinalReadoutName(s);
             if (!final.empty() && !ReadoutTable::Named(final)->PredictsRegisterIndex()) return std::string();
             // Reached with an empty name, the fitness's own readout, or with one that predicts a
             // register's index. In both cases the flag is refused; without the flag there is
             // nothing to report.
             return s.readoutFeatures ? std::string("--readout-features needs a --final-readout other than largest")
                                      : std::string();
         }},
        {"readout-candidates", "", &S::readoutCandidates,
         "With --final-readout select and a fitness whose readout reads the registers as a point: the readouts to "
         "choose among, separated by commas, the first preferred "
         "on a tie and scoring the accuracy each generation logs: fitness (the fitness's own) or a readout's "
         "name, +features after it for one that reads the features beside the output registers",
         evolution, "readout-candidates", Saved::unlessDefault, "readout_candidates", Echo::always,
         [](const OptionRow&, const S& s) { return Refusal([&s] { ReadoutCandidateNames(s); }); },
         [](const S& s) { return SelectsReadout(s); }},
        {"margin-weight", "", &S::marginWeight,
         "With --fitness margin: the most the margin loss adds to a program's misses", evolution, "margin-weight",
         Saved::unlessDefault, "margin_weight", Echo::always,
         [](const OptionRow&, const S& s) {
             // The comparison is false for NaN as well. The check runs whatever the fitness is, as
             // CheckSettings does not ask whether a row applies; that test only hides the option
             // from the echoed command.
             return s.marginWeight > 0 && std::isfinite(s.marginWeight)
                        ? ""
                        : std::string("--margin-weight must be a finite number above 0");
         },
         [](const S& s) { return s.fitness == "margin"; }},
        {"class-weight", "", &S::classWeight,
         "Class weights: none, or balanced (each class weighs as much in total; a case weighs the number of "
         "cases over the number of classes times the cases of its class)",
         evolution, "class-weight", Saved::unlessDefault, "", Echo::unlessDefault,
         [](const OptionRow&, const S& s) {
             if (s.classWeight != "none" && s.classWeight != "balanced")
                 return "--class-weight must be none or balanced, not " + s.classWeight;
             // Asks on behalf of --weight too, whose own row has no check, so that a conflict is
             // reported once for either source of case weights.
             return s.classWeight != "none" || !s.weightColumn.empty() ? CaseWeightProblem(s) : std::string();
         }},
        {"validation", "", &S::validation,
         "Hold out this fraction of the training cases, stratified by class and chosen by --seed without a draw "
         "of evolution's random source, and return the program most accurate on them among each generation's "
         "best (0: none; the fittest program is returned)",
         evolution, "validation", Saved::unlessDefault, "validation_fraction", Echo::unlessDefault,
         [](const OptionRow&, const S& s) {
             // With weights, the --class-weight row's check refuses it.
             return s.validation >= 0 && s.validation < 1 ? std::string()
                                                          : std::string("--validation must be at least 0 and below 1");
         }},
        {"early-stopping", "", &S::earlyStopping,
         "With --validation: stop once the validation accuracy has not improved for this many generations (0: "
         "never)",
         evolution, "early-stopping", Saved::unlessDefault, "early_stopping", Echo::unlessDefault,
         [](const OptionRow&, const S& s) {
             // The --validation row stands above this one, so its value is already known to lie
             // from 0 up to but not including 1.
             return s.earlyStopping != 0 && s.validation == 0 ? std::string("--early-stopping needs --validation") : "";
         }},
        {"ensemble", "", &S::ensemble,
         "Members of an ensemble: this many whole runs, one after another, member 1 of --seed and member k of a "
         "seed derived from it, each in members/k of the run folder, combined by --combine (1: one run)",
         evolution, "ensemble", Saved::unlessDefault, "ensemble", Echo::unlessDefault,
         [](const OptionRow& row, const S& s) {
             // Hands over to the shared check for its message. The upper limit is tested only
             // after 0 has been dealt with.
             if (s.ensemble == 0) return AtLeastOne(row, s);
             return s.ensemble > maxMembers ? "--ensemble must be at most " + std::to_string(maxMembers) : "";
         }},
        {"sample", "", &S::sample,
         "The training cases a run (each member of an ensemble) learns from: none (every one) or bootstrap (as "
         "many drawn with replacement, class by class, chosen by --seed without a draw of evolution's random "
         "source)",
         evolution, "sample", Saved::unlessDefault, "sample", Echo::unlessDefault,
         [](const OptionRow&, const S& s) {
             if (s.sample != "none" && s.sample != "bootstrap")
                 return "--sample must be none or bootstrap, not " + s.sample;
             return std::string();
         }},
        {"combine", "", &S::combine,
         "How an ensemble's members make one prediction: vote (each member's class one vote, the most votes "
         "win, a tie the class voted for by the earliest member) or mean (the mean of the members' class "
         "probabilities, the largest wins)",
         evolution, "combine", Saved::unlessDefault, "combine", Echo::unlessDefault,
         [](const OptionRow&, const S& s) {
             // Checked even for a single run, where the rule has no effect and the row's last test
             // keeps it out of the echoed command.
             if (!IsCombineRule(s.combine)) return "--combine must be " + CombineRuleNames() + ", not " + s.combine;
             return std::string();
         },
         [](const S& s) { return s.ensemble > 1; }},
        {"output", "o", &S::output, "Run folder, new or empty (default: the first free runs/run-NNN)", output, "output",
         Saved::always, "", Echo::never},
        {"dump-interval", "", &S::dumpInterval,
         "Write a population dump every this many generations, and one of the initial population (0: none)", output,
         "dump-interval", Saved::always, "", Echo::always},
        {"model-namespace", "", &S::modelNamespace,
         "Namespace of model.h's Predict, so that several models fit in one program", output, "model-namespace",
         Saved::always, "", Echo::always,
         [](const OptionRow&, const S& s) {
             // The name ends up in C++ source, the exported model.h, where a keyword or a stray
             // character would not compile.
             return IsNamespaceName(s.modelNamespace)
                        ? ""
                        : "--model-namespace must be a C++ namespace name (identifiers joined by ::, no keyword), "
                          "not " +
                              s.modelNamespace;
         }},
        {"checkpoint-interval", "", &S::checkpointInterval,
         "Also write a checkpoint every this many generations (0: none by count)", output, "", Saved::never, "",
         Echo::never},
        {"checkpoint-seconds", "", &S::checkpointSeconds,
         "Write a checkpoint once this many seconds have passed since the last (0: none by time); one is always "
         "written when the run stops and at its end",
         output, "", Saved::never, "", Echo::never,
         [](const OptionRow& row, const S& s) {
             const double value = Get<double>(row, s);
             return value >= 0 && std::isfinite(value)
                        ? ""
                        : std::string("--checkpoint-seconds must be a finite number of seconds, at least 0");
         }},
        {"quiet", "q", &S::quiet, "No progress lines (they go to standard error)", output, "", Saved::never, "",
         Echo::never},
        {"progress-interval", "", &S::progressInterval,
         "Off a terminal, seconds between progress lines at most (0: every generation)", output, "", Saved::never, "",
         Echo::never, FiniteSeconds},
        {"threads", "j", &S::threads,
         "Threads evaluating a generation (default 0: as many as the run's work pays for, from one to every core "
         "the process may use); the results are the same for any count",
         "Speed", "", Saved::never, "n_jobs", Echo::never, nullptr, nullptr, false, true},
    };
    rows.insert(rows.end(), rest.begin(), rest.end());
    return rows;
}

/// The checks across the weights: each kind of part needs one weight above
/// 0, and each sum must be finite, or every draw would pick the last entry.
std::string CheckWeightSums(const EvolveSettings& s) {
    // Written as a negated > so that a NaN sum would be refused as well. Overflow is not caught
    // here: two weights of 1e308 add up to infinity, which is above 0, and get their message from
    // the finiteness test further down.
    if (!(s.constantWeight + s.featureWeight + s.registerWeight > 0))
        return "at least one of --constant-weight, --feature-weight and --register-weight must be above 0";
    // One pass gathers both lists of names and the total; which list the last message uses is
    // known only after the loop.
    std::string operationNames, coreNames;
    double operationTotal = 0;
    bool coreOnly = true;
    const auto table = Quorin::OperationTable<double>::Table();
    for (const Quorin::OperationRow<double>& row : table) {
        const std::string name = std::string("--") + row.optionName + "-weight";
        // Joins three names as "a, b and c". The last row is recognised by its address, so the
        // loop has to take `row` by reference: a copy would never lie just before the table's end.
        const char* separator = operationNames.empty() ? "" : &row + 1 == table.end() ? " and " : ", ";
        operationNames += separator + name;
        const double weight = OperationWeight(s, row);
        operationTotal += weight;
        // One nonzero weight outside the core set is enough to make the message name every
        // operation, since that weight is then part of the sum.
        if (IsCoreOperation(row))
            coreNames += (coreNames.empty() ? "" : " and ") + name;
        else if (weight != 0)
            coreOnly = false;
    }
    if (!(operationTotal > 0)) return "at least one of " + operationNames + " must be above 0";
    if (!std::isfinite(s.constantWeight + s.featureWeight + s.registerWeight))
        return "the sum of --constant-weight, --feature-weight and --register-weight must be a finite number";
    // Named as they always were while only the core set has weights.
    if (!std::isfinite(operationTotal))
        return "the sum of " + (coreOnly ? coreNames : operationNames) + " must be a finite number";
    return "";
}

}  // namespace

// Finds a short decimal text that reads back as exactly the same double, trying from 6 significant
// digits up to 17. 0.1 is done at once as "0.1"; a third fails as 0.333333 and goes on to
// 0.3333333333333333, at 16 digits. A repeated command thus runs with the very same value.
std::string NumberText(double value) {
    for (int precision = 6; precision <= std::numeric_limits<double>::max_digits10; ++precision) {
        std::ostringstream out;
        out << std::setprecision(precision) << value;
        if (std::strtod(out.str().c_str(), nullptr) == value) return out.str();
    }
    // A NaN gets here, as it equals nothing, not even the value read back from its own text.
    return DoubleLiteral(value);
}

// Quotes a word for a POSIX shell, and only when needed, so that common commands stay readable.
std::string ShellWord(const std::string& text) {
    // A list of harmless characters and not of special ones: whatever is not known to be plain
    // gets quoted. The empty word must be quoted too, or the shell would drop it and the option
    // before it would take the next word as its value.
    const bool plain = !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || std::string("-_./=+,:@%").find(c) != std::string::npos;
    });
    if (plain) return text;
    std::string quoted = "'";
    // Within single quotes a POSIX shell gives no character a special meaning, but a single quote
    // ends them. Each one in the text therefore closes the quotes, adds an escaped quote and opens
    // them again: it's becomes 'it'\''s'.
    for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

// The numbers are positions in the variant of member pointers that `field` holds, so reordering
// its types means changing the cases here. A switch takes no value and falls to the empty default.
std::string OptionRow::TypeName() const {
    switch (field.index()) {
        case 0:
            return "UINT";
        case 1:
            return "FLOAT";
        case 2:
            return "TEXT";
        default:
            return "";
    }
}

// Gives the setting as it would be typed on the command line. A switch gives "", since its
// presence is its value; CommandLine handles switches before it comes here.
std::string OptionRow::ValueText(const EvolveSettings& s) const {
    return std::visit(
        [&s](auto member) {
            // A reference, so that a string is not copied just to be inspected. This makes
            // decltype(value) a const reference, which std::decay_t strips before the types are
            // compared.
            const auto& value = s.*member;
            using Value = std::decay_t<decltype(value)>;
            if constexpr (std::is_same_v<Value, unsigned>) return std::to_string(value);
            if constexpr (std::is_same_v<Value, double>) return NumberText(value);
            if constexpr (std::is_same_v<Value, std::string>) return value;
            return std::string();
        },
        field);
}

// Reads a freshly made EvolveSettings, so the documented default follows the initialiser in the
// struct and cannot drift from it.
std::string OptionRow::DefaultText() const { return ValueText(EvolveSettings()); }

// Compares the stored values exactly, doubles included, and not their texts.
bool OptionRow::IsDefault(const EvolveSettings& s) const {
    static const EvolveSettings defaults;
    return std::visit([&s](auto member) { return s.*member == defaults.*member; }, field);
}

// Differs from IsDefault for the five settings EarlierDefaults changes: a generation limit of 300
// is the default here and 50 is not, while IsDefault says the opposite.
bool OptionRow::IsEarlierDefault(const EvolveSettings& s) const {
    static const EvolveSettings defaults = EarlierDefaults();
    return std::visit([&s](auto member) { return s.*member == defaults.*member; }, field);
}

// Built on the first call and kept until the program ends, so references to its rows stay valid.
// An exception while building leaves the table unmade, and the next call tries again.
const std::vector<OptionRow>& EvolveOptions() {
    static const std::vector<OptionRow> rows = MakeEvolveOptions();
    return rows;
}

// Takes the name without its dashes, as in "max-length". An unknown name is a mistake in the
// calling code and so throws; it does not return a null the caller would have to test.
const OptionRow& EvolveOption(const std::string& name) {
    for (const OptionRow& row : EvolveOptions())
        if (row.name == name) return row;
    throw std::invalid_argument("EvolveOption - no option --" + name);
}

// Returns a reference so that a caller can set the weight as well as read it. Like the const form
// below, it throws for an operation without a field.
double& OperationWeight(EvolveSettings& s, const Quorin::OperationRow<double>& row) { return s.*WeightField(row); }

double OperationWeight(const EvolveSettings& s, const Quorin::OperationRow<double>& row) { return s.*WeightField(row); }

// Returns the first problem's message, or "" when there is none. The sums come last because they
// presume what the rows have checked: that each weight by itself is finite and not negative.
std::string CheckSettings(const EvolveSettings& s) {
    for (const OptionRow& row : EvolveOptions()) {
        // Rows without a check hold an empty std::function, and calling one would throw
        // std::bad_function_call.
        if (!row.check) continue;
        const std::string problem = row.check(row, s);
        if (!problem.empty()) return problem;
    }
    return CheckWeightSums(s);
}

// Takes the four texts rather than an EvolveSettings, so the rules can be applied to CSV options
// that come from elsewhere. Returns "" when they are fine.
std::string CheckCsvOptions(const std::string& target, const std::string& ignore, const std::string& delimiter,
                            const std::string& decimal) {
    (void)target;  // any name or number: the header decides
    // "id,,leak" is refused, with the whole list in the message, since an empty name has no place
    // to point at.
    for (const std::string& column : IgnoredColumns(ignore))
        if (column.empty()) return "--ignore holds an empty column name: " + ignore;
    // Quotes, line ends and the space are excluded. Size counts bytes, so a character that takes
    // several bytes in UTF-8 is refused as well.
    const bool oneCharacter = delimiter.size() == 1 && std::string("\"\r\n ").find(delimiter[0]) == std::string::npos;
    if (delimiter != "auto" && delimiter != "tab" && !oneCharacter)
        return "--delimiter must be auto, tab or one character other than a quote or a blank, not " + delimiter;
    if (decimal != "." && decimal != ",") return "--decimal must be . or , not " + decimal;
    // Happens when both are a comma: "1,5" could then be one number or two fields. "auto" never
    // equals a decimal mark, so only a delimiter that was given can fail here.
    if (delimiter == decimal) return "--delimiter and --decimal must differ";
    return "";
}

// Presumes texts that CheckCsvOptions accepts and does not test them again: of a longer delimiter
// it would quietly use the first character, "semicolon" giving 's'.
CsvLayout CsvLayoutOf(const std::string& target, const std::string& ignore, const std::string& delimiter,
                      const std::string& decimal) {
    CsvLayout layout;
    layout.target = target;
    layout.ignore = IgnoredColumns(ignore);
    // 0 stands for "auto", the separator still to be found from the header; the word "tab" is
    // turned into the character itself.
    layout.delimiter = delimiter == "auto" ? 0 : delimiter == "tab" ? '\t' : delimiter[0];
    layout.decimal = decimal[0];
    return layout;
}

CsvLayout CsvLayoutOf(const EvolveSettings& s) { return CsvLayoutOf(s.target, s.ignore, s.delimiter, s.decimal); }

// Looks only at the hold-out, not at whether weights are in use: the caller asks once it knows
// that they are, as the --class-weight row does.
std::string CaseWeightProblem(const EvolveSettings& s) {
    // The hold-out is drawn after the cases are weighed.
    if (s.validation > 0) return "--validation does not combine with --weight or --class-weight";
    return "";
}

// Writes the options in table order, leaving out those that have no effect or need no mention. The
// tests whether a row applies may parse the readout candidates and throw, so the settings should
// have passed CheckSettings.
std::string CommandLine(const EvolveSettings& settings, unsigned registers) {
    // The count the run chose, so that the command gives the same count
    // whatever a later default would choose.
    EvolveSettings s = settings;
    // If the run chose 32 registers, the command says --registers 32. A count the user gave is
    // left alone.
    if (s.registers == 0) s.registers = registers;
    std::string command = "quorin evolve";
    for (const OptionRow& row : EvolveOptions()) {
        if (row.echo == Echo::never || (row.applies && !row.applies(s))) continue;
        const bool isSwitch = std::holds_alternative<bool EvolveSettings::*>(row.field);
        if (isSwitch) {
            // A switch is written when its field differs from the value it has without the switch.
            // --no-scale is negated: `scale` at true equals that and writes nothing, `scale` at
            // false writes the flag. For an ordinary switch the flag appears when the field is
            // true.
            if (Get<bool>(row, s) != row.negated) command += " " + row.Flag();
            continue;
        }
        const std::string value = row.ValueText(s);
        // Rows that are always echoed write even an empty value, as ''. An empty --final-readout
        // needs this: left out, the command would run with the default "select" instead.
        if (row.echo == Echo::whenSet && value.empty()) continue;
        if (row.echo == Echo::unlessDefault && row.IsDefault(s)) continue;
        // The training file is an argument without a flag, so its value stands alone. Quoting
        // happens here, at the end, because the tests above need the bare value.
        command += (row.IsArgument() ? " " : " " + row.Flag() + " ") + ShellWord(value);
    }
    return command;
}

// Writes one line for each row of the table, those the echoed command never mentions included, so
// a new option is documented as soon as it has a row.
std::string OptionsMarkdown() {
    const auto cell = [](std::string text) {
        std::string escaped;
        // A bare | would end the cell and shift the columns after it, even inside backquotes.
        for (char c : text) escaped += c == '|' ? std::string("\\|") : std::string(1, c);
        return escaped;
    };
    std::ostringstream out;
    out << "| option | default | Python | meaning |\n|---|---|---|---|\n";
    for (const OptionRow& row : EvolveOptions()) {
        // Gives, for example, "-p, --population UINT". The type is left out for a switch and for
        // the argument, which take no value after a flag.
        std::string names = row.shortName.empty() ? "" : "-" + row.shortName + ", ";
        names += row.Flag();
        if (!row.IsArgument() && !row.TypeName().empty()) names += " " + row.TypeName();
        std::string byDefault = row.DefaultText();
        // Where 0 means that the program chooses, as for --registers and --threads, a printed 0
        // would read as a real count, so the cell stays blank and the help text explains the
        // choice.
        if (row.zeroIsAutomatic || byDefault.empty()) byDefault = "";
        out << "| `" << cell(names) << "` | " << (byDefault.empty() ? "" : "`" + cell(byDefault) + "`") << " | "
            << (row.pythonName.empty() ? "" : "`" + row.pythonName + "`") << " | " << cell(row.help) << " |\n";
    }
    return out.str();
}

}  // namespace QuorinTool
