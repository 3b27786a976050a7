/*
 * Builds the HTML page of a run folder and reads and writes the facts the page needs.
 * RunReportCommand claims the folder and calls WriteReport, which loads report.json, the
 * statistics and, where no final program is recorded, the text log, then passes everything to
 * RenderReport. RenderReport only assembles text: it reads no file, and its sections adapt to what
 * is there, from an ensemble or a finished run to one that has logged nothing yet. RunFactsJson
 * and ParseRunFacts are two ends of one format and must change together.
 */
#include "report/RunReport.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "files/CheckedFile.h"
#include "files/JsonText.h"
#include "files/OutputFolder.h"
#include "report/Report.h"
#include "report/SvgPlot.h"

namespace QuorinTool {

namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

/// The words of a command line as the summary quotes them for a POSIX shell.
std::vector<std::string> ShellWords(const std::string& line) {
    std::vector<std::string> words;
    std::string word;
    // `inWord` tells an empty quoted word from no word at all: a '' b gives three words, the
    // middle one empty.
    bool inWord = false, quoted = false;
    for (std::size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        // Between single quotes each character stands for itself, the backslash and the space
        // included; only the next quote ends the stretch.
        if (quoted) {
            if (c == '\'')
                quoted = false;
            else
                word += c;
        } else if (c == '\'') {
            // A quote may open in the middle of a word, and the pieces join. So 'it'\''s' is read
            // as it, then an escaped quote, then s, and gives the one word it's.
            quoted = inWord = true;
        } else if (c == '\\' && i + 1 < line.size()) {
            // Takes the next character as it is and steps over it, so an escaped space doesn't end
            // the word. A backslash at the very end of the line has nothing to escape and falls
            // through to the last branch, which keeps it.
            word += line[++i];
            inWord = true;
        } else if (c == ' ') {
            // In a run of spaces only the first one closes a word; the others find `inWord` false
            // and add nothing.
            if (inWord) words.push_back(word);
            word.clear();
            inWord = false;
        } else {
            word += c;
            inWord = true;
        }
    }
    // The last word has no space after it to close it. A quote left open ends here too, with what
    // was gathered.
    if (inWord) words.push_back(word);
    return words;
}

/// The options of a `quorin evolve` command line: "--name value" pairs and
/// flags (with an empty value).
std::vector<std::pair<std::string, std::string>> CommandOptions(const std::string& command) {
    const std::vector<std::string> words = ShellWords(command);
    std::vector<std::pair<std::string, std::string>> options;
    for (std::size_t i = 0; i < words.size(); ++i) {
        // Passes over words that belong to no option, such as the program's name and its
        // subcommand.
        if (words[i].compare(0, 2, "--") != 0) continue;
        // An option is a flag when it ends the line or another option follows. The test looks for
        // two dashes, so a negative number still counts as a value: --a x --b --c -3 gives a with
        // "x", b with an empty value and c with "-3".
        const bool flag = i + 1 == words.size() || words[i + 1].compare(0, 2, "--") == 0;
        options.emplace_back(words[i].substr(2), flag ? std::string() : words[i + 1]);
        // Steps over the value, which has been taken with its name.
        if (!flag) ++i;
    }
    return options;
}

// Only the text is escaped. The tag and the attributes go in as they are, so callers must pass
// markup of their own there and no text from a run.
std::string Cell(const std::string& tag, const std::string& text, const std::string& attributes = "") {
    return "<" + tag + attributes + ">" + HtmlEscape(text) + "</" + tag + ">";
}

/// `part` / `whole` in three decimals, or a dash where `whole` is 0.
std::string Ratio(double part, double whole) {
    // The operands are sums of whole counts held as doubles, so the comparison with 0 is exact.
    if (whole == 0) return "\u2013";
    char text[16];
    std::snprintf(text, sizeof text, "%.3f", part / whole);
    return text;
}

/// Precision, recall and F1 of each true class of `matrix`.
std::string ClassScoresTable(const ConfusionCounts& matrix) {
    std::ostringstream html;
    html << "<table class=\"scores\" data-scores=\"" << HtmlEscape(matrix.set) << "\">\n<tr>"
         << "<th class=\"corner\">class</th>" << Cell("th", "precision", " scope=\"col\"")
         << Cell("th", "recall", " scope=\"col\"") << Cell("th", "F1", " scope=\"col\"")
         << Cell("th", "cases", " scope=\"col\"") << "</tr>\n";
    for (std::size_t c = 0; c < matrix.counts.size(); ++c) {
        // The diagonal holds the hits. The bounds are tested because the matrix may come from
        // report.json, where nothing checks that rows are as long as the table is high.
        double hits = c < matrix.counts[c].size() ? matrix.counts[c][c] : 0, cases = 0, predicted = 0;
        for (unsigned count : matrix.counts[c]) cases += count;
        // Sums the class's column over all rows, which is how often it was predicted. Cases in the
        // column "other" thus count towards their row's cases but towards no class's predictions.
        for (const std::vector<unsigned>& row : matrix.counts) predicted += c < row.size() ? row[c] : 0;
        // F1 is written as 2 * hits / (predicted + cases), which equals the harmonic mean of
        // precision and recall without dividing by either. With 8 hits, 10 predictions and 16
        // cases, precision is 0.800, recall 0.500 and F1 16 / 26 = 0.615. A class that has cases
        // but is never predicted shows a dash for precision and 0.000 for F1.
        html << "<tr>" << Cell("th", c < matrix.rowNames.size() ? matrix.rowNames[c] : "", " scope=\"row\"")
             << Cell("td", Ratio(hits, predicted)) << Cell("td", Ratio(hits, cases))
             << Cell("td", Ratio(2 * hits, predicted + cases)) << Cell("td", std::to_string(unsigned(cases)))
             << "</tr>\n";
    }
    html << "</table>\n";
    return html.str();
}

std::string MatrixTable(const ConfusionCounts& matrix) {
    std::ostringstream html;
    std::string title = matrix.set + " set";
    // The text is never empty, as " set" is appended, so the first character exists. The cast to
    // unsigned char is needed because toupper is undefined for other negative values.
    title[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(title[0])));
    html << "<div class=\"matrix\">\n<h3>" << HtmlEscape(title) << " <span class=\"muted\">accuracy "
         << HtmlEscape(matrix.accuracy) << "</span></h3>\n<div class=\"scroll\"><table class=\"confusion\" data-set=\""
         << HtmlEscape(matrix.set) << "\">\n<tr><th class=\"corner\">true \\ predicted</th>";
    for (const std::string& name : matrix.columnNames) html << Cell("th", name, " scope=\"col\"");
    html << "</tr>\n";
    for (std::size_t r = 0; r < matrix.counts.size(); ++r) {
        const std::vector<unsigned>& row = matrix.counts[r];
        // The row's sum is the number of cases of this true class, and each cell below is shaded
        // by its share of it.
        unsigned total = 0;
        for (unsigned count : row) total += count;
        html << "<tr>" << Cell("th", r < matrix.rowNames.size() ? matrix.rowNames[r] : "", " scope=\"row\"");
        for (std::size_t c = 0; c < row.size(); ++c) {
            // Shade by the share of the true class: green on the diagonal, red off it.
            const double share = total ? double(row[c]) / total : 0;
            // Stays empty for a count of 0, so that such a cell gets the class "zero" and no
            // background.
            char style[96] = "";
            if (row[c] > 0)
                std::snprintf(style, sizeof style, " style=\"background:rgba(%s,%.2f)\"",
                              r == c ? "46,160,67" : "215,58,73", 0.12 + 0.7 * share);
            html << "<td" << (row[c] == 0 ? " class=\"zero\"" : "") << style << " title=\"" << std::lround(100 * share)
                 << "% of the true class\">" << row[c] << "</td>";
        }
        html << "</tr>\n";
    }
    html << "</table></div>\n" << ClassScoresTable(matrix) << "</div>\n";
    return html.str();
}

