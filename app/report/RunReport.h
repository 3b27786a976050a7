#pragma once

#include <filesystem>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "data/DataLoader.h"
#include "report/RunStatistics.h"

namespace QuorinTool {

/// The confusion matrix of one data set, as counts.
struct ConfusionCounts {
    std::string set;                       ///< "training" or "test"
    std::string accuracy;                  ///< as the summary writes it
    std::vector<std::string> rowNames;     ///< true classes
    std::vector<std::string> columnNames;  ///< predicted classes, and "other" for a register beyond them
    std::vector<std::vector<unsigned>> counts;
};

/// Everything report.html shows but the per-generation statistics: what a
/// run writes to report.json, at its start and again when it has finished.
struct RunFacts {
    std::string command;
    /// "Training data", "data/iris.train.pat (pattern lines): ..." and the
    /// other lines of the summary's head, in its order.
    std::vector<std::pair<std::string, std::string>> data;
    std::vector<std::string> featureNames;  ///< the name of cf[i] at i
    bool finished = false;
    std::vector<std::pair<std::string, std::string>> results;  ///< "Generations", "Training accuracy", ...
    std::string program;                                       ///< the best program's text, introns commented
    std::string simplified;    ///< the best program as `quorin show` prints it; empty for an older report.json
    std::string featuresUsed;  ///< the features it reads and how often
    std::vector<ConfusionCounts> matrices;
    /// An ensemble's members, each a run folder members/1 to members/K,
    /// whose statistics the page plots; 0 for one run.
    unsigned members = 0;
};

/// What the page's header tells of the run beyond report.json: facts that
/// the clock or the thread count changes, which report.json (the same for
/// one seed and any thread count) leaves out. Empty or 0: not known.
struct ReportHeader {
    std::string version;      ///< of the tool that ran
    std::string date;         ///< when the run finished, or when the page was drawn
    double wallSeconds = -1;  ///< below 0: not known
    unsigned threads = 0;
};

/// The header that a run folder's summary.json gives; empty fields where it
/// has none.
ReportHeader HeaderFromSummary(const std::filesystem::path& folder);

/// The "Label:  text" lines of `text` as pairs; other lines are skipped.
std::vector<std::pair<std::string, std::string>> LabelledLines(const std::string& text);

/// The confusion counts of `predicted` against `data`'s classes, laid out
/// as the summary's matrix: more `registers` than classes add "other".
ConfusionCounts CountConfusion(const Dataset& data, const std::vector<unsigned>& predicted, unsigned registers,
                               const std::string& set, const std::string& accuracy);

/// `facts` as the text of report.json, and back. ParseRunFacts throws
/// std::invalid_argument naming `fileName` when the text is not such a file.
std::string RunFactsJson(const RunFacts& facts);
RunFacts ParseRunFacts(const std::string& json, const std::string& fileName);

/// The whole page: a self-contained HTML document (inline style and SVG, no
/// script) titled with `runName`. Without `haveFacts` the data and options
/// are unknown. `lastBestProgram`, the best program of the last logged
/// generation, is shown while `facts` has no program.
/// For an ensemble, `members` holds each member's statistics, plotted in
/// place of the run's own.
std::string RenderReport(const std::string& runName, const RunFacts& facts, bool haveFacts,
                         const StatisticsTable& statistics, const std::string& lastBestProgram,
                         const ReportHeader& header = ReportHeader(), const std::vector<StatisticsTable>& members = {});

/// Writes report.html into `folder` (through a temporary file) from its
/// statistics.csv, report.json (when there is one) and statistics.txt; for
/// an ensemble, from report.json and each member's statistics.csv. The
/// page is titled with `runName`, by default the folder's name, and its
/// header tells `header`, by default what summary.json holds.
/// Throws StatisticsError or std::invalid_argument when statistics.csv or
/// report.json cannot be used, std::runtime_error when the page cannot be
/// written.
void WriteReport(const std::filesystem::path& folder, const std::string& runName = "",
                 const ReportHeader* header = nullptr);

/// Runs `quorin report RUN`: rewrites RUN/report.html. Returns 0 on
/// success, 1 when the page cannot be written, 2 when RUN is not a run
/// folder with a usable statistics.csv.
int RunReportCommand(const std::string& folder, std::ostream& out, std::ostream& err);

}  // namespace QuorinTool
