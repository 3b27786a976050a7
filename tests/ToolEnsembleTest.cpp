#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "data/DataLoader.h"
#include "data/ValidationSplit.h"
#include "model/Ensemble.h"

using QuorinTool::Dataset;

namespace {

class ToolEnsembleTest : public QuorinTest::Seeded {};

const std::string data = QUORIN_DATA_DIR;

QuorinTest::CommandResult Tool(const std::string& arguments) {
    return QuorinTest::RunCommand(std::string(QUORIN_TOOL) + " " + arguments + " 2>err.txt");
}

// The vote on a tiny fixture of three classes: the most votes win, a tie goes
// to the class the earliest member voted for, "other" (3 and above) votes
// for nothing.
TEST_F(ToolEnsembleTest, VoteTakesTheMostVotesAndBreaksTiesByTheEarliestMember) {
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
        const QuorinTool::Predictions combined = QuorinTool::Combine(members, 3, "vote");
        ASSERT_EQ(combined.classes.size(), 2u);
        EXPECT_EQ(combined.classes[0], c.expected);
        for (unsigned k = 0; k < 3; ++k)
            EXPECT_DOUBLE_EQ(combined.registers[0][k],
                             double(std::count(c.members.begin(), c.members.end(), k)) / double(c.members.size()));
    }
    EXPECT_THROW(QuorinTool::Combine({}, 3, "mean"), std::invalid_argument);
}

std::map<unsigned, unsigned> ClassCounts(const Dataset& set) {
    std::map<unsigned, unsigned> counts;
    for (const auto& c : set.cases) ++counts[c.classNumber];
    return counts;
}

std::vector<unsigned> Lines(const Dataset& set) {
    std::vector<unsigned> lines;
    for (const auto& c : set.cases) lines.push_back(c.line);
    return lines;
}

// A bootstrap sample keeps each class's count and the file's order, repeats
// some cases and leaves out others, is the same for one seed and draws
// nothing from evolution's random source.
TEST_F(ToolEnsembleTest, BootstrapIsStratifiedReproducibleAndDrawsNothing) {
    for (const char* file : {"iris.train.pat", "wine.train.pat"}) {
        SCOPED_TRACE(file);
        const Dataset whole =
            QuorinTool::LoadDataset(data + "/" + file, QuorinTool::DataFormat::Patterns, QuorinTool::CsvLayout());
        Dataset sample = whole, again = whole, other = whole;
        Quorin::Rand::Init(7);
        QuorinTool::DrawBootstrap(sample, 7);
        EXPECT_TRUE(QuorinTest::DrewExactly(7, 0));
        EXPECT_EQ(ClassCounts(sample), ClassCounts(whole));
        const std::vector<unsigned> lines = Lines(sample);
        EXPECT_TRUE(std::is_sorted(lines.begin(), lines.end()));
        EXPECT_NE(std::adjacent_find(lines.begin(), lines.end()), lines.end());
        std::vector<unsigned> distinct = lines;
        distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
        EXPECT_LT(distinct.size(), whole.cases.size());
        QuorinTool::DrawBootstrap(again, 7);
        QuorinTool::DrawBootstrap(other, 8);
        EXPECT_EQ(Lines(again), lines);
        EXPECT_NE(Lines(other), lines);
    }
}

/// The predicted labels of `quorin predict` output, in row order.
std::vector<std::string> Labels(const std::string& csv) {
    std::vector<std::string> labels;
    const auto rows = QuorinTest::CsvRows(csv);
    for (std::size_t i = 1; i < rows.size(); ++i) labels.push_back(rows[i][1]);
    return labels;
}

// An ensemble's run, quorin predict, its model.h and a vote of its members'
// own predictions name the same class for every test case, and its test
// accuracy is the run's; what an ensemble cannot do is refused.
TEST_F(ToolEnsembleTest, RunPredictHeaderAndMembersAgree) {
    const struct {
        const char* train;
        const char* test;
        unsigned members;
        const char* options;
    } scenarios[] = {{"iris.train.pat", "iris.test.pat", 2, ""},
                     {"iris.train.csv", "iris.test.csv", 3, " --fitness centroid --sample bootstrap"}};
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
        const std::size_t at = summary.find("Test accuracy:     ");
        ASSERT_NE(at, std::string::npos) << summary;
        const std::string accuracy = summary.substr(at + 19, summary.find('\n', at) - at - 19);
        EXPECT_NE(QuorinTest::ReadFile("run/model.json").find("\"formatVersion\": 2"), std::string::npos);

        const QuorinTest::CommandResult predicted = Tool("predict run " + test);
        ASSERT_EQ(predicted.status, 0) << QuorinTest::ReadFile("err.txt");
        EXPECT_NE(QuorinTest::ReadFile("err.txt").find("Accuracy: " + accuracy + "\n"), std::string::npos);
        const std::vector<std::string> labels = Labels(predicted.output);

        // The members' own votes, label by label, in member order.
        std::vector<std::vector<std::string>> votes;
        for (unsigned k = 1; k <= scenario.members; ++k) {
            const QuorinTest::CommandResult member = Tool("predict run/members/" + std::to_string(k) + " " + test);
            ASSERT_EQ(member.status, 0) << QuorinTest::ReadFile("err.txt");
            votes.push_back(Labels(member.output));
        }
        for (std::size_t i = 0; i < labels.size(); ++i) {
            std::map<std::string, unsigned> count;
            for (const auto& member : votes) ++count[member[i]];
            std::string best;
            for (const auto& member : votes)
                if (best.empty() || count[member[i]] > count[best]) best = member[i];
            EXPECT_EQ(labels[i], best) << "case " << i;
        }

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
                  "        std::printf(\"%s\\n\", QuorinModel::ClassName(QuorinModel::Predict(row)));\n"
                  "    }\n"
                  "}\n";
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
                for (std::size_t f = 5; f < fields.size(); ++f) features << fields[f] << ",";
                features << "0\n";
            }
        }
        const QuorinTest::CommandResult compiled = QuorinTest::RunCommand(
            std::string(QUORIN_CXX_COMPILER) + " -std=c++17 -Wall -Wextra -Werror -O1 driver.cpp -o driver 2>&1");
        ASSERT_EQ(compiled.status, 0) << compiled.output;
        std::string expected;
        for (const std::string& label : labels) expected += label + "\n";
        EXPECT_EQ(QuorinTest::RunCommand("./driver features.csv").output, expected);

        EXPECT_EQ(Tool("show run --format c").status, 2);
        EXPECT_NE(QuorinTest::ReadFile("err.txt").find("is an ensemble of"), std::string::npos);
        EXPECT_EQ(Tool("resume run").status, 2);
        EXPECT_NE(QuorinTest::ReadFile("err.txt").find("quorin resume cannot continue yet"), std::string::npos);
    }
}

}  // namespace
