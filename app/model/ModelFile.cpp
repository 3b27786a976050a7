/*
 * Converts a model between its in-memory form and the JSON text of a model file, and builds the
 * in-memory form from a training run. On the way out, MakeModel describes one program,
 * MakeEnsembleModel joins several such models, and ModelJson turns either into text. On the way
 * back, LoadModel finds and reads the file and ParseModel checks it field by field, so that a
 * returned model has a program the library could build with the stated registers and features.
 * WriteMember and ReadMember hold the part that belongs to one program, used at the top level for
 * a single model and once per member for an ensemble. Helpers report bad content as
 * std::invalid_argument, which ParseModel turns into a ModelError that names the file.
 */
#include "model/ModelFile.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <stdexcept>

#include "Config.h"
#include "files/CheckedFile.h"
#include "files/JsonText.h"
#include "model/Ensemble.h"
#include "model/ProgramListing.h"

namespace QuorinTool {

namespace {

using nlohmann::json;

// Written as "format" and compared in ParseModel before any other key is looked at.
const char* const modelFormat = "quorin-model";
// A model of one program is written as version 1 has always been; an
// ensemble, which version 1 readers cannot use, as version 2.
constexpr unsigned modelFormatVersion = 1;
constexpr unsigned ensembleFormatVersion = 2;

/// The member `key` of the object `object`; `where` names the object in
/// messages.
const json& Member(const json& object, const char* key, const std::string& where) {
    // The type is tested first because find is only meaningful on an object. The returned
    // reference points into `object`, so the parsed document has to outlive its use.
    if (!object.is_object()) throw std::invalid_argument(where + " is not an object");
    const auto found = object.find(key);
    if (found == object.end()) throw std::invalid_argument(where + " has no \"" + key + "\"");
    return *found;
}

// Accepts integers as well as fractions, so 1 and 1.0 read as the same double.
double ReadNumber(const json& value, const std::string& where) {
    if (!value.is_number()) throw std::invalid_argument(where + " is not a number");
    const double number = value.get<double>();
    if (!std::isfinite(number)) throw std::invalid_argument(where + " is not a finite number");
    return number;
}

unsigned ReadIndex(const json& value, const std::string& where) {
    // The parser stores -1 as signed and 2.0 as floating point, so both are refused here. The
    // value is compared in 64 bits before it is narrowed; otherwise 4294967296 would wrap to 0 and
    // pass as a valid index. The type test has to come first, since get throws a different
    // exception on a string.
    if (!value.is_number_unsigned() || value.get<unsigned long long>() > 0xffffffffull)
        throw std::invalid_argument(where + " is not an unsigned integer");
    return value.get<unsigned>();
}

bool ReadFlag(const json& value, const std::string& where) {
    if (!value.is_boolean()) throw std::invalid_argument(where + " is not true or false");
    return value.get<bool>();
}

std::string ReadText(const json& value, const std::string& where) {
    if (!value.is_string()) throw std::invalid_argument(where + " is not a string");
    return value.get<std::string>();
}

// Element positions in messages count from 0, as in "features"[2] for the third name. An empty
// array gives an empty vector; callers that need at least one entry check that themselves.
std::vector<std::string> ReadTexts(const json& value, const std::string& where) {
    if (!value.is_array()) throw std::invalid_argument(where + " is not an array");
    std::vector<std::string> texts;
    for (std::size_t i = 0; i < value.size(); ++i)
        texts.push_back(ReadText(value[i], where + "[" + std::to_string(i) + "]"));
    return texts;
}

std::vector<double> ReadNumbers(const json& value, const std::string& where) {
    if (!value.is_array()) throw std::invalid_argument(where + " is not an array");
    std::vector<double> numbers;
    for (std::size_t i = 0; i < value.size(); ++i)
        numbers.push_back(ReadNumber(value[i], where + "[" + std::to_string(i) + "]"));
    return numbers;
}

// Writes an object with a single key that names the kind, so type 1 with index 4 becomes
// {"feature": 4}. ArgumentFromJson maps the key back to the same type number, so a new kind has to
// be added to both.
json ArgumentToJson(const Quorin::ArgumentDescription<double>& argument) {
    switch (argument.type) {
        case 0:
            return {{"constant", ExactNumber(argument.value)}};
        case 1:
            return {{"feature", argument.index}};
        case 2:
            return {{"register", argument.index}};
        default:
            throw std::invalid_argument("an argument of type " + std::to_string(argument.type));
    }
}

Quorin::ArgumentDescription<double> ArgumentFromJson(const json& value, const std::string& where) {
    // Exactly one key is required, which makes begin() valid below and leaves no doubt about the
    // kind when, say, both "constant" and "register" are given.
    if (!value.is_object() || value.size() != 1)
        throw std::invalid_argument(where + " is not one of {\"constant\": x}, {\"feature\": i}, {\"register\": i}");
    Quorin::ArgumentDescription<double> argument;
    const std::string key = value.begin().key();
    const json& content = value.begin().value();
    // Only the field that the kind uses is set; the other stays as the description constructs it.
    // Whether an index lies within the model's features or registers is not decided here but when
    // ReadMember builds the program.
    if (key == "constant") {
        argument.type = 0;
        argument.value = ReadNumber(content, where + ".constant");
    } else if (key == "feature") {
        argument.type = 1;
        argument.index = ReadIndex(content, where + ".feature");
    } else if (key == "register") {
        argument.type = 2;
        argument.index = ReadIndex(content, where + ".register");
    } else {
        throw std::invalid_argument(where + " has the unknown kind \"" + key + "\"");
    }
    return argument;
}

// ParseModel compares with these same two words, so a change here needs one there.
std::string FormatText(DataFormat format) { return format == DataFormat::Csv ? "csv" : "patterns"; }

}  // namespace

// Used for the constants, fitness, scaling and temperature, so that a saved model computes with
// the same doubles as the one in memory.
json ExactNumber(double value) {
    // The JSON library would write an infinity or NaN as null, which ReadNumber could not read
    // back, so such a value stops the export instead.
    if (!std::isfinite(value)) throw std::invalid_argument("a number that JSON cannot hold: " + std::to_string(value));
    json number = value;
    // The library's shortest round-trip output; checked, since a model that
    // reads back other bits would predict other classes.
    if (json::parse(number.dump()).get<double>() != value || std::signbit(value) != std::signbit(number.get<double>()))
        throw std::invalid_argument("a number whose JSON text reads back differently: " + number.dump());
    return number;
}

// Instructions keep their order and introns are written along with the rest, each with its flag,
// so ProgramFromJson can restore the whole program and not just its effective part. Throws
// std::invalid_argument if the fitness or a constant is not finite.
json ProgramToJson(const Quorin::ProgramDescription<double>& program) {
    json instructions = json::array();
    for (const Quorin::InstructionDescription<double>& instruction : program.instructions)
        instructions.push_back({{"operation", instruction.operation},
                                {"destination", instruction.destination},
                                {"first", ArgumentToJson(instruction.first)},
                                {"second", ArgumentToJson(instruction.second)},
                                {"intron", instruction.isIntron}});
    return {{"instructions", instructions},
            {"fitness", ExactNumber(program.fitness)},
            {"fitnessCurrent", program.fitnessCurrent}};
}

// The reverse of ProgramToJson. It checks the shape and type of each value but not whether the
// operation exists or the indices fit, which ReadMember leaves to the library.
Quorin::ProgramDescription<double> ProgramFromJson(const json& value) {
    Quorin::ProgramDescription<double> program;
    const json& instructions = Member(value, "instructions", "the program");
    if (!instructions.is_array()) throw std::invalid_argument("the program's \"instructions\" is not an array");
    for (std::size_t i = 0; i < instructions.size(); ++i) {
        // Messages count instructions from 1, so the array's element 0 is reported as "instruction
        // 1".
        const std::string where = "instruction " + std::to_string(i + 1);
        const json& made = instructions[i];
        Quorin::InstructionDescription<double> instruction;
        instruction.operation = ReadText(Member(made, "operation", where), where + ".operation");
        instruction.destination = ReadIndex(Member(made, "destination", where), where + ".destination");
        instruction.first = ArgumentFromJson(Member(made, "first", where), where + ".first");
        instruction.second = ArgumentFromJson(Member(made, "second", where), where + ".second");
        instruction.isIntron = ReadFlag(Member(made, "intron", where), where + ".intron");
        program.instructions.push_back(instruction);
    }
    program.fitness = ReadNumber(Member(value, "fitness", "the program"), "the program's fitness");
    program.fitnessCurrent =
        ReadFlag(Member(value, "fitnessCurrent", "the program"), "the program's \"fitnessCurrent\"");
    return program;
}

// Collects what a later prediction needs from the run: column layout, names, labels, scaling and
// program. The readout is not set here, so a caller with a fitted one has to assign it to the
// result.
Model MakeModel(const Quorin::MultiClassProgram<double>& program, const Dataset& training, unsigned registers,
                const FeatureScaling& scaling, const nlohmann::json& options) {
    // Introns are marked on a copy because `program` is const; the description taken below then
    // carries the flags that ProgramToJson writes.
    Quorin::MultiClassProgram<double> marked(program);
    marked.MarkIntrons();
    Model model;
    model.toolVersion = toolVersion;
    model.format = training.format;
    model.columnNames = training.columnNames;
    model.classColumn = training.classColumn;
    model.ignoredColumns = training.ignoredColumns;
    model.featureNames = training.featureNames;
    model.classLabels = training.classLabels;
    model.numRegisters = registers;
    // With working registers, `registers` counts the outputs alone.
    if (marked.OutputRegisters().Size() < marked.NumberOfRegisters()) {
        // For example, a program with 10 registers of which 3 are outputs gives numRegisters 10
        // and numOutputs 3, replacing the count passed in. When every register is an output, this
        // step is skipped and `registers` stands.
        model.numRegisters = marked.NumberOfRegisters();
        model.numOutputs = marked.OutputRegisters().Size();
    }
    model.scaling = scaling;
    try {
        // The library throws plain std::string objects, which a handler for std::exception would
        // miss, so they are turned into std::invalid_argument.
        model.program = Quorin::DescribeProgram(marked);
    } catch (const std::string& e) {
        throw std::invalid_argument(e);
    }
    model.options = options;
    return model;
}

// The first member supplies the features, classes, registers and data layout of the whole
// ensemble. ModelJson writes these once and ParseModel hands them to each member, so the members
// must agree on them.
Model MakeEnsembleModel(std::vector<Model> members, const std::string& combine, const nlohmann::json& options) {
    if (members.empty()) throw std::invalid_argument("MakeEnsembleModel - an ensemble needs a member");
    // Copied before `members` is moved from below. The copy also gives the ensemble the first
    // member's scaling, program and readout, the same state ParseModel restores.
    Model model = members[0];
    model.options = options;
    model.combine = combine;
    model.members = std::move(members);
    return model;
}

namespace {

/// What is a member's own: its scaling, program, readout and temperature,
/// in the order version 1 has always written them.
void WriteMember(nlohmann::ordered_json& out, const Model& model) {
    // Stays null for an identity scaling; ReadMember then leaves the model's scaling untouched.
    json scaling = nullptr;
    if (!model.scaling.IsIdentity()) {
        json minimum = json::array(), width = json::array();
        for (double value : model.scaling.Minimum()) minimum.push_back(ExactNumber(value));
        for (double value : model.scaling.Width()) width.push_back(ExactNumber(value));
        scaling = {{"minimum", minimum}, {"width", width}};
    }
    out["scaling"] = scaling;
    out["program"] = ProgramToJson(model.program);
    // How often the simplified program reads each feature; derived from the
    // program, so it is written and never read back.
    out["featureUsage"] = Simplify(model).FeatureUsage(static_cast<unsigned>(model.featureNames.size()));
    out["readout"] = model.readout->Name();
    // Written only when true, since ReadMember takes a missing key as false.
    if (model.readout->BesideFeatures()) out["readoutFeatures"] = true;
    // The readout adds its own keys to the same object, beside "scaling" and "program", and
    // ReadMember passes that whole object to Load. A readout's keys therefore must not collide
    // with the ones written here.
    model.readout->Save(out);
    out["temperature"] = ExactNumber(model.readout->Temperature());
}

}  // namespace

// Produces the complete text of the file, for a single model or an ensemble. Optional keys are
// left out where ParseModel has a matching rule for their absence, so writing and reading have to
// change together.
std::string ModelJson(const Model& model) {
    json data = {{"format", FormatText(model.format)}};
    if (model.format == DataFormat::Csv) {
        data["columns"] = model.columnNames;
        data["classColumn"] = model.classColumn;
        // A missing key reads back as no ignored columns.
        if (!model.ignoredColumns.empty()) data["ignoredColumns"] = model.ignoredColumns;
    }
    // Key order as written here, so that the file reads from what it is to
    // how it was made.
    nlohmann::ordered_json out;
    out["format"] = modelFormat;
    out["formatVersion"] = model.IsEnsemble() ? ensembleFormatVersion : modelFormatVersion;
    out["toolVersion"] = model.toolVersion;
    out["features"] = model.featureNames;
    out["classes"] = model.classLabels;
    out["registers"] = model.numRegisters;
    // Zero stands for no separate output count and is left out; ParseModel refuses a written 0.
    if (model.numOutputs != 0) out["outputs"] = model.numOutputs;
    out["data"] = data;
    if (model.IsEnsemble()) {
        out["combine"] = model.combine;
        nlohmann::ordered_json members = nlohmann::ordered_json::array();
        for (const Model& member : model.members) {
            // Each member gets a fresh object holding only its own part; the shared keys stand
            // once at the top level.
            nlohmann::ordered_json written;
            WriteMember(written, member);
            members.push_back(written);
        }
        out["members"] = members;
    } else {
        WriteMember(out, model);
        // A run's own record: an ensemble's members keep theirs in their
        // folders, so its file is the same read back or fitted in Python.
        if (model.readoutChoice) out["readoutChoice"] = model.readoutChoice->Json();
    }
    out["options"] = model.options;
    // dump throws a json exception if a name or label is not valid UTF-8.
    return out.dump(2) + "\n";
}

namespace {

/// Reads what WriteMember writes from `object` into `model`, whose
/// features, classes and registers are read; `where` names the object.
void ReadMember(const json& object, Model& model, const std::string& where) {
    // The model's feature names, class labels and register counts must be set before this call,
    // because the sizes below are checked against them.
    const json& scaling = Member(object, "scaling", where);
    if (!scaling.is_null()) {
        std::vector<double> minimum = ReadNumbers(Member(scaling, "minimum", "\"scaling\""), "\"scaling\".minimum");
        std::vector<double> width = ReadNumbers(Member(scaling, "width", "\"scaling\""), "\"scaling\".width");
        // FromRanges gets one pair per feature, in the order of "features". A width of 0 passes
        // the check below; only negative ones are refused.
        if (minimum.size() != model.featureNames.size() || width.size() != model.featureNames.size())
            throw std::invalid_argument("\"scaling\" must hold one minimum and one width per feature");
        for (double w : width)
            if (w < 0) throw std::invalid_argument("\"scaling\".width holds a negative width");
        model.scaling = FeatureScaling::FromRanges(minimum, width);
    }
    model.program = ProgramFromJson(Member(object, "program", where));
    // A program the model's registers and features cannot run is the
    // model's fault, found here rather than with the first data file.
    Quorin::Config<double> config;
    config.numRegisters = model.numRegisters;
    config.numOutputRegisters = model.numOutputs;
    config.numFeatures = static_cast<unsigned>(model.featureNames.size());
    try {
        // The program is built only to let the library check the description and is deleted at
        // once; the model keeps the description. `config` has to carry the model's own counts, or
        // indices would be checked against the wrong limits.
        delete Quorin::ReadProgram(model.program, &config);
    } catch (const std::string& e) {
        throw std::invalid_argument(e);
    }
    // A model from before readouts were named holds centroids or nothing.
    model.readout = ReadoutTable::Named(object.value("readout", object.contains("centroids") ? "centroid" : "largest"));
    // A readout beside the features reads them after the output registers.
    const json beside = object.value("readoutFeatures", json(false));
    if (!beside.is_boolean()) throw std::invalid_argument("\"readoutFeatures\" must be true or false");
    // Set before the test below and before Load, as both depend on whether the features are read
    // too.
    model.readout->SetBesideFeatures(beside.get<bool>());
    if (model.readout->BesideFeatures() && model.readout->PredictsRegisterIndex())
        throw std::invalid_argument(std::string("\"readoutFeatures\" is true, but readout \"") + model.readout->Name() +
                                    "\" reads the class registers alone");
    // The last argument is the number of inputs the readout sees. With 3 output registers and 4
    // features it is 7 when the readout stands beside the features, and 3 otherwise.
    model.readout->Load(object, static_cast<unsigned>(model.classLabels.size()),
                        model.NumberOfOutputs() +
                            (model.readout->BesideFeatures() ? static_cast<unsigned>(model.featureNames.size()) : 0));
}

}  // namespace

// Works in two stages with separate handlers: first the text is parsed, then the document is
// checked. Either way the caller sees a ModelError that starts with `fileName`. "featureUsage" and
// "readoutChoice" are not read by this function.
Model ParseModel(const std::string& text, const std::string& fileName) {
    json root;
    try {
        // Runs on the raw text, before json::parse builds a document from it.
        CheckJsonDepth(text);
        root = json::parse(text);
    } catch (const json::exception& e) {
        // A data file given in the model's place is no model, not broken JSON.
        const std::size_t first = text.find_first_not_of(" \t\r\n");
        // A CSV file starting with "a,b" or an empty file gets the first message; text that starts
        // with a brace or bracket but breaks off later gets the parser's own message.
        if (first == std::string::npos || (text[first] != '{' && text[first] != '['))
            throw ModelError(fileName + ": not a model (a model.json, or a run folder holding one)");
        throw ModelError(fileName + ": not valid JSON (" + e.what() + ")");
    } catch (const std::invalid_argument& e) {
        throw ModelError(fileName + ": not a model: " + e.what());
    }
    try {
        // The object test comes first because value() throws on other types. A missing "format"
        // yields null, which differs from the expected text and so is refused too.
        if (!root.is_object() || root.value("format", json()) != modelFormat)
            throw std::invalid_argument("not a quorin model (no \"format\": \"quorin-model\")");
        const json& version = Member(root, "formatVersion", "the model");
        if (!version.is_number_unsigned() || (version.get<unsigned long long>() != modelFormatVersion &&
                                              version.get<unsigned long long>() != ensembleFormatVersion))
            throw std::invalid_argument("model format version " + version.dump() + ", but this tool reads " +
                                        std::to_string(modelFormatVersion) + " and " +
                                        std::to_string(ensembleFormatVersion));
        Model model;
        model.toolVersion = ReadText(Member(root, "toolVersion", "the model"), "\"toolVersion\"");
        model.featureNames = ReadTexts(Member(root, "features", "the model"), "\"features\"");
        model.classLabels = ReadTexts(Member(root, "classes", "the model"), "\"classes\"");
        model.numRegisters = ReadIndex(Member(root, "registers", "the model"), "\"registers\"");
        if (model.featureNames.empty()) throw std::invalid_argument("\"features\" is empty");
        if (model.classLabels.empty()) throw std::invalid_argument("\"classes\" is empty");
        for (std::size_t c = 0; c < model.classLabels.size(); ++c)
            for (std::size_t earlier = 0; earlier < c; ++earlier)
                if (model.classLabels[c] == model.classLabels[earlier])
                    throw std::invalid_argument("\"classes\" names \"" + model.classLabels[c] + "\" twice (" +
                                                std::to_string(earlier) + " and " + std::to_string(c) +
                                                "): each class needs a label of its own");
        // Checked before "outputs", whose upper limit is this count.
        if (model.numRegisters == 0 || model.numRegisters > maxClasses)
            throw std::invalid_argument("\"registers\" must be 1 to " + std::to_string(maxClasses));
        if (root.contains("outputs")) {
            model.numOutputs = ReadIndex(root["outputs"], "\"outputs\"");
            // With 8 registers, "outputs" may be 1 to 7. A model whose registers are all outputs
            // leaves the key out instead of writing 8.
            if (model.numOutputs == 0 || model.numOutputs >= model.numRegisters)
                throw std::invalid_argument("\"outputs\" must be 1 to \"registers\" - 1");
        }
        // A class beyond the output registers could never be predicted.
        if (model.NumberOfOutputs() < model.classLabels.size())
            throw std::invalid_argument(std::string(root.contains("outputs") ? "\"outputs\"" : "\"registers\"") + " (" +
                                        std::to_string(model.NumberOfOutputs()) + ") is below the " +
                                        std::to_string(model.classLabels.size()) +
                                        " classes: each class needs an output register");
        const json& data = Member(root, "data", "the model");
        const std::string format = ReadText(Member(data, "format", "\"data\""), "\"data\".format");
        if (format == "csv") {
            model.format = DataFormat::Csv;
            model.columnNames = ReadTexts(Member(data, "columns", "\"data\""), "\"data\".columns");
            model.classColumn = ReadText(Member(data, "classColumn", "\"data\""), "\"data\".classColumn");
            if (data.contains("ignoredColumns"))
                model.ignoredColumns = ReadTexts(data["ignoredColumns"], "\"data\".ignoredColumns");
            // The columns are the features, the class, the ignored ones and
            // perhaps an unnamed first one of case names.
            std::vector<std::string> features;
            std::vector<std::string> ignored;
            std::size_t classes = 0;
            // Sorts each column into one group. Take columns "", "x", "id", "y" with class "y" and
            // ignored "id": the unnamed first one is skipped, "x" is a feature, "id" is ignored
            // and "y" raises the class count to 1. An unnamed column anywhere else counts as a
            // feature.
            for (std::size_t i = 0; i < model.columnNames.size(); ++i) {
                const std::string& name = model.columnNames[i];
                if (name == model.classColumn)
                    ++classes;
                else if (std::find(model.ignoredColumns.begin(), model.ignoredColumns.end(), name) !=
                         model.ignoredColumns.end())
                    ignored.push_back(name);
                else if (!(i == 0 && name.empty()))
                    features.push_back(name);
            }
            // The vectors are compared in order, so the same names in another order are refused as
            // well. A class column that is absent or appears twice fails the count, and a name
            // listed as both class and ignored fails because the loop counts it as the class.
            if (features != model.featureNames || classes != 1 || ignored != model.ignoredColumns)
                throw std::invalid_argument(
                    "\"data\".columns are not the features, the class column and the ignored columns");
        } else if (format == "patterns") {
            model.format = DataFormat::Patterns;
        } else {
            throw std::invalid_argument("\"data\".format is neither \"csv\" nor \"patterns\"");
        }
        if (version.get<unsigned long long>() == ensembleFormatVersion) {
            model.combine = ReadText(Member(root, "combine", "the model"), "\"combine\"");
            if (!IsCombineRule(model.combine))
                throw std::invalid_argument("\"combine\" is \"" + model.combine + "\", which this tool does not know");
            const json& members = Member(root, "members", "the model");
            if (!members.is_array() || members.empty())
                throw std::invalid_argument("\"members\" must be an array of at least one member");
            // Copied while `model` has no members yet. Copying `model` inside the loop would give
            // each member all the members read before it.
            const Model shared = model;
            for (std::size_t k = 0; k < members.size(); ++k) {
                Model member = shared;
                try {
                    ReadMember(members[k], member, "the member");
                } catch (const std::invalid_argument& e) {
                    // Adds the member's position, counted from 1, since messages from ReadMember
                    // do not tell which member they concern.
                    throw std::invalid_argument("member " + std::to_string(k + 1) + ": " + e.what());
                }
                model.members.push_back(std::move(member));
            }
            // The ensemble mirrors its first member in these fields, as MakeEnsembleModel leaves
            // them.
            model.scaling = model.members[0].scaling;
            model.program = model.members[0].program;
            model.readout = model.members[0].readout;
        } else {
            ReadMember(root, model, "the model");
        }
        // A file without "options" gives an empty object, not an error.
        model.options = root.value("options", json::object());
        return model;
    } catch (const std::invalid_argument& e) {
        throw ModelError(fileName + ": " + e.what());
    } catch (const json::exception& e) {
        // Catches what the checks above do not test themselves: value() throws a json exception
        // when a key is present with an unfitting type, such as a number for "readout".
        throw ModelError(fileName + ": " + e.what());
    }
}

// `path` may name the model file itself or a folder that holds a model.json. Failures to read and
// failures to parse both reach the caller as ModelError.
Model LoadModel(const std::string& path) {
    std::filesystem::path file = path;
    // With an error code, is_directory returns false rather than throwing for a path that does not
    // exist, so the problem is reported by the read below.
    std::error_code error;
    if (std::filesystem::is_directory(file, error)) file /= "model.json";
    std::string text;
    try {
        text = ReadRegularFile(file, true);
    } catch (const UnsafeFileError& e) {
        throw ModelError(e.what());
    } catch (const std::runtime_error&) {
        throw ModelError(file.string() + ": cannot open the file (" + std::strerror(errno) + ")");
    }
    return ParseModel(text, file.string());
}

}  // namespace QuorinTool
