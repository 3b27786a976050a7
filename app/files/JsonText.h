#pragma once

#include <string>

namespace QuorinTool {

/// The deepest nesting of arrays and objects the tool reads: its own files
/// nest a few levels, and the JSON library copies and destroys values
/// recursively, so a deeper text could exhaust the stack.
constexpr unsigned maxJsonDepth = 100;

/// Throws std::invalid_argument ("arrays and objects nested deeper than 100
/// levels, at byte N") when `text` nests deeper than `maxJsonDepth`. Reads
/// strings as JSON does, so brackets inside them do not count; decides
/// nothing else about the text, which the parser checks after it.
void CheckJsonDepth(const std::string& text);

}  // namespace QuorinTool
