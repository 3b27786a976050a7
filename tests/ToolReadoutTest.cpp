#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "model/Readout.h"
#include "report/RunStatistics.h"

namespace {

class ToolReadoutTest : public QuorinTest::Seeded {};

constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();

// Every registered readout is found by its name and by each fitness it
// serves, and no two rows share a name or a fitness.
TEST_F(ToolReadoutTest, EveryRowIsFoundByItsNameAndItsFitnesses) {
    std::vector<std::string> names, fitnesses;
    for (const QuorinTool::ReadoutRow& row : QuorinTool::ReadoutTable::Rows()) {
        EXPECT_STREQ(QuorinTool::ReadoutTable::Named(row.name)->Name(), row.name);
        std::istringstream words(row.fitnesses);
        for (std::string fitness; words >> fitness;) {
            EXPECT_STREQ(QuorinTool::ReadoutTable::ForFitness(fitness)->Name(), row.name) << fitness;
            for (const std::string& seen : fitnesses) EXPECT_NE(seen, fitness);
            fitnesses.push_back(fitness);
        }
        for (const std::string& seen : names) EXPECT_NE(seen, row.name);
        names.push_back(row.name);
    }
    EXPECT_EQ(QuorinTool::ReadoutTable::ForFitness("hinge"), nullptr);
    EXPECT_EQ(QuorinTool::ReadoutTable::FitnessNames(), "misses, margin or centroid");
}

// Whatever the registers hold (ties, NaN, infinities, a class register
// beaten by a working one), every readout's probabilities are a
// distribution whose first largest entry is the class it predicts, or its
// first largest score when it predicts none.
TEST_F(ToolReadoutTest, ProbabilitiesAreDistributionsLedByThePrediction) {
    QuorinTool::Predictions training;
    training.registers = {{1, 0, 0, 0}, {0, 2, 0, 0}, {0, 0, 3, 1}, {2, 1, 0, 0}, {0, 1, 0.5, 0}, {0, 0, 1, 4}};
    const std::vector<unsigned> classes = {0, 1, 2, 0, 1, 2};
    training.classes.assign(classes.size(), 0);
    const std::vector<std::vector<double>> cases = {
        {1, 1, 1, 1},         {0, 0, 0, 0},     {1e-300, 0, 0, 0},  {0, 1e-17, 1e-17, 0}, {nan, 1, 2, 0},
        {nan, nan, nan, nan}, {inf, 1, inf, 0}, {-inf, -inf, 0, 0}, {0, 0, 0, 9},         {1e300, -1e300, 0, 0}};
    for (const QuorinTool::ReadoutRow& row : QuorinTool::ReadoutTable::Rows()) {
        SCOPED_TRACE(row.name);
        std::unique_ptr<QuorinTool::IReadout> readout = QuorinTool::ReadoutTable::Named(row.name);
        readout->Fit(training, classes, 3);
        EXPECT_GT(readout->Temperature(), 0);
        EXPECT_TRUE(std::isfinite(readout->Temperature()));
        QuorinTool::Predictions predictions;
        for (const std::vector<double>& registers : cases) {
            predictions.registers.push_back(registers);
            unsigned largest = 0;
            for (unsigned r = 1; r < registers.size(); ++r)
                if (registers[r] > registers[largest]) largest = r;
            predictions.classes.push_back(largest);
        }
        readout->Classify(predictions);
        for (std::size_t i = 0; i < cases.size(); ++i) {
            SCOPED_TRACE(i);
            const std::vector<double> p = readout->Probabilities(cases[i], predictions.classes[i]);
            ASSERT_EQ(p.size(), 3u);
            double total = 0;
            unsigned first = 0;
            for (unsigned c = 0; c < p.size(); ++c) {
                EXPECT_GE(p[c], 0);
                EXPECT_LE(p[c], 1);
                total += p[c];
                if (p[c] > p[first]) first = c;
            }
            EXPECT_NEAR(total, 1, 1e-12);
            if (predictions.classes[i] < 3) {
                EXPECT_EQ(first, predictions.classes[i]);
            } else {
                const std::vector<double> scores = readout->Scores(cases[i]);
                unsigned top = 0;
                for (unsigned c = 1; c < scores.size(); ++c)
                    if (scores[c] > scores[top] || (std::isnan(scores[top]) && !std::isnan(scores[c]))) top = c;
                EXPECT_EQ(first, top);
            }
        }
    }
}

// The fitted temperature is the maximum likelihood one: a softmax a little
// hotter or colder fits the training labels worse.
TEST_F(ToolReadoutTest, TheTemperatureMaximisesTheTrainingLikelihood) {
    QuorinTool::Predictions training;
    training.registers = {{2, 0, 0}, {0, 1, 0}, {0, 0, 3}, {1, 2, 0}, {0, 1, 1.5}, {3, 0, 2}, {0.5, 0, 0}};
    const std::vector<unsigned> classes = {0, 1, 2, 0, 1, 2, 1};
    training.classes.assign(classes.size(), 0);
    for (const QuorinTool::ReadoutRow& row : QuorinTool::ReadoutTable::Rows()) {
        SCOPED_TRACE(row.name);
        std::unique_ptr<QuorinTool::IReadout> readout = QuorinTool::ReadoutTable::Named(row.name);
        readout->Fit(training, classes, 3);
        const auto likelihood = [&](double temperature) {
            std::unique_ptr<QuorinTool::IReadout> other = readout->Clone();
            other->SetTemperature(temperature);
            double total = 0;
            for (std::size_t i = 0; i < classes.size(); ++i)
                total += std::log(other->Probabilities(training.registers[i], 3)[classes[i]]);
            return total;
        };
        const double best = likelihood(readout->Temperature());
        EXPECT_GE(best, likelihood(readout->Temperature() * 1.05));
        EXPECT_GE(best, likelihood(readout->Temperature() / 1.05));
    }
}

/// Runs the tool in the current directory; standard error goes to err.txt.
QuorinTest::CommandResult Tool(const std::string& arguments) {
    return QuorinTest::RunCommand(std::string(QUORIN_TOOL) + " " + arguments + " 2>err.txt");
}

// statistics.csv's accuracy is the readout's own classification: with the
// margin fitness too, whose fitness is not a count of misses, the last row
// says what the summary says.
TEST_F(ToolReadoutTest, TheLoggedAccuracyIsTheSummarys) {
    for (const char* fitness : {"misses", "margin", "centroid"}) {
        SCOPED_TRACE(fitness);
        QuorinTest::TempDirectory directory;
        ASSERT_EQ(Tool("evolve " + std::string(QUORIN_DATA_DIR) + "/iris.train.csv -p 100 -g 8 -q --fitness " +
                       fitness + " -o run")
                      .status,
                  0)
            << QuorinTest::ReadFile("err.txt");
        const std::string summary = QuorinTest::ReadFile("run/summary.txt");
        const std::size_t at = summary.find("Training accuracy: ");
        ASSERT_NE(at, std::string::npos);
        unsigned correct = 0, cases = 0;
        ASSERT_EQ(std::sscanf(summary.c_str() + at, "Training accuracy: %*f (%u of %u)", &correct, &cases), 2);
        const QuorinTool::StatisticsTable table = QuorinTool::LoadStatistics("run/statistics.csv");
        ASSERT_FALSE(table.rows.empty());
        EXPECT_DOUBLE_EQ(table.rows.back().bestAccuracy, static_cast<double>(correct) / cases);
    }
}

}  // namespace
