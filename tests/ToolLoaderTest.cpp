/*
 * Feeds small texts and bundled files to the CSV and pattern-line readers and compares the
 * resulting Dataset, or the exact DataError message, with what is expected. Tables of inputs go
 * through Parse and ErrorOf, or straight to ParseCsv when a column layout is involved. Other tests
 * use one reader to judge another: a file read in shares against the same file read whole, the
 * tool against the library's own line reader, and CSV files against pattern files with the same
 * cases. The final test covers the step after loading, where MatchToTraining renumbers a test
 * file's classes to fit the training file.
 */
#include "data/DataLoader.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "FitnessCase.h"
#include "TestSupport.h"

using QuorinTool::DataCase;
using QuorinTool::DataError;
using QuorinTool::DataFormat;
using QuorinTool::Dataset;

namespace {

class ToolLoaderTest : public QuorinTest::Seeded {};

// Reads from memory, so `fileName` need not exist; it shows up as the prefix of error messages.
// The format argument picks the reader, whatever the extension says. CSV text gets the default
// column choice here, and a DataError passes through to the caller.
Dataset Parse(DataFormat format, const std::string& text, const std::string& fileName) {
    std::istringstream in(text);
    return format == DataFormat::Csv ? QuorinTool::ParseCsv(in, fileName) : QuorinTool::ParsePatterns(in, fileName);
}

/// The DataError message that parsing `text` gives, or "" when it parses.
std::string ErrorOf(DataFormat format, const std::string& text, const std::string& fileName) {
    // Catches DataError alone, so another exception type escapes and fails the test instead of
    // passing for a message about the input.
    try {
        Parse(format, text, fileName);
    } catch (const DataError& e) {
        return e.what();
    }
    return "";
}

struct ExpectedCase {
    unsigned line;
    // An index into classLabels, not the label's order of appearance.
    unsigned classNumber;
    std::vector<double> features;
};

struct GoodInput {
    const char* name;
    DataFormat format;
    std::string text;
    // The position is the class number. Pattern lines may leave gaps: classes 0 and 2 with names d
    // and c give {"d", "", "c"}, with an empty label holding the place of class 1.
    std::vector<std::string> classLabels;
    std::vector<std::string> featureNames;
    std::vector<ExpectedCase> cases;
};

TEST_F(ToolLoaderTest, GoodInputsGiveTheirCasesAndClassNumbering) {
    // Pattern lines state their class numbers, while CSV numbers come from the sorted distinct
    // labels. If all labels are integers they sort by value: -1, 9, 10 become 0, 1, 2, so the row
    // "1,10" is class 2. A single text label switches the sort to bytes: with b present, "10"
    // comes before "9". The class column is the one named class wherever it stands, and in
    // "a,label" it is the last.
    const GoodInput inputs[] = {
        {"pattern lines",
         DataFormat::Patterns,
         "a 0 0 1 x 5 4\nb 0 0 0 y 1.5 -2\n",
         {"y", "x"},
         {"f1", "f2"},
         {{1, 1, {5, 4}}, {2, 0, {1.5, -2}}}},
        {"blank lines, tabs, CRLF, signs, exponents, gaps in class numbers",
         DataFormat::Patterns,
         "\n  a\t0 0 2 c 1e3  +2.5 \r\n\r\nb 0 0 000 d .5 -0\n",
         {"d", "", "c"},
         {"f1", "f2"},
         {{2, 2, {1000, 2.5}}, {4, 0, {0.5, 0}}}},
        {"subnormal feature, no final line feed",
         DataFormat::Patterns,
         "a x y 1 k 4.9e-324",
         {"", "k"},
         {"f1"},
         {{1, 1, {4.9e-324}}}},
        {"text labels in sorted order",
         DataFormat::Csv,
         "a,b,class\n1,2,setosa\n3,4,virginica\n5,6,setosa\n",
         {"setosa", "virginica"},
         {"a", "b"},
         {{2, 0, {1, 2}}, {3, 1, {3, 4}}, {4, 0, {5, 6}}}},
        {"class column not last",
         DataFormat::Csv,
         "class,a\nb,1\na,2\n",
         {"a", "b"},
         {"a"},
         {{2, 1, {1}}, {3, 0, {2}}}},
        {"integer labels sorted numerically, last column",
         DataFormat::Csv,
         "a,label\n1,10\n2,9\n3,-1\n",
         {"-1", "9", "10"},
         {"a"},
         {{2, 2, {1}}, {3, 1, {2}}, {4, 0, {3}}}},
        {"mixed labels sorted by bytes",
         DataFormat::Csv,
         "a,c\n1,b\n2,10\n3,9\n",
         {"10", "9", "b"},
         {"a"},
         {{2, 2, {1}}, {3, 0, {2}}, {4, 1, {3}}}},
        {"byte order mark, quotes, blanks, CRLF, blank lines",
         DataFormat::Csv,
         "\xEF\xBB\xBF\"x, y\" , class\r\n \"1.5\" , \"a \"\"q\"\"\"\r\n\r\n2,b\r\n",
         {"a \"q\"", "b"},
         {"x, y"},
         {{2, 0, {1.5}}, {4, 1, {2}}}},
    };
    for (const GoodInput& input : inputs) {
        SCOPED_TRACE(input.name);
        const Dataset data = Parse(input.format, input.text, "good");
        EXPECT_EQ(data.classLabels, input.classLabels);
        EXPECT_EQ(data.featureNames, input.featureNames);
        // Stops here on a mismatch, because the loop below indexes both vectors by the expected
        // count.
        ASSERT_EQ(data.cases.size(), input.cases.size());
        for (std::size_t i = 0; i < input.cases.size(); ++i) {
            EXPECT_EQ(data.cases[i].line, input.cases[i].line) << "case " << i;
            EXPECT_EQ(data.cases[i].classNumber, input.cases[i].classNumber) << "case " << i;
            // Compares with ==, under which -0 equals 0, so the input "-0" passes against an
            // expected 0. The sign bit is checked in NumbersReadAsTheStreamReadsThemBitForBit.
            EXPECT_EQ(data.cases[i].features, input.cases[i].features) << "case " << i;
        }
    }
}

struct BadInput {
    DataFormat format;
    std::string text;
    // The whole message, compared for equality. A fault on one line starts with "file:line: ",
    // while one of the file as a whole, such as having no cases, has the file name alone.
    std::string message;
};

TEST_F(ToolLoaderTest, BadPatternLinesNameTheFileTheLineAndTheFault) {
    const std::string fields = "expected at least 6 fields (name x y class_number class_name features...), found ";
    const BadInput inputs[] = {
        {DataFormat::Patterns, "", "p.pat: no cases"},
        {DataFormat::Patterns, "\n \t\n\r\n", "p.pat: no cases"},
        {DataFormat::Patterns, "a 0 0 1 x\n", "p.pat:1: " + fields + "5"},
        {DataFormat::Patterns, "a 0 0 1 x 2\n\nb 0 0 1\n", "p.pat:3: " + fields + "4"},
        {DataFormat::Patterns, "a 0 0 1.5 x 1\n", "p.pat:1: class number '1.5' is not an unsigned integer"},
        {DataFormat::Patterns, "a 0 0 -1 x 1\n", "p.pat:1: class number '-1' is not an unsigned integer"},
        {DataFormat::Patterns, "a 0 0 one x 1\n", "p.pat:1: class number 'one' is not an unsigned integer"},
        {DataFormat::Patterns, "a 0 0 1000 x 1\n", "p.pat:1: class number '1000' is too large (at most 999)"},
        {DataFormat::Patterns, "a 0 0 99999999999999999999 x 1\n",
         "p.pat:1: class number '99999999999999999999' is too large (at most 999)"},
        {DataFormat::Patterns, "a 0 0 1 x 1 oops 4\n", "p.pat:1: field 7 is not a number: 'oops'"},
        {DataFormat::Patterns, "a 0 0 1 x 1.5.3\n", "p.pat:1: field 6 is not a number: '1.5.3'"},
        {DataFormat::Patterns, "a 0 0 1 x 2.5e\n", "p.pat:1: field 6 is not a number: '2.5e'"},
        {DataFormat::Patterns, "a 0 0 1 x nan\n", "p.pat:1: field 6 is not a number: 'nan'"},
        {DataFormat::Patterns, "a 0 0 1 x inf\n", "p.pat:1: field 6 is not a number: 'inf'"},
        {DataFormat::Patterns, "a 0 0 1 x 0x10\n", "p.pat:1: field 6 is not a number: '0x10'"},
        {DataFormat::Patterns, "a 0 0 1 x 1\x01\n", "p.pat:1: field 6 is not a number: '1\\x01'"},
        {DataFormat::Patterns, "a 0 0 1 x 1e999\n", "p.pat:1: field 6 is out of range: '1e999'"},
        {DataFormat::Patterns, "a 0 0 1 x -1e999\n", "p.pat:1: field 6 is out of range: '-1e999'"},
        {DataFormat::Patterns, "a 0 0 1 x 1 2\n\nb 0 0 0 y 1\n", "p.pat:3: 1 features, but line 1 has 2"},
        {DataFormat::Patterns, "\na 0 0 1 x 1\nb 0 0 0 y 1 2 3\n", "p.pat:3: 3 features, but line 2 has 1"},
        // CSV read as pattern lines: the first line says what the file is.
        {DataFormat::Patterns, "\na,b,class\n1,2,x\n",
         "p.pat:2: " + fields + "1; the line looks like CSV: use --format csv"},
        {DataFormat::Patterns, "1; 2; 3; 4; 5; x\n",
         "p.pat:1: class number '4;' is not an unsigned integer; the line looks like CSV: use --format csv"},
        {DataFormat::Patterns, "a 0 0 1 x 2\nb,0,0,1,x,2\n", "p.pat:2: " + fields + "1"},
    };
    for (const BadInput& input : inputs)
        EXPECT_EQ(ErrorOf(input.format, input.text, "p.pat"), input.message) << input.text;
}

TEST_F(ToolLoaderTest, BadCsvFilesNameTheFileTheLineAndTheFault) {
    std::string manyLabels = "a,class\n";
    for (int i = 0; i <= 1000; ++i) manyLabels += "1,label" + std::to_string(i) + "\n";
    // "c.csv:4" counts physical lines, but "row 2" in a message counts cases, so a blank line
    // between them sets the two apart. An unnamed first column is accepted as holding case names:
    // ",a,class" merely has no cases, while ",,class" fails at column 2. The advice on --target
    // and --ignore comes with text in the first row; "abc" in the second row gets the short
    // message.
    const BadInput inputs[] = {
        {DataFormat::Csv, "", "c.csv: no header row"},
        {DataFormat::Csv, "\n\n", "c.csv: no header row"},
        {DataFormat::Csv, "a,class\n\n", "c.csv: no cases"},
        {DataFormat::Csv, "class\n1\n", "c.csv:1: the header needs at least two columns (features and class), found 1"},
        {DataFormat::Csv, "\na,,class\n", "c.csv:2: column 2 has no name"},
        {DataFormat::Csv, "a,a,class\n", "c.csv:1: duplicate column name 'a'"},
        {DataFormat::Csv, "class,a,class\n", "c.csv:1: duplicate column name 'class'"},
        {DataFormat::Csv, "a,class\n1,x,2\n", "c.csv:2: expected 2 fields as in the header, found 3"},
        {DataFormat::Csv, "a,class\n1,x\n\n1\n", "c.csv:4: expected 2 fields as in the header, found 1"},
        {DataFormat::Csv, "a,class\n1,y\nabc,x\n", "c.csv:3: column 'a' is not a number: 'abc'"},
        // Text in the first row may be a class or an id the default rule made a feature.
        {DataFormat::Csv, "id,a,class\nk1,1,x\n",
         "c.csv:2: column 'id' is not a number: 'k1' (the class column is 'class'; --target names another, --ignore "
         "leaves a column out)"},
        {DataFormat::Csv, "a,class\n,x\n", "c.csv:2: missing value in row 1, column 'a': ''"},
        {DataFormat::Csv, "a,class\n1,x\n\nNA,y\n", "c.csv:4: missing value in row 2, column 'a': 'NA'"},
        {DataFormat::Csv, "a,class\n \"nan\" ,x\n", "c.csv:2: missing value in row 1, column 'a': 'nan'"},
        {DataFormat::Csv, "a,class\nN/A,x\n", "c.csv:2: missing value in row 1, column 'a': 'N/A'"},
        {DataFormat::Csv, "a;class\n1,5;x\n",
         "c.csv:2: column 'a' is not a number: '1,5' (the decimal mark is '.'; --decimal , reads it)"},
        {DataFormat::Csv, ",a,class\n", "c.csv: no cases"},
        {DataFormat::Csv, ",,class\n", "c.csv:1: column 2 has no name"},
        {DataFormat::Csv, "a,class\n1,y\n1 2,x\n", "c.csv:3: column 'a' is not a number: '1 2'"},
        {DataFormat::Csv, "a,class\n1e999,x\n", "c.csv:2: column 'a' is out of range: '1e999'"},
        {DataFormat::Csv, "a,class\n1, \n", "c.csv:2: missing class label in row 1, column 'class'"},
        {DataFormat::Csv, "a,class\n\"1,x\n", "c.csv:2: unterminated quoted field 1"},
        {DataFormat::Csv, "a,class\n\"1\"2,x\n", "c.csv:2: text after the closing quote of field 1"},
        {DataFormat::Csv, "a,class\n1,x\"y\n", "c.csv:2: a quote inside unquoted field 2"},
        {DataFormat::Csv, manyLabels, "c.csv:1002: more than 1000 distinct class labels"},
    };
    // Cuts the text shown on failure, since the input with 1001 labels would flood the output.
    for (const BadInput& input : inputs)
        EXPECT_EQ(ErrorOf(input.format, input.text, "c.csv"), input.message) << input.text.substr(0, 40);
}

/// What the processes of a run report when each reads its share of `text`
/// of `parts` parts: the fault that comes first by DataError::ReportOrder,
/// or "" when every share reads.
std::string ErrorOverShares(DataFormat format, const std::string& text, unsigned parts) {
    // Also serves as the flag that a fault was seen: firstOrder means nothing while this is empty,
    // which is why the comparison below tests for emptiness first.
    std::string first;
    long firstOrder = 0;
    for (unsigned part = 0; part < parts; ++part) {
        QuorinTool::CaseShare share;
        share.part = part;
        share.parts = parts;
        // A fresh stream for each share, as each process reads the file from its start and picks
        // out its own cases. The shares run one after another here, so no MPI is needed.
        std::istringstream in(text);
        try {
            if (format == DataFormat::Csv)
                QuorinTool::ParseCsv(in, "s.csv", QuorinTool::CsvClassColumn::Chosen, share);
            else
                QuorinTool::ParsePatterns(in, "s.csv", share);
        } catch (const DataError& e) {
            if (first.empty() || e.ReportOrder() < firstOrder) {
                first = e.what();
                firstOrder = e.ReportOrder();
            }
        }
    }
    return first;
}

TEST_F(ToolLoaderTest, SharesOfAFileFindTheFaultOneReaderFinds) {
    // Faults past the first case, on lines of every share: the lines a
    // process skims must fail as the reader that parses them whole fails.
    const std::string good = "a 0 0 1 x 1 2\nb 0 0 0 y 3 4\n";
    // The header with its line feed is 10 characters long, so csv.substr(10) below is the two data
    // rows alone, ready to be appended again after a faulty row.
    const std::string csv = "a,b,class\n1,2,x\n3,4,y\n";
    // Some rows hold two faults, or odd but readable lines before the fault, to show that the
    // earliest one is reported. Others need more than a count of separators: "5,6" in quotes is
    // one field, so that row has two fields and not three. 4294967297 is 2^32 + 1 and would wrap
    // to class 1 in 32 bits, so a share that skims the digits must still refuse it.
    const std::pair<DataFormat, std::string> inputs[] = {
        {DataFormat::Patterns, good + "c 0 0 1 x 5\n" + good},
        {DataFormat::Patterns, good + "c 0 0 1 x 5 6 7\n" + good},
        {DataFormat::Patterns, good + "\n\nc 0 0 1 x\n" + good},
        {DataFormat::Patterns, good + "c 0 0 1000 x 5 6\n" + good},
        {DataFormat::Patterns, good + "c 0 0 00012 x 5 6\nd 0 0 0001x x 5 6\n"},
        {DataFormat::Patterns, good + "c 0 0 +1 x 5 6\n" + good},
        {DataFormat::Patterns, good + "c 0 0 4294967297 x 5 6\n" + good},
        {DataFormat::Patterns, good + "c 0 0 1 x 5 oops\n" + good},
        {DataFormat::Patterns, good + "c 0 0 1 x 5 oops\nd 0 0 1 x 5\n"},
        {DataFormat::Patterns, good + "c 0 0 1 x 5 6\r\nd\t0 0 7 z 5 6 \ne 0 0 7 z 5\n"},
        {DataFormat::Csv, csv + "5,6\n" + csv.substr(10)},
        {DataFormat::Csv, csv + "5,6,x,7\n"},
        {DataFormat::Csv, csv + "5,6, \n"},
        {DataFormat::Csv, csv + "5,6,\"x\"y\n"},
        {DataFormat::Csv, csv + "\"5,6\",x\n" + csv.substr(10)},
        {DataFormat::Csv, csv + "5,\"6\"\"\",x\n7,z,y\n"},
        {DataFormat::Csv, csv + "5,zz,x\n7,8,\n"},
        {DataFormat::Csv, csv + "5,6,z\n7,8, z \n9,NA,x\n"},
    };
    for (const auto& input : inputs) {
        // The single reader supplies the expected message, so none is spelled out here. It must
        // not be empty, or an input that both ways accept would pass without testing a fault.
        const std::string whole = ErrorOf(input.first, input.second, "s.csv");
        ASSERT_NE(whole, "") << input.second;
        for (unsigned parts : {2u, 3u, 4u})
            EXPECT_EQ(ErrorOverShares(input.first, input.second, parts), whole) << parts << " parts: " << input.second;
    }
    // Read whole, each share keeps its cases as one reader keeps them and
    // the class of every case.
    const std::pair<DataFormat, std::string> readable[] = {
        {DataFormat::Patterns, good + "c 0 0 2 z 5 6\r\n\nd\t0 0 0002 w 7 8 \n" + good},
        {DataFormat::Csv, csv + "5,6,z\n\n\"7\",8, y \n9,10,w\n" + csv.substr(10)},
    };
    for (const auto& input : readable) {
        // The reference for each share below: NumCases, ClassOf and the labels must agree with it
        // for the full file, while `cases` holds a share's own part.
        const Dataset whole = Parse(input.first, input.second, "s.csv");
        for (unsigned parts : {2u, 3u}) {
            for (unsigned part = 0; part < parts; ++part) {
                QuorinTool::CaseShare share;
                share.part = part;
                share.parts = parts;
                std::istringstream in(input.second);
                const Dataset shared =
                    input.first == DataFormat::Csv
                        ? QuorinTool::ParseCsv(in, "s.csv", QuorinTool::CsvClassColumn::Chosen, share)
                        : QuorinTool::ParsePatterns(in, "s.csv", share);
                // NumCases counts the cases of the whole file, not those kept in shared.cases. The
                // loop below relies on this, asking for ClassOf(i) over the full range.
                ASSERT_EQ(shared.NumCases(), whole.NumCases());
                EXPECT_EQ(shared.classLabels, whole.classLabels);
                EXPECT_EQ(shared.NumFeatures(), whole.NumFeatures());
                // Two indexes run side by side: i is a case's place in the file, and `held` its
                // place in the share's shorter vector. `held` moves on just when the share holds
                // case i, so the kept cases must be in file order.
                std::size_t held = 0;
                for (std::size_t i = 0; i < whole.NumCases(); ++i) {
                    // Checked before the skip below, because a share must know the class even of a
                    // case whose features it does not keep.
                    EXPECT_EQ(shared.ClassOf(i), whole.ClassOf(i)) << "case " << i;
                    if (!share.Holds(i)) continue;
                    ASSERT_LT(held, shared.cases.size());
                    const DataCase& c = shared.cases[held++];
                    EXPECT_EQ(c.line, whole.cases[i].line);
                    EXPECT_EQ(c.classNumber, whole.cases[i].classNumber);
                    EXPECT_EQ(c.features, whole.cases[i].features);
                }
                // The loop notices a missing case; this notices a surplus one at the end.
                EXPECT_EQ(held, shared.cases.size());
            }
        }
    }
}

TEST_F(ToolLoaderTest, FormatFollowsTheExtension) {
    // The last extension decides, without regard to case: "dir/A.CSV" is CSV and "a.csv.pat" is
    // not. A bare "csv" has no dot and falls to pattern lines, as other names do here. ".csv"
    // counts as CSV, although std::filesystem::path::extension() gives an empty extension for such
    // a name.
    const struct {
        const char* fileName;
        DataFormat format;
    } cases[] = {{"a.csv", DataFormat::Csv},    {"dir/A.CSV", DataFormat::Csv},      {"a.pat", DataFormat::Patterns},
                 {"csv", DataFormat::Patterns}, {"a.csv.pat", DataFormat::Patterns}, {".csv", DataFormat::Csv}};
    for (const auto& c : cases) EXPECT_EQ(QuorinTool::FormatForFileName(c.fileName), c.format) << c.fileName;
}

// The system says why a file cannot be opened; the message passes it on.
TEST_F(ToolLoaderTest, AFileThatCannotBeOpenedIsAnErrorWithTheSystemsReason) {
    QuorinTest::TempDirectory directory;
    // The temporary stream closes at the end of the statement, so the text is on disk before a
    // load tries it. This plain file also stands where a directory should be in
    // "plain.pat/inside.pat", which brings about the system's "Not a directory".
    std::ofstream("plain.pat") << "a 0 0 0 x 1\n";
    std::ofstream("locked.pat") << "a 0 0 0 x 1\n";
    // Has to follow the write, since an ordinary user could not open the file for writing once its
    // permission bits are gone.
    std::filesystem::permissions("locked.pat", std::filesystem::perms::none);
    const struct {
        const char* file;
        const char* message;
        bool skipAsRoot;  ///< permissions do not stop root
    } cases[] = {
        {"no-such-file.pat", "no-such-file.pat: cannot open the file: No such file or directory", false},
        {"plain.pat/inside.pat", "plain.pat/inside.pat: cannot open the file: Not a directory", false},
        {"locked.pat", "locked.pat: cannot open the file: Permission denied", true},
    };
    for (const auto& c : cases) {
        if (c.skipAsRoot && geteuid() == 0) continue;
        QuorinTest::ExpectThrowsMessage(
            [&] {
                try {
                    QuorinTool::LoadDataset(c.file, DataFormat::Patterns);
                } catch (const DataError& e) {
                    // Passes the text on as a thrown std::string in place of the DataError. If the
                    // load succeeds, the lambda returns without throwing.
                    throw std::string(e.what());
                }
            },
            c.message);
    }
}

// Without a header the first case would silently become column names; a
// class column of measured values makes a class of every value.
TEST_F(ToolLoaderTest, CsvWithoutHeaderIsRefusedAndAContinuousClassIsWarnedAbout) {
    std::istringstream noHeader("5.1,3.5,0\n4.9,3.0,1\n");
    QuorinTest::ExpectThrowsMessage(
        [&] {
            try {
                QuorinTool::ParseCsv(noHeader, "numbers.csv");
            } catch (const DataError& e) {
                throw std::string(e.what());
            }
        },
        "numbers.csv:1: the header row holds only numbers; the first row of a CSV file must name the columns");
    // The counterpart to the refusal above: numbers may be column names as long as the header is
    // not made of numbers alone. Here "class" is enough to accept it, and without a warning.
    std::istringstream numberedColumns("1,2,class\n4.9,3.0,a\n5.0,3.1,b\n");
    EXPECT_EQ(QuorinTool::ParseCsv(numberedColumns, "named.csv").warnings, std::vector<std::string>{});

    std::ostringstream rows;
    rows << "x,price\n";
    // Makes the class values 100, 100.5 and so on up to 114.5: 30 rows with 30 different values,
    // the two counts the warning quotes.
    for (int i = 0; i < 30; ++i) rows << i << "," << 100 + i * 0.5 << "\n";
    std::istringstream continuous(rows.str());
    const QuorinTool::Dataset data = QuorinTool::ParseCsv(continuous, "prices.csv");
    // Must hold before warnings[0] is read. The suspicion is a warning and not a DataError, so the
    // data still loads.
    ASSERT_EQ(data.warnings.size(), 1u);
    EXPECT_EQ(data.warnings[0],
              "prices.csv: the class column 'price' has 30 distinct values in 30 cases; it looks like a continuous "
              "target, and every value becomes a class of its own");
}

// Every feature must be the very value the library's own pattern-line reader
// takes from the same line.
TEST_F(ToolLoaderTest, NumbersReadAsTheStreamReadsThemBitForBit) {
    // Hard roundings, subnormals, signs and the edges of the range, in both
    // formats.
    const char* const numbers[] = {"0.1",
                                   "+1.5",
                                   "-0",
                                   "1e-320",
                                   "4.9406564584124654e-324",
                                   "2.2250738585072011e-308",
                                   "1.7976931348623157e308",
                                   "9007199254740993",
                                   "0.30000000000000004441",
                                   "123456789012345678901234567890e-30",
                                   "1e-400",
                                   "7.",
                                   ".5E+2"};
    // 9007199254740993 is 2^53 + 1, halfway between two doubles, and rounds to the even neighbour
    // 9007199254740992. 2.2250738585072011e-308 lies just below the smallest normal double, and
    // 1e-400 is too small for even a subnormal. A reader that scales digits by powers of ten in
    // plain double arithmetic can miss such values by a bit.
    for (const char* number : numbers) {
        double expected = 0;
        std::istringstream reference(number);
        // The reference value comes from operator>>, so the test asks for agreement with the
        // stream and not with a literal the compiler converted.
        reference >> expected;
        for (const DataFormat format : {DataFormat::Patterns, DataFormat::Csv}) {
            const std::string text = format == DataFormat::Csv ? std::string("a,class\n") + number + ",x\n"
                                                               : std::string("a 0 0 0 x ") + number + "\n";
            std::vector<double> features;
            try {
                // at(0) throws if no case was read, where operator[] would be undefined.
                features = Parse(format, text, "n.txt").cases.at(0).features;
            } catch (const DataError& e) {
                ADD_FAILURE() << number << ": " << e.what();
                // Goes on to the next format, so a number refused in one is still tried in the
                // other.
                continue;
            }
            ASSERT_EQ(features.size(), 1u) << number;
            // Compares bytes because == treats -0 and 0 as equal; a reader that dropped the sign
            // of "-0" would pass with ==.
            EXPECT_EQ(std::memcmp(&features[0], &expected, sizeof expected), 0) << number << " read as " << features[0];
        }
    }
}

TEST_F(ToolLoaderTest, BundledPatternFilesReadAsTheLibraryReadsThem) {
    const struct {
        const char* file;
        // The two splits of a set share features and classes, and their cases add up: 105 + 45 =
        // 150 for iris, 124 + 54 = 178 for wine.
        unsigned cases, features, classes;
    } files[] = {{"iris.train.pat", 105, 4, 3},      {"iris.test.pat", 45, 4, 3},      {"wine.train.pat", 124, 13, 3},
                 {"wine.test.pat", 54, 13, 3},       {"cancer.train.pat", 398, 30, 2}, {"cancer.test.pat", 171, 30, 2},
                 {"digits.train.pat", 1257, 64, 10}, {"digits.test.pat", 540, 64, 10}};
    for (const auto& f : files) {
        SCOPED_TRACE(f.file);
        const std::string path = std::string(QUORIN_DATA_DIR) + "/" + f.file;
        const Dataset data = QuorinTool::LoadDataset(path, DataFormat::Patterns);
        EXPECT_EQ(data.NumCases(), f.cases);
        EXPECT_EQ(data.NumFeatures(), f.features);
        EXPECT_EQ(data.NumClasses(), f.classes);
        std::ifstream in(path);
        std::string line;
        for (const DataCase& c : data.cases) {
            // Walks the raw file in step with the loaded cases, one line for each case. This holds
            // while the bundled files have no blank lines; one in the middle would pair the cases
            // after it with the wrong lines.
            ASSERT_TRUE(std::getline(in, line));
            Quorin::MultiClassFitnessCase<double> library(line);
            EXPECT_EQ(c.classNumber, library.ClassNumber());
            ASSERT_EQ(c.features.size(), library.NumberOfFeatures());
            // Exact equality is intended: both readers start from the same text, so a rounding
            // difference between them is a failure.
            for (unsigned i = 0; i < c.features.size(); ++i) EXPECT_EQ(c.features[i], library.F(i)) << line;
        }
    }
    const Dataset iris =
        QuorinTool::LoadDataset(std::string(QUORIN_DATA_DIR) + "/iris.train.pat", DataFormat::Patterns);
    EXPECT_EQ(iris.classLabels, (std::vector<std::string>{"setosa", "versicolor", "virginica"}));
}

TEST_F(ToolLoaderTest, BundledCsvFilesHoldThePatternFilesCases) {
    for (const char* split : {"iris.train", "iris.test"}) {
        SCOPED_TRACE(split);
        const std::string stem = std::string(QUORIN_DATA_DIR) + "/" + split;
        const Dataset csv = QuorinTool::LoadDataset(stem + ".csv", DataFormat::Csv);
        const Dataset patterns = QuorinTool::LoadDataset(stem + ".pat", DataFormat::Patterns);
        EXPECT_EQ(csv.classColumn, "class");
        // The CSV labels are the class numbers written as text. They sort numerically to 0, 1, 2,
        // so each label equals its own index, and the class numbers can be compared with those of
        // the pattern file. The pattern files carry the species names instead.
        EXPECT_EQ(csv.classLabels, (std::vector<std::string>{"0", "1", "2"}));
        ASSERT_EQ(csv.NumCases(), patterns.NumCases());
        for (std::size_t i = 0; i < csv.cases.size(); ++i) {
            EXPECT_EQ(csv.cases[i].features, patterns.cases[i].features) << "case " << i;
            EXPECT_EQ(csv.cases[i].classNumber, patterns.cases[i].classNumber) << "case " << i;
        }
    }
    // As many cases as the two splits hold together, 105 + 45.
    EXPECT_EQ(QuorinTool::LoadDataset(std::string(QUORIN_DATA_DIR) + "/iris.csv", DataFormat::Csv).NumCases(), 150u);
}

struct LayoutInput {
    const char* name;
    QuorinTool::CsvLayout layout;
    std::string text;
    std::string classColumn;
    // In the order the features are stored, which follows the layout's list when one is given and
    // the header otherwise.
    std::vector<std::string> featureNames;
    // Columns named in `ignore`, and those left over when the layout lists its features. An
    // unnamed index column is not among them, as its values become the case names.
    std::vector<std::string> ignoredColumns;
    // One entry for each case, "" where the file has no unnamed first column.
    std::vector<std::string> caseNames;
    std::vector<ExpectedCase> cases;
};

// Builds a layout in one expression for the tables below. A delimiter of 0 leaves the separator to
// be detected from the text, whereas ';' fixes it. Entries of `ignore`, like the target, may be
// column names or numbers; `features` lists the wanted columns in the wanted order.
QuorinTool::CsvLayout Layout(std::string target, std::vector<std::string> ignore = {}, char delimiter = 0,
                             char decimal = '.', std::vector<std::string> features = {}) {
    QuorinTool::CsvLayout layout;
    layout.target = std::move(target);
    layout.ignore = std::move(ignore);
    layout.delimiter = delimiter;
    layout.decimal = decimal;
    layout.features = std::move(features);
    return layout;
}

// Files as spreadsheets, pandas and R write them, and the columns a run
// chooses.
TEST_F(ToolLoaderTest, CsvLayoutsChooseTheColumns) {
    // A column is looked up by name first and then by its number from 1. "1" therefore picks the
    // second column of "b,1,c", where that is a name, but the first of "cultivar,id,a". A feature
    // list also sets the order of the values: {"b", "a"} on the row "9,1,x,2" gives {2, 1}, and
    // the 9 under "extra" is left out. With ',' as the decimal mark and ';' between fields, "1,5"
    // reads as 1.5, quoted or not.
    const LayoutInput inputs[] = {
        {"class first by name, an id ignored by name",
         Layout("cultivar", {"id"}),
         "cultivar,id,a,b\nx,7,1,2\ny,8,3,4\n",
         "cultivar",
         {"a", "b"},
         {"id"},
         {"", ""},
         {{2, 0, {1, 2}}, {3, 1, {3, 4}}}},
        {"class and ignored column by number",
         Layout("1", {"2"}),
         "cultivar,id,a\nx,7,1\ny,8,3\n",
         "cultivar",
         {"a"},
         {"id"},
         {"", ""},
         {{2, 0, {1}}, {3, 1, {3}}}},
        {"a name that reads as a number is a name first",
         Layout("1"),
         "b,1,c\n5,x,6\n7,y,8\n",
         "1",
         {"b", "c"},
         {},
         {"", ""},
         {{2, 0, {5, 6}}, {3, 1, {7, 8}}}},
        {"pandas: an unnamed index column",
         Layout(""),
         ",a,class\n0,1.5,x\n1,2.5,y\n",
         "class",
         {"a"},
         {},
         {"0", "1"},
         {{2, 0, {1.5}}, {3, 1, {2.5}}}},
        {"R write.csv: quoted row names and header",
         Layout("Species"),
         "\"\",\"Sepal.Length\",\"Species\"\n\"1\",5.1,\"setosa\"\n\"2\",7,\"virginica\"\n",
         "Species",
         {"Sepal.Length"},
         {},
         {"1", "2"},
         {{2, 0, {5.1}}, {3, 1, {7}}}},
        {"semicolons detected, decimal commas",
         Layout("", {}, 0, ','),
         "a;b;class\n1,5;-2;x\n\"3,25\";1e2;y\n",
         "class",
         {"a", "b"},
         {},
         {"", ""},
         {{2, 0, {1.5, -2}}, {3, 1, {3.25, 100}}}},
        {"tabs detected, empty fields kept apart",
         Layout(""),
         "a\tb\tclass\n 1\t2 \tx\n",
         "class",
         {"a", "b"},
         {},
         {""},
         {{2, 0, {1, 2}}}},
        {"the delimiter given: commas inside a field of a semicolon file",
         Layout("", {}, ';'),
         "a,b;class\n1;x,y\n",
         "class",
         {"a,b"},
         {},
         {""},
         {{2, 0, {1}}}},
        {"features by name in their own order, others left out",
         Layout("", {}, 0, '.', {"b", "a"}),
         "extra,a,class,b\n9,1,x,2\n",
         "class",
         {"b", "a"},
         {"extra"},
         {""},
         {{2, 0, {2, 1}}}},
    };
    for (const LayoutInput& input : inputs) {
        SCOPED_TRACE(input.name);
        std::istringstream in(input.text);
        const Dataset data = QuorinTool::ParseCsv(in, "l.csv", input.layout, QuorinTool::CsvClassColumn::Chosen);
        EXPECT_EQ(data.classColumn, input.classColumn);
        EXPECT_EQ(data.featureNames, input.featureNames);
        EXPECT_EQ(data.ignoredColumns, input.ignoredColumns);
        ASSERT_EQ(data.cases.size(), input.cases.size());
        for (std::size_t i = 0; i < input.cases.size(); ++i) {
            // The expected names and cases are indexed together, so a new table row needs a name
            // for every case, "" included, or this reads past the end.
            EXPECT_EQ(data.cases[i].name, input.caseNames[i]) << "case " << i;
            EXPECT_EQ(data.cases[i].line, input.cases[i].line) << "case " << i;
            EXPECT_EQ(data.cases[i].classNumber, input.cases[i].classNumber) << "case " << i;
            EXPECT_EQ(data.cases[i].features, input.cases[i].features) << "case " << i;
        }
    }
}

TEST_F(ToolLoaderTest, CsvLayoutsTheHeaderCannotServeAreRefused) {
    // Column numbers run from 1 to the width of the header, so both "0" and "3" fail with two
    // columns. The class column cannot double as a feature: a list of a, z and class lacks two of
    // them although class is in the header, and one message names both. These faults are reported
    // at the header's line, except the wrong decimal mark, which shows on the first row of data.
    const struct {
        QuorinTool::CsvLayout layout;
        std::string text;
        std::string message;
    } inputs[] = {
        {Layout("kind"), "a,class\n1,x\n", "l.csv:1: no column 'kind' for the class in the header"},
        {Layout("3"), "a,class\n1,x\n", "l.csv:1: no column '3' for the class in the header"},
        {Layout("0"), "a,class\n1,x\n", "l.csv:1: no column '0' for the class in the header"},
        {Layout("", {"id"}), "a,class\n1,x\n", "l.csv:1: no column 'id' to ignore in the header"},
        {Layout("", {"class"}), "a,class\n1,x\n", "l.csv:1: column 'class' is the class and cannot be ignored"},
        {Layout("", {"a"}), "a,class\n1,x\n", "l.csv:1: no feature column is left"},
        {Layout("1"), ",a,class\n1,2,x\n", "l.csv:1: column 1 holds the case names, not the class"},
        {Layout("", {}, 0, '.', {"a", "z", "class"}), "a,class\n1,x\n",
         "l.csv:1: the header lacks the feature columns 'z', 'class'"},
        {Layout("", {}, 0, ','), "a;class\n1.5;x\n",
         "l.csv:2: column 'a' is not a number: '1.5' (the decimal mark is ','; --decimal . reads it)"},
    };
    for (const auto& input : inputs) {
        std::istringstream in(input.text);
        // Declared anew for each input, so a layout accepted by mistake leaves it empty and fails
        // the comparison.
        std::string message;
        try {
            QuorinTool::ParseCsv(in, "l.csv", input.layout, QuorinTool::CsvClassColumn::Chosen);
        } catch (const DataError& e) {
            message = e.what();
        }
        EXPECT_EQ(message, input.message) << input.text;
    }
}

struct MatchCase {
    const char* name;
    DataFormat trainingFormat;
    std::string training;
    // Kept apart from the training format so that a row can mix the two, which the match must
    // refuse.
    DataFormat testFormat;
    std::string test;
    std::string message;  ///< "" when the files match
};

TEST_F(ToolLoaderTest, TestFileMustMatchTheTrainingFile) {
    // Uses classes 0 and 2 and leaves 1 empty. A test case of class 1 still matches, because the
    // limit is the highest training class and not the set of classes seen; class 3 is beyond it.
    const std::string pat = "a 0 0 0 x 1 2\nb 0 0 2 z 3 4\n";
    // The labels stand out of sorted order: setosa is 0, versicolor 1 and virginica 2, though
    // virginica comes first in the file.
    const std::string csv = "a,b,class\n1,2,setosa\n3,4,virginica\n5,6,versicolor\n";
    const MatchCase cases[] = {
        {"pattern lines", DataFormat::Patterns, pat, DataFormat::Patterns, "t 0 0 1 y 5 6\n", ""},
        {"class beyond the training classes", DataFormat::Patterns, pat, DataFormat::Patterns,
         "t 0 0 2 z 5 6\nu 0 0 3 w 7 8\n",
         "t.pat:2: class number 3 is beyond the classes 0 to 2 of the training file p.pat"},
        {"feature count", DataFormat::Patterns, pat, DataFormat::Patterns, "\nt 0 0 1 y 5\n",
         "t.pat:2: 1 features, but 2 in the training file p.pat"},
        {"format", DataFormat::Patterns, pat, DataFormat::Csv, csv,
         "t.pat: the test file must be of the same format as the training file p.pat"},
        {"csv with a subset of the labels", DataFormat::Csv, csv, DataFormat::Csv, "a,b,class\n7,8,virginica\n", ""},
        {"csv header", DataFormat::Csv, csv, DataFormat::Csv, "b,a,class\n1,2,setosa\n",
         "t.pat:1: column 1 is 'b', but 'a' in the training file p.pat"},
        {"csv column count", DataFormat::Csv, csv, DataFormat::Csv, "a,b,c,class\n1,2,3,setosa\n",
         "t.pat:1: 4 columns, but 3 in the training file p.pat"},
        {"csv unknown label", DataFormat::Csv, csv, DataFormat::Csv, "a,b,class\n1,2,setosa\n\n3,4,Setosa\n",
         "t.pat:4: class label 'Setosa' does not occur in the training file p.pat"},
    };
    for (const MatchCase& c : cases) {
        SCOPED_TRACE(c.name);
        const Dataset training = Parse(c.trainingFormat, c.training, "p.pat");
        // Not const, since MatchToTraining changes it in place. Both texts are parsed outside the
        // try block, so a fault in reading them fails the test and is not taken for a mismatch
        // between the files.
        Dataset test = Parse(c.testFormat, c.test, "t.pat");
        std::string message;
        try {
            QuorinTool::MatchToTraining(training, test);
        } catch (const DataError& e) {
            message = e.what();
        }
        EXPECT_EQ(message, c.message);
        if (c.message.empty()) {
            // The test file takes over the full list of labels, even when it holds a single one of
            // them or, for pattern lines, gives its class another name.
            EXPECT_EQ(test.classLabels, training.classLabels);
        }
    }
    // The test file's own numbering gives way to the training file's.
    const Dataset training = Parse(DataFormat::Csv, csv, "c.csv");
    // On its own this file numbers setosa 0 and virginica 1. The training file has versicolor
    // between them, so after the match the virginica case must have moved from 1 to 2 while setosa
    // stays 0.
    Dataset test = Parse(DataFormat::Csv, "a,b,class\n7,8,virginica\n9,9,setosa\n", "t.csv");
    QuorinTool::MatchToTraining(training, test);
    EXPECT_EQ(test.cases[0].classNumber, 2u);
    EXPECT_EQ(test.cases[1].classNumber, 0u);
}

}  // namespace
