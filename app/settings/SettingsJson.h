#pragma once

#include <nlohmann/json.hpp>

#include "settings/EvolveSettings.h"

namespace QuorinTool {

/// The settings that shape a run, as JSON: the options the option table
/// saves, under their keys (mostly the option names: "population",
/// "constant-weight", ...). Progress display is left out: it changes nothing
/// the run writes. Every number reads back exactly.
nlohmann::json SettingsToJson(const EvolveSettings& settings);

/// The settings `json` holds, as SettingsToJson writes them; a missing key
/// keeps its default. Throws std::invalid_argument naming a key of the wrong
/// type.
EvolveSettings SettingsFromJson(const nlohmann::json& json);

}  // namespace QuorinTool
