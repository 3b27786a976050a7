// Feeds arbitrary bytes to the tool's CSV loader. It must either accept the
// file with every documented guarantee (distinct non-empty header names, one
// class column, class numbers that index the sorted distinct labels), or
// refuse it with a DataError that names the file and the line; any other
// exception, crash or sanitizer report is a finding.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "LoaderChecks.h"
#include "data/DataLoader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const std::string fileName = "fuzz.csv";
    const std::size_t lineCount = QuorinFuzz::Lines(text).size();
    std::istringstream in(text);
    QuorinTool::Dataset dataset;
    try {
        dataset = QuorinTool::ParseCsv(in, fileName);
    } catch (const QuorinTool::DataError& error) {
        QuorinFuzz::CheckRefusal(error, fileName, lineCount);
        return 0;
    }
    QuorinFuzz::CheckDataset(dataset, lineCount);
    if (dataset.fileName != fileName || dataset.headerLine < 1 || dataset.headerLine > lineCount) std::abort();

    const std::vector<std::string>& columns = dataset.columnNames;
    const std::set<std::string> distinct(columns.begin(), columns.end());
    if (distinct.size() != columns.size() || distinct.count("") != 0) std::abort();
    if (std::count(columns.begin(), columns.end(), dataset.classColumn) != 1) std::abort();
    if (dataset.featureNames.size() + 1 != columns.size()) std::abort();
    if (dataset.featureNames.size() != dataset.NumFeatures()) std::abort();
    for (const std::string& name : dataset.featureNames)
        if (name == dataset.classColumn || distinct.count(name) == 0) std::abort();

    const std::set<std::string> labels(dataset.classLabels.begin(), dataset.classLabels.end());
    if (labels.size() != dataset.classLabels.size() || labels.count("") != 0) std::abort();
    std::set<unsigned> used;
    for (const QuorinTool::DataCase& c : dataset.cases) {
        if (c.label != dataset.classLabels[c.classNumber]) std::abort();
        used.insert(c.classNumber);
    }
    if (used.size() != dataset.NumClasses()) std::abort();  // every label occurs
    QuorinFuzz::CheckMatchesItself(dataset);
    return 0;
}
