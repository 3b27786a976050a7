// Feeds arbitrary bytes to the tool's CSV loader. It must either accept the
// file with every documented guarantee (distinct non-empty header names but
// for an unnamed first column of case names, one class column, every other
// column a feature or ignored, class numbers that index the sorted distinct
// labels), or refuse it with a DataError that names the file and the line;
// any other exception, crash or sanitizer report is a finding. An input that
// starts with byte 1 chooses a layout with its next four bytes (delimiter,
// decimal mark, class column, ignored column); the file follows them.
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

namespace {

/// The layout the four bytes after a leading byte 1 choose, and the file's
/// text after them; any other input is a file of the default layout.
QuorinTool::CsvLayout LayoutOf(std::string& text) {
    QuorinTool::CsvLayout layout;
    if (text.size() < 5 || text[0] != '\x01') return layout;
    const unsigned char* choice = reinterpret_cast<const unsigned char*>(text.data()) + 1;
    const char delimiters[] = {0, ',', ';', '\t', '|'};
    layout.delimiter = delimiters[choice[0] % 5];
    layout.decimal = choice[1] % 2 ? ',' : '.';
    // A column by number (1 to 8), or else by a name of one letter.
    const auto column = [](unsigned char c) {
        return c % 2 ? std::to_string(c / 2 % 8 + 1) : std::string(1, static_cast<char>('a' + c / 2 % 8));
    };
    if (choice[2] >= 128) layout.target = column(choice[2]);
    if (choice[3] >= 128) layout.ignore.push_back(column(choice[3]));
    text.erase(0, 5);
    return layout;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    const QuorinTool::CsvLayout layout = LayoutOf(text);
    const std::string fileName = "fuzz.csv";
    const std::size_t lineCount = QuorinFuzz::Lines(text).size();
    std::istringstream in(text);
    QuorinTool::Dataset dataset;
    try {
        dataset = QuorinTool::ParseCsv(in, fileName, layout, QuorinTool::CsvClassColumn::Chosen);
    } catch (const QuorinTool::DataError& error) {
        QuorinFuzz::CheckRefusal(error, fileName, lineCount);
        return 0;
    }
    QuorinFuzz::CheckDataset(dataset, lineCount);
    if (dataset.fileName != fileName || dataset.headerLine < 1 || dataset.headerLine > lineCount) std::abort();

    const std::vector<std::string>& columns = dataset.columnNames;
    if (dataset.caseNames != (columns.size() > 1 && columns[0].empty())) std::abort();
    const std::vector<std::string> named(columns.begin() + (dataset.caseNames ? 1 : 0), columns.end());
    const std::set<std::string> distinct(named.begin(), named.end());
    if (distinct.size() != named.size() || distinct.count("") != 0) std::abort();
    if (std::count(columns.begin(), columns.end(), dataset.classColumn) != 1) std::abort();
    if (!layout.target.empty() &&
        QuorinTool::FindCsvColumn(columns, layout.target) !=
            static_cast<std::size_t>(std::find(columns.begin(), columns.end(), dataset.classColumn) - columns.begin()))
        std::abort();
    // Every named column is the class, a feature or ignored, once.
    if (dataset.featureNames.size() + dataset.ignoredColumns.size() + 1 != named.size()) std::abort();
    if (dataset.featureNames.size() != dataset.NumFeatures()) std::abort();
    std::set<std::string> roles = {dataset.classColumn};
    for (const std::string& name : dataset.featureNames)
        if (!roles.insert(name).second || distinct.count(name) == 0) std::abort();
    for (const std::string& name : dataset.ignoredColumns)
        if (!roles.insert(name).second || distinct.count(name) == 0) std::abort();
    // Case names come from a name column alone.
    if (!dataset.caseNames)
        for (const QuorinTool::DataCase& c : dataset.cases)
            if (!c.name.empty()) std::abort();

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
