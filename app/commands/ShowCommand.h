#pragma once

#include <ostream>
#include <string>

namespace QuorinTool {

/// Every setting of `quorin show`.
struct ShowSettings {
    std::string model;            ///< a model.json or a run folder holding one
    std::string format = "text";  ///< "text", "c" or "python"
};

/// Runs `quorin show`: writes the best program's effective instructions,
/// simplified, with the data's own feature names, to `out`: as text with the
/// features it reads, or as a C or Python function to paste. Returns 0, or 2
/// for a model that cannot be read or used.
int RunShow(const ShowSettings& settings, std::ostream& out, std::ostream& err);

}  // namespace QuorinTool
