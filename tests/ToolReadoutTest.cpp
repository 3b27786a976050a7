#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "Config.h"
#include "FitnessCase.h"
#include "FitnessMeasure.h"
#include "InstructionArgument.h"
#include "OperationTable.h"
#include "RegisterCollection.h"
#include "TestSupport.h"
#include "commands/EvolveCommand.h"
#include "detail/CompiledEvaluation.h"
#include "model/Prediction.h"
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
    EXPECT_EQ(QuorinTool::ReadoutTable::FitnessNames(), "misses, margin, centroid, mahalanobis, lda or qda");
}

// Whatever the registers hold (ties, NaN, infinities, a class register
// beaten by a working one), every readout's probabilities are a
// distribution whose first largest entry is the class it predicts, or its
// first largest score when it predicts none.
// Without --registers a readout of points gets at least --min-registers
// output registers, one that reads a score per class one per class.
TEST_F(ToolReadoutTest, PointsGetAtLeastTheMinimumOfRegisters) {
    struct Case {
        const char* fitness;
        unsigned registers;
        unsigned minRegisters;
        unsigned classes;
        unsigned expected;
    };
    const Case cases[] = {
        {"misses", 0, 20, 3, 3}, {"margin", 0, 20, 3, 3},     {"centroid", 0, 20, 3, 20},
        {"lda", 0, 20, 26, 26},  {"mahalanobis", 0, 0, 3, 3}, {"centroid", 5, 20, 3, 5},
    };
    for (const Case& c : cases) {
        QuorinTool::EvolveSettings s;
        s.fitness = c.fitness;
        s.registers = c.registers;
        s.minRegisters = c.minRegisters;
        EXPECT_EQ(QuorinTool::OutputRegisters(s, c.classes), c.expected) << c.fitness << " " << c.registers;
    }
}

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
        if (readout->ScoresAreLogOdds()) {
            EXPECT_EQ(readout->Temperature(), 1);
            continue;
        }
        const auto likelihood = [&](double temperature) {
            std::unique_ptr<QuorinTool::IReadout> other = readout->Clone();
            other->SetTemperature(temperature);
            double total = 0;
            for (std::size_t i = 0; i < classes.size(); ++i)
                total += std::log(other->Probabilities(training.registers[i], 3)[classes[i]]);
            return total;
        };
        // A rule that separates the cases has its best at the coldest
        // temperature, where the likelihood is 1 within rounding.
        const double best = likelihood(readout->Temperature()) + 1e-12;
        EXPECT_GE(best, likelihood(readout->Temperature() * 1.05));
        EXPECT_GE(best, likelihood(readout->Temperature() / 1.05));
    }
}

// Training scores for the temperature's fit: `numCases` cases of `width`
// classes, each class's score raised by `lead` on its own cases, plus
// `offset`; every seventh case's scores all equal when `ties`.
QuorinTool::Predictions FitScores(std::size_t numCases, unsigned width, double lead, double offset, bool ties,
                                  std::vector<unsigned>& classes) {
    std::mt19937_64 draw(numCases * 31 + width);
    std::normal_distribution<double> noise(0, 1);
    QuorinTool::Predictions training;
    classes.clear();
    for (std::size_t i = 0; i < numCases; ++i) {
        const unsigned target = static_cast<unsigned>(i % width);
        std::vector<double> scores(width);
        for (unsigned c = 0; c < width; ++c)
            scores[c] = offset + (ties && i % 7 == 0 ? 1 : noise(draw) + (c == target ? lead : 0));
        training.registers.push_back(scores);
        classes.push_back(target);
    }
    training.classes.assign(numCases, 0);
    return training;
}

