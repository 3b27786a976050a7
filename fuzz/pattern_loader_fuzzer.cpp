// Feeds arbitrary bytes to the tool's pattern-file loader. It must either
// accept the file with every documented guarantee, or refuse it with a
// DataError that names the file and the line; any other exception, crash or
// sanitizer report is a finding. Every accepted line must also read the same
// through the library's MultiClassFitnessCase, which evaluates the cases.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "FitnessCase.h"
#include "LoaderChecks.h"
#include "data/DataLoader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const std::string fileName = "fuzz.pat";
    const std::vector<std::string> lines = QuorinFuzz::Lines(text);
    std::istringstream in(text);
    QuorinTool::Dataset dataset;
    try {
        dataset = QuorinTool::ParsePatterns(in, fileName);
    } catch (const QuorinTool::DataError& error) {
        QuorinFuzz::CheckRefusal(error, fileName, lines.size());
        return 0;
    }
    QuorinFuzz::CheckDataset(dataset, lines.size());
    if (dataset.fileName != fileName || dataset.headerLine != 0) std::abort();
    for (const QuorinTool::DataCase& c : dataset.cases) {
        const Quorin::MultiClassFitnessCase<double> library(lines[c.line - 1]);
        if (library.ClassNumber() != c.classNumber) std::abort();
        if (library.NumberOfFeatures() != c.features.size()) std::abort();
        for (unsigned i = 0; i < library.NumberOfFeatures(); ++i) {
            const double value = library.F(i);
            if (std::memcmp(&value, &c.features[i], sizeof value) != 0) std::abort();
        }
    }
    QuorinFuzz::CheckMatchesItself(dataset);
    return 0;
}
