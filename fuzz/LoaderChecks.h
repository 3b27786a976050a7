#pragma once

// Checks shared by the loader fuzz targets: what every accepted file and
// every refusal must look like. A failed check aborts, which the fuzzer
// reports as a crash together with the input.
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "data/DataLoader.h"

namespace QuorinFuzz {

/// The input split into lines at line feeds, as the loaders count them.
inline std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        lines.push_back(text.substr(start, end - start));
    lines.push_back(text.substr(start));
    return lines;
}

/// A refusal names the file, and the line when it gives one:
/// "FILE:LINE: reason" with 1 <= LINE <= the number of lines, or "FILE: reason".
inline void CheckRefusal(const QuorinTool::DataError& error, const std::string& fileName, std::size_t lineCount) {
    const std::string message = error.what();
    if (message.compare(0, fileName.size() + 1, fileName + ":") != 0) std::abort();
    std::size_t at = fileName.size() + 1;
    if (message.compare(at, 1, " ") == 0) {
        if (message.size() <= at + 1) std::abort();  // a reason follows
        return;
    }
    std::size_t digits = at;
    while (digits < message.size() && message[digits] >= '0' && message[digits] <= '9') ++digits;
    if (digits == at || message.compare(digits, 2, ": ") != 0 || message.size() <= digits + 2) std::abort();
    const unsigned long line = std::strtoul(message.substr(at, digits - at).c_str(), nullptr, 10);
    if (line < 1 || line > lineCount) std::abort();
}

/// What every accepted file holds: at least one case, the same positive
/// number of finite features in each, class numbers below the number of
/// classes, and lines that exist, in increasing order.
inline void CheckDataset(const QuorinTool::Dataset& data, std::size_t lineCount) {
    if (data.NumCases() == 0 || data.NumFeatures() == 0) std::abort();
    if (data.NumClasses() == 0 || data.NumClasses() > QuorinTool::maxClasses) std::abort();
    unsigned previous = data.headerLine;
    for (const QuorinTool::DataCase& c : data.cases) {
        if (c.features.size() != data.NumFeatures()) std::abort();
        for (double value : c.features)
            if (!std::isfinite(value)) std::abort();
        if (c.classNumber >= data.NumClasses()) std::abort();
        if (c.line <= previous || c.line > lineCount) std::abort();
        previous = c.line;
    }
}

/// A file always matches itself, and matching leaves its numbering as it was.
inline void CheckMatchesItself(const QuorinTool::Dataset& data) {
    QuorinTool::Dataset copy = data;
    QuorinTool::MatchToTraining(data, copy);
    if (copy.NumCases() != data.NumCases()) std::abort();
    for (std::size_t i = 0; i < data.cases.size(); ++i)
        if (copy.cases[i].classNumber != data.cases[i].classNumber) std::abort();
}

}  // namespace QuorinFuzz