// The fit settles most passes by an estimate of the slope: the temperature
// is the one the exact sums alone give, bit for bit.
TEST_F(ToolReadoutTest, EstimatesLeaveTheTemperatureAsTheExactSumsGiveIt) {
    const struct Row {
        const char* name;
        std::size_t numCases;
        unsigned width;
        double lead, offset;
        bool ties;
        double weight;  ///< of every third case; 0: no weights
    } rows[] = {
        {"noisy", 2000, 4, 1, 0, false, 0},
        {"two classes", 500, 2, 0.5, 0, false, 0},
        {"ten classes", 300, 10, 2, 0, true, 0},
        {"far from 0", 400, 3, 1, 1e6, false, 0},
        {"separated", 200, 3, 40, 0, false, 0},
        {"no signal", 300, 3, 0, 0, false, 0},
        {"whole weights", 400, 3, 1, 0, true, 3},
        {"fractional weights", 400, 3, 1, 0, false, 0.25},
        {"few", 3, 3, 0.1, 0, false, 0},
        {"all tied", 14, 2, 1, 0, true, 0},
        {"a negative weight", 400, 3, 1, 0, false, -0.5},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<unsigned> classes;
        const QuorinTool::Predictions training =
            FitScores(row.numCases, row.width, row.lead, row.offset, row.ties, classes);
        std::vector<double> weights;
        if (row.weight != 0)
            for (std::size_t i = 0; i < row.numCases; ++i) weights.push_back(i % 3 == 0 ? row.weight : 1);
        double temperature[2];
        for (const bool estimates : {true, false}) {
            QuorinTool::temperatureEstimates = estimates;
            std::unique_ptr<QuorinTool::IReadout> readout = QuorinTool::ReadoutTable::Named("largest");
            readout->Fit(training, classes, row.width, weights);
            temperature[estimates] = readout->Temperature();
        }
        QuorinTool::temperatureEstimates = true;
        std::uint64_t bits[2];
        std::memcpy(bits, temperature, sizeof bits);
        EXPECT_EQ(bits[1], bits[0]) << temperature[1] << " " << temperature[0];
    }
}

// The estimate is far nearer the exact sum than its bound, from the coldest
// beta the fit tries to the hottest.
TEST_F(ToolReadoutTest, TheSlopesEstimateIsWellWithinItsBound) {
    for (const double weight : {0.0, 2.0, 0.3}) {
        SCOPED_TRACE(weight);
        std::vector<unsigned> classes;
        const QuorinTool::Predictions training = FitScores(3000, 4, 1, 3, true, classes);
        QuorinTool::TemperatureCases cases;
        cases.width = 4;
        for (const std::vector<double>& scores : training.registers)
            cases.scores.insert(cases.scores.end(), scores.begin(), scores.end());
        cases.classes = classes;
        cases.Shift();
        std::vector<double> weights;
        if (weight != 0)
            for (std::size_t i = 0; i < classes.size(); ++i) weights.push_back(i % 2 == 0 ? weight : 1);
        std::vector<double> terms(cases.Size());
        for (double beta = 1e-6; beta < 1e5; beta *= 3.7) {
            cases.Terms(beta, 0, cases.Size(), terms.data());
            double exact = 0;
            for (std::size_t i = 0; i < terms.size(); ++i) exact += (weights.empty() ? 1 : weights[i]) * terms[i];
            double bound, rise;
            const double estimate = cases.Estimate(beta, weights, bound, rise);
            EXPECT_LE(std::fabs(estimate - exact), bound / 64) << beta;
            EXPECT_GE(rise, 0) << beta;
        }
    }
}

