/*
 * Checks how training cases are held out for validation or resampled, and how a run uses the
 * held-out ones. The first tests call the splitting and bootstrap functions directly and compare
 * class counts and line numbers before and after. The later ones run the tool and read its
 * summary, statistics and error text, checking the choice of program, early stopping, resuming and
 * refused settings. Those runs share relative file names such as `run` and err.txt, so the order
 * of commands within a test matters.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "RunFolderSupport.h"
#include "TestSupport.h"
#include "data/DataLoader.h"
#include "data/ValidationSplit.h"
#include "report/RunStatistics.h"

namespace fs = std::filesystem;
using QuorinTest::ReadFile;
using QuorinTool::Dataset;

namespace {

class ToolValidationTest : public QuorinTest::Seeded {};

const std::string data = QUORIN_DATA_DIR;
const std::string tool = QUORIN_TOOL;

Dataset Load(const std::string& name) {
    return QuorinTool::LoadDataset(data + "/" + name, QuorinTool::DataFormat::Patterns, QuorinTool::CsvLayout());
}

// A class without cases gets no entry, which is why the tests ask count() before at() on a set
// that may lack a class.
std::map<unsigned, unsigned> ClassCounts(const Dataset& set) {
    std::map<unsigned, unsigned> counts;
    for (const auto& c : set.cases) ++counts[c.classNumber];
    return counts;
}

// The line number in the file identifies a case, so equal lists mean the same cases in the same
// order.
std::vector<unsigned> Lines(const Dataset& set) {
    std::vector<unsigned> lines;
    for (const auto& c : set.cases) lines.push_back(c.line);
    return lines;
}

/// The value after `label` on its line of `text`, or "".
std::string Fact(const std::string& text, const std::string& label) {
    // The label must follow a newline, so a longer label that merely ends in the same words does
    // not match. A label on the very first line is not found either.
    const std::size_t at = text.find("\n" + label + ":");
    if (at == std::string::npos) return "";
    // The 2 skips the newline and the colon. In "\nAccuracy: 0.9487 (74 of 78)" the search starts
    // at index 10 and the value at 11. On a last line without a newline, the length passed to
    // substr is too large and is cut at the end of the text.
    const std::size_t start = text.find_first_not_of(' ', at + label.size() + 2);
    return text.substr(start, text.find('\n', start) - start);
}

/// The count of "0.9487 (74 of 78)".
unsigned long Correct(const std::string& accuracy) { return std::stoul(accuracy.substr(accuracy.find('(') + 1)); }

// The tool's own output goes to files, so the shell's `echo $?` is all that is left to parse:
// "2\n" becomes 2.
int RunTool(const std::string& arguments) {
    return std::stoi(QuorinTest::RunCommand(tool + " " + arguments + " >out.txt 2>err.txt; echo $?").output);
}

TEST_F(ToolValidationTest, HoldOutIsStratifiedReproducibleAndDrawsNothing) {
    const struct {
        const char* file;
        double fraction;
    } cases[] = {
        {"iris.train.pat", 0.25}, {"wine.train.pat", 0.1}, {"cancer.train.pat", 0.5}, {"iris.train.pat", 0.99}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.file) + " " + std::to_string(c.fraction));
        const Dataset whole = Load(c.file);
        // SplitOffValidation takes the held-out cases out of the set it is given, so `whole` is
        // kept apart for comparison.
        Dataset training = whole;
        // Seeding just before the split lets DrewExactly(7, 0) show that the shared generator has
        // not advanced. A split that drew from it would change the evolution that follows.
        Quorin::Rand::Init(7);
        const Dataset validation = QuorinTool::SplitOffValidation(training, c.fraction, 7);
        EXPECT_TRUE(QuorinTest::DrewExactly(7, 0));
        // Of each class its share, rounded, but one case stays.
        const std::map<unsigned, unsigned> all = ClassCounts(whole), held = ClassCounts(validation),
                                           kept = ClassCounts(training);
        for (const auto& [classNumber, count] : all) {
            // A class of 35 at 0.25 gives 8.75 + 0.5 = 9.25, so 9 are held out. At 0.99 it gives
            // 35.15, so 35, which the minimum below lowers to 34. `count` is at least 1 here, so
            // `count - 1` cannot wrap.
            const unsigned wanted = static_cast<unsigned>(c.fraction * count + 0.5);
            EXPECT_EQ(held.count(classNumber) ? held.at(classNumber) : 0u, std::min(wanted, count - 1)) << classNumber;
            // `kept.at` needs no check for a missing class, since one case of each class stays in
            // training.
            EXPECT_EQ(kept.at(classNumber) + (held.count(classNumber) ? held.at(classNumber) : 0u), count);
        }
        // Every case in one of the two, each set in the file's order.
        std::vector<unsigned> lines = Lines(training), heldLines = Lines(validation);
        EXPECT_TRUE(std::is_sorted(lines.begin(), lines.end()));
        EXPECT_TRUE(std::is_sorted(heldLines.begin(), heldLines.end()));
        // Comparing the merged, sorted lines with the whole file's catches a lost case as well as
        // one that landed in both sets.
        lines.insert(lines.end(), heldLines.begin(), heldLines.end());
        std::sort(lines.begin(), lines.end());
        EXPECT_EQ(lines, Lines(whole));
        EXPECT_EQ(validation.classLabels, whole.classLabels);

        Dataset again = whole, otherSeed = whole;
        EXPECT_EQ(Lines(QuorinTool::SplitOffValidation(again, c.fraction, 7)), heldLines);
        EXPECT_NE(Lines(QuorinTool::SplitOffValidation(otherSeed, c.fraction, 8)), heldLines);
    }
    Dataset iris = Load("iris.train.pat");
    try {
        // With so small a fraction, each class's share rounds to 0 (35 * 0.001 + 0.5 is 0.535),
        // and an empty validation set is an error. The next line runs only if nothing was thrown.
        QuorinTool::SplitOffValidation(iris, 0.001, 1);
        ADD_FAILURE() << "held out a case";
    } catch (const QuorinTool::DataError& e) {
        EXPECT_EQ(std::string(e.what()), data +
                                             "/iris.train.pat: --validation holds out no case of the 105: the "
                                             "fraction is too small");
    }
}

// A bootstrap sample keeps each class's count and the file's order, repeats
// some cases and leaves out others, is the same for one seed and draws
// nothing from evolution's random source.
TEST_F(ToolValidationTest, BootstrapIsStratifiedReproducibleAndDrawsNothing) {
    for (const char* file : {"iris.train.pat", "wine.train.pat"}) {
        SCOPED_TRACE(file);
        const Dataset whole =
            QuorinTool::LoadDataset(data + "/" + file, QuorinTool::DataFormat::Patterns, QuorinTool::CsvLayout());
        // DrawBootstrap replaces the cases of its argument, so each draw needs a fresh copy of the
        // whole set.
        Dataset sample = whole, again = whole, other = whole;
        Quorin::Rand::Init(7);
        QuorinTool::DrawBootstrap(sample, 7);
        EXPECT_TRUE(QuorinTest::DrewExactly(7, 0));
        EXPECT_EQ(ClassCounts(sample), ClassCounts(whole));
        const std::vector<unsigned> lines = Lines(sample);
        EXPECT_TRUE(std::is_sorted(lines.begin(), lines.end()));
        // In a sorted list equal lines are neighbours, so finding such a pair proves that a case
        // was drawn twice.
        EXPECT_NE(std::adjacent_find(lines.begin(), lines.end()), lines.end());
        std::vector<unsigned> distinct = lines;
        // std::unique only drops equal neighbours, so this too relies on the sorted order checked
        // above.
        distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
        EXPECT_LT(distinct.size(), whole.cases.size());
        QuorinTool::DrawBootstrap(again, 7);
        QuorinTool::DrawBootstrap(other, 8);
        EXPECT_EQ(Lines(again), lines);
        EXPECT_NE(Lines(other), lines);
    }
}

TEST_F(ToolValidationTest, ReturnsTheFirstProgramBestOnValidationAndStopsEarly) {
    QuorinTest::TempDirectory directory;
    const std::string base =
        "evolve " + data + "/iris.train.pat --test " + data + "/iris.test.pat -p 60 --threshold -1 -q --validation 0.3";
    const struct {
        const char* options;
        unsigned earlyStopping;
    } runs[] = {{" -g 40", 0}, {" -g 1000 --early-stopping 6", 6}};
    for (const auto& r : runs) {
        SCOPED_TRACE(r.options);
        // Both runs write to the same folder, so the first one's files must be gone before the
        // second starts.
        fs::remove_all("run");
        ASSERT_EQ(RunTool(base + r.options + " -o run"), 0) << ReadFile("err.txt");
        const QuorinTool::StatisticsTable table = QuorinTool::LoadStatistics("run/statistics.csv");
        ASSERT_TRUE(table.validation);
        // Starts below any accuracy, so the first row is taken. The strict comparison keeps the
        // earliest generation on a tie: accuracies 0.90, 0.95, 0.95 choose the second row.
        double best = -1;
        unsigned chosen = 0;
        for (const auto& row : table.rows)
            if (*row.validationAccuracy > best) best = *row.validationAccuracy, chosen = row.generation;
        const std::string summary = ReadFile("run/summary.txt");
        EXPECT_EQ(Fact(summary, "Returned program"), "the best of generation " + std::to_string(chosen) +
                                                         ", the first most accurate on the validation cases");
        const std::string heldOut = Fact(summary, "Held-out accuracy");
        // The summary prints four decimals and the table may hold more, so the table's value is
        // rounded first: 31 of 33 is 0.93939..., shown as 0.9394.
        EXPECT_EQ(std::stod(heldOut.substr(0, heldOut.find(' '))), std::round(best * 1e4) / 1e4) << heldOut;
        // The counts must add up to the file's 105 cases: 33 held out and 72 left for fitness.
        EXPECT_EQ(Fact(summary, "Validation"), "33 training cases held out (stratified), none of them a fitness case");
        EXPECT_NE(Fact(summary, "Training accuracy").find(" of 72)"), std::string::npos);
        // model.json holds the returned program: on the whole training file
        // it gets right what the summary counts on the two parts.
        const QuorinTest::CommandResult predicted =
            QuorinTest::RunCommand(tool + " predict run/model.json " + data + "/iris.train.pat 2>&1");
        EXPECT_NE(predicted.output.find("Accuracy: "), std::string::npos) << predicted.output;
        // The newline in front lets Fact find the label even if it opens the output.
        const std::string counted = Fact("\n" + predicted.output, "Accuracy");
        EXPECT_EQ(Correct(counted), Correct(Fact(summary, "Training accuracy")) + Correct(heldOut));
        const unsigned last = table.rows.back().generation;
        if (r.earlyStopping) {
            // The run must end exactly six generations after the last improvement: if generation 4
            // was best, the last row is 10. The limit of 1000 leaves room for that.
            EXPECT_EQ(last, chosen + r.earlyStopping);
            EXPECT_EQ(Fact(summary, "Generations"), std::to_string(last) +
                                                        " (stopped early: no better validation accuracy for 6 "
                                                        "generations)");
        } else {
            EXPECT_EQ(last, 40u);
        }
    }
}

TEST_F(ToolValidationTest, ResumedRunEndsAsAnUninterruptedOne) {
    QuorinTest::TempDirectory directory;
    const std::string arguments = "evolve " + data + "/iris.train.pat --test " + data +
                                  "/iris.test.pat -p 60 --threshold -1 -q --validation 0.3 --early-stopping 8 -o run";
    // The uninterrupted run gets a parent folder of its own, so both can use `-o run` and
    // identical arguments. Changing into it requires the tool and data paths to be absolute.
    fs::create_directories("whole");
    // Stopped after the kept program (generation 4) and before the end (12).
    ASSERT_EQ(RunTool(arguments + " -g 6"), 0) << ReadFile("err.txt");
    // The raised limit leaves early stopping to end the run. The two generations without
    // improvement before the interruption must still count: 4 + 8 gives 12, whereas counting
    // afresh from generation 6 would end later.
    ASSERT_EQ(RunTool("resume run --generations 1000 -q"), 0) << ReadFile("err.txt");
    ASSERT_EQ(
        QuorinTest::RunCommand("cd whole && " + tool + " " + arguments + " -g 1000 >/dev/null 2>&1; echo $?").output,
        "0\n");
    // Makes sure the comparison below covers a run ended by early stopping, not by the generation
    // limit.
    EXPECT_NE(Fact(ReadFile("run/summary.txt"), "Generations").find("stopped early"), std::string::npos);
    EXPECT_EQ(QuorinTest::RunFolderFiles("run"), QuorinTest::RunFolderFiles("whole/run"));
}

TEST_F(ToolValidationTest, UnusableSettingsAreRefused) {
    QuorinTest::TempDirectory directory;
    const std::string base = "evolve " + data + "/iris.train.pat -q";
    const struct {
        const char* options;
        const char* message;
    } cases[] = {
        {" --validation 1", "quorin evolve: --validation must be at least 0 and below 1\n"},
        {" --validation -0.1", "quorin evolve: --validation must be at least 0 and below 1\n"},
        {" --early-stopping 5", "quorin evolve: --early-stopping needs --validation\n"},
        {" --validation 0.2 --class-weight balanced --fitness misses",
         "quorin evolve: --validation does not combine with --weight or --class-weight\n"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(RunTool(base + c.options), 2) << c.options;
        // The whole of standard error must equal the message, so an additional warning would fail
        // the test too.
        EXPECT_EQ(ReadFile("err.txt"), c.message);
    }
    // No output folder is named in these commands, and a refused one must not have created `runs`
    // before it gave up.
    EXPECT_FALSE(fs::exists("runs"));
}

}  // namespace
