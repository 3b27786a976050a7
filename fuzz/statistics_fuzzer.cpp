// Feeds arbitrary bytes to the reader of statistics.csv and draws the page
// from what it accepts. The reader must either accept the file with its
// documented guarantees (generations strictly increasing, no more distinct
// programs than programs, rows that read back the same once written again),
// or refuse it with a StatisticsError that names the file and the line; the
// page must be written whatever the numbers (huge, tiny, not finite), in
// bounded time. Any other exception, crash, hang or sanitizer report is a
// finding.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>

#include "report/RunReport.h"
#include "report/RunStatistics.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const std::string fileName = "fuzz.csv";
    std::istringstream in(text);
    QuorinTool::StatisticsTable table;
    try {
        table = QuorinTool::ParseStatistics(in, fileName);
    } catch (const QuorinTool::StatisticsError& error) {
        if (std::string(error.what()).compare(0, fileName.size() + 1, fileName + ":") != 0) std::abort();
        return 0;
    }
    std::string written = QuorinTool::StatisticsHeader();
    for (std::size_t i = 0; i < table.rows.size(); ++i) {
        const QuorinTool::GenerationStatistics& row = table.rows[i];
        if (i > 0 && row.generation <= table.rows[i - 1].generation) std::abort();
        if (row.distinctPrograms > row.programs) std::abort();
        written += QuorinTool::StatisticsRow(row);
    }
    std::istringstream again(written);
    const QuorinTool::StatisticsTable reread = QuorinTool::ParseStatistics(again, fileName);
    if (reread.truncated || reread.rows.size() != table.rows.size()) std::abort();
    const auto same = [](double a, double b) { return a == b || (std::isnan(a) && std::isnan(b)); };
    for (std::size_t i = 0; i < table.rows.size(); ++i) {
        const QuorinTool::GenerationStatistics &a = table.rows[i], &b = reread.rows[i];
        if (a.generation != b.generation || !same(a.bestFitness, b.bestFitness) ||
            !same(a.meanFitness, b.meanFitness) || !same(a.bestAccuracy, b.bestAccuracy) ||
            a.distinctPrograms != b.distinctPrograms || a.programs != b.programs || !same(a.meanLength, b.meanLength) ||
            !same(a.meanEffectiveLength, b.meanEffectiveLength))
            std::abort();
    }
    const std::string page = QuorinTool::RenderReport("fuzz", QuorinTool::RunFacts(), false, table, "");
    if (page.compare(0, 15, "<!DOCTYPE html>") != 0) std::abort();
    return 0;
}