// The rules fitted on covariances: what each classifies a case as under
// either shrinkage, and that its fitness, fitted on the cases it scores,
// counts the misses the rule fitted on the same cases makes.
TEST_F(ToolReadoutTest, CovarianceRulesClassifyByTheirFittedMeansAndCovariance) {
    const struct Row {
        const char* name;
        std::vector<std::vector<double>> registers;
        std::vector<unsigned> classes;
        std::vector<double> query;
        unsigned mahalanobis, lda, qda;  ///< the class each rule gives the query; 3 for none
    } rows[] = {
        {"apart", {{0, 0}, {1, 0}, {5, 5}, {6, 5}, {0, 9}, {1, 9}}, {0, 0, 1, 1, 2, 2}, {5.4, 5.1}, 1, 1, 1},
        // Register 1 varies along register 0 within every class: in
        // Euclidean terms the query is nearer class 1's mean, but not
        // along the covariance.
        {"correlated",
         {{0, 0}, {2, 2}, {4, 4}, {2, 0}, {4, 2}, {6, 4}, {20, 20}, {21, 21}},
         {0, 0, 0, 1, 1, 1, 2, 2},
         {3.2, 2.9},
         0,
         0,
         0},
        // Class 0 is tight, class 1 wide: the query is nearer class 0's mean
        // under the pooled covariance, but far out in class 0's own.
        {"unequal spreads",
         {{0, 0.1}, {0, -0.1}, {0.1, 0}, {-0.1, 0}, {1, 0}, {7, 0}, {4, 3}, {4, -3}, {0, 20}, {1, 20}},
         {0, 0, 0, 0, 1, 1, 1, 1, 2, 2},
         {1.2, 0},
         0,
         0,
         1},
        // No spread within a class (the covariance is 0) and a register
        // that is always 0: the shrunk covariance still inverts.
        {"singular", {{0, 0}, {0, 0}, {2, 0}, {2, 0}, {9, 0}}, {0, 0, 1, 1, 2}, {1.2, 0}, 1, 1, 1},
        // Halfway between two means of equal shares: the lower class.
        {"a tie", {{-1, -1}, {-1, -1}, {1, 1}, {1, 1}, {9, 9}, {9, 9}}, {0, 0, 1, 1, 2, 2}, {0, 0}, 0, 0, 0},
        {"a NaN query", {{0, 0}, {1, 0}, {5, 5}, {6, 5}, {0, 9}, {1, 9}}, {0, 0, 1, 1, 2, 2}, {nan, 1}, 3, 3, 3},
        // A training case that is NaN makes its class's mean NaN: never
        // chosen, and the covariance of the others unchanged.
        {"a NaN case", {{0, 0}, {nan, 0}, {5, 5}, {6, 5}, {0, 9}, {1, 9}}, {0, 0, 1, 1, 2, 2}, {0, 8}, 2, 2, 2},
        // Class 2 has no training case: never chosen, though its
        // registers are the query's.
        {"an empty class", {{0, 0}, {1, 0}, {5, 5}, {6, 5}}, {0, 0, 1, 1}, {0, 9}, 1, 1, 1},
        // A register whose variance overflows weighs nothing.
        {"overflow", {{1e300, 0}, {-1e300, 0}, {5, 5}, {6, 5}, {0, 9}, {1, 9}}, {0, 0, 1, 1, 2, 2}, {9, 5}, 1, 1, 1},
    };
    const std::pair<const char*, QuorinTool::Shrinkage> shrinkages[] = {
        {"fixed", QuorinTool::Shrinkage::tenth}, {"ledoit-wolf", QuorinTool::Shrinkage::ledoitWolf}};
    for (const Row& row : rows) {
        for (const auto& shrinkage : shrinkages)
            for (const char* name : {"mahalanobis", "lda", "qda"}) {
                SCOPED_TRACE(std::string(row.name) + " " + name + " " + shrinkage.first);
                std::unique_ptr<QuorinTool::IReadout> readout = QuorinTool::ReadoutTable::Named(name, shrinkage.second);
                QuorinTool::Predictions training;
                training.registers = row.registers;
                training.classes.assign(row.classes.size(), 0);
                readout->FitClassifier(training, row.classes, 3);
                QuorinTool::Predictions query;
                query.registers = {row.query};
                query.classes = {0};
                readout->Classify(query);
                const std::string rule = name;
                EXPECT_EQ(query.classes[0], rule == "lda" ? row.lda : rule == "qda" ? row.qda : row.mahalanobis);

                readout->Classify(training);
                double misses = 0;
                for (std::size_t i = 0; i < row.classes.size(); ++i) misses += training.classes[i] != row.classes[i];
                Quorin::Config<double> config;
                readout->Configure(config, 0, static_cast<unsigned>(row.classes.size()));
                ASSERT_NE(config.measureFactory, nullptr);
                std::unique_ptr<Quorin::IFitnessMeasure<double>> measure(config.measureFactory(&config));
                std::unique_ptr<Quorin::IFitnessMeasure<double>> copy(measure->Clone());
                for (Quorin::IFitnessMeasure<double>* scored : {measure.get(), copy.get()}) {
                    scored->ZeroFitness();
                    scored->StartCases();
                    for (std::size_t i = 0; i < row.classes.size(); ++i) {
                        Quorin::RegisterCollection<double> registers(static_cast<unsigned>(row.registers[i].size()));
                        registers.values = row.registers[i];
                        const Quorin::MultiClassFitnessCase<double> fitnessCase(row.classes[i], {0.0});
                        scored->UpdateError(registers, &fitnessCase);
                    }
                    scored->FinishCases();
                    EXPECT_EQ(scored->OverallFitness(), misses);
                }
            }
    }
}

