#include "settings/SettingsJson.h"

#include <stdexcept>
#include <string>
#include <type_traits>

#include "model/ModelFile.h"

namespace QuorinTool {

namespace {

/// Reads `key` of `json` into `field` when present.
template <class Field>
void ReadInto(const nlohmann::json& json, const char* key, Field& field) {
    const auto found = json.find(key);
    if (found == json.end()) return;
    try {
        if constexpr (std::is_same_v<Field, unsigned>) {
            if (!found->is_number_unsigned() || found->template get<unsigned long long>() > 0xffffffffull)
                throw std::invalid_argument("not an unsigned integer");
        } else if constexpr (std::is_same_v<Field, double>) {
            if (!found->is_number()) throw std::invalid_argument("not a number");
        } else if constexpr (std::is_same_v<Field, bool>) {
            if (!found->is_boolean()) throw std::invalid_argument("not true or false");
        } else {
            if (!found->is_string()) throw std::invalid_argument("not a string");
        }
        field = found->template get<Field>();
    } catch (const std::exception& e) {
        throw std::invalid_argument(std::string("the option \"") + key + "\" is " + e.what());
    }
}

}  // namespace

nlohmann::json SettingsToJson(const EvolveSettings& s) {
    nlohmann::ordered_json json;
    json["train"] = s.trainFile;
    json["test"] = s.testFile;
    json["format"] = s.format;
    // The CSV columns only where they were chosen: a missing key reads back
    // as the default, which is what a run before them used.
    const EvolveSettings defaults;
    if (s.target != defaults.target) json["target"] = s.target;
    if (s.ignore != defaults.ignore) json["ignore"] = s.ignore;
    if (s.delimiter != defaults.delimiter) json["delimiter"] = s.delimiter;
    if (s.decimal != defaults.decimal) json["decimal"] = s.decimal;
    json["scale"] = s.scale;
    json["population"] = s.population;
    json["generations"] = s.generations;
    json["min-initial-length"] = s.minInitialLength;
    json["max-initial-length"] = s.maxInitialLength;
    json["max-length"] = s.maxLength;
    json["registers"] = s.registers;
    json["threshold"] = ExactNumber(s.threshold);
    json["seed"] = s.seed;
    json["constant-weight"] = ExactNumber(s.constantWeight);
    json["feature-weight"] = ExactNumber(s.featureWeight);
    json["register-weight"] = ExactNumber(s.registerWeight);
    json["plus-weight"] = ExactNumber(s.plusWeight);
    json["iflt-weight"] = ExactNumber(s.ifltWeight);
    // The options beyond the core instruction set only where they
    // differ from the defaults, so that a default run writes what it always
    // did; a missing key reads back as the default.
    if (s.minusWeight != defaults.minusWeight) json["minus-weight"] = ExactNumber(s.minusWeight);
    if (s.timesWeight != defaults.timesWeight) json["times-weight"] = ExactNumber(s.timesWeight);
    if (s.divideWeight != defaults.divideWeight) json["divide-weight"] = ExactNumber(s.divideWeight);
    if (s.calculationRegisters != defaults.calculationRegisters) json["calculation-registers"] = s.calculationRegisters;
    if (s.fitness != defaults.fitness) json["fitness"] = s.fitness;
    if (s.marginWeight != defaults.marginWeight) json["margin-weight"] = ExactNumber(s.marginWeight);
    json["output"] = s.output;
    json["dump-interval"] = s.dumpInterval;
    json["model-namespace"] = s.modelNamespace;
    return json;
}

EvolveSettings SettingsFromJson(const nlohmann::json& json) {
    if (!json.is_object()) throw std::invalid_argument("the options are not an object");
    EvolveSettings s;
    ReadInto(json, "train", s.trainFile);
    ReadInto(json, "test", s.testFile);
    ReadInto(json, "format", s.format);
    ReadInto(json, "target", s.target);
    ReadInto(json, "ignore", s.ignore);
    ReadInto(json, "delimiter", s.delimiter);
    ReadInto(json, "decimal", s.decimal);
    ReadInto(json, "scale", s.scale);
    ReadInto(json, "population", s.population);
    ReadInto(json, "generations", s.generations);
    ReadInto(json, "min-initial-length", s.minInitialLength);
    ReadInto(json, "max-initial-length", s.maxInitialLength);
    ReadInto(json, "max-length", s.maxLength);
    ReadInto(json, "registers", s.registers);
    ReadInto(json, "threshold", s.threshold);
    ReadInto(json, "seed", s.seed);
    ReadInto(json, "constant-weight", s.constantWeight);
    ReadInto(json, "feature-weight", s.featureWeight);
    ReadInto(json, "register-weight", s.registerWeight);
    ReadInto(json, "plus-weight", s.plusWeight);
    ReadInto(json, "iflt-weight", s.ifltWeight);
    ReadInto(json, "minus-weight", s.minusWeight);
    ReadInto(json, "times-weight", s.timesWeight);
    ReadInto(json, "divide-weight", s.divideWeight);
    ReadInto(json, "calculation-registers", s.calculationRegisters);
    ReadInto(json, "fitness", s.fitness);
    ReadInto(json, "margin-weight", s.marginWeight);
    ReadInto(json, "output", s.output);
    ReadInto(json, "dump-interval", s.dumpInterval);
    ReadInto(json, "model-namespace", s.modelNamespace);
    return s;
}

}  // namespace QuorinTool
