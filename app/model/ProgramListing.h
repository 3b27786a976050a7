#pragma once

#include <functional>
#include <string>
#include <vector>

#include "Program.h"
#include "ProgramDescription.h"
#include "SimplifiedProgram.h"
#include "data/FeatureScaling.h"
#include "model/ModelFile.h"
#include "model/Readout.h"

namespace QuorinTool {

/// The simplified form of `program`, over `registers` registers of which
/// the first `outputs` are results, for features mapped by `scaling`: a
/// scaled feature, 2 * q - 1, is never -0, so x + 0 is x for it.
Quorin::SimplifiedProgram<double> Simplify(const Quorin::ProgramDescription<double>& program, unsigned registers,
                                           unsigned outputs, const FeatureScaling& scaling);
/// The same for a program over its own registers and outputs.
Quorin::SimplifiedProgram<double> Simplify(const Quorin::IProgram<double>& program, const FeatureScaling& scaling);
/// The same for a model's program.
Quorin::SimplifiedProgram<double> Simplify(const Model& model);

/// How `quorin show` writes a program.
enum class ListingFormat { text, c, python };

/// What a listing names besides the statements.
struct ListingNames {
    std::vector<std::string> features;  ///< the data's own names, one per feature
    std::vector<std::string> classes;   ///< the label of each class number
    /// How the registers name the class: the readout's `ListingRule`.
    std::string rule = ReadoutTable::Named("largest")->ListingRule();
};

/// `program` for a reader: with `text`, one statement a line ("if (a < b)
/// r[0] = petal_length * 0.5"), features by name and constants in six
/// digits; with `c` or `python`, a function to paste that takes the raw
/// features, scales them with `scaling` and returns the output registers,
/// every constant exact, so it computes the very bits the library does.
std::string ProgramListing(const Quorin::SimplifiedProgram<double>& program, const FeatureScaling& scaling,
                           const ListingNames& names, ListingFormat format);

/// The line before a text listing: what it is, and what the features are.
std::string ProgramHeading(const FeatureScaling& scaling);

/// The statements of `program` as C and C++ statements over the arrays `r`
/// (the registers) and whatever `feature` names, one a line after `indent`.
std::string CStatements(const Quorin::SimplifiedProgram<double>& program,
                        const std::function<std::string(unsigned)>& feature, const std::string& indent);

/// The features `program` reads and how often, most read first: "petal_width
/// 3, petal_length 1 (2 of 4 features)", or "none (0 of 4 features)".
std::string FeatureUsageText(const std::vector<unsigned>& usage, const std::vector<std::string>& featureNames);

/// `value` in the fewest digits that read back to exactly `value`, as a C,
/// C++ and Python literal ("0.5", "3.0", "1e-07"). Throws
/// std::invalid_argument for a value that is not finite.
std::string ShortestLiteral(double value);

}  // namespace QuorinTool