/// The program's text with intron lines greyed and each feature's name
/// beside cf[i].
std::string ProgramHtml(const std::string& program, const std::vector<std::string>& featureNames) {
    std::ostringstream html;
    html << "<pre class=\"program\">";
    std::istringstream lines(program);
    for (std::string line; std::getline(lines, line);) {
        const std::size_t start = line.find_first_not_of(" \t");
        // An intron is a line whose first characters after the indentation are "//". The heading
        // "// Fitness Information", 22 characters long, starts the same way but is no instruction,
        // so it is excepted.
        const bool intron = start != std::string::npos && line.compare(start, 2, "//") == 0 &&
                            line.compare(start, 22, "// Fitness Information") != 0;
        // Escaped before any name goes in, so that the span tags inserted below remain markup.
        std::string text = HtmlEscape(line);
        for (std::size_t at = text.find("cf["); at != std::string::npos; at = text.find("cf[", at + 1)) {
            const std::size_t close = text.find(']', at);
            if (close == std::string::npos) break;
            const std::string digits = text.substr(at + 3, close - at - 3);
            // Up to nine digits fit an unsigned long even where it has 32 bits, so stoul can't
            // throw. Anything else between the brackets is left without a name.
            if (digits.empty() || digits.size() > 9 || digits.find_first_not_of("0123456789") != std::string::npos)
                continue;
            const unsigned long index = std::stoul(digits);
            // An index without a known name stays bare; with no feature names at all, as for a
            // folder without report.json, this holds for each of them.
            if (index >= featureNames.size()) continue;
            const std::string name = "<span class=\"feature\">" + HtmlEscape(featureNames[index]) + "</span>";
            // Goes in right after the bracket, so cf[2] is still readable as written and the name
            // follows it.
            text.insert(close + 1, name);
        }
        html << "<span class=\"" << (intron ? "intron" : "effective") << "\">" << text << "</span>\n";
    }
    html << "</pre>\n";
    return html.str();
}