// A covariance fitness is the misses of its rule fitted on the output
// registers of the cases it scores, the same bits on every path: the
// compiled one (through each copy of its loops) and the virtual one, whose
// points the rule's plain per-case scores classify here. Random programs
// over sets of a few classes, one of a single case, with gaps in the class
// numbers, case counts off the vector widths, and features that overflow
// into infinite and NaN registers.
TEST_F(ToolReadoutTest, CovarianceFitnessesAreTheirRulesMissesOnEveryPath) {
    const struct Set {
        std::vector<unsigned> classes;  ///< case by case
    } sets[] = {
        {{0, 1, 0, 1, 1, 0, 0}},
        {{2, 0, 1, 2, 2, 1, 0, 0, 1, 2, 0, 1, 1, 2, 0, 0, 2, 1, 0}},
        {{0, 5, 0, 2, 5, 5, 2, 0, 2, 0, 5, 2, 2, 0, 5, 5, 2, 0, 0, 2, 5, 0, 2, 5, 0, 2, 2, 5, 0, 0, 5, 2, 0, 7}},
        {{3, 0, 1, 2, 3, 4, 5, 6, 0, 1, 2, 3, 4, 5, 6, 0, 1, 2, 3, 4, 5, 6, 0, 1, 2, 3, 4, 5, 6, 0, 1, 2,
          3, 4, 5, 6, 0, 1, 2, 3, 4, 5, 6, 0, 1, 2, 3, 4, 5, 6, 0, 1, 2, 3, 4, 5, 6, 0, 1, 2, 4, 5, 6}},
    };
    const std::pair<const char*, QuorinTool::Shrinkage> shrinkages[] = {
        {"fixed", QuorinTool::Shrinkage::tenth}, {"ledoit-wolf", QuorinTool::Shrinkage::ledoitWolf}};
    const double values[] = {0.5, -1.25, 2.0, 3.0, 1e300, -1e300, 0.0, 7.5, -2.5};
    using Quorin::detail::BlockLoop;
    for (std::size_t s = 0; s < sizeof sets / sizeof sets[0]; ++s)
        for (const auto& shrinkage : shrinkages)
            for (const char* name : {"mahalanobis", "lda", "qda"}) {
                SCOPED_TRACE(std::string("set ") + std::to_string(s) + " " + name + " " + shrinkage.first);
                const std::vector<unsigned>& classes = sets[s].classes;
                std::unique_ptr<QuorinTool::IReadout> readout = QuorinTool::ReadoutTable::Named(name, shrinkage.second);
                Quorin::Config<double> config;
                config.numFeatures = 3;
                config.numOutputRegisters = 3 + static_cast<unsigned>(s);
                config.numRegisters = config.numOutputRegisters + 2;
                for (const auto& row : Quorin::OperationTable<double>::Table())
                    config.operationFactories->AddElement(row.factory, 1);
                config.argumentFactories->AddElement(&Quorin::InstructionArgumentConstant<double>::Generate, 1);
                config.argumentFactories->AddElement(&Quorin::InstructionArgumentFeature<double>::Generate, 2);
                config.argumentFactories->AddElement(&Quorin::InstructionArgumentRegister<double>::Generate, 2);
                readout->Configure(config, 0, static_cast<double>(classes.size()));
                Quorin::FitnessEnvironment<double> environment(&config);
                unsigned numClasses = 0;
                for (std::size_t i = 0; i < classes.size(); ++i) {
                    std::ostringstream line;
                    line.precision(17);
                    line << "case x y " << classes[i] << " label";
                    for (unsigned f = 0; f < config.numFeatures; ++f)
                        line << " " << values[(i * 7 + f * 3 + s) % (sizeof values / sizeof values[0])] + 0.125 * i;
                    environment.AddCase(Quorin::MultiClassFitnessCase<double>::Generate(line.str()));
                    numClasses = std::max(numClasses, classes[i] + 1);
                }
                for (int p = 0; p < 12; ++p) {
                    Quorin::MultiClassProgram<double> program(1 + p * 5, &config);
                    QuorinTest::VirtualPathProgram plain(program);
                    plain.UpdateFitness(environment);
                    QuorinTool::Predictions points = readout->Predict(program, environment);
                    readout->FitClassifier(points, classes, numClasses);
                    readout->Classify(points);
                    double misses = 0;
                    for (std::size_t i = 0; i < classes.size(); ++i) misses += points.classes[i] != classes[i];
                    EXPECT_EQ(plain.Fitness(), misses) << program.ToString(false, true);
                    Quorin::detail::evaluationCacheEnabled = false;
                    for (BlockLoop loop : {BlockLoop::widest, BlockLoop::baseline, BlockLoop::scalar}) {
                        Quorin::detail::compiledBlockLoop = loop;
                        ASSERT_TRUE(QuorinTest::RunsCompiled(program, &config, environment));
                        program.UpdateFitness(environment);
                        EXPECT_EQ(program.Fitness(), misses) << "loop " << int(loop);
                    }
                    Quorin::detail::compiledBlockLoop = BlockLoop::widest;
                    Quorin::detail::evaluationCacheEnabled = true;
                }
            }
}

