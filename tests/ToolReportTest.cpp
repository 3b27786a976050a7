/*
 * Checks the tool's reporting chain from end to end: numbers become CSV text, CSV is parsed back
 * into rows, and rows become SVG plots and an HTML page. Most tests call the library directly on
 * hand-made values. Two others run the built command line tool through Tool and then read the
 * files it left behind. Those two first create a QuorinTest::TempDirectory and use relative paths
 * such as run/statistics.csv, so the directory object has to outlive every file access in the
 * test.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "data/DataLoader.h"
#include "report/Report.h"
#include "report/RunReport.h"
#include "report/RunStatistics.h"
#include "report/SvgPlot.h"

namespace fs = std::filesystem;
using QuorinTool::GenerationStatistics;
using QuorinTool::ParseStatistics;
using QuorinTool::StatisticsError;
using QuorinTool::StatisticsTable;

namespace {

const std::string data = QUORIN_DATA_DIR;

// Standard error goes to err.txt under a relative path, apart from the captured output. Each call
// overwrites it, so a test must read err.txt before it calls Tool again. The arguments are pasted
// into the command unquoted, so a path with a space in it would split in two.
QuorinTest::CommandResult Tool(const std::string& arguments) {
    return QuorinTest::RunCommand(std::string(QUORIN_TOOL) + " " + arguments + " 2>err.txt");
}

// The name given here is only a label for messages: FaultsNameTheLine expects each error to begin
// with "s.csv:" and a line number, so changing it means changing those cases.
StatisticsTable Parse(const std::string& text) {
    std::istringstream in(text);
    return ParseStatistics(in, "s.csv");
}

// NaN compares unequal to itself, so a plain comparison would fail on a row that was read back
// correctly. The comparison takes 0.0 and -0.0 as equal, so the sign of a zero is not checked by
// it.
bool Same(double a, double b) { return a == b || (std::isnan(a) && std::isnan(b)); }

TEST(RunStatisticsTest, RowsReadBackExactly) {
    const double inf = std::numeric_limits<double>::infinity();
    // The rows sit at the edges of their types: the smallest and largest positive doubles, the
    // double just below 1, NaN, both infinities and the largest 32-bit count. Generations run 0,
    // 1, 4294967295, so a gap between them must be accepted. With no validation accuracy set, each
    // row has nine fields and matches the plain header.
    const std::vector<GenerationStatistics> rows = {
        {0, 12, 70.447, 0.8857142857142857, 1000, 1000, 10.071, 4.884, 0.036, std::nullopt},
        {1, 0.1, 1.0 / 3, 1 - 1e-16, 0, 1, 5e-324, 1.7976931348623157e308, 1234.5, std::nullopt},
        {4294967295u, std::nan(""), inf, -inf, 7, 4294967295u, -0.0, 64, 0, std::nullopt}};
    std::string text = QuorinTool::StatisticsHeader();
    for (const GenerationStatistics& row : rows) text += QuorinTool::StatisticsRow(row);
    const StatisticsTable table = Parse(text);
    EXPECT_FALSE(table.truncated);
    ASSERT_EQ(table.rows.size(), rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const GenerationStatistics &a = rows[i], &b = table.rows[i];
        EXPECT_EQ(a.generation, b.generation);
        EXPECT_TRUE(Same(a.bestFitness, b.bestFitness)) << i;
        EXPECT_TRUE(Same(a.meanFitness, b.meanFitness)) << i;
        EXPECT_TRUE(Same(a.bestAccuracy, b.bestAccuracy)) << i;
        EXPECT_EQ(a.distinctPrograms, b.distinctPrograms);
        EXPECT_EQ(a.programs, b.programs);
        EXPECT_TRUE(Same(a.meanLength, b.meanLength)) << i;
        EXPECT_TRUE(Same(a.meanEffectiveLength, b.meanEffectiveLength)) << i;
        EXPECT_EQ(a.seconds, b.seconds);  // three decimals suffice for these
    }
    // Pins the exact text, not just the round trip: doubles take their shortest form, while
    // seconds get a fixed three decimals.
    EXPECT_EQ(QuorinTool::StatisticsRow(rows[0]), "0,12,70.447,0.8857142857142857,1000,1000,10.071,4.884,0.036\n");
}

// The search for the shortest text starts past the precisions that cannot
// read back and prints by std::to_chars; it finds the text printf's search
// from one digit finds.
TEST(RunStatisticsTest, ShortestNumberIsTheFewestDigitsOfPrintfThatReadBack) {
    // The slow reference: it tries 1 to 17 significant digits and stops at the first text that
    // strtod turns back into the same value. 0.1 stops at one digit, and 1.0 / 3 needs sixteen.
    // Seventeen digits are enough for every finite double, so the last text is right even if no
    // earlier one matched.
    const auto searched = [](double value) {
        char text[40];
        for (int precision = 1; precision <= 17; ++precision) {
            std::snprintf(text, sizeof text, "%.*g", precision, value);
            if (std::strtod(text, nullptr) == value) break;
        }
        return std::string(text);
    };
    std::vector<double> values = {0.0, -0.0, 1, 0.1, 1.0 / 3, 2.0 / 3, 1e23, 9007199254740993.0, 5e-324, 1e-310,
                                  1.7976931348623157e308, 123456789012345678.0, 0.8857142857142857, 70.447,
                                  // a notation's edges, carries at six digits
                                  30, 100000, 1e15, 1e16, 1e17, 1e22, 1e-4, 1e-5, 9.9999e-5, 2.2250738585072014e-308,
                                  4.884, 1 - 1e-16};
    // Powers of two from the smallest subnormal upwards, each with its two neighbours. The spacing
    // of doubles changes at a power of two, being half as wide below it as above in the normal
    // range, so the range of texts that read back is lopsided there.
    for (int exponent = -1074; exponent <= 1023; exponent += 7)
        for (double near : {std::ldexp(1.0, exponent), std::nextafter(std::ldexp(1.0, exponent), 0.0),
                            std::nextafter(std::ldexp(1.0, exponent), INFINITY)})
            values.push_back(near);
    // The fixed seed makes each run test the same values, so a failure can be repeated. Every pass
    // draws twice, once for a bit pattern and once for a decimal.
    std::mt19937_64 bits(11);
    for (int i = 0; i < 20000; ++i) {
        const std::uint64_t word = bits();
        double value;
        // Copying the bytes reinterprets the 64 bits as a double without breaking the aliasing
        // rules. Patterns that come out as NaN or infinity are dropped by the next line, since the
        // search is about finite numbers.
        std::memcpy(&value, &word, sizeof value);
        if (std::isfinite(value)) values.push_back(value);
        // Numbers below 100 with at most three decimals, such as 70447 / 1000 = 70.447, have short
        // texts that random bit patterns would hardly ever produce.
        values.push_back(double(bits() % 100000) / 1000);
    }
    // ASSERT stops at the first mismatch instead of reporting thousands, and the hexadecimal form
    // shows the exact value that failed.
    for (double value : values) ASSERT_EQ(QuorinTool::ShortestNumber(value), searched(value)) << std::hexfloat << value;
}

// The tenth column has two switches that must agree: the header takes a flag, while the row adds
// its field because validationAccuracy is set. The parser learns of the column from the header and
// reports it in table.validation.
TEST(RunStatisticsTest, ValidationColumnReadsBack) {
    GenerationStatistics row;
    row.generation = 3;
    row.validationAccuracy = 1.0 / 3;
    const std::string text = QuorinTool::StatisticsHeader(true) + QuorinTool::StatisticsRow(row);
    EXPECT_EQ(text,
              "generation,best_fitness,mean_fitness,best_accuracy,diversity,population,mean_length,mean_effective_"
              "length,seconds,validation_accuracy\n3,0,0,0,0,0,0,0,0.000,0.3333333333333333\n");
    const StatisticsTable table = Parse(text);
    EXPECT_TRUE(table.validation);
    ASSERT_EQ(table.rows.size(), 1u);
    EXPECT_EQ(table.rows[0].validationAccuracy, row.validationAccuracy);
}

TEST(RunStatisticsTest, FaultsNameTheLine) {
    const std::string header = QuorinTool::StatisticsHeader();
    const std::string row = "0,1,2,0.5,3,4,5,6,0.001\n";
    const struct {
        std::string text, message;
    } cases[] = {
        {"generation,best\n", "s.csv:1: not the header"},
        {header + "0,1,2\n", "s.csv:2: 3 fields instead of 9"},
        {header + "0,1,2,3,4,5,6,7,8,9\n", "s.csv:2: 10 fields instead of 9"},
        {QuorinTool::StatisticsHeader(true) + row, "s.csv:2: 9 fields instead of 10"},
        {header + "0,1,x,0.5,3,4,5,6,0\n", "s.csv:2: field 3 is not a number: \"x\""},
        {header + "0,1,2,0.5, 3,4,5,6,0\n", "s.csv:2: field 5 is not a number: \" 3\""},
        {header + "-1,1,2,0.5,3,4,5,6,0\n", "s.csv:2: field 1 is not a number"},
        {header + "0,1,2,0.5,3,4,5,6,\n", "s.csv:2: field 9 is not a number"},
        {header + row + row, "s.csv:3: generation 0 does not follow generation 0"},
        {header + "0,1,2,0.5,5,4,5,6,0\n", "s.csv:2: more distinct programs than programs"},
        {header + row + "1,1,z,0.", "s.csv:3: field 3 is not a number"},  // a cut line is checked as far as it goes
    };
    for (const auto& c : cases) {
        // ADD_FAILURE records the failure without leaving the loop, so the remaining cases still
        // run. An exception of another type is not caught here and fails the test.
        try {
            Parse(c.text);
            ADD_FAILURE() << "accepted: " << c.text;
        } catch (const StatisticsError& e) {
            // Only the start of the message is compared, so a case may leave out the end, such as
            // the quoted text of the faulty field.
            EXPECT_EQ(std::string(e.what()).substr(0, c.message.size()), c.message) << e.what();
        }
    }
}

// A last line without its newline counts as cut: it yields no row and sets truncated instead of
// throwing. This holds for the header too, whose first 20 characters are "generation,best_fitn".
TEST(RunStatisticsTest, CutLastLineIsDropped) {
    const std::string header = QuorinTool::StatisticsHeader();
    const std::string row = "0,1,2,0.5,3,4,5,6,0.001\n";
    EXPECT_TRUE(Parse("").rows.empty());
    const StatisticsTable cutHeader = Parse(header.substr(0, 20));
    EXPECT_TRUE(cutHeader.rows.empty());
    EXPECT_TRUE(cutHeader.truncated);
    // The cut row stops after its seventh comma. Neither the missing fields nor the empty last one
    // is a fault here, though both would be in a line that ends with a newline.
    const StatisticsTable cutRow = Parse(header + row + "1,1,2,0.5,3,4,5,");
    EXPECT_EQ(cutRow.rows.size(), 1u);
    EXPECT_TRUE(cutRow.truncated);
    EXPECT_FALSE(Parse(header + row).truncated);
}

// Values a run never writes but a statistics file may hold: each plot ends,
// carries its values exactly and draws only the finite ones.
TEST(SvgPlotTest, AnyValuesGiveAPlot) {
    const double inf = std::numeric_limits<double>::infinity();
    // The attribute is the full list of values as the plot must carry it, non-finite ones
    // included; points is how many of them must be drawn. At 1e16 neighbouring doubles are 2
    // apart, so adding 1 leaves the value unchanged and a loop stepping that way would not end. In
    // the second case the difference between the two ends overflows to infinity.
    const struct {
        std::vector<double> values;
        std::string attribute;
        std::size_t points;
    } cases[] = {
        {{1e16, 1e16 + 2}, "1e+16 10000000000000002", 2},  // a step too small to advance by adding
        {{-1.7976931348623157e308, 1.7976931348623157e308}, "-1.7976931348623157e+308 1.7976931348623157e+308", 2},
        {{std::nan(""), inf}, "nan inf", 0},
        {{5, std::nan(""), 5}, "5 nan 5", 2},  // two single points
    };
    for (const auto& c : cases) {
        const std::string svg = QuorinTool::SvgLinePlot("t", "x", {0, 1, 2}, {{"s", "s", "red", c.values, false}});
        EXPECT_NE(svg.find("data-values=\"" + c.attribute + "\""), std::string::npos) << svg;
        std::size_t circles = 0, polylinePoints = 0;
        // A finite value with no finite neighbour is drawn as a circle, and a run of them as a
        // polyline, so both are counted. For 5, nan, 5 that makes two circles and no polyline.
        for (std::size_t at = svg.find("<circle"); at != std::string::npos; at = svg.find("<circle", at + 1)) ++circles;
        const std::size_t polyline = svg.find("points=\"");
        if (polyline != std::string::npos) {
            // The 8 skips the length of points=" itself. Each point is an x,y pair with one comma,
            // so commas count points. Only the first polyline is read, which is enough because no
            // case has two separate runs.
            const std::string points = svg.substr(polyline + 8, svg.find('"', polyline + 8) - polyline - 8);
            polylinePoints = std::count(points.begin(), points.end(), ',');
        }
        EXPECT_EQ(circles + polylinePoints, c.points) << c.attribute;
    }
    // A plot without any x values or series must still be produced, with its title escaped for
    // markup.
    EXPECT_NE(QuorinTool::SvgLinePlot("<&>", "x", {}, {}).find("&lt;&amp;&gt;"), std::string::npos);
}

/// The tick labels of `svg`, with where each is anchored and how.
struct Tick {
    double x;
    std::string anchor, text;
};
// Finds labels by plain text search, so it depends on the exact form <text class="tick" and on
// each such element having an x and a text-anchor attribute. Labels of both axes are returned
// together, in document order.
std::vector<Tick> Ticks(const std::string& svg) {
    std::vector<Tick> ticks;
    for (std::size_t at = svg.find("<text class=\"tick\""); at != std::string::npos;
         at = svg.find("<text class=\"tick\"", at + 1)) {
        // The offsets 4 and 13 are the lengths of the searched texts, which leaves each index on
        // the first character of the attribute's value. The space before x keeps the search from
        // matching an attribute whose name merely ends in x.
        const std::size_t x = svg.find(" x=\"", at) + 4, anchor = svg.find("text-anchor=\"", at) + 13;
        const std::size_t text = svg.find('>', at) + 1;
        ticks.push_back({std::stod(svg.substr(x)), svg.substr(anchor, svg.find('"', anchor) - anchor),
                         svg.substr(text, svg.find('<', text) - text)});
    }
    return ticks;
}

// A tick label centred on the right edge of the drawing (480 wide) would be
// cut off; and a count plotted against a scale of its own keeps its ends.
TEST(SvgPlotTest, TickLabelsStayInsideTheDrawingAndTheAxisSpansWhatItIsGiven) {
    // The growing ranges give labels of different lengths, and longer ones reach further past
    // their anchor.
    for (double last : {5.0, 300.0, 3000.0, 30000.0, 300000.0}) {
        const std::vector<Tick> ticks =
            Ticks(QuorinTool::SvgLinePlot("t", "generation", {0, last}, {{"s", "s", "red", {1, 2}, false}}));
        ASSERT_FALSE(ticks.empty());
        for (const Tick& tick : ticks) {
            // 8 units a character at most, in the svg's font size.
            const double half = tick.text.size() * 8 / 2.0;
            // The anchor decides how much of the text lies to the right of x: none for "end", half
            // for "middle", all of it otherwise. A six-character label is taken as 48 units wide,
            // so centred at 470 it would reach 494 and fail.
            const double right = tick.anchor == "end"      ? tick.x
                                 : tick.anchor == "middle" ? tick.x + half
                                                           : tick.x + 2 * half;
            EXPECT_LE(right, 480) << tick.text << " of a plot up to " << last;
        }
    }
    // The values cover only 975 to 1000, so the range 0 to 1000 has to come from the last
    // argument. Both of its ends must appear as labels.
    const std::vector<Tick> ticks =
        Ticks(QuorinTool::SvgLinePlot("t", "x", {0, 1, 2}, {{"s", "s", "red", {975, 990, 1000}, false}}, {0, 1000}));
    std::vector<std::string> texts;
    for (const Tick& tick : ticks) texts.push_back(tick.text);
    EXPECT_NE(std::find(texts.begin(), texts.end(), "0"), texts.end());
    EXPECT_NE(std::find(texts.begin(), texts.end(), "1000"), texts.end());
}

// The page tells each class's precision, recall and F1 beside its matrix,
// the run's version, date, wall time and threads in its header, and the
// simplified program with the full text folded away.
TEST(RunReportTest, PageHoldsTheClassScoresTheRunsSetupAndTheSimplifiedProgram) {
    QuorinTool::RunFacts facts;
    facts.finished = true;
    QuorinTool::ConfusionCounts matrix;
    matrix.set = "test";
    matrix.accuracy = "0.9";
    matrix.rowNames = {"0 a", "1 b", "2 c"};
    matrix.columnNames = {"0", "1", "2"};
    // Rows are the true classes and columns the predicted ones. Recall divides the diagonal by its
    // row sum and precision by its column sum: class 0 has 35 in a row of 35 and a column of 35 +
    // 1 + 2 = 38. Column 2 is all zero, so its precision has no value and the page shows a dash.
    matrix.counts = {{35, 0, 0}, {1, 34, 0}, {2, 0, 0}};
    facts.matrices.push_back(matrix);
    facts.program =
        "template <class T>\nvoid Quorin::Program::Execute(std::vector<T>& r, const std::vector<T>& cf) {\n"
        "\t//r[1] = cf[0] + 1;\n\tr[0] = cf[0] + 0.5;\n}";
    facts.simplified = "r[0] = width + 0.5\n";
    facts.featuresUsed = "width 1 (1 of 1 features)";
    QuorinTool::ReportHeader header;
    header.version = "9.8.7";
    header.date = "2027-01-01T10:00:00Z";
    header.wallSeconds = 1.5;
    header.threads = 4;
    // The statistics table is empty here, so everything expected below must come from the facts
    // and the header alone.
    const std::string page = QuorinTool::RenderReport("r", facts, true, StatisticsTable(), "", header);
    for (const char* expected :
         {// class, precision, recall, F1, cases: 35 / 38, 35 / 35, 70 / 73; 34 / 34, 34 / 35, 68 / 69;
          // nothing predicted as 2 and none of its cases found
          "<th scope=\"row\">0 a</th><td>0.921</td><td>1.000</td><td>0.959</td><td>35</td>",
          "<th scope=\"row\">1 b</th><td>1.000</td><td>0.971</td><td>0.986</td><td>35</td>",
          "<th scope=\"row\">2 c</th><td>\u2013</td><td>0.000</td><td>0.000</td><td>2</td>",
          "<span>quorin 9.8.7</span><span>2027-01-01T10:00:00Z</span><span>wall time 1.50 s</span>"
          "<span>4 threads</span>",
          "<pre class=\"program\">r[0] = width + 0.5\n</pre>", "Features used: width 1 (1 of 1 features)",
          "<details><summary>The full program, introns greyed out</summary>"})
        EXPECT_NE(page.find(expected), std::string::npos) << expected;
    // The simplified program has to come before the folded full text, so that a reader meets it
    // first.
    EXPECT_LT(page.find("r[0] = width + 0.5"), page.find("<details><summary>The full program"));
}

/// The value after `label` on each line of `text` that starts with it.
std::vector<std::string> Values(const std::string& text, const std::string& label) {
    std::vector<std::string> values;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);)
        if (line.compare(0, label.size(), label) == 0) {
            std::istringstream rest(line.substr(label.size()));
            std::string value;
            rest >> value;
            values.push_back(value);
        }
    return values;
}

// A default stream prints six significant digits, so 1.0 / 3 becomes 0.333333. The CSV holds more
// digits than the log, and formatting its values this way makes the two comparable as text.
std::string Text(double value) {
    std::ostringstream out;
    out << value;
    return out.str();
}

// Every row agrees with what the library logged for its generation, and the
// mean effective length with the dumps' uncommented instructions.
TEST(RunStatisticsTest, RunRowsAgreeWithTheStatisticsLogAndTheDumps) {
    QuorinTest::TempDirectory directory;
    // Six generations after the initial one make seven rows, 0 to 6, so the run must not stop
    // early. The dump interval of 3 provides the dumps initial, 3 and 6 that are read at the end.
    ASSERT_EQ(Tool("evolve " + data +
                   "/iris.train.pat -p 40 -g 6 --dump-interval 3 --threshold -1 --final-readout fitness -q -o run")
                  .status,
              0)
        << QuorinTest::ReadFile("err.txt");
    const StatisticsTable table = QuorinTool::LoadStatistics("run/statistics.csv");
    ASSERT_EQ(table.rows.size(), 7u);
    const std::string log = QuorinTest::ReadFile("run/statistics.txt");
    const std::vector<std::string> diversity = Values(log, "Diversity:");
    const std::vector<std::string> meanFitness = Values(log, "Average Fitness:");
    const std::vector<std::string> meanLength = Values(log, "Average Size:");
    // Each block's best program comes right after its averages.
    std::vector<std::string> bestFitness;
    // The 22 skips the heading "Current Best Program:" and its newline, so the remaining text
    // starts at the fitness line and Values finds it first. Searching for the heading as well
    // keeps the fitness lines of other programs out.
    for (std::size_t at = log.find("Current Best Program:\n// Fitness Information: "); at != std::string::npos;
         at = log.find("Current Best Program:\n// Fitness Information: ", at + 1))
        bestFitness.push_back(Values(log.substr(at + 22), "// Fitness Information:")[0]);
    // The lists are indexed by generation below, so a count other than seven has to stop the test
    // here.
    ASSERT_EQ(diversity.size(), 7u);
    ASSERT_EQ(bestFitness.size(), 7u);
    double previousSeconds = 0;
    for (unsigned g = 0; g < 7; ++g) {
        const GenerationStatistics& row = table.rows[g];
        EXPECT_EQ(row.generation, g);
        EXPECT_EQ(std::to_string(row.distinctPrograms), diversity[g]) << g;
        EXPECT_EQ(row.programs, 40u);
        EXPECT_EQ(Text(row.meanFitness), meanFitness[g]) << g;
        EXPECT_EQ(Text(row.meanLength), meanLength[g]) << g;
        EXPECT_EQ(Text(row.bestFitness), bestFitness[g]) << g;
        // The fitness acts as a count of errors among 105 training cases: 12 errors give 1 - 12 /
        // 105 = 0.8857142857142857. Exact comparison works because the CSV keeps enough digits to
        // read each double back.
        EXPECT_EQ(row.bestAccuracy, 1.0 - row.bestFitness / 105) << g;
        // Seconds add up over the run, and equal values are allowed because only three decimals
        // are stored.
        EXPECT_GE(row.seconds, previousSeconds);
        previousSeconds = row.seconds;
    }
    // Each pair holds a dump's name and the index of its row in the table. In a dump an
    // instruction line starts with a tab and an ineffective one with a tab and //, so counting the
    // former without the latter and dividing by the 40 programs gives the mean.
    for (const auto& dump : {std::make_pair("initial", 0u), std::make_pair("3", 3u), std::make_pair("6", 6u)}) {
        std::istringstream lines(QuorinTest::ReadFile(std::string("run/population.") + dump.first + ".txt"));
        double effective = 0;
        for (std::string line; std::getline(lines, line);)
            if (line.compare(0, 1, "\t") == 0 && line.compare(0, 3, "\t//") != 0) ++effective;
        EXPECT_EQ(table.rows[dump.second].meanEffectiveLength, effective / 40) << dump.first;
    }
}

TEST(ReportCommandTest, RewritesThePageAndRefusesWhatIsNoRun) {
    QuorinTest::TempDirectory directory;
    ASSERT_EQ(Tool("evolve " + data + "/iris.train.pat -p 20 -g 2 -q -o run").status, 0);
    const std::string page = QuorinTest::ReadFile("run/report.html");
    // Removing the page first means that the one read afterwards must have been written by the
    // report command.
    fs::remove("run/report.html");
    const QuorinTest::CommandResult rewritten = Tool("report run");
    EXPECT_EQ(rewritten.status, 0) << QuorinTest::ReadFile("err.txt");
    EXPECT_EQ(rewritten.output, "Wrote run/report.html\n");
    // The pages must match byte for byte, so nothing on the page may depend on when it is
    // rendered; it has to follow from what the run folder holds.
    EXPECT_EQ(QuorinTest::ReadFile("run/report.html"), page);

    // Without report.json the page still plots the rows, and says what it lacks.
    fs::copy("run", "bare");
    fs::remove("bare/report.json");
    EXPECT_EQ(Tool("report bare").status, 0);
    EXPECT_NE(QuorinTest::ReadFile("bare/report.html").find("has no report.json"), std::string::npos);

    fs::create_directory("empty");
    fs::copy("run", "badjson");
    // The temporary stream truncates the copied file and closes it at the end of the statement, so
    // the text is on disk before the tool runs. The text is valid JSON, but its command is a
    // number, so the refusal concerns the content and not the syntax.
    std::ofstream("badjson/report.json") << "{\"command\": 3}";
    fs::copy("run", "badcsv");
    std::ofstream("badcsv/statistics.csv") << "generation\n";
    const struct {
        std::string folder, message;
    } refused[] = {
        {"missing", "quorin report: missing is not a run folder\n"},
        {"empty", "quorin report: empty/statistics.csv: No such file or directory\n"},
        {"badjson", "quorin report: badjson/report.json: not a run description: "},
        {"badcsv", "quorin report: badcsv/statistics.csv:1: not the header"},
    };
    // All refusals share exit status 2 and differ only in the message, which is compared by its
    // start. The message is read straight after its own call because the next call replaces
    // err.txt.
    for (const auto& r : refused) {
        EXPECT_EQ(Tool("report " + r.folder).status, 2) << r.folder;
        EXPECT_EQ(QuorinTest::ReadFile("err.txt").substr(0, r.message.size()), r.message) << r.folder;
    }
    // Only this folder can show that a refusal writes no page, since badjson and badcsv were
    // copied from run together with its report.html.
    EXPECT_FALSE(fs::exists("empty/report.html"));
}

TEST(ConfusionMatrixTest, ColumnsStayApartWithAnOtherColumn) {
    std::istringstream csv("x,class\n1,a\n2,b\n3,b\n");
    const QuorinTool::Dataset three = QuorinTool::ParseCsv(csv, "three.csv");
    // The true classes are a, b, b, and predicted lists one class index per case in the same
    // order. In the first case the last b is predicted as 0, which gives row b the counts 1 and 1.
    // In the last case the index 2 equals the number of registers and so stands for no class
    // found. The "other" column widens all columns from 5 to 7 characters.
    const struct {
        unsigned registers;
        std::vector<unsigned> predicted;
        std::string expected;
    } cases[] = {
        {2, {0, 1, 0}, "       0    1\n0 a    1    0\n1 b    1    1\n"},
        // A register beyond the classes, or a case no class was found for,
        // adds the "other" column; its title keeps two spaces before it.
        {3, {0, 1, 2}, "         0      1  other\n0 a      1      0      0\n1 b      0      1      1\n"},
        {2, {0, 2, 1}, "         0      1  other\n0 a      1      0      0\n1 b      0      1      1\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(QuorinTool::ConfusionMatrix(three, c.predicted, c.registers), c.expected);
}

}  // namespace
