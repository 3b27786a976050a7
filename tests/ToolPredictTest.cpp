/*
 * Runs the built command line tool as a separate process and judges it by its exit status, its
 * output and the files it leaves. The first test evolves a model for each readout, predicts with
 * it, and compares the predictions with the run's summary and with a small program compiled
 * against the run's model.h. The second feeds predict with data, models and options it must
 * refuse, and then with outputs it cannot write. Both work with relative names inside a temporary
 * directory. Tool overwrites err.txt on every call, so a message has to be read before the next
 * call.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "TestSupport.h"

namespace {

class ToolPredictTest : public QuorinTest::Seeded {};

const std::string data = QUORIN_DATA_DIR;
// Starts with a space because it is appended directly to a file name; the options in the scenarios
// below do the same.
const std::string shortRun = " -p 60 -g 6 -q --threshold -1";

/// Runs the tool in the current directory; standard error goes to err.txt.
QuorinTest::CommandResult Tool(const std::string& arguments) {
    // The shell empties err.txt before the tool starts, so the file holds the messages of the
    // latest call alone. Standard output is kept apart in the result, which lets the tests check
    // that one is empty while the other is not.
    return QuorinTest::RunCommand(std::string(QUORIN_TOOL) + " " + arguments + " 2>err.txt");
}

/// The text after `key` on its line in `text`, or "" without such a line.
std::string ValueAfter(const std::string& text, const std::string& key) {
    // Takes the first match anywhere in the text, so the key must not occur earlier within another
    // line. From "Accuracy: 95%" and the key "Accuracy: " it gives "95%". On a last line without a
    // newline, find returns npos and the length becomes huge, which substr cuts to the end of the
    // text.
    const std::size_t at = text.find(key);
    if (at == std::string::npos) return "";
    const std::size_t start = at + key.size();
    return text.substr(start, text.find('\n', start) - start);
}

using QuorinTest::CsvRows;

/// The CSV `source` without its last column.
void WriteWithoutLastColumn(const std::string& source, const std::string& target) {
    std::ofstream out(target);
    for (const auto& row : CsvRows(QuorinTest::ReadFile(source))) {
        // The bound is written as i + 1 < size because size - 1 would wrap around to a huge number
        // on an empty row. Cells are written without quotes, so the source must not hold commas
        // inside a cell.
        for (std::size_t i = 0; i + 1 < row.size(); ++i) out << (i ? "," : "") << row[i];
        out << "\n";
    }
}

std::string HexFloat(double value) {
    char text[64];
    // Hexadecimal notation gives the double exactly, so equal text means equal value, sign of zero
    // included. The compiled driver prints with the same format, which makes the two outputs
    // comparable as strings. The longest finite result has 24 characters, well within the buffer.
    std::snprintf(text, sizeof text, "%a", value);
    return text;
}

// Predict on a run's test file repeats the run's test accuracy, and every
// label and register equals what the run's model.h computes, bit for bit;
// the CSV without its class column gets the same predictions and no
// accuracy. So too for the models of every other readout.
TEST_F(ToolPredictTest, PredictionsMatchTheRunAndItsHeader) {
    const struct {
        const char* train;
        const char* test;
        const char* options;
        const char* section;  ///< what model.json holds of the readout
    } scenarios[] = {
        {"iris.train.pat", "iris.test.pat", " --fitness misses", nullptr},
        {"iris.train.csv", "iris.test.csv", " --fitness misses", nullptr},
        {"iris.train.csv", "iris.test.csv", " --fitness centroid --min-registers 0 --final-readout auto",
         "\"centroids\""},
        {"iris.train.csv", "iris.test.csv", " --fitness mahalanobis --min-registers 0 --final-readout auto",
         "\"cholesky\""},
        {"iris.train.pat", "iris.test.pat", " --fitness lda --min-registers 0", "\"biases\""},
        {"iris.train.csv", "iris.test.csv", " --fitness centroid --final-readout lda --min-registers 0", "\"biases\""},
        {"iris.train.pat", "iris.test.pat", " --fitness misses --final-readout logistic", "\"logistic\""},
        {"iris.train.csv", "iris.test.csv", " --fitness qda --shrinkage ledoit-wolf --min-registers 0",
         "\"shrinkage\""},
        {"iris.train.csv", "iris.test.csv", " --fitness misses --final-readout logistic --readout-features",
         "\"readoutFeatures\""},
        {"iris.train.pat", "iris.test.pat",
         " --fitness misses --no-scale --final-readout mahalanobis --readout-features", "\"readoutFeatures\""},
        {"iris.train.csv", "iris.test.csv", " --final-readout select --min-registers 0", "\"readoutChoice\""},
        {"iris.train.pat", "iris.test.pat",
         " --final-readout select --min-registers 0 --readout-candidates centroid,lda,qda+features",
         "\"readoutChoice\""}};
    // Every scenario has its own directory, so neither a model nor a compiled driver from the one
    // before can be picked up by mistake.
    for (const auto& scenario : scenarios) {
        SCOPED_TRACE(std::string(scenario.train) + scenario.options);
        QuorinTest::TempDirectory directory;
        const std::string test = data + "/" + scenario.test;
        ASSERT_EQ(
            Tool("evolve " + data + "/" + scenario.train + " --test " + test + shortRun + scenario.options + " -o run")
                .status,
            0)
            << QuorinTest::ReadFile("err.txt");
        // The scenarios scored by misses without a final readout have no section to look for,
        // which the null pointer stands for.
        if (scenario.section) {
            EXPECT_NE(QuorinTest::ReadFile("run/model.json").find(scenario.section), std::string::npos);
        }
        // The spaces after the colon belong to the key: they must match the column layout of the
        // summary, or nothing is found.
        const std::string testAccuracy = ValueAfter(QuorinTest::ReadFile("run/summary.txt"), "Test accuracy:     ");
        // Without this check, an accuracy missing from both the summary and the output of predict
        // would compare as two equal empty strings.
        ASSERT_NE(testAccuracy, "");

        // The model is named by its run folder here and by the path of model.json further down, so
        // both forms are exercised. With -o the predictions go to the file, which leaves standard
        // output to the accuracy and the confusion matrix.
        const QuorinTest::CommandResult predicted = Tool("predict run " + test + " --scores -o predicted.csv");
        ASSERT_EQ(predicted.status, 0) << QuorinTest::ReadFile("err.txt");
        EXPECT_EQ(ValueAfter(predicted.output, "Accuracy: "), testAccuracy);
        EXPECT_NE(predicted.output.find("Confusion matrix (rows: true class, columns: predicted class):\n"),
                  std::string::npos);
        const auto rows = CsvRows(QuorinTest::ReadFile("predicted.csv"));
        const bool csv = std::string(scenario.test).find(".csv") != std::string::npos;
        // One header and 45 test cases. The first column is a row number for CSV data and the
        // pattern's name otherwise.
        ASSERT_EQ(rows.size(), 46u);
        EXPECT_EQ(rows[0], (std::vector<std::string>{csv ? "row" : "name", "predicted", "r0", "r1", "r2"}));

        // The header's view of the same raw features.
        std::ofstream driver("driver.cpp");
        // The driver reads one case per line as numbers separated by spaces, and prints the class
        // name followed by the registers in hexadecimal. It passes the features as they stand in
        // the data file, so any scaling has to come from the header itself.
        driver << "#include <cstdio>\n#include <fstream>\n#include <sstream>\n#include \"run/model.h\"\n"
                  "int main(int, char** argv) {\n"
                  "    std::ifstream in(argv[1]);\n"
                  "    for (std::string line; std::getline(in, line);) {\n"
                  "        std::istringstream fields(line);\n"
                  "        std::vector<double> row;\n"
                  "        for (double value; fields >> value;) row.push_back(value);\n"
                  "        std::printf(\"%s\", QuorinModel::ClassName(QuorinModel::Predict(row)));\n"
                  "        for (double value : QuorinModel::Registers(row)) std::printf(\" %a\", value);\n"
                  "        std::printf(\"\\n\");\n"
                  "    }\n"
                  "}\n";
        // Closing flushes the source to disk. The compiler is another process and could otherwise
        // see an incomplete file; the same holds for features.txt and the driver.
        driver.close();
        std::ofstream features("features.txt");
        std::istringstream lines(QuorinTest::ReadFile(test));
        std::string line;
        if (csv) std::getline(lines, line);  // the header
        while (std::getline(lines, line)) {
            std::vector<std::string> fields;
            if (csv) {
                std::istringstream cells(line);
                for (std::string cell; std::getline(cells, cell, ',');) fields.push_back(cell);
                fields.pop_back();  // the class
            } else {
                std::istringstream cells(line);
                for (std::string cell; cells >> cell;) fields.push_back(cell);
                // A pattern line has five fields before its features. In "x 0 0 9 nine 1 2 3 4"
                // from the test below, the class number 9 and its label are the fourth and fifth,
                // and the features are 1 to 4.
                fields.erase(fields.begin(), fields.begin() + 5);
            }
            // Fields are copied as text, not converted, so the driver parses the same digits as
            // the tool.
            for (const std::string& field : fields) features << field << " ";
            features << "\n";
        }
        features.close();
        const QuorinTest::CommandResult compiled =
            QuorinTest::RunCommand(std::string(QUORIN_CXX_COMPILER) + " -std=c++17 -O1 driver.cpp -o driver 2>&1");
        ASSERT_EQ(compiled.status, 0) << compiled.output;
        std::ostringstream fromPredict;
        // Rebuilds the driver's output from the CSV: row 0 is the header, column 1 the label, and
        // the registers start at column 2. Parsing the decimal text and printing it in hexadecimal
        // shows whether the tool wrote enough digits to identify each double.
        for (std::size_t i = 1; i < rows.size(); ++i) {
            fromPredict << rows[i][1];
            for (std::size_t r = 2; r < rows[i].size(); ++r)
                fromPredict << " " << HexFloat(std::strtod(rows[i][r].c_str(), nullptr));
            fromPredict << "\n";
        }
        EXPECT_EQ(QuorinTest::RunCommand("./driver features.txt").output, fromPredict.str());

        // Patterns always carry their class fields, so the check on unlabelled data applies to CSV
        // alone.
        if (!csv) continue;
        WriteWithoutLastColumn(test, "unlabelled.csv");
        const QuorinTest::CommandResult unlabelled = Tool("predict run/model.json unlabelled.csv");
        ASSERT_EQ(unlabelled.status, 0) << QuorinTest::ReadFile("err.txt");
        EXPECT_EQ(QuorinTest::ReadFile("err.txt"), "");  // no accuracy without classes
        const auto unlabelledRows = CsvRows(unlabelled.output);
        ASSERT_EQ(unlabelledRows.size(), rows.size());
        // Without --scores a row has just two cells. Row numbers start at 1, which is also the
        // index after the header, so the third case must give "3" and the label predicted for it
        // before.
        for (std::size_t i = 1; i < rows.size(); ++i)
            EXPECT_EQ(unlabelledRows[i], (std::vector<std::string>{std::to_string(i), rows[i][1]}));
    }
}

// Every input predict refuses, with exit status 2, the file and the line.
TEST_F(ToolPredictTest, RefusesDataAndModelsThatDoNotFit) {
    QuorinTest::TempDirectory directory;
    // Two models of the same data are needed because they accept data differently: the one from
    // CSV looks for its features by column name, the one from patterns knows just how many there
    // are. Their folders, csv and pat, are the first arguments in the cases below.
    ASSERT_EQ(Tool("evolve " + data + "/iris.train.csv" + shortRun + " -o csv").status, 0);
    ASSERT_EQ(Tool("evolve " + data + "/iris.train.pat" + shortRun + " -o pat").status, 0);
    // The stream is a temporary that is closed at the end of the statement, so the file is
    // complete before the tool runs.
    std::ofstream("renamed.csv") << "a,b,c,d,class\n1,2,3,4,0\n";
    std::ofstream("short.csv") << "sepal_length_cm,sepal_width_cm,petal_length_cm\n1,2,3\n";
    std::ofstream("label.csv") << "sepal_length_cm,sepal_width_cm,petal_length_cm,petal_width_cm,class\n"
                               << "1,2,3,4,0\n\n1,2,3,4,7\n";
    std::ofstream("wide.csv") << "a,b,c,d,e,f\n1,2,3,4,5,6\n";
    std::ofstream("decimal.csv") << "sepal_length_cm;sepal_width_cm;petal_length_cm;petal_width_cm\n1.5;2;3;4\n";
    std::ofstream("class9.pat") << "x 0 0 9 nine 1 2 3 4\n";
    std::ofstream("broken.json") << "{\"format\": \"quorin-model\",";
    std::string model = QuorinTest::ReadFile("pat/model.json");
    // The 13 characters are the 12 of the key with its colon and space, and the digit after them,
    // so "register": 2 becomes "register": 7. If no operand were a register, find would return
    // npos and replace would throw.
    model.replace(model.find("\"register\": "), 13, "\"register\": 7");  // beyond the three registers
    std::ofstream("register.json") << model;

    const std::string wine = data + "/wine.test.pat";
    // The arguments follow "predict ", model first. The message is the part of standard error that
    // must appear, with the file and, where one applies, the line at fault.
    const struct {
        std::string arguments;
        std::string message;
    } cases[] = {
        {"csv renamed.csv",
         "renamed.csv:1: the header lacks the feature columns 'sepal_length_cm', 'sepal_width_cm', "
         "'petal_length_cm', 'petal_width_cm'"},
        {"csv short.csv", "short.csv:1: the header lacks the feature columns 'petal_width_cm'"},
        {"csv short.csv --target kind", "short.csv:1: no column 'kind' for the class in the header"},
        {"csv label.csv --ignore petal_width_cm", "label.csv:1: the header lacks the feature columns 'petal_width_cm'"},
        {"csv decimal.csv --decimal ,",
         "decimal.csv:2: column 'sepal_length_cm' is not a number: '1.5' (the decimal "
         "mark is ','; --decimal . reads it)"},
        {"csv label.csv --delimiter ab", "--delimiter must be auto, tab or one character"},
        {"csv label.csv", "label.csv:4: class label \"7\" is not a class of the model"},
        {"csv " + wine, wine + ":1: 13 features, but the model takes 4"},
        {"pat " + wine, wine + ":1: 13 features, but the model takes 4"},
        {"pat wide.csv", "wide.csv:1: 6 columns, but the model takes 4 features (and perhaps a class column)"},
        {"pat class9.pat", "class9.pat:1: class number 9 is beyond the model's classes 0 to 2"},
        {"missing " + wine, "missing: cannot open the file (No such file or directory)"},
        {". " + wine, "./model.json: cannot open the file (No such file or directory)"},
        {"broken.json " + wine, "broken.json: not valid JSON"},
        {wine + " pat",
         wine + ": not a model (a model.json, or a run folder holding one); the model comes first: quorin predict "
                "MODEL DATA"},
        {"label.csv " + wine, "label.csv: not a model (a model.json, or a run folder holding one)\n"},
        {"register.json " + wine, "register.json: Quorin::ReadProgram - instruction "},
        {"pat nothing.csv", "nothing.csv: cannot open the file (No such file or directory)"},
        {"pat " + wine + " --format xml", "--format must be auto, patterns or csv, not xml"},
    };
    for (const auto& c : cases) {
        const QuorinTest::CommandResult result = Tool("predict " + c.arguments);
        // These checks do not stop the test, so one run reports every case that went wrong.
        // Standard output must stay empty, which means that no predictions are printed before an
        // error is found.
        EXPECT_EQ(result.status, 2) << c.arguments;
        EXPECT_EQ(result.output, "") << c.arguments;
        const std::string err = QuorinTest::ReadFile("err.txt");
        // The prefix has 16 characters and must open the error text, while the message may stand
        // anywhere after it and be followed by more.
        EXPECT_EQ(err.compare(0, 16, "quorin predict: "), 0) << err;
        EXPECT_NE(err.find(c.message), std::string::npos) << err;
    }
    EXPECT_EQ(Tool("predict pat").status, 2);  // DATA is required

    // An output that cannot be written is a failure with the system's reason.
    const std::string test = data + "/iris.test.pat";
    // Status 1 marks a failure while writing, as against 2 for input that is refused. The output
    // named here is the model's own folder, and a directory cannot be opened as a file for
    // writing.
    EXPECT_EQ(Tool("predict pat " + test + " -o pat").status, 1);
    EXPECT_NE(QuorinTest::ReadFile("err.txt").find("pat: cannot write the predictions (Is a directory)"),
              std::string::npos);
    // This Linux device opens normally but fails every write for lack of space, so it shows that
    // errors are noticed after opening too. Systems without it skip the check.
    if (std::ifstream("/dev/full")) {
        EXPECT_EQ(Tool("predict pat " + test + " -o /dev/full").status, 1);
        EXPECT_NE(QuorinTest::ReadFile("err.txt").find("(No space left on device)"), std::string::npos);
    }
}

}  // namespace
