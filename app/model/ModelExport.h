#pragma once

#include <memory>
#include <string>
#include <vector>

#include "Program.h"
#include "data/FeatureScaling.h"
#include "model/Readout.h"

namespace QuorinTool {

/// What an exported header says about its model besides the program.
struct ModelDescription {
    std::string namespaceName = "QuorinModel";  ///< the namespace that holds Predict
    std::vector<std::string> comments;          ///< lines of the opening comment
    std::vector<std::string> featureNames;      ///< one per feature, for the comments
    std::vector<std::string> classLabels;       ///< one per class, returned by ClassName
    /// The rule Predict follows, fitted to the training cases.
    std::shared_ptr<const IReadout> readout = ReadoutTable::Named("largest");
};

/// A self-contained C++17 header with `unsigned Predict(const
/// std::vector<double>& features)` and `std::vector<double> Registers(...)`
/// in `description.namespaceName`: they scale the raw features with
/// `scaling` and run `program` as the library does, so they return the very
/// registers and class the library computes for the same case. The program
/// is written simplified (SimplifiedProgram: its effective instructions,
/// which give the same registers bit for bit), with constants that read back
/// exactly.
std::string ExportHeader(const Quorin::MultiClassProgram<double>& program, const FeatureScaling& scaling,
                         const ModelDescription& description);

/// One member of an ensemble as model.h writes it: its program (not
/// owned), its scaling and its fitted readout.
struct ExportedMember {
    const Quorin::MultiClassProgram<double>* program = nullptr;
    FeatureScaling scaling;
    std::shared_ptr<const IReadout> readout;
};

/// A self-contained C++17 header of an ensemble: each member as ExportHeader
/// writes one model, in `description.namespaceName`::memberK, and in
/// `description.namespaceName` itself the counts, ClassName and a Predict
/// that combines the members' Predict by `combine` (see Ensemble.h), as
/// `quorin predict` does. `description.readout` is not used. Throws
/// std::invalid_argument for no members or an unknown rule.
std::string ExportEnsembleHeader(const std::vector<ExportedMember>& members, const std::string& combine,
                                 const ModelDescription& description);

/// `value` as a C++ double literal that reads back to exactly `value`.
std::string DoubleLiteral(double value);

}  // namespace QuorinTool
