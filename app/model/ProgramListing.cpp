/*
 * Turns a simplified program into text: a short listing for reading, or a C or Python function
 * that computes the same registers. Simplify builds the statement list from a description, a live
 * program or a saved model, and ProgramListing walks it in order. The formats share the helpers
 * for values and guards, and differ in the operand callback, which decides how constants, features
 * and registers are spelled. The generated functions scale each feature they read into a local
 * first, so their statements work on the same scaled values as the program.
 */
#include "model/ProgramListing.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <locale>
#include <set>
#include <sstream>
#include <stdexcept>

#include "OperationTable.h"
#include "ProgramDescription.h"

namespace QuorinTool {

namespace {

using Statement = Quorin::SimplifiedStatement<double>;
using Argument = Quorin::ArgumentDescription<double>;
using Operand = std::function<std::string(const Argument&)>;

/// A constant as the library's texts write it: six significant digits.
std::string SixDigits(double value) {
    // The stream's default precision gives the six digits, so 0.123456789 becomes 0.123457. The
    // classic locale keeps a decimal point even where the global locale would write a comma.
    std::ostringstream out;
    out.imbue(std::locale::classic());
    out << value;
    return out.str();
}

// Needs no brackets, since a statement or guard holds a single operation on two plain operands.
std::string Expression(const Argument& a, const std::string& symbol, const Argument& b, const Operand& operand) {
    return operand(a) + " " + symbol + " " + operand(b);
}

/// The statement's value as an expression. The text writes the library's
/// symbols, as its program texts do; code spells out the protected division.
std::string Value(const Statement& statement, const Operand& operand, ListingFormat format) {
    // A statement without an operation is a plain copy of its first operand, and there is no table
    // row to look up.
    if (statement.operation.empty()) return operand(statement.first);
    const Quorin::OperationRow<double>& row = Quorin::SimplifiedProgram<double>::Row(statement.operation);
    const bool python = format == ListingFormat::python;
    // A constant divisor left in place is finite, not zero: a plain quotient.
    if (format == ListingFormat::text || row.kernel != Quorin::OperationKernel::divide || statement.second.type == 0)
        return Expression(statement.first, row.symbol, statement.second, operand);
    // Here the divisor is a feature or register, so its value is known only at run time and the
    // check has to be written out. In the Python form, b - b is 0 for a finite b and NaN for an
    // infinite or NaN one, so the value is a whenever b is zero or not finite.
    const std::string a = operand(statement.first), b = operand(statement.second);
    if (python) return "(" + a + " / " + b + " if " + b + " != 0.0 and " + b + " - " + b + " == 0.0 else " + a + ")";
    // The row's own export: "$d = (...) ? $a / $b : $a;" without "$d = ".
    const std::string text = Quorin::OperationTable<double>::ExportStatement(row, "", a, b);
    // With an empty destination the export starts with " = ", three characters, and ends with ";".
    // Dropping both leaves size - 4 characters, the bare expression. A change to the shape of that
    // export breaks this cut.
    return text.substr(3, text.size() - 4);
}

// All guards must hold for the statement to run. Comparisons bind tighter than both && and
// Python's and, so the parts are joined without brackets. The result is empty for a statement
// without guards, which callers test before writing an if.
std::string Guards(const Statement& statement, const Operand& operand, const char* conjunction) {
    std::string text;
    for (const Quorin::SimplifiedGuard<double>& guard : statement.guards)
        text += (text.empty() ? "" : conjunction) + Expression(guard.first, guard.operation, guard.second, operand);
    return text;
}

// The array name r must match the one the generated functions declare, and it is why Identifiers
// reserves "r".
std::string RegisterText(unsigned index) { return "r[" + std::to_string(index) + "]"; }

/// `names` made into distinct identifiers of C and Python that name no
/// keyword and none of the listing's own variables.
std::vector<std::string> Identifiers(const std::vector<std::string>& names) {
    static const std::set<std::string> taken = {
        "r",        "features", "scores",  "auto",   "break",    "case",     "char",     "const",     "continue",
        "default",  "do",       "double",  "else",   "enum",     "extern",   "float",    "for",       "goto",
        "if",       "inline",   "int",     "long",   "register", "restrict", "return",   "short",     "signed",
        "sizeof",   "static",   "struct",  "switch", "typedef",  "union",    "unsigned", "void",      "volatile",
        "while",    "and",      "as",      "assert", "async",    "await",    "class",    "def",       "del",
        "elif",     "except",   "finally", "from",   "global",   "import",   "in",       "is",        "lambda",
        "nonlocal", "not",      "or",      "pass",   "raise",    "try",      "with",     "yield",     "None",
        "True",     "False",    "bool",    "new",    "delete",   "this",     "template", "namespace", "true",
        "false",    "NULL",     "nullptr", "main",   "print",    "len",      "range"};
    std::vector<std::string> identifiers;
    std::set<std::string> used;
    for (std::size_t i = 0; i < names.size(); ++i) {
        // Each byte is mapped by itself, so a two-byte UTF-8 letter becomes two underscores.
        std::string id;
        // Bytes beyond ASCII are neither letters nor digits in the classic locale.
        for (char c : names[i]) id += std::isalnum(c, std::locale::classic()) || c == '_' ? c : '_';
        // An identifier cannot be empty or start with a digit: "2nd width" becomes "f_2nd_width".
        if (id.empty() || std::isdigit(id[0], std::locale::classic())) id = "f_" + id;
        if (taken.count(id)) id += "_";
        const std::string base = id;
        // Different names can collapse into one identifier: "a b", "a-b" and "a_b" become a_b,
        // a_b_2 and a_b_3. Each suffixed candidate is checked too, so it cannot clash with an
        // earlier column that already had that name.
        for (unsigned n = 2; used.count(id); ++n) id = base + "_" + std::to_string(n);
        used.insert(id);
        identifiers.push_back(id);
    }
    return identifiers;
}

std::string RawFeature(unsigned i) { return "features[" + std::to_string(i) + "]"; }

/// The scaled value of raw feature `raw`, as FeatureScaling::Apply computes it.
std::string Scaled(const FeatureScaling& scaling, unsigned i, const std::string& raw) {
    if (scaling.IsIdentity()) return raw;
    // A feature of zero width has no range to divide by, so it is written as a constant.
    if (scaling.Width()[i] == 0) return "0.0";
    // With minimum 2 and width 4, a raw 3 gives 2 * ((3 - 2) / 4) - 1 = -0.5. The spaces around
    // the minus matter for a negative minimum: "x - -1.5" is valid C, while "x--1.5" would read as
    // a decrement.
    return "2.0 * ((" + raw + " - " + ShortestLiteral(scaling.Minimum()[i]) + ") / " +
           ShortestLiteral(scaling.Width()[i]) + ") - 1.0";
}

std::string ClassesComment(const ListingNames& names, unsigned outputs) {
    std::string classes;
    for (std::size_t c = 0; c < names.classes.size(); ++c) classes += (c ? ", " : "") + names.classes[c];
    std::string text = "The " + std::to_string(outputs) + " output registers for one case of raw features";
    text += "; " + names.rule;
    if (!classes.empty()) text += " (" + classes + ")";
    return text + ".";
}

}  // namespace

Quorin::SimplifiedProgram<double> Simplify(const Quorin::ProgramDescription<double>& program, unsigned registers,
                                           unsigned outputs, const FeatureScaling& scaling) {
    // Raw features may be -0, and -0 + 0 is +0, so the simplifier has to know when the features
    // are unscaled.
    return Quorin::SimplifiedProgram<double>(program, registers, outputs, scaling.IsIdentity());
}

Quorin::SimplifiedProgram<double> Simplify(const Quorin::IProgram<double>& program, const FeatureScaling& scaling) {
    return Simplify(Quorin::DescribeProgram(program), program.NumberOfRegisters(), program.OutputRegisters().Size(),
                    scaling);
}

Quorin::SimplifiedProgram<double> Simplify(const Model& model) {
    // NumberOfOutputs resolves a stored 0 to the full register count.
    return Simplify(model.program, model.numRegisters, model.NumberOfOutputs(), model.scaling);
}

std::string ProgramHeading(const FeatureScaling& scaling) {
    return std::string("Best program (effective instructions, simplified; features ") +
           (scaling.IsIdentity() ? "raw" : "scaled onto [-1, 1] by the training range") + "):\n";
}

std::string ShortestLiteral(double value) {
    if (!std::isfinite(value)) throw std::invalid_argument("ShortestLiteral - a value that is not finite");
    std::string text;
    // Seventeen significant digits are enough for any double, so the loop ends with an exact text
    // at the latest there. 0.1 stops after one digit, while 0.1 + 0.2 needs all 17.
    for (int digits = 1; digits <= 17; ++digits) {
        std::ostringstream out;
        out.imbue(std::locale::classic());
        out.precision(digits);
        out << value;
        text = out.str();
        std::istringstream back(text);
        back.imbue(std::locale::classic());
        double read = 0;
        back >> read;
        // -0 equals 0 in a plain comparison, so the sign is compared as well.
        if (read == value && std::signbit(read) == std::signbit(value)) break;
    }
    // A bare "3" would be an int in C and becomes "3.0"; "1e-07" is already a floating literal.
    if (text.find_first_of(".e") == std::string::npos) text += ".0";
    return text;
}

std::string CStatements(const Quorin::SimplifiedProgram<double>& program,
                        const std::function<std::string(unsigned)>& feature, const std::string& indent) {
    // Argument type 0 is a constant, 1 a feature and anything else a register.
    const Operand operand = [&](const Argument& a) {
        return a.type == 0 ? ShortestLiteral(a.value) : a.type == 1 ? feature(a.index) : RegisterText(a.index);
    };
    std::string text;
    for (const Statement& statement : program.Statements()) {
        text += indent;
        // The if governs just the one assignment after it, so no braces are needed; when a guard
        // fails, the register keeps its value.
        if (!statement.guards.empty()) text += "if (" + Guards(statement, operand, " && ") + ") ";
        text += RegisterText(statement.destination) + " = " + Value(statement, operand, ListingFormat::c) + ";\n";
    }
    return text;
}

std::string ProgramListing(const Quorin::SimplifiedProgram<double>& program, const FeatureScaling& scaling,
                           const ListingNames& names, ListingFormat format) {
    const unsigned numFeatures = static_cast<unsigned>(names.features.size());
    const std::vector<unsigned> usage = program.FeatureUsage(numFeatures);
    const unsigned registers = program.NumberOfRegisters(), outputs = program.NumberOfOutputs();
    if (format == ListingFormat::text) {
        // Feature names stand for the scaled values here, as ProgramHeading tells the reader. An
        // index beyond the names throws std::out_of_range.
        const Operand operand = [&](const Argument& a) {
            return a.type == 0 ? SixDigits(a.value) : a.type == 1 ? names.features.at(a.index) : RegisterText(a.index);
        };
        std::string text;
        for (const Statement& statement : program.Statements()) {
            if (!statement.guards.empty()) text += "if (" + Guards(statement, operand, " && ") + ") ";
            text += RegisterText(statement.destination) + " = " + Value(statement, operand, ListingFormat::text) + "\n";
        }
        if (program.Statements().empty()) text += "(no statement: every output register stays 0)\n";
        return text;
    }
    const std::vector<std::string> ids = Identifiers(names.features);
    const bool python = format == ListingFormat::python;
    std::string text;
    const std::string about = ClassesComment(names, outputs);
    if (python) {
        text += "def scores(features):\n";
        text += "    \"\"\"" + about + "\"\"\"\n";
    } else {
        text += "/* " + about + " */\n";
        // C has no arrays of length zero, so a program without features still declares one
        // element.
        text += "void scores(const double features[" + std::to_string(std::max(numFeatures, 1u)) + "], double out[" +
                std::to_string(outputs) + "]) {\n";
    }
    // Only features the program reads get a local, which avoids unused variables in the pasted
    // code.
    for (unsigned i = 0; i < numFeatures; ++i)
        if (usage[i] > 0)
            text += std::string(python ? "    " : "    const double ") + ids[i] + " = " +
                    Scaled(scaling, i, RawFeature(i)) + (python ? "\n" : ";\n");
    if (python) {
        text += "    r = [0.0] * " + std::to_string(registers) + "\n";
        const Operand operand = [&](const Argument& a) {
            return a.type == 0 ? ShortestLiteral(a.value) : a.type == 1 ? ids.at(a.index) : RegisterText(a.index);
        };
        for (const Statement& statement : program.Statements()) {
            std::string indent = "    ";
            if (!statement.guards.empty()) {
                text += indent + "if " + Guards(statement, operand, " and ") + ":\n";
                indent += "    ";
            }
            text += indent + RegisterText(statement.destination) + " = " +
                    Value(statement, operand, ListingFormat::python) + "\n";
        }
        text += "    return r[:" + std::to_string(outputs) + "]\n";
        return text;
    }
    text += "    double r[" + std::to_string(registers) + "] = {0};\n";
    text += CStatements(
        program, [&](unsigned i) { return ids.at(i); }, "    ");
    text += "    for (int i = 0; i < " + std::to_string(outputs) + "; ++i) out[i] = r[i];\n";
    text += "}\n";
    return text;
}

std::string FeatureUsageText(const std::vector<unsigned>& usage, const std::vector<std::string>& featureNames) {
    std::vector<std::size_t> order;
    for (std::size_t i = 0; i < usage.size(); ++i)
        if (usage[i] > 0) order.push_back(i);
    // The stable sort keeps features of equal use in data order: usage 1, 0, 3, 1 for a, b, c, d
    // gives "c 3, a 1, d 1 (3 of 4 features)".
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return usage[a] > usage[b]; });
    std::string text;
    for (std::size_t i : order)
        text += (text.empty() ? "" : ", ") + featureNames.at(i) + " " + std::to_string(usage[i]);
    if (text.empty()) text = "none";
    return text + " (" + std::to_string(order.size()) + " of " + std::to_string(usage.size()) + " features)";
}

}  // namespace QuorinTool
