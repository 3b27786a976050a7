/*
 * Finds bracket nesting in a single loop without recursion, so its own stack use does not grow
 * with the text.
 */
#include "files/JsonText.h"

#include <stdexcept>

namespace QuorinTool {

void CheckJsonDepth(const std::string& text) {
    unsigned depth = 0;
    bool inString = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (inString) {
            if (c == '\\')
                ++i;  // the escaped character, a quote included
            else if (c == '"')
                inString = false;
        } else if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            // The 101st bracket open at once throws; the position counts from 1.
            if (++depth > maxJsonDepth)
                throw std::invalid_argument("arrays and objects nested deeper than " + std::to_string(maxJsonDepth) +
                                            " levels, at byte " + std::to_string(i + 1));
        } else if ((c == ']' || c == '}') && depth > 0) {
            // Reached only above depth 0, so stray closing brackets cannot wrap the unsigned
            // count.
            --depth;
        }
    }
}

}  // namespace QuorinTool