// Under Ledoit-Wolf shrinkage the pooled covariance is the one Ledoit and
// Wolf's estimate gives for the cases' deviations from their class means
// (here a weight of 0.106 on the scaled identity), as scikit-learn's
// ledoit_wolf computes it: the saved Cholesky factor times its transpose.
// Registers a program never writes hold one value on every case: under
// the common shrinkage they change no class the quadratic discriminants
// choose (shrunk towards each class's own variance, ten of them gave the
// tight class a bias that took cases of the wide one).
TEST_F(ToolReadoutTest, ConstantRegistersTipNoQuadraticDiscriminantUnderTheCommonShrinkage) {
    const std::vector<std::vector<double>> points = {{0, 0.1}, {0.1, 0}, {-0.1, 0}, {0, -0.1}, {-3, 1},  {3, -2},
                                                     {1.5, 4}, {-2, -3}, {8, 8},    {9, 7},    {7, 9.5}, {8.5, 8.2}};
    const std::vector<unsigned> classes = {0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2};
    const std::vector<std::vector<double>> queries = {{0.3, 0}, {1, 1}, {-0.5, 0.4}, {2, 0}, {5, 5}, {0, 0}};
    const auto classify = [&](unsigned constants) {
        std::unique_ptr<QuorinTool::IReadout> readout =
            QuorinTool::ReadoutTable::Named("qda", QuorinTool::Shrinkage::ledoitWolfCommon);
        const auto padded = [&](std::vector<std::vector<double>> rows) {
            for (std::vector<double>& row : rows) row.resize(row.size() + constants, 0.0);
            return rows;
        };
        QuorinTool::Predictions training;
        training.registers = padded(points);
        training.classes.assign(points.size(), 0);
        readout->FitClassifier(training, classes, 3);
        QuorinTool::Predictions query;
        query.registers = padded(points);
        for (const std::vector<double>& row : padded(queries)) query.registers.push_back(row);
        query.classes.assign(query.registers.size(), 0);
        readout->Classify(query);
        return query.classes;
    };
    const std::vector<unsigned> plain = classify(0);
    EXPECT_EQ(std::vector<unsigned>(plain.begin(), plain.begin() + 12), classes);
    EXPECT_EQ(classify(10), plain);
}

TEST_F(ToolReadoutTest, LedoitWolfShrinkageIsTheEstimators) {
    QuorinTool::Predictions training;
    std::vector<unsigned> classes;
    for (unsigned i = 0; i < 24; ++i) {
        const double a = (i * 7) % 11;
        training.registers.push_back({a + 10.0 * (i % 3), a + (i * 3) % 5, static_cast<double>(i % 4)});
        classes.push_back(i % 3);
    }
    training.classes.assign(classes.size(), 0);
    const double expected[3][3] = {{9.02128875, 8.55706551, 0.24209326},
                                   {8.55706551, 11.53533411, 0.42831884},
                                   {0.24209326, 0.42831884, 1.91212714}};
    std::unique_ptr<QuorinTool::IReadout> readout =
        QuorinTool::ReadoutTable::Named("mahalanobis", QuorinTool::Shrinkage::ledoitWolf);
    readout->FitClassifier(training, classes, 3);
    nlohmann::ordered_json saved;
    readout->Save(saved);
    const nlohmann::json factor = saved["cholesky"];
    for (unsigned a = 0; a < 3; ++a)
        for (unsigned b = 0; b < 3; ++b) {
            double product = 0;
            for (unsigned k = 0; k < 3; ++k) product += factor[a][k].get<double>() * factor[b][k].get<double>();
            EXPECT_NEAR(product, expected[a][b], 1e-7) << a << " " << b;
        }
}

