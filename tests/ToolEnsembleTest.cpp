/*
 * Checks how several models are combined into one prediction, first by calling Vote and Combine
 * directly and then through the built command line tool. The direct tests use small hand-made
 * members whose answers can be worked out on paper. The last test evolves ensembles on the iris
 * data and compares the answers for the same test cases: the run's summary, the output of predict,
 * the members' own labels and a compiled driver around the exported header. Evolve must come first
 * there, since the later commands read the directory it writes.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "model/Ensemble.h"
#include "model/Readout.h"

namespace {

class ToolEnsembleTest : public QuorinTest::Seeded {};

const std::string data = QUORIN_DATA_DIR;

// Standard error goes to err.txt, apart from the output that comes back. The shell truncates that
// file on each call, so a message must be read before the tool runs again.
QuorinTest::CommandResult Tool(const std::string& arguments) {
    return QuorinTest::RunCommand(std::string(QUORIN_TOOL) + " " + arguments + " 2>err.txt");
}

// The vote on a tiny fixture of three classes: the most votes win, a tie goes
// to the class the earliest member voted for, "other" (3 and above) votes
// for nothing.
TEST_F(ToolEnsembleTest, VoteTakesTheMostVotesAndBreaksTiesByTheEarliestMember) {
    // Votes in member order, with the class they should give. In {2, 0, 0, 2} classes 2 and 0 have
    // two votes each and 2 was voted for first, so 2 wins. In {3, 1, 3} the votes for 3 count for
    // nothing and the single vote for 1 wins. With no vote for classes 0 to 2, as in {3, 3}, the
    // answer is 3.
    const struct {
        std::vector<unsigned> members;
        unsigned expected;
    } cases[] = {
        {{2}, 2},    {{0, 1, 1}, 1}, {{1, 0}, 1},          {{0, 1}, 0},          {{2, 0, 0, 2}, 2}, {{3, 1, 3}, 1},
        {{3, 3}, 3}, {{7, 2, 0}, 2}, {{1, 2, 2, 1, 0}, 1}, {{0, 2, 1, 2, 1}, 2}, {{2, 1, 0, 0}, 0},
    };
    for (const auto& c : cases) {
        std::ostringstream trace;
        for (unsigned m : c.members) trace << m << " ";
        SCOPED_TRACE(trace.str());
        EXPECT_EQ(QuorinTool::Vote(c.members, 3), c.expected);
        // Combine gives the same class and each class's share of the votes.
        std::vector<QuorinTool::Predictions> members;
        for (unsigned m : c.members) members.push_back({{m, 0}, {{0.0}, {0.0}}});
        const QuorinTool::Predictions combined = QuorinTool::Combine(members, {}, 3, "vote");
        ASSERT_EQ(combined.classes.size(), 2u);
        EXPECT_EQ(combined.classes[0], c.expected);
        // The share is taken over all members, those voting for "other" included. For {3, 1, 3}
        // class 1 gets 1/3 and classes 0 and 2 get 0, so the shares need not add up to 1.
        for (unsigned k = 0; k < 3; ++k)
            EXPECT_DOUBLE_EQ(combined.registers[0][k],
                             double(std::count(c.members.begin(), c.members.end(), k)) / double(c.members.size()));
    }
    EXPECT_THROW(QuorinTool::Combine({}, {}, 3, "median"), std::invalid_argument);
}

// One sure member outweighs two unsure ones by the mean of the
// probabilities, and not by the vote.
TEST_F(ToolEnsembleTest, MeanWeighsTheMembersProbabilities) {
    const std::unique_ptr<QuorinTool::IReadout> largest = QuorinTool::ReadoutTable::Named("largest");
    largest->FitClassifier({}, {}, 3);  // at temperature 1: the softmax of the registers
    // The softmax of {5, 0, 0} gives class 0 about 0.987; that of {0, 1, 0.9} gives about 0.162,
    // 0.440 and 0.398. The means are then about 0.437, 0.296 and 0.268, so class 0 wins although
    // two of the three members chose class 1.
    const std::vector<QuorinTool::Predictions> members = {
        {{0}, {{5.0, 0.0, 0.0}}}, {{1}, {{0.0, 1.0, 0.9}}}, {{1}, {{0.0, 1.0, 0.9}}}};
    // One readout per member, here the same one three times. The pointers do not own it, so
    // largest must outlive the Combine calls.
    const std::vector<const QuorinTool::IReadout*> readouts(3, largest.get());
    const QuorinTool::Predictions mean = QuorinTool::Combine(members, readouts, 3, "mean");
    EXPECT_EQ(mean.classes, std::vector<unsigned>{0});
    // The comparison below is exact, so the sum is built in member order and divided once at the
    // end. Other steps could round differently in the last bit.
    std::vector<double> expected(3, 0.0);
    for (const auto& member : members) {
        const std::vector<double> p = largest->Probabilities(member.registers[0], member.classes[0]);
        for (unsigned c = 0; c < 3; ++c) expected[c] += p[c];
    }
    for (double& value : expected) value /= 3;
    EXPECT_EQ(mean.registers[0], expected);
    EXPECT_EQ(QuorinTool::Combine(members, readouts, 3, "vote").classes, std::vector<unsigned>{1});
    EXPECT_THROW(QuorinTool::Combine(members, {}, 3, "mean"), std::invalid_argument);
}

/// The predicted labels of `quorin predict` output, in row order.
std::vector<std::string> Labels(const std::string& csv) {
    // Row 0 is the header, so counting starts at 1, and column 1 holds the label.
    std::vector<std::string> labels;
    const auto rows = QuorinTest::CsvRows(csv);
    for (std::size_t i = 1; i < rows.size(); ++i) labels.push_back(rows[i][1]);
    return labels;
}

// An ensemble's run, quorin predict, its model.h and a vote of its members'
// own predictions name the same class for every test case, and its test
// accuracy is the run's; what an ensemble cannot do is refused.
TEST_F(ToolEnsembleTest, RunPredictHeaderAndMembersAgree) {
    // Two scenarios combine by vote and six by mean. Each options string starts with a space
    // because it is appended directly to the member count in the command.
    const struct {
        const char* train;
        const char* test;
        unsigned members;
        const char* options;
        bool mean;  ///< combined by --combine mean, else by the vote
    } scenarios[] = {
        {"iris.train.pat", "iris.test.pat", 2, " --fitness misses", false},
        {"iris.train.csv", "iris.test.csv", 3, " --fitness centroid --min-registers 0 --sample bootstrap", false},
        {"iris.train.pat", "iris.test.pat", 3, " --combine mean --fitness misses --calculation-registers 0", true},
        {"iris.train.csv", "iris.test.csv", 2,
         " --combine mean --fitness centroid --min-registers 0 --final-readout fitness", true},
        {"iris.train.pat", "iris.test.pat", 2,
         " --combine mean --fitness mahalanobis --min-registers 0 --final-readout fitness", true},
        {"iris.train.csv", "iris.test.csv", 2, " --combine mean --fitness lda --final-readout fitness", true},
        {"iris.train.pat", "iris.test.pat", 3, " --combine mean", true},
        {"iris.train.csv", "iris.test.csv", 2, " --combine mean --final-readout logistic --readout-features", true}};
    for (const auto& scenario : scenarios) {
        SCOPED_TRACE(scenario.options);
        QuorinTest::TempDirectory directory;
        const std::string test = data + "/" + scenario.test;
        ASSERT_EQ(Tool("evolve " + data + "/" + scenario.train + " --test " + test +
                       " -p 60 -g 6 -q -o run --ensemble " + std::to_string(scenario.members) + scenario.options)
                      .status,
                  0)
            << QuorinTest::ReadFile("err.txt");
        const std::string summary = QuorinTest::ReadFile("run/summary.txt");
        // The label with its padding is 19 characters long, which is the 19 in the substr call
        // below; the two must change together. The accuracy is kept as text, up to the end of the
        // line.
        const std::size_t at = summary.find("Test accuracy:     ");
        ASSERT_NE(at, std::string::npos) << summary;
        const std::string accuracy = summary.substr(at + 19, summary.find('\n', at) - at - 19);
        EXPECT_NE(QuorinTest::ReadFile("run/model.json").find("\"formatVersion\": 2"), std::string::npos);

        const QuorinTest::CommandResult predicted = Tool("predict run " + test + " --scores");
        ASSERT_EQ(predicted.status, 0) << QuorinTest::ReadFile("err.txt");
        // The line break is part of the search, so a longer number that merely starts with the
        // same digits does not match.
        EXPECT_NE(QuorinTest::ReadFile("err.txt").find("Accuracy: " + accuracy + "\n"), std::string::npos);
        const std::vector<std::string> labels = Labels(predicted.output);

        // The members' own votes, label by label, in member order.
        if (!scenario.mean) {
            std::vector<std::vector<std::string>> votes;
            for (unsigned k = 1; k <= scenario.members; ++k) {
                const QuorinTest::CommandResult member = Tool("predict run/members/" + std::to_string(k) + " " + test);
                ASSERT_EQ(member.status, 0) << QuorinTest::ReadFile("err.txt");
                votes.push_back(Labels(member.output));
            }
            for (std::size_t i = 0; i < labels.size(); ++i) {
                std::map<std::string, unsigned> count;
                for (const auto& member : votes) ++count[member[i]];
                // A label replaces best only with strictly more votes, so on a tie the earlier
                // member's stays: for the votes a, b, b, a both count 2 and a is kept. The empty
                // string marks that nothing has been chosen yet.
                std::string best;
                for (const auto& member : votes)
                    if (best.empty() || count[member[i]] > count[best]) best = member[i];
                EXPECT_EQ(labels[i], best) << "case " << i;
            }
        }

        // The driver skips the header line, turns the cells of each row into numbers and drops the
        // last one, the class. For a mean it also prints the probabilities with %a, which writes a
        // double in hexadecimal without rounding.
        std::ofstream driver("driver.cpp");
        driver << "#include <cstdio>\n#include <fstream>\n#include <sstream>\n#include <string>\n"
                  "#include \"run/model.h\"\n"
                  "int main(int, char** argv) {\n"
                  "    std::ifstream in(argv[1]);\n"
                  "    std::string line;\n"
                  "    std::getline(in, line);\n"
                  "    while (std::getline(in, line)) {\n"
                  "        std::istringstream fields(line);\n"
                  "        std::vector<double> row;\n"
                  "        for (std::string cell; std::getline(fields, cell, ',');) row.push_back(std::stod(cell));\n"
                  "        row.pop_back();\n"
                  "        std::printf(\"%s\", QuorinModel::ClassName(QuorinModel::Predict(row)));\n"
               << (scenario.mean ? "        for (double p : QuorinModel::Probabilities(row)) std::printf(\" %a\", p);\n"
                                 : "")
               << "        std::printf(\"\\n\");\n"
                  "    }\n"
                  "}\n";
        // Closing writes out what is still buffered; the compiler reads the file while this stream
        // is still in scope.
        driver.close();
        // A CSV of the test features (and a class column the driver drops).
        if (std::string(scenario.test).find(".csv") != std::string::npos) {
            std::ofstream("features.csv") << QuorinTest::ReadFile(test);
        } else {
            std::ofstream features("features.csv");
            features << "header\n";
            std::istringstream lines(QuorinTest::ReadFile(test));
            for (std::string line; std::getline(lines, line);) {
                std::istringstream cells(line);
                std::vector<std::string> fields;
                for (std::string cell; cells >> cell;) fields.push_back(cell);
                // The first five fields of a pattern line are not features. A line of nine fields
                // gives the last four, each followed by a comma, and then a 0 in the class column.
                for (std::size_t f = 5; f < fields.size(); ++f) features << fields[f] << ",";
                features << "0\n";
            }
        }
        const QuorinTest::CommandResult compiled = QuorinTest::RunCommand(
            std::string(QUORIN_CXX_COMPILER) + " -std=c++17 -Wall -Wextra -Werror -O1 driver.cpp -o driver 2>&1");
        ASSERT_EQ(compiled.status, 0) << compiled.output;
        // The labels, and with the mean each probability bit for bit.
        std::string expected;
        // The probabilities are read from the CSV text and printed again with %a, so they match
        // the driver only if predict writes enough digits for strtod to restore the same double.
        // In a vote scenario the inner loop never runs and the label alone is compared.
        const auto rows = QuorinTest::CsvRows(predicted.output);
        for (std::size_t i = 1; i < rows.size(); ++i) {
            expected += rows[i][1];
            for (std::size_t c = 2; scenario.mean && c < rows[i].size(); ++c) {
                char hex[64];
                std::snprintf(hex, sizeof hex, " %a", std::strtod(rows[i][c].c_str(), nullptr));
                expected += hex;
            }
            expected += "\n";
        }
        EXPECT_EQ(QuorinTest::RunCommand("./driver features.csv").output, expected);

        EXPECT_EQ(Tool("show run --format c").status, 2);
        EXPECT_NE(QuorinTest::ReadFile("err.txt").find("is an ensemble of"), std::string::npos);
        EXPECT_EQ(Tool("resume run").status, 2);
        EXPECT_NE(QuorinTest::ReadFile("err.txt").find("quorin resume cannot continue yet"), std::string::npos);
    }
}

}  // namespace
