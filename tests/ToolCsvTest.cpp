/*
 * Runs the command-line tool on CSV files in many layouts and checks the models, prediction tables
 * and messages it gives back. The iris rows are read once per test, rewritten by one of the layout
 * functions into a temporary folder, and passed to evolve and predict; the results are then
 * compared with those of a reference run. The tool's error output goes to err.txt in the current
 * folder and is replaced by each call, so it has to be read before the tool is run again.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "TestSupport.h"

// CSV files as spreadsheets, pandas and R write them, run and predicted by the
// tool as they are.
namespace {

class ToolCsvTest : public QuorinTest::Seeded {};

// The tests work inside temporary folders, so this path must not depend on the current one.
const std::string data = QUORIN_DATA_DIR;
// Starts with a space because it is appended directly to a file name. Fixed options leave the
// input file as the only difference between two runs.
const std::string shortRun = " -p 40 -g 4 -s 3 -q --threshold -1";

// The result holds the exit status and the standard output. The redirection empties err.txt even
// when the tool reports nothing, so an empty file means a silent run.
QuorinTest::CommandResult Tool(const std::string& arguments) {
    return QuorinTest::RunCommand(std::string(QUORIN_TOOL) + " " + arguments + " 2>err.txt");
}

using Rows = std::vector<std::vector<std::string>>;
const auto ReadRows = QuorinTest::CsvRows;

/// The second column of a predict table, its header left out.
std::vector<std::string> Predicted(const std::string& table) {
    std::vector<std::string> labels;
    const Rows rows = ReadRows(table);
    // Starts behind the header; an empty table gives an empty list. at() throws on a row without a
    // second column instead of reading past its end.
    for (std::size_t i = 1; i < rows.size(); ++i) labels.push_back(rows[i].at(1));
    return labels;
}

/// Writes iris `rows` (four features, then the class) as one layout writes
/// them; `permuted` writes the feature columns in reverse order.
using Writer = std::function<std::string(const Rows& rows, bool permuted)>;

/// The features of a row in the order asked for.
std::vector<std::string> Features(const std::vector<std::string>& row, bool permuted) {
    // The header row passes through here like any other, so names and values are reversed together
    // and each name stays with its column. The class, the fifth field, is left to the caller.
    std::vector<std::string> features(row.begin(), row.begin() + 4);
    if (permuted) std::reverse(features.begin(), features.end());
    return features;
}

// Nothing is quoted or escaped: a field holding the delimiter would become two. {"a", "b"} with a
// comma gives "a,b" and a line end.
std::string Joined(const std::vector<std::string>& fields, const std::string& delimiter) {
    std::string line;
    for (std::size_t i = 0; i < fields.size(); ++i) line += (i ? delimiter : "") + fields[i];
    return line + "\n";
}

std::string ClassFirstWithId(const Rows& rows, bool permuted) {
    std::string text;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        // Row 0 is the header and gets the column names; the first case gets id 1001. The class is
        // column 1 and the id column 2, the numbers one of the layouts uses in place of names.
        std::vector<std::string> fields = {i ? rows[i][4] : "cultivar", i ? std::to_string(1000 + i) : "id"};
        for (const std::string& feature : Features(rows[i], permuted)) fields.push_back(feature);
        text += Joined(fields, ",");
    }
    return text;
}

std::string PandasWithIndex(const Rows& rows, bool permuted) {
    std::string text;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        // The index column has an empty name, so the header starts with a comma. Cases count from
        // 0: row 1 of the table gets index 0.
        std::vector<std::string> fields = {i ? std::to_string(i - 1) : ""};
        for (const std::string& feature : Features(rows[i], permuted)) fields.push_back(feature);
        fields.push_back(i ? rows[i][4] : "species");
        text += Joined(fields, ",");
    }
    return text;
}

std::string RWriteCsv(const Rows& rows, bool permuted) {
    std::string text;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        // Row names are quoted and count from 1, under a header cell of two quotes.
        std::vector<std::string> fields = {i ? "\"" + std::to_string(i) + "\"" : "\"\""};
        // Feature names are quoted while their values stay bare; the class is quoted in both.
        for (const std::string& feature : Features(rows[i], permuted))
            fields.push_back(i ? feature : "\"" + feature + "\"");
        fields.push_back("\"" + (i ? rows[i][4] : "Species") + "\"");
        text += Joined(fields, ",");
    }
    return text;
}

std::string SemicolonsDecimalCommas(const Rows& rows, bool permuted) {
    std::string text;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        std::vector<std::string> fields = Features(rows[i], permuted);
        // 5.1 becomes 5,1, which is why this layout cannot also separate its fields with commas.
        // The class is appended afterwards and keeps its text.
        for (std::string& field : fields) std::replace(field.begin(), field.end(), '.', ',');
        fields.push_back(rows[i][4]);
        text += Joined(fields, ";");
    }
    return text;
}

// Only the delimiter differs from the plain file; the header keeps its names.
std::string Tabs(const Rows& rows, bool permuted) {
    std::string text;
    for (const auto& row : rows) {
        std::vector<std::string> fields = Features(row, permuted);
        fields.push_back(row[4]);
        text += Joined(fields, "\t");
    }
    return text;
}

// Each layout, read with the options it needs, gives the very run of the
// plain file: the same program, the same predictions, and the same
// predictions again on a test file with its feature columns in another
// order.
TEST_F(ToolCsvTest, FilesAsCommonToolsWriteThemRunAsThePlainFileDoes) {
    QuorinTest::TempDirectory directory;
    const std::string train = data + "/iris.train.csv", test = data + "/iris.test.csv";
    // The reference that each layout is compared with: the same options on the plain file.
    ASSERT_EQ(Tool("evolve " + train + shortRun + " -o plain").status, 0) << QuorinTest::ReadFile("err.txt");
    const nlohmann::json plain = nlohmann::json::parse(QuorinTest::ReadFile("plain/model.json"));
    const QuorinTest::CommandResult plainPredicted = Tool("predict plain " + test);
    ASSERT_EQ(plainPredicted.status, 0) << QuorinTest::ReadFile("err.txt");
    const Rows trainRows = ReadRows(QuorinTest::ReadFile(train)), testRows = ReadRows(QuorinTest::ReadFile(test));

    // Columns given by number must be recorded under their names, so both class-first layouts
    // expect "id". The table starts with "name" where the file has an unnamed first column, and
    // with "row" elsewhere.
    const struct {
        const char* name;
        Writer write;
        std::string options;
        std::vector<std::string> ignored;
        const char* firstColumn;  ///< of predict's table
    } layouts[] = {
        {"class first, an id", ClassFirstWithId, " --target cultivar --ignore id", {"id"}, "row"},
        {"class and id by number", ClassFirstWithId, " --target 1 --ignore 2", {"id"}, "row"},
        {"pandas with its index", PandasWithIndex, "", {}, "name"},
        {"R's write.csv", RWriteCsv, "", {}, "name"},
        {"semicolons, decimal commas", SemicolonsDecimalCommas, " --decimal ,", {}, "row"},
        {"tabs", Tabs, "", {}, "row"},
    };
    for (const auto& layout : layouts) {
        SCOPED_TRACE(layout.name);
        // The temporary stream is closed at the end of the statement, so the file is complete
        // before the tool opens it.
        std::ofstream("train.csv") << layout.write(trainRows, false);
        std::ofstream("test.csv") << layout.write(testRows, false);
        std::ofstream("permuted.csv") << layout.write(testRows, true);
        // Without this a file left by the layout before could be taken for this one's result.
        std::filesystem::remove_all("run");
        ASSERT_EQ(Tool("evolve train.csv" + shortRun + layout.options + " -o run").status, 0)
            << QuorinTest::ReadFile("err.txt");
        // An id or index column wrongly taken for a feature would show here as a fifth one.
        EXPECT_NE(QuorinTest::ReadFile("run/summary.txt").find("105 cases, 4 features, 3 classes"), std::string::npos);
        const nlohmann::json model = nlohmann::json::parse(QuorinTest::ReadFile("run/model.json"));
        // Equal programs alone would not be enough: the scaling shows that the feature values were
        // read alike too.
        EXPECT_EQ(model["program"], plain["program"]);
        EXPECT_EQ(model["scaling"], plain["scaling"]);
        // The default makes a missing entry count as an empty list, for the layouts that ignore
        // nothing.
        EXPECT_EQ(model["data"].value("ignoredColumns", std::vector<std::string>{}), layout.ignored);

        // predict takes the run's columns and decimal mark by itself.
        for (const char* file : {"test.csv", "permuted.csv"}) {
            SCOPED_TRACE(file);
            const QuorinTest::CommandResult predicted = Tool(std::string("predict run ") + file);
            ASSERT_EQ(predicted.status, 0) << QuorinTest::ReadFile("err.txt");
            // The permuted file must give the same labels in the same order, which works only if
            // the features are found by name and not by position.
            EXPECT_EQ(Predicted(predicted.output), Predicted(plainPredicted.output));
            EXPECT_EQ(ReadRows(predicted.output).at(0).at(0), layout.firstColumn);
            // The files hold the class, so predict can compare its labels with it.
            EXPECT_NE(QuorinTest::ReadFile("err.txt").find("Accuracy: "), std::string::npos);
        }
    }
    // The names of pandas' index are the cases' names in predict's table.
    std::ofstream("test.csv") << PandasWithIndex(testRows, true);
    // Row 0 is the table's header and row 1 the case of index 0, so row 2 is the second case:
    // index 1, predicted as class 0.
    EXPECT_EQ(ReadRows(Tool("predict plain test.csv").output).at(2), (std::vector<std::string>{"1", "0"}));
}

// The choices a run made are its own: written in its settings, echoed in its
// command, and kept by a resumed run.
TEST_F(ToolCsvTest, ChosenColumnsAreRecordedAndResumed) {
    QuorinTest::TempDirectory directory;
    const Rows rows = ReadRows(QuorinTest::ReadFile(data + "/iris.train.csv"));
    std::ofstream("train.csv") << SemicolonsDecimalCommas(rows, false);
    std::ofstream("wide.csv") << ClassFirstWithId(rows, false);
    ASSERT_EQ(Tool("evolve train.csv -p 40 -g 6 -s 2 -q --threshold -1 --decimal , -o whole").status, 0);
    ASSERT_EQ(Tool("evolve train.csv -p 40 -g 3 -s 2 -q --threshold -1 --decimal , -o part").status, 0);
    // Only the new number of generations is given. The decimal mark has to come from the stored
    // run, as the file could not be read without it.
    ASSERT_EQ(Tool("resume part -g 6 -q").status, 0) << QuorinTest::ReadFile("err.txt");
    nlohmann::json part = nlohmann::json::parse(QuorinTest::ReadFile("part/model.json"));
    nlohmann::json whole = nlohmann::json::parse(QuorinTest::ReadFile("whole/model.json"));
    // The two runs were told to write to different folders, so this entry differs by design.
    // Everything else has to be equal.
    part["options"].erase("output");
    whole["options"].erase("output");
    EXPECT_EQ(part, whole);
    const nlohmann::json options = whole["options"];
    EXPECT_EQ(options["decimal"], ",");
    // The class column was found without the option, and a choice that was not made is not
    // recorded.
    EXPECT_FALSE(options.contains("target"));

    ASSERT_EQ(Tool("evolve wide.csv -p 40 -g 2 -q --target cultivar --ignore id --delimiter , -o wide").status, 0);
    const std::string summary = QuorinTest::ReadFile("wide/summary.txt");
    EXPECT_NE(summary.find("--target cultivar --ignore id --delimiter ,"), std::string::npos) << summary;
    EXPECT_NE(summary.find("(sorted labels of column cultivar)"), std::string::npos);
    EXPECT_NE(summary.find("\nIgnored:        id\n"), std::string::npos);
    const nlohmann::json wide = nlohmann::json::parse(QuorinTest::ReadFile("wide/model.json"));
    EXPECT_EQ(wide["options"]["ignore"], "id");
    // Six columns less the class and the id.
    EXPECT_EQ(wide["features"].size(), 4u);
    // The model's features are found in a file without the id and the class
    // column, among columns of its own: predictions, and no accuracy.
    std::ofstream("other.csv") << "extra,petal_width_cm,sepal_width_cm,petal_length_cm,sepal_length_cm,class\n"
                               << "9,0.2,3.5,1.4,5.1,0\n";
    // The model's class column is named cultivar, so the column called class is just another extra
    // one here. No accuracy can be given, and err.txt has to stay empty.
    const QuorinTest::CommandResult other = Tool("predict wide other.csv");
    ASSERT_EQ(other.status, 0) << QuorinTest::ReadFile("err.txt");
    // The header and the one case.
    EXPECT_EQ(ReadRows(other.output).size(), 2u);
    EXPECT_EQ(QuorinTest::ReadFile("err.txt"), "");
}

// A model of pattern lines has no column names: a CSV file for it holds its
// features in order, and perhaps the class, once the columns left out are.
TEST_F(ToolCsvTest, AModelOfPatternLinesCountsTheColumnsLeftOutOnce) {
    QuorinTest::TempDirectory directory;
    ASSERT_EQ(Tool("evolve " + data + "/iris.train.pat" + shortRun + " -o pat").status, 0);
    // The plain test file with its four features and the class, which the model takes in order.
    const QuorinTest::CommandResult plain = Tool("predict pat " + data + "/iris.test.csv");
    ASSERT_EQ(plain.status, 0) << QuorinTest::ReadFile("err.txt");
    std::string wide;
    const Rows rows = ReadRows(QuorinTest::ReadFile(data + "/iris.test.csv"));
    // Seven columns: an unnamed index, an id that is 7 in each case, the four features and the
    // class.
    for (std::size_t i = 0; i < rows.size(); ++i)
        wide += Joined(
            {i ? std::to_string(i) : "", i ? "7" : "id", rows[i][0], rows[i][1], rows[i][2], rows[i][3], rows[i][4]},
            ",");
    std::ofstream("wide.csv") << wide;
    // The id column is also column 2, so the second and third lists name it twice. Subtracting it
    // twice would leave too few columns. Column 1 is the index, which is not counted as data even
    // when it is not ignored.
    for (const char* ignore : {"id", "id,2", "2,1,id"}) {
        SCOPED_TRACE(ignore);
        const QuorinTest::CommandResult predicted = Tool(std::string("predict pat wide.csv --ignore ") + ignore);
        ASSERT_EQ(predicted.status, 0) << QuorinTest::ReadFile("err.txt");
        EXPECT_EQ(Predicted(predicted.output), Predicted(plain.output));
        EXPECT_NE(QuorinTest::ReadFile("err.txt").find("Accuracy: "), std::string::npos);
    }
    // Without the option the id remains: id, four features and class make the 6 columns of the
    // message, the index being left out of the count.
    EXPECT_EQ(Tool("predict pat wide.csv").status, 2);
    EXPECT_EQ(QuorinTest::ReadFile("err.txt"),
              "quorin predict: wide.csv:1: 6 columns, but the model takes 4 features (and perhaps a class column)\n");
}

// Each refusal must give exit status 2 and one message naming the cause, and must come before the
// output folder is made.
TEST_F(ToolCsvTest, FilesTheColumnsDoNotFitAreRefusedSayingWhy) {
    QuorinTest::TempDirectory directory;
    const Rows rows = ReadRows(QuorinTest::ReadFile(data + "/iris.train.csv"));
    std::ofstream("wide.csv") << ClassFirstWithId(rows, false);
    // The content is CSV but the name does not say so, and the lines are read as pattern lines.
    // The header has no spaces, hence the one field found in the message.
    std::ofstream("saved.txt") << QuorinTest::ReadFile(data + "/iris.train.csv");
    std::ofstream("gap.csv") << "a,b,class\n1,2,x\n3,,y\n";
    std::ofstream("na.csv") << "a,b,class\n1,NA,x\n3,4,y\n";
    const struct {
        std::string arguments;
        std::string message;
    } cases[] = {
        {"wide.csv --target cultivar --ignore code", "wide.csv:1: no column 'code' to ignore in the header"},
        {"wide.csv --target 9", "wide.csv:1: no column '9' for the class in the header"},
        {"wide.csv --target id --ignore id", "wide.csv:1: column 'id' is the class and cannot be ignored"},
        {"wide.csv --ignore ,id", "--ignore holds an empty column name: ,id"},
        {"wide.csv --decimal ';'", "--decimal must be . or , not ;"},
        {"wide.csv --delimiter , --decimal ,", "--delimiter and --decimal must differ"},
        {"saved.txt",
         "saved.txt:1: expected at least 6 fields (name x y class_number class_name features...), "
         "found 1; the line looks like CSV: use --format csv"},
        {"gap.csv", "gap.csv:3: missing value in row 2, column 'b': ''"},
        {"na.csv", "na.csv:2: missing value in row 1, column 'b': 'NA'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arguments);
        EXPECT_EQ(Tool("evolve " + c.arguments + " -p 10 -g 1 -q -o run").status, 2);
        EXPECT_EQ(QuorinTest::ReadFile("err.txt"), "quorin evolve: " + c.message + "\n");
        // Checked after each case, so a folder made by one refused run cannot be blamed on a later
        // one.
        EXPECT_FALSE(std::filesystem::exists("run"));
    }
    // The help says how the class column is found.
    const std::string help = Tool("evolve --help").output;
    EXPECT_NE(help.find("the one named class, or else the last"), std::string::npos) << help;
    EXPECT_NE(help.find("--target"), std::string::npos);
}

}  // namespace

namespace {

// A weight column in second place, before the features; a whole weight w
// repeats its row w times in place in `repeated`.
void WriteWeighted(const Rows& rows, const std::vector<std::string>& weights, const std::string& weighted,
                   const std::string& repeated) {
    // Both streams close when the function returns, so the caller can pass the files to the tool
    // right away.
    std::ofstream with(weighted), copies(repeated);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        // The weights are used in turn: with the five values 2, 1, 0, 3 and 1, rows 1 to 5 take
        // one each and row 6 starts again with 2. The header gets the column's name instead.
        const std::string weight = i ? weights[(i - 1) % weights.size()] : "w";
        with << Joined({rows[i][0], weight, rows[i][1], rows[i][2], rows[i][3], rows[i][4]}, ",");
        // The header is copied once. stoi reads whole numbers only, so a weight such as 1.5 would
        // be cut to 1 and the two files would no longer match. A weight of 0 writes no copy.
        const int times = i ? std::stoi(weight) : 1;
        for (int copy = 0; copy < times; ++copy) copies << Joined(rows[i], ",");
    }
}

}  // namespace

// A case of whole weight w counts as w copies of it in its place: the run of
// a weight column is the run of the rows repeated, statistics, program and
// fitted readout alike, under every fitness and final readout; a weight of
// 0 leaves the row out. The model predicts files with or without the
// column.
TEST_F(ToolCsvTest, AWeightColumnCountsEachRowThatManyTimes) {
    QuorinTest::TempDirectory directory;
    const Rows rows = ReadRows(QuorinTest::ReadFile(data + "/iris.train.csv"));
    // The five weights add up to 7, so the 105 cases become 147 rows in the repeated file, while
    // 21 cases of weight 0 are missing from it.
    WriteWeighted(rows, {"2", "1", "0", "3", "1"}, "weighted.csv", "repeated.csv");
    const char* const runs[] = {
        "--fitness misses",
        "--fitness margin",
        "--fitness centroid",
        "--fitness mahalanobis --shrinkage ledoit-wolf",
        "--fitness lda --shrinkage ledoit-wolf",
        "--fitness qda --shrinkage ledoit-wolf-common --final-readout qda --readout-features",
        "--fitness qda --final-readout largest",
        "--fitness centroid --final-readout logistic",
        "--fitness misses --final-readout mahalanobis --no-scale",
        "--fitness margin --final-readout centroid --readout-features",
        "--fitness centroid --final-readout lda --shrinkage ledoit-wolf-common",
    };
    for (std::size_t k = 0; k < sizeof runs / sizeof runs[0]; ++k) {
        SCOPED_TRACE(runs[k]);
        const std::string options = std::string(" -p 40 -g 6 -s 4 -q ") + runs[k];
        // Each pair of runs gets folders of its own, and they stay: w-0 is used again after the
        // loop.
        const std::string weightedRun = "w-" + std::to_string(k), repeatedRun = "r-" + std::to_string(k);
        ASSERT_EQ(Tool("evolve weighted.csv --weight w -o " + weightedRun + options).status, 0)
            << QuorinTest::ReadFile("err.txt");
        ASSERT_EQ(Tool("evolve repeated.csv -o " + repeatedRun + options).status, 0);
        // The statistics cover the course of the evolution, so a difference shows even where both
        // runs end with the same program.
        EXPECT_EQ(QuorinTest::ReadFile(weightedRun + "/statistics.txt"),
                  QuorinTest::ReadFile(repeatedRun + "/statistics.txt"));
        nlohmann::json w = nlohmann::json::parse(QuorinTest::ReadFile(weightedRun + "/model.json"));
        nlohmann::json r = nlohmann::json::parse(QuorinTest::ReadFile(repeatedRun + "/model.json"));
        EXPECT_EQ(w["options"]["weight"], "w");
        // Everything but the options and the file's columns: program,
        // scaling, readout, temperature.
        for (const char* key : {"options", "data"}) {
            // These two must differ: one run names a weight column and another output folder, and
            // its file has one column more.
            w.erase(key);
            r.erase(key);
        }
        EXPECT_EQ(w, r);
        EXPECT_NE(QuorinTest::ReadFile(weightedRun + "/summary.txt").find(" --weight w "), std::string::npos);
        // Both models predict the file without weights, so the weighted one must manage without
        // the column it was trained with.
        const QuorinTest::CommandResult weightedPredicted = Tool("predict " + weightedRun + " repeated.csv");
        ASSERT_EQ(weightedPredicted.status, 0) << QuorinTest::ReadFile("err.txt");
        // Compares the whole table and not only the labels, so that the other columns have to
        // agree as well.
        EXPECT_EQ(weightedPredicted.output, Tool("predict " + repeatedRun + " repeated.csv").output);
    }
    // Both files hold the same cases in the same order, with and without the weight column. The
    // cases of weight 0 are predicted like the others, so the two lists have equal length.
    const QuorinTest::CommandResult with = Tool("predict w-0 weighted.csv");
    const QuorinTest::CommandResult without = Tool("predict w-0 " + data + "/iris.train.csv");
    ASSERT_EQ(with.status, 0) << QuorinTest::ReadFile("err.txt");
    ASSERT_EQ(without.status, 0);
    EXPECT_EQ(Predicted(with.output), Predicted(without.output));
    ASSERT_EQ(Tool("evolve weighted.csv --weight w --class-weight balanced --fitness misses -p 40 -g 3 -q -o balanced")
                  .status,
              0);
    EXPECT_EQ(nlohmann::json::parse(QuorinTest::ReadFile("balanced/model.json"))["options"]["class-weight"],
              "balanced");

    std::ofstream("negative.csv") << "a,w,class\n1,1,x\n2,-1,y\n";
    std::ofstream("none.csv") << "a,w,class\n1,0,x\n2,0,y\n";
    const struct {
        std::string arguments;
        std::string message;
    } cases[] = {
        {"weighted.csv --weight v --fitness misses", "weighted.csv: --weight v: no feature column of that name"},
        {data + "/iris.train.pat --weight w --fitness misses",
         data + "/iris.train.pat: --weight names a CSV column, and this file holds pattern lines"},
        {"negative.csv --weight w --fitness misses",
         "negative.csv:3: the weight -1 is not a finite number of at least 0"},
        {"none.csv --weight w --fitness misses", "none.csv: every case has the weight 0"},
        {"weighted.csv --class-weight even", "--class-weight must be none or balanced, not even"},
    };
    // As with the misfitting columns above, the exact text is compared, so changing a message in
    // the tool means changing it here.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arguments);
        EXPECT_EQ(Tool("evolve " + c.arguments + " -p 10 -g 1 -q -o run").status, 2);
        EXPECT_EQ(QuorinTest::ReadFile("err.txt"), "quorin evolve: " + c.message + "\n");
    }
}
