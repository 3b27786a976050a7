/*
 * Turns settings into a JSON object and back by walking the option table, whose `saved` and
 * `jsonKey` decide what both directions handle. Writing drops an `unlessDefault` option that has
 * its earlier default, and reading starts from `EarlierDefaults()`, so the missing key gives that
 * same value back.
 */
#include "settings/SettingsJson.h"

#include <stdexcept>
#include <string>
#include <type_traits>
#include <variant>

#include "model/ModelFile.h"
#include "settings/OptionTable.h"

namespace QuorinTool {

namespace {

/// Reads `key` of `json` into `field` when present.
template <class Field>
void ReadInto(const nlohmann::json& json, const char* key, Field& field) {
    const auto found = json.find(key);
    if (found == json.end()) return;
    try {
        if constexpr (std::is_same_v<Field, unsigned>) {
            // The JSON library's `get` converts between number types without complaint, so the
            // type and range are tested first: 4294967296 would otherwise wrap to 0, and 2.5 would
            // become 2.
            if (!found->is_number_unsigned() || found->template get<unsigned long long>() > 0xffffffffull)
                throw std::invalid_argument("not an unsigned integer");
        } else if constexpr (std::is_same_v<Field, double>) {
            // Whole numbers pass too: 3 reads as 3.0.
            if (!found->is_number()) throw std::invalid_argument("not a number");
        } else if constexpr (std::is_same_v<Field, bool>) {
            if (!found->is_boolean()) throw std::invalid_argument("not true or false");
        } else {
            if (!found->is_string()) throw std::invalid_argument("not a string");
        }
        // Reached only after the checks, so a rejected value leaves `field` as it was.
        field = found->template get<Field>();
    } catch (const std::exception& e) {
        throw std::invalid_argument(std::string("the option \"") + key + "\" is " + e.what());
    }
}

}  // namespace

nlohmann::json SettingsToJson(const EvolveSettings& s) {
    nlohmann::json json = nlohmann::json::object();
    for (const OptionRow& row : EvolveOptions()) {
        if (row.saved == Saved::never || (row.saved == Saved::unlessDefault && row.IsEarlierDefault(s))) continue;
        // The member pointer held in `row.field` fixes the value's type at compile time; only
        // doubles go through `ExactNumber`.
        std::visit(
            [&](auto member) {
                if constexpr (std::is_same_v<std::decay_t<decltype(s.*member)>, double>)
                    json[row.jsonKey] = ExactNumber(s.*member);
                else
                    json[row.jsonKey] = s.*member;
            },
            row.field);
    }
    return json;
}

EvolveSettings SettingsFromJson(const nlohmann::json& json) {
    if (!json.is_object()) throw std::invalid_argument("the options are not an object");
    EvolveSettings s = EarlierDefaults();
    // Keys that belong to no saved row are ignored, not reported.
    for (const OptionRow& row : EvolveOptions())
        if (row.saved != Saved::never)
            std::visit([&](auto member) { ReadInto(json, row.jsonKey.c_str(), s.*member); }, row.field);
    return s;
}

}  // namespace QuorinTool
