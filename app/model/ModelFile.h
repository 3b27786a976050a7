#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "ProgramDescription.h"
#include "data/DataLoader.h"
#include "data/FeatureScaling.h"
#include "model/Readout.h"
#include "model/ReadoutChoice.h"

namespace QuorinTool {

/// The version the tool writes into its files and prints for --version.
constexpr const char* toolVersion = QUORIN_VERSION;

/// A model or checkpoint file that cannot be used; the message names the
/// file and what is wrong ("FILE: reason").
class ModelError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/// `value` as a JSON number that reads back to the same bits. Throws
/// std::invalid_argument for a value JSON cannot hold (infinite or NaN).
nlohmann::json ExactNumber(double value);

/// The program as JSON: {"instructions": [{"operation": "+", "destination":
/// 0, "first": {"feature": 2}, "second": {"constant": 0.5}, "intron":
/// false}, ...], "fitness": 3, "fitnessCurrent": true}. A source is
/// {"constant": value}, {"feature": index} or {"register": index}. Every
/// number reads back exactly.
nlohmann::json ProgramToJson(const Quorin::ProgramDescription<double>& program);

/// The program `json` describes. Throws std::invalid_argument naming the
/// first part that is missing or not as ProgramToJson writes it. Does not
/// check indices against a configuration: Quorin::ReadProgram does.
Quorin::ProgramDescription<double> ProgramFromJson(const nlohmann::json& json);

/// Everything `quorin predict` needs to apply the best program of a run to
/// new data, and what the run was.
struct Model {
    std::string toolVersion;                  ///< the version of the tool that wrote it
    DataFormat format = DataFormat::Csv;      ///< the training file's format
    std::vector<std::string> columnNames;     ///< CSV: the training header, class column included
    std::string classColumn;                  ///< CSV: the name of the class column
    std::vector<std::string> ignoredColumns;  ///< CSV: the training header's columns left out
    std::vector<std::string> featureNames;    ///< one per feature, in the order of the training file
    std::vector<std::string> classLabels;     ///< the text of each class number
    unsigned numRegisters = 0;
    unsigned numOutputs = 0;  ///< output registers, the first ones; 0: every register is one
    FeatureScaling scaling;
    Quorin::ProgramDescription<double> program;
    /// The rule that turns the output registers into a class, fitted to
    /// the training cases: the largest register unless the model says else.
    std::shared_ptr<IReadout> readout = ReadoutTable::Named("largest");
    /// How a run chose `readout`, when it chose: written for a model of one
    /// member, never read back.
    std::shared_ptr<const ReadoutChoice> readoutChoice;
    nlohmann::json options;  ///< the settings of the run, as the run wrote them
    /// An ensemble's members, each a whole model of the same features,
    /// classes and registers with its own scaling, program and readout; the
    /// model's own scaling, program and readout are the first member's.
    /// Empty for a model of one program.
    std::vector<Model> members;
    std::string combine;  ///< how an ensemble's members' predictions become one (see Ensemble.h)

    /// The registers that score the classes.
    unsigned NumberOfOutputs() const { return numOutputs != 0 ? numOutputs : numRegisters; }
    bool IsEnsemble() const { return !members.empty(); }
    /// The members' readouts, in member order, as Combine takes them.
    std::vector<const IReadout*> MemberReadouts() const {
        std::vector<const IReadout*> readouts;
        for (const Model& member : members) readouts.push_back(member.readout.get());
        return readouts;
    }
};

/// The ensemble of `members`, models of one run's members (MakeModel of
/// the same training data and registers), combined by `combine`; `options`
/// are the ensemble run's settings.
Model MakeEnsembleModel(std::vector<Model> members, const std::string& combine, const nlohmann::json& options);

/// The model of `program`, a run's best, trained on `training` with
/// `registers` registers and `scaling`; `options` are the run's settings.
/// Intron flags are marked afresh on a copy. Throws std::invalid_argument
/// for a program of parts of the caller's own or a value JSON cannot hold.
Model MakeModel(const Quorin::MultiClassProgram<double>& program, const Dataset& training, unsigned registers,
                const FeatureScaling& scaling, const nlohmann::json& options);

/// The text of a model.json: one JSON object, two-space indented, ending in a
/// line break.
std::string ModelJson(const Model& model);

/// The model in `text`; `fileName` only names the source in messages.
/// Throws ModelError when the text is not a model this tool can use.
Model ParseModel(const std::string& text, const std::string& fileName);

/// The model in `path`: a model.json, or a run folder holding one. Throws
/// ModelError naming the file when it cannot be read or used.
Model LoadModel(const std::string& path);

}  // namespace QuorinTool