// Both texts of a pair are escaped by Cell, while `cls` is written as it is and must be a literal
// class list.
std::string PairsTable(const std::vector<std::pair<std::string, std::string>>& pairs, const std::string& cls) {
    std::ostringstream html;
    html << "<table class=\"" << cls << "\">\n";
    for (const auto& pair : pairs)
        html << "<tr>" << Cell("th", pair.first, " scope=\"row\"") << Cell("td", pair.second) << "</tr>\n";
    html << "</table>\n";
    return html.str();
}

// Embedded whole in the page's head, so the page needs no stylesheet beside it. The class names
// here are the ones the functions of this file write, such as "intron", "feature" and "zero";
// renaming one means changing both places.
const char* const style = R"(
:root { color-scheme: light; --muted: #6a737d; --line: #d0d7de; }
* { box-sizing: border-box; }
body { margin: 0 auto; max-width: 1100px; padding: 16px; font: 15px/1.45 system-ui, -apple-system, "Segoe UI", sans-serif; color: #1f2328; background: #fff; }
h1 { font-size: 1.5em; margin: 0 0 4px; word-break: break-all; }
h2 { font-size: 1.2em; margin: 28px 0 8px; padding-bottom: 4px; border-bottom: 1px solid var(--line); }
h3 { font-size: 1em; margin: 8px 0; }
.muted { color: var(--muted); font-weight: normal; }
.status { display: inline-block; padding: 1px 8px; border-radius: 10px; font-size: 0.85em; color: #fff; background: #1a7f37; }
.status.unfinished { background: #9a6700; }
.headline { display: flex; flex-wrap: wrap; gap: 4px 24px; margin: 8px 0; }
.plots { display: grid; grid-template-columns: repeat(auto-fit, minmax(min(420px, 100%), 1fr)); gap: 12px 24px; }
figure { margin: 0; }
figcaption { font-weight: 600; margin-bottom: 2px; }
svg { width: 100%; height: auto; display: block; font-size: 13px; }
svg .grid { stroke: #eaeef2; }
svg .frame { fill: none; stroke: #8c959f; }
svg .tick, svg .label { fill: var(--muted); stroke: none; }
svg polyline { stroke-width: 2; stroke-linejoin: round; }
svg circle { stroke: none; }
.legend { list-style: none; padding: 0; margin: 2px 0 0; display: flex; flex-wrap: wrap; gap: 2px 16px; font-size: 0.9em; }
.swatch { display: inline-block; width: 18px; border-top: 3px solid; vertical-align: middle; margin-right: 6px; }
.swatch.dashed { border-top-style: dashed; }
.matrices { display: flex; flex-wrap: wrap; gap: 12px 40px; }
.scroll { overflow-x: auto; max-width: 100%; }
table { border-collapse: collapse; }
.confusion td, .confusion th, .scores td, .scores th { border: 1px solid var(--line); padding: 4px 10px; text-align: right; font-variant-numeric: tabular-nums; }
.confusion th, .scores th { background: #f6f8fa; font-weight: 600; }
.confusion th[scope=row], .scores th[scope=row] { text-align: left; }
.confusion .corner, .scores .corner { font-weight: normal; color: var(--muted); font-size: 0.85em; }
pre.program { background: #f6f8fa; border: 1px solid var(--line); border-radius: 6px; padding: 10px 12px; overflow-x: auto; font: 13px/1.5 ui-monospace, "DejaVu Sans Mono", monospace; tab-size: 4; }
.program .intron { color: #a0a7af; }
.feature { font: 11px system-ui, sans-serif; color: #0550ae; background: #ddf4ff; border-radius: 4px; padding: 0 4px; margin: 0 2px; }
.facts th, .facts td, .every th, .every td { text-align: left; vertical-align: top; padding: 3px 16px 3px 0; border-bottom: 1px solid #eaeef2; }
.facts td { word-break: break-word; }
.facts th { white-space: nowrap; font-weight: 600; }
.every td, .every th { text-align: right; padding: 2px 8px; font-variant-numeric: tabular-nums; }
pre.command { white-space: pre-wrap; word-break: break-all; background: #f6f8fa; padding: 8px 12px; border-radius: 6px; font-size: 13px; }
details summary { cursor: pointer; color: #0969da; margin: 8px 0; }
footer { margin-top: 32px; color: var(--muted); font-size: 0.85em; }
.confusion td.zero { color: #afb8c1; }
.scores { margin-top: 8px; }
@media (max-width: 600px) { body { padding: 10px; font-size: 14px; } .facts th { white-space: normal; } .confusion td, .confusion th { padding: 3px 6px; } }
)";

/// An ensemble's progress: each member's best training accuracy by
/// generation, one line a member, and a link to each member's page.
std::string MembersHtml(const std::vector<StatisticsTable>& members) {
    static const char* const colours[] = {"#0969da", "#cf222e", "#1a7f37", "#8250df", "#e16f24", "#57606a"};
    // Members may have logged different generations, so the axis is the union of them, each once.
    // Logs of 0, 10, 20 and of 0, 10 give the axis 0, 10, 20, and the second member's last value
    // stays NaN.
    std::vector<double> x;
    for (const StatisticsTable& member : members)
        for (const GenerationStatistics& row : member.rows)
            if (std::find(x.begin(), x.end(), row.generation) == x.end()) x.push_back(row.generation);
    // The binary search below needs the axis in ascending order.
    std::sort(x.begin(), x.end());
    std::vector<PlotSeries> series;
    for (std::size_t k = 0; k < members.size(); ++k) {
        // Not finite where a member logged no such generation: its line ends.
        std::vector<double> accuracy(x.size(), std::numeric_limits<double>::quiet_NaN());
        // Each generation of a member was put on the axis above, so lower_bound finds exactly its
        // place and never the end.
        for (const GenerationStatistics& row : members[k].rows)
            accuracy[std::lower_bound(x.begin(), x.end(), row.generation) - x.begin()] = row.bestAccuracy;
        const std::string number = std::to_string(k + 1);
        // The six colours repeat from the seventh member on, and the last field is set from there,
        // so that member 7 can be told from member 1, which has the same colour.
        series.push_back({"member" + number + "_best_accuracy", "member " + number, colours[k % 6], accuracy, k >= 6});
    }
    std::ostringstream html;
    html << "<div class=\"plots\">\n"
         << SvgLinePlot("Each member's best program's training accuracy", "generation", x, series) << "</div>\n";
    html << "<p>Members:";
    for (std::size_t k = 0; k < members.size(); ++k) {
        // A relative path, so the links still work when the whole run folder is moved. The
        // numbering from 1 matches the folders WriteReport loads the members from.
        const std::string link = "members/" + std::to_string(k + 1) + "/report.html";
        html << (k ? ", " : " ") << "<a href=\"" << HtmlEscape(link) << "\">" << k + 1 << "</a>";
    }
    html << "</p>\n";
    return html.str();
}

std::string StatisticsHtml(const StatisticsTable& statistics) {
    std::ostringstream html;
    const std::vector<GenerationStatistics>& rows = statistics.rows;
    // One vector for each curve, filled row by row, so that entry i of each belongs to generation
    // x[i].
    std::vector<double> x, best, mean, accuracy, distinct, length, effective, validation;
    for (const GenerationStatistics& row : rows) {
        // Filled only when the table has the validation column, and then for each row, with 0 for
        // a row without a value, so that it stays as long as `x`.
        if (statistics.validation) validation.push_back(row.validationAccuracy.value_or(0));
        x.push_back(row.generation);
        best.push_back(row.bestFitness);
        mean.push_back(row.meanFitness);
        accuracy.push_back(row.bestAccuracy);
        distinct.push_back(row.distinctPrograms);
        length.push_back(row.meanLength);
        effective.push_back(row.meanEffectiveLength);
    }
    html << "<div class=\"plots\">\n";
    html << SvgLinePlot("Training fitness (errors)", "generation", x,
                        {{"best_fitness", "best program", "#0969da", best, false},
                         {"mean_fitness", "population mean", "#e16f24", mean, true}});
    html << SvgLinePlot("Program length (instructions)", "generation", x,
                        {{"mean_length", "mean length", "#1a7f37", length, false},
                         {"mean_effective_length", "mean effective length (no introns)", "#8250df", effective, true}});
    std::vector<PlotSeries> accuracies = {{"best_accuracy", "best program", "#cf222e", accuracy, false}};
    if (statistics.validation)
        accuracies.push_back(
            {"validation_accuracy", "best program on the validation cases", "#0969da", validation, true});
    html << SvgLinePlot(
        statistics.validation ? "Best program's training and validation accuracy" : "Best program's training accuracy",
        "generation", x, accuracies);
    // Against 0 and the population size, the count tells the share of
    // distinct programs: a scale of its own range would make a few
    // duplicates look like a collapse.
    unsigned population = 0;
    // The largest population of any row, so that the scale also holds the counts of a run whose
    // logged population size varies.
    for (const GenerationStatistics& row : rows) population = std::max(population, row.programs);
    html << SvgLinePlot("Diversity (distinct programs of " + std::to_string(population) + ")", "generation", x,
                        {{"diversity", "distinct programs", "#6e7781", distinct, false}}, {0.0, double(population)});
    html << "</div>\n";
    html << "<details><summary>Every logged generation (" << rows.size()
         << " rows of statistics.csv)</summary>\n<div class=\"scroll\"><table class=\"every\">\n<tr>";
    // The cells below are filled by position from the CSV line, so these titles must keep the
    // order of the columns in StatisticsRow, with the validation accuracy last.
    for (const char* name : {"generation", "best fitness", "mean fitness", "best accuracy", "diversity", "population",
                             "mean length", "mean effective length", "seconds"})
        html << Cell("th", name, " scope=\"col\"");
    if (statistics.validation) html << Cell("th", "validation accuracy", " scope=\"col\"");
    html << "</tr>\n";
    for (const GenerationStatistics& row : rows) {
        // The CSV's own texts, so that the table shows what the file holds.
        std::string line = StatisticsRow(row);
        // Drops the line end, which would otherwise end up in the last cell.
        line.pop_back();
        html << "<tr>";
        std::size_t start = 0;
        // Cuts at each comma and knows no quoting, which is enough as long as no field holds a
        // comma. The text after the last comma has none to end it and is written after the loop.
        for (std::size_t comma; (comma = line.find(',', start)) != std::string::npos; start = comma + 1)
            html << Cell("td", line.substr(start, comma - start));
        html << Cell("td", line.substr(start)) << "</tr>\n";
    }
    html << "</table></div>\n</details>\n";
    return html.str();
}

/// The best program of the last block of a statistics log, or "".
std::string LastBestProgram(const fs::path& statisticsLog) {
    std::error_code missing;
    // A missing log is normal and gives no program. symlink_status looks at the entry itself, so a
    // link whose target is gone doesn't count as missing here but goes on to ReadRegularFile.
    if (fs::symlink_status(statisticsLog, missing).type() == fs::file_type::not_found) return "";
    const std::string text = ReadRegularFile(statisticsLog, false);
    const std::string marker = "Current Best Program:\n";
    // Searched from the end, as each block of the log has its own marker and only the latest
    // program is wanted.
    const std::size_t at = text.rfind(marker);
    if (at == std::string::npos) return "";
    const std::size_t start = at + marker.size();
    // A blank line ends the program. If there is none, the text runs to the end of the file, which
    // may be the case while a block is still the last thing in the log.
    const std::size_t end = text.find("\n\n", start);
    return text.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

}  // namespace

// Picks the "Label: value" lines out of a free text and silently skips the others, so that tables
// and blank lines may stand between them. Pairs keep the order of the text, and a repeated label
// gives a pair each time.
std::vector<std::pair<std::string, std::string>> LabelledLines(const std::string& text) {
    std::vector<std::pair<std::string, std::string>> pairs;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        const std::size_t colon = line.find(':');
        // The first colon must have something before it and a space right after it. "Cases: 150"
        // passes, while "at 10:30" doesn't, as a digit follows the colon. Later colons belong to
        // the value.
        if (colon == std::string::npos || colon == 0 || colon + 1 >= line.size() || line[colon + 1] != ' ') continue;
        const std::string label = line.substr(0, colon);
        // Only letters and spaces make a label, so "Class 1: 50" is skipped for its digit. The
        // cast to unsigned char keeps isalpha defined for bytes of non-ASCII text.
        if (!std::all_of(label.begin(), label.end(),
                         [](char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == ' '; }))
            continue;
        const std::size_t value = line.find_first_not_of(' ', colon + 1);
        // Nothing but spaces after the colon is no value.
        if (value == std::string::npos) continue;
        pairs.emplace_back(label, line.substr(value));
    }
    return pairs;
}

ConfusionCounts CountConfusion(const Dataset& data, const std::vector<unsigned>& predicted, unsigned registers,
                               const std::string& set, const std::string& accuracy) {
    ConfusionCounts matrix;
    matrix.set = set;
    matrix.accuracy = accuracy;
    const unsigned classes = data.NumClasses();
    // The same rule as in ConfusionMatrix of the text report, so that both show the column "other"
    // for the same runs; a change here belongs there too.
    const bool other = registers > classes ||
                       std::any_of(predicted.begin(), predicted.end(), [classes](unsigned p) { return p >= classes; });
    const unsigned columns = other ? classes + 1 : classes;
    matrix.counts.assign(classes, std::vector<unsigned>(columns, 0));
    // Stops at the shorter of the two, so cases without a prediction are simply not counted. The
    // minimum on the next line puts predictions beyond the classes into the last column: with 3
    // classes and 4 columns, a 7 becomes index 3.
    for (std::size_t i = 0; i < data.NumCases() && i < predicted.size(); ++i)
        ++matrix.counts[data.ClassOf(i)][std::min(predicted[i], columns - 1)];
    for (unsigned c = 0; c < classes; ++c) {
        // Rows carry the number and the label, columns the number alone, which keeps wide matrices
        // narrow.
        matrix.rowNames.push_back(ClassName(data, c));
        matrix.columnNames.push_back(std::to_string(c));
    }
    if (columns > classes) matrix.columnNames.push_back("other");
    return matrix;
}

// The counterpart of ParseRunFacts, which looks these keys up by name. This JSON type sorts its
// keys, so the order of the assignments doesn't show in the file. Pairs become arrays of two
// strings, which keeps their order and allows repeated labels, as an object would not. Text that
// isn't valid UTF-8 makes dump throw.
std::string RunFactsJson(const RunFacts& facts) {
    Json json;
    json["command"] = facts.command;
    json["data"] = facts.data;
    json["featureNames"] = facts.featureNames;
    json["finished"] = facts.finished;
    json["results"] = facts.results;
    json["program"] = facts.program;
    json["simplified"] = facts.simplified;
    json["featuresUsed"] = facts.featuresUsed;
    json["matrices"] = Json::array();
    for (const ConfusionCounts& matrix : facts.matrices)
        json["matrices"].push_back({{"set", matrix.set},
                                    {"accuracy", matrix.accuracy},
                                    {"rows", matrix.rowNames},
                                    {"columns", matrix.columnNames},
                                    {"counts", matrix.counts}});
    // Left out for a single run; ParseRunFacts then reads it back as 0.
    if (facts.members != 0) json["members"] = facts.members;
    return json.dump(2) + "\n";
}

// Reports each malformed input as std::invalid_argument with the file's name in front, so that
// callers need not know the JSON library's exceptions. Keys not asked for here are ignored.
RunFacts ParseRunFacts(const std::string& text, const std::string& fileName) {
    try {
        CheckJsonDepth(text);
        const Json json = Json::parse(text);
        RunFacts facts;
        facts.command = json.at("command").get<std::string>();
        facts.data = json.at("data").get<std::vector<std::pair<std::string, std::string>>>();
        facts.featureNames = json.at("featureNames").get<std::vector<std::string>>();
        facts.finished = json.at("finished").get<bool>();
        facts.results = json.at("results").get<std::vector<std::pair<std::string, std::string>>>();
        facts.program = json.at("program").get<std::string>();
        // These three may be absent and then take the default given; a key read with at() must be
        // there, or the file is rejected.
        facts.simplified = json.value("simplified", std::string());
        facts.featuresUsed = json.value("featuresUsed", std::string());
        facts.members = json.value("members", 0u);
        for (const Json& matrix : json.at("matrices")) {
            ConfusionCounts counts;
            counts.set = matrix.at("set").get<std::string>();
            counts.accuracy = matrix.at("accuracy").get<std::string>();
            counts.rowNames = matrix.at("rows").get<std::vector<std::string>>();
            counts.columnNames = matrix.at("columns").get<std::vector<std::string>>();
            // The shape isn't checked against the names, so the tables built from it test their
            // bounds themselves.
            counts.counts = matrix.at("counts").get<std::vector<std::vector<unsigned>>>();
            facts.matrices.push_back(counts);
        }
        return facts;
    } catch (const Json::exception& e) {
        // The library's exceptions don't derive from std::invalid_argument, hence a handler for
        // each kind with the same message.
        throw std::invalid_argument(fileName + ": not a run description: " + e.what());
    } catch (const std::invalid_argument& e) {
        throw std::invalid_argument(fileName + ": not a run description: " + e.what());
    }
}

// Pure text assembly in a fixed order of sections. What comes from the run, such as names, results
// and commands, passes through HtmlEscape here or in the helpers before it enters the page.
// `haveFacts` matters only to the data section and the footer; the others go by the contents of
// `facts` themselves.
std::string RenderReport(const std::string& runName, const RunFacts& facts, bool haveFacts,
                         const StatisticsTable& statistics, const std::string& lastBestProgram,
                         const ReportHeader& header, const std::vector<StatisticsTable>& members) {
    std::ostringstream html;
    html << "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
         << "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
         << "<title>" << HtmlEscape("Quorin run " + runName) << "</title>\n<style>" << style << "</style>\n</head>\n"
         << "<body>\n<header>\n<h1>" << HtmlEscape("Run " + runName) << "</h1>\n";
    html << "<div class=\"headline\"><span class=\"status" << (facts.finished ? "" : " unfinished") << "\">"
         << (facts.finished ? "finished" : "unfinished") << "</span>";
    for (const auto& result : facts.results)
        html << "<span><b>" << HtmlEscape(result.first) << ":</b> " << HtmlEscape(result.second) << "</span>";
    // The first and the last row give the range, which relies on the rows being in the order they
    // were logged.
    if (!statistics.rows.empty())
        html << "<span><b>Logged generations:</b> " << statistics.rows.front().generation << " to "
             << statistics.rows.back().generation << "</span>";
    html << "</div>\n<div class=\"headline muted\">";
    if (!header.version.empty()) html << "<span>quorin " << HtmlEscape(header.version) << "</span>";
    if (!header.date.empty()) html << "<span>" << HtmlEscape(header.date) << "</span>";
    // A negative time stands for "not known" and is left out, as are 0 threads below and empty
    // texts above.
    if (header.wallSeconds >= 0) {
        char wall[64];
        std::snprintf(wall, sizeof wall, "%.2f s", header.wallSeconds);
        html << "<span>wall time " << wall << "</span>";
    }
    if (header.threads > 0)
        html << "<span>" << header.threads << (header.threads == 1 ? " thread" : " threads") << "</span>";
    html << "</div>\n</header>\n";

    html << "<section id=\"progress\">\n<h2>Progress</h2>\n";
    // Members are asked for first: WriteReport passes an ensemble with an empty table of its own,
    // which the next branch would take for a run without any logged generation.
    if (!members.empty())
        html << MembersHtml(members);
    else if (statistics.rows.empty())
        html << "<p>No generation has been logged yet.</p>\n";
    else
        html << StatisticsHtml(statistics);
    if (statistics.truncated) html << "<p class=\"muted\">The last line of statistics.csv was cut off.</p>\n";
    html << "</section>\n";

    html << "<section id=\"confusion\">\n<h2>Confusion matrices <span class=\"muted\">rows: true class, columns: "
            "predicted class</span></h2>\n";
    if (facts.matrices.empty()) html << "<p>None: the run has not finished.</p>\n";
    html << "<div class=\"matrices\">\n";
    for (const ConfusionCounts& matrix : facts.matrices) html << MatrixTable(matrix);
    html << "</div>\n</section>\n";

    html << "<section id=\"program\">\n<h2>Best program</h2>\n";
    // The first source that applies wins: the members' own pages, the simplified program with the
    // full one folded away below it, the full program alone, the last one in the log, and at last
    // a note that there is none.
    if (facts.members != 0)
        html << "<p>Each member's, on its own page (the links above).</p>\n";
    else if (!facts.simplified.empty())
        html << "<p class=\"muted\">Its effective instructions, simplified, with the same results.</p>\n"
             << "<pre class=\"program\">" << HtmlEscape(facts.simplified) << "</pre>\n"
             << "<p>Features used: " << HtmlEscape(facts.featuresUsed) << "</p>\n"
             << "<details><summary>The full program, introns greyed out</summary>\n"
             << ProgramHtml(facts.program, facts.featureNames) << "</details>\n";
    else if (!facts.program.empty())
        html << ProgramHtml(facts.program, facts.featureNames);
    else if (!lastBestProgram.empty())
        html << "<p>The best program of the last logged generation (the run has not finished):</p>\n"
             << ProgramHtml(lastBestProgram, facts.featureNames);
    else
        html << "<p>None yet.</p>\n";
    html << "</section>\n";

    html << "<section id=\"data\">\n<h2>Data and options</h2>\n";
    if (!haveFacts) {
        html << "<p>This run folder has no report.json: its data and options are not known.</p>\n";
    } else {
        std::vector<std::pair<std::string, std::string>> data;
        for (const auto& line : facts.data)
            if (line.first != "Command") data.push_back(line);  // shown whole below the options
        html << PairsTable(data, "facts");
        std::vector<std::pair<std::string, std::string>> options;
        // Read back from the command itself, so the table can't disagree with the command shown
        // below it. An option with an empty value appears as "(set)", since a blank cell would
        // look like something left out.
        for (const auto& option : CommandOptions(facts.command))
            options.emplace_back("--" + option.first, option.second.empty() ? "(set)" : option.second);
        html << "<h3>Options</h3>\n" << PairsTable(options, "facts options");
        html << "<h3>Command</h3>\n<pre class=\"command\">" << HtmlEscape(facts.command) << "</pre>\n";
    }
    html << "</section>\n<footer>Written by quorin from statistics.csv" << (haveFacts ? " and report.json" : "")
         << " of the run folder.</footer>\n</body>\n</html>\n";
    return html.str();
}

// Each part of the header is optional, so nothing here throws for a missing or malformed
// summary.json: what can't be read keeps the header's default, and RenderReport leaves out what is
// unknown.
ReportHeader HeaderFromSummary(const fs::path& folder) {
    ReportHeader header;
    std::ifstream in(folder / "summary.json", std::ios::binary);
    if (!in) return header;
    // With the last argument false, parse returns a discarded value for bad text instead of
    // throwing, and that value fails the is_object test below.
    const Json summary = Json::parse(
        std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()), nullptr, false);
    if (!summary.is_object()) return header;
    const auto text = [&](const char* key) {
        // The test with contains must come first: `summary` is const, and the const operator[] is
        // undefined for a key that isn't there.
        return summary.contains(key) && summary[key].is_string() ? summary[key].get<std::string>() : std::string();
    };
    header.version = text("toolVersion");
    header.date = text("date");
    if (summary.contains("wallSeconds") && summary["wallSeconds"].is_number())
        header.wallSeconds = summary["wallSeconds"].get<double>();
    // Only a whole number that isn't negative passes, so the conversion can't turn a -1 into a
    // huge count.
    if (summary.contains("threads") && summary["threads"].is_number_unsigned())
        header.threads = summary["threads"].get<unsigned>();
    return header;
}

void WriteReport(const fs::path& folder, const std::string& runName, const ReportHeader* header) {
    RunFacts facts;
    const fs::path factsFile = folder / "report.json";
    std::error_code missing;
    const bool haveFacts = fs::symlink_status(factsFile, missing).type() != fs::file_type::not_found;
    if (haveFacts) facts = ParseRunFacts(ReadRegularFile(factsFile, false), factsFile.string());
    std::vector<StatisticsTable> members;
    // Counted from 1, like the links on the page. A member whose statistics can't be loaded fails
    // the whole report, as the exception isn't caught here.
    for (unsigned k = 1; k <= facts.members; ++k)
        members.push_back(LoadStatistics((folder / "members" / std::to_string(k) / "statistics.csv").string()));
    // An ensemble's progress is that of its members, so no statistics.csv is asked for in its own
    // folder.
    const StatisticsTable statistics =
        facts.members != 0 ? StatisticsTable() : LoadStatistics((folder / "statistics.csv").string());
    std::string name = runName;
    // Made absolute first, so that "." yields a real name. From /runs/a, "." becomes /runs/a/ when
    // normalised, whose file name is empty; the next line then takes the parent path /runs/a and
    // gets "a". The same happens for a path with a slash at its end.
    if (name.empty()) name = fs::absolute(folder).lexically_normal().filename().string();
    if (name.empty()) name = fs::absolute(folder).lexically_normal().parent_path().filename().string();
    // The log is read only when report.json has no program, as it can be long and serves as a
    // fallback.
    const std::string lastBest = facts.program.empty() ? LastBestProgram(folder / "statistics.txt") : "";
    // The whole page is rendered before the write begins, so an exception on the way leaves an
    // earlier report.html as it was.
    WriteFileAtomically(folder / "report.html", RenderReport(name, facts, haveFacts, statistics, lastBest,
                                                             header ? *header : HeaderFromSummary(folder), members));
}

// Returns 0 once the page is written, 2 when the folder or one of its files can't be used as
// given, and 1 for any other failure. Messages go to `err`, and `out` gets a line only on success.
int RunReportCommand(const std::string& folder, std::ostream& out, std::ostream& err) {
    std::error_code error;
    // The overload with an error code doesn't throw, so a path that can't be examined is reported
    // as no run folder too.
    if (!fs::is_directory(folder, error)) {
        err << "quorin report: " << folder << " is not a run folder" << std::endl;
        return 2;
    }
    try {
        // Held while the page is written, so that no run changes the files
        // it is drawn from meanwhile.
        const OutputFolder claimed(folder, FolderUse::Write);
        WriteReport(folder);
    } catch (const StatisticsError& e) {
        // Handlers are tried in order, so the specific ones must stay above the one for
        // std::exception, which would take them all and return 1.
        err << "quorin report: " << e.what() << std::endl;
        return 2;
    } catch (const UnsafeFileError& e) {
        err << "quorin report: " << e.what() << std::endl;
        return 2;
    } catch (const std::invalid_argument& e) {
        err << "quorin report: " << e.what() << std::endl;
        return 2;
    } catch (const std::exception& e) {
        // What is left, such as a failed write or a lack of memory, is no fault of the arguments
        // and gets a code of its own.
        err << "quorin report: " << e.what() << std::endl;
        return 1;
    }
    out << "Wrote " << (fs::path(folder) / "report.html").string() << std::endl;
    return 0;
}

}  // namespace QuorinTool
