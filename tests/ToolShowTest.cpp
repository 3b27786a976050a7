/*
 * Evolves a small model with the command-line tool, then checks what its `show` command prints and
 * exports. The fixture leaves a run folder and the captured output behind, and the tests read
 * these by relative path. One test compares the listing with what the run itself wrote. The other
 * sends the same rows through `predict`, a compiled C program and a Python script, and compares
 * the scores as bit patterns.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "TestSupport.h"

namespace {

// Standard output comes back in the result unless `arguments` redirects it to a file. Standard
// error goes to err.txt, which the next call overwrites, so a message must be read before the tool
// runs again.
QuorinTest::CommandResult Tool(const std::string& arguments) {
    return QuorinTest::RunCommand(std::string(QUORIN_TOOL) + " " + arguments + " 2>err.txt");
}

const std::string data = QUORIN_DATA_DIR;

/// A run on the CSV with every operation and working registers, so that
/// the listing meets divisions, guards and registers that are no output.
class ToolShowTest : public QuorinTest::Seeded {
protected:
    void SetUp() override {
        QuorinTest::Seeded::SetUp();
        // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs on a
        // missing or half-written run folder.
        ASSERT_EQ(Tool("evolve " + data +
                       "/iris.train.csv -p 60 -g 6 --threshold -1 -q -o run --fitness misses --minus-weight 1 "
                       "--times-weight 1 "
                       "--divide-weight 1 --iflt-weight 2 --calculation-registers 2 > out.txt")
                      .status,
                  0);
    }
    // Built with the fixture, so it exists before SetUp runs the tool.
    QuorinTest::TempDirectory directory;
};

TEST_F(ToolShowTest, ShowsTheSimplifiedProgramInTheDataNamesAsTheRunDoes) {
    const QuorinTest::CommandResult shown = Tool("show run");
    ASSERT_EQ(shown.status, 0) << QuorinTest::ReadFile("err.txt");
    const std::string& text = shown.output;
    EXPECT_EQ(text.find("//"), std::string::npos) << text;
    // `cf[` is how program text writes a feature by index; finding one here would mean that a
    // column name had not been put in its place.
    EXPECT_EQ(text.find("cf["), std::string::npos) << text;
    EXPECT_NE(text.find("petal_"), std::string::npos) << text;  // the CSV header's names
    EXPECT_NE(text.find("\nFeatures used: "), std::string::npos) << text;
    // Naming the model file must give the same text as naming its folder.
    EXPECT_EQ(Tool("show run/model.json").output, text);
    // The run printed and summarised the same listing.
    const std::string listing = text.substr(0, text.find("\nFeatures used: "));
    EXPECT_NE(QuorinTest::ReadFile("run/summary.txt").find(listing), std::string::npos);
    EXPECT_NE(QuorinTest::ReadFile("out.txt").find(listing), std::string::npos);

    EXPECT_EQ(Tool("show run --format java").status, 2);
    EXPECT_EQ(Tool("show nowhere").status, 2);
    // err.txt now holds the message of the last call, `show nowhere`, not that of the refused
    // format.
    EXPECT_NE(QuorinTest::ReadFile("err.txt").find("quorin show: "), std::string::npos);
}

// Comparing bits is stricter than comparing doubles: 0.0 == -0.0 holds, yet their bits differ.
// Copying with memcpy avoids reading a double through an integer pointer, which the language
// leaves undefined.
std::uint64_t Bits(double value) {
    std::uint64_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

// The C and Python functions `show` writes, given the raw features of test
// rows and of rows far outside the training range or with signed zeros,
// return the very registers `quorin predict --scores` computes.
TEST_F(ToolShowTest, PastedCodeComputesTheScoresOfPredictBitForBit) {
    std::ifstream test(data + "/iris.test.csv");
    std::string header;
    std::getline(test, header);
    // Cuts the header at its last comma, which drops the class column and leaves the features
    // alone.
    const std::string featuresHeader = header.substr(0, header.rfind(','));
    std::ostringstream rows;
    // With max_digits10 digits, a double written as decimal text reads back as the same double.
    // With fewer, the programs could start from different inputs and the bit comparison would mean
    // nothing.
    rows.precision(std::numeric_limits<double>::max_digits10);
    rows << featuresHeader << "\n";
    std::vector<std::vector<double>> values;
    for (std::string line; std::getline(test, line);) {
        std::istringstream fields(line);
        std::vector<double> row;
        std::string field;
        // Stops after the four features, so the class label is never parsed as a number.
        for (unsigned i = 0; i < 4 && std::getline(fields, field, ','); ++i)
            row.push_back(std::strtod(field.c_str(), nullptr));
        values.push_back(row);
    }
    std::mt19937 random(5);
    for (unsigned n = 0; n < 1000; ++n) {
        // The row is a copy, so changing it leaves the test row intact and the push_back below may
        // reallocate `values`. The index stays below 40, so with at least 40 test rows each of the
        // first 40 is the base of 25 new ones.
        std::vector<double> row = values[n % 40];
        for (double& value : row) {
            const double sign = random() % 2 ? 1.0 : -1.0;
            switch (random() % 4) {
                case 0:
                    // -1.0 * 0.0 is -0.0, so both zeros occur among the inputs.
                    value = sign * 0.0;
                    break;
                case 1:
                    // The exponent stays below 308, so the input itself is finite, but a product
                    // such as 1e200 * 1e200 overflows to infinity inside a program.
                    value = sign * std::pow(10.0, std::uniform_real_distribution<double>(1, 300)(random));
                    break;
                case 2:
                    value *= std::uniform_real_distribution<double>(-3, 3)(random);
                    break;
                default:
                    break;
            }
        }
        values.push_back(row);
    }
    std::ostringstream plain;
    plain.precision(std::numeric_limits<double>::max_digits10);
    for (const std::vector<double>& row : values) {
        for (std::size_t i = 0; i < row.size(); ++i) {
            rows << (i ? "," : "") << row[i];
            plain << row[i] << " ";
        }
        rows << "\n";
        plain << "\n";
    }
    // Each temporary stream is destroyed at the end of its statement, which flushes and closes the
    // file before another process opens it.
    std::ofstream("rows.csv") << rows.str();
    std::ofstream("rows.txt") << plain.str();

    const QuorinTest::CommandResult predicted = Tool("predict run rows.csv --scores");
    ASSERT_EQ(predicted.status, 0) << QuorinTest::ReadFile("err.txt");
    std::istringstream table(predicted.output);
    std::string line;
    std::getline(table, line);  // row,predicted,r0,...
    std::ostringstream expected;
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string field;
        // Two reads discard the row and predicted columns, so that only the registers reach
        // `expected`. A score of 1.0 becomes "4607182418800017408 ", with the trailing space that
        // both drivers print too.
        std::getline(fields, field, ',');
        std::getline(fields, field, ',');
        while (std::getline(fields, field, ',')) expected << Bits(std::strtod(field.c_str(), nullptr)) << " ";
        expected << "\n";
    }

    ASSERT_EQ(Tool("show run --format c > model.c").status, 0);
    // The driver includes model.c directly, so `scores` needs no header. Its loop ends at the
    // first line that does not yield four numbers.
    std::ofstream("driver.c") << "#include <stdio.h>\n#include <string.h>\n#include <stdint.h>\n#include \"model.c\"\n"
                                 "int main(void) {\n"
                                 "    double f[4], out[3];\n"
                                 "    FILE* in = fopen(\"rows.txt\", \"r\");\n"
                                 "    while (fscanf(in, \"%lf %lf %lf %lf\", &f[0], &f[1], &f[2], &f[3]) == 4) {\n"
                                 "        scores(f, out);\n"
                                 "        for (int i = 0; i < 3; ++i) {\n"
                                 "            uint64_t bits;\n"
                                 "            memcpy(&bits, &out[i], sizeof bits);\n"
                                 "            printf(\"%llu \", (unsigned long long)bits);\n"
                                 "        }\n"
                                 "        printf(\"\\n\");\n"
                                 "    }\n"
                                 "    return 0;\n"
                                 "}\n";
    // `-x c` makes a C++ compiler treat the source as C. `-ffp-contract=off` forbids fusing a
    // multiplication and an addition, which would round once instead of twice and could change the
    // last bit. `-Werror` makes a warning in the exported code fail the test.
    const QuorinTest::CommandResult compiled =
        QuorinTest::RunCommand(std::string(QUORIN_CXX_COMPILER) +
                               " -x c -std=c99 -O2 -ffp-contract=off -Wall -Wextra -Werror driver.c -o driver 2>&1");
    ASSERT_EQ(compiled.status, 0) << compiled.output << QuorinTest::ReadFile("model.c");
    const QuorinTest::CommandResult c = QuorinTest::RunCommand("./driver");
    EXPECT_EQ(c.output, expected.str()) << QuorinTest::ReadFile("model.c");

    ASSERT_EQ(Tool("show run --format python > model.py").status, 0);
    // Packing as `<d` and unpacking as `<Q` uses one byte order both ways, so the integer equals
    // the one from Bits.
    std::ofstream("driver.py")
        << "import struct\nfrom model import scores\n"
           "for line in open('rows.txt'):\n"
           "    r = scores([float(x) for x in line.split()])\n"
           "    print(''.join('%d ' % struct.unpack('<Q', struct.pack('<d', v))[0] for v in r))\n";
    // Merging standard error into the output makes a Python traceback appear in the failed
    // comparison.
    const QuorinTest::CommandResult python = QuorinTest::RunCommand("python3 driver.py 2>&1");
    EXPECT_EQ(python.output, expected.str()) << QuorinTest::ReadFile("model.py");
}

}  // namespace