// The logistic regression: what it classifies a case as, cases it cannot
// use left out, and at its optimum, since the biases carry no penalty, the
// probabilities of each class summed over the cases it fitted on are that
// class's number of cases.
TEST_F(ToolReadoutTest, LogisticRegressionClassifiesAndMatchesTheClassCounts) {
    const struct Row {
        const char* name;
        std::vector<std::vector<double>> registers;
        std::vector<unsigned> classes;
        std::vector<double> query;
        unsigned expected;  ///< 3 for none
    } rows[] = {
        {"apart", {{0, 0}, {1, 0}, {5, 5}, {6, 5}, {0, 9}, {1, 9}}, {0, 0, 1, 1, 2, 2}, {5.4, 5.1}, 1},
        {"overlapping",
         {{0, 0}, {2, 1}, {1, 2}, {3, 3}, {2, 2}, {4, 3}, {3, 4}, {5, 5}, {9, 0}, {8, 1}},
         {0, 0, 0, 1, 0, 1, 1, 1, 2, 2},
         {4.5, 4},
         1},
        // A register that is always 0 gets no weight.
        {"constant", {{0, 0}, {0.5, 0}, {2, 0}, {2.5, 0}, {9, 0}, {9.5, 0}}, {0, 0, 1, 1, 2, 2}, {2.2, 0}, 1},
        {"a NaN query", {{0, 0}, {1, 0}, {5, 5}, {6, 5}, {0, 9}, {1, 9}}, {0, 0, 1, 1, 2, 2}, {nan, 1}, 3},
        // A case that is not finite is left out, its class kept.
        {"a NaN case", {{0, 0}, {nan, 0}, {5, 5}, {6, 5}, {0, 9}, {1, 9}}, {0, 0, 1, 1, 2, 2}, {0, 8}, 2},
        // Class 2 has no training case: never chosen, though its
        // registers are the query's.
        {"an empty class", {{0, 0}, {1, 0}, {5, 5}, {6, 5}}, {0, 0, 1, 1}, {0, 9}, 1},
        // A register whose spread overflows weighs nothing.
        {"overflow", {{1e300, 0}, {-1e300, 0}, {5, 5}, {6, 5}, {0, 9}, {1, 9}}, {0, 0, 1, 1, 2, 2}, {9, 5}, 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::unique_ptr<QuorinTool::IReadout> readout = QuorinTool::ReadoutTable::Named("logistic");
        QuorinTool::Predictions training;
        training.registers = row.registers;
        training.classes.assign(row.classes.size(), 0);
        readout->Fit(training, row.classes, 3);
        QuorinTool::Predictions query;
        query.registers = {row.query};
        query.classes = {0};
        readout->Classify(query);
        EXPECT_EQ(query.classes[0], row.expected);

        std::vector<double> expected(3, 0.0), total(3, 0.0);
        for (std::size_t i = 0; i < row.classes.size(); ++i) {
            bool finite = true;
            for (double value : row.registers[i]) finite = finite && std::isfinite(value);
            if (!finite) continue;
            expected[row.classes[i]] += 1;
            const std::vector<double> p = readout->Probabilities(row.registers[i], 3);
            for (unsigned c = 0; c < 3; ++c) total[c] += p[c];
        }
        for (unsigned c = 0; c < 3; ++c) EXPECT_NEAR(total[c], expected[c], 1e-5) << c;
    }
}

// The regression learns the same bits on any number of threads: enough
// cases that the fit splits its work, of classes that overlap, so that it
// runs many steps.
TEST_F(ToolReadoutTest, LogisticRegressionIsTheSameOnAnyNumberOfThreads) {
    const unsigned numClasses = 12, dimensions = 15;
    QuorinTool::Predictions training;
    std::vector<unsigned> classes;
    for (unsigned i = 0; i < 4000; ++i) {
        classes.push_back(i % numClasses);
        std::vector<double> registers;
        for (unsigned r = 0; r < dimensions; ++r)
            registers.push_back(std::sin(i * 0.37 + r * 1.3) + 0.3 * std::cos(double(classes.back() * (r + 1))));
        training.registers.push_back(registers);
    }
    training.classes.assign(classes.size(), 0);
    std::string alone;
    for (unsigned threads : {1u, 2u, 3u, 8u}) {
        std::unique_ptr<QuorinTool::IReadout> readout = QuorinTool::ReadoutTable::Named("logistic");
        readout->SetFitThreads(threads);
        readout->Fit(training, classes, numClasses);
        nlohmann::ordered_json saved;
        readout->Save(saved);
        if (threads == 1)
            alone = saved.dump();
        else
            EXPECT_EQ(saved.dump(), alone) << threads << " threads";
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
    // Every fitness, and a returned program's readout other than its
    // fitness's.
    std::vector<std::string> fitnesses = {"centroid --final-readout mahalanobis", "centroid --final-readout logistic"};
    for (const QuorinTool::ReadoutRow& row : QuorinTool::ReadoutTable::Rows()) {
        std::istringstream words(row.fitnesses);
        for (std::string fitness; words >> fitness;) fitnesses.push_back(fitness);
    }
    for (const std::string& fitness : fitnesses) {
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
