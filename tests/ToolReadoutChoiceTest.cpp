#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "data/ValidationSplit.h"
#include "model/Prediction.h"
#include "model/Readout.h"
#include "model/ReadoutChoice.h"

namespace {

class ToolReadoutChoiceTest : public QuorinTest::Seeded {};

// Each class's cases spread over the folds within one of each other, the
// same folds for the same seed and others for another.
TEST_F(ToolReadoutChoiceTest, FoldsAreStratifiedAndFollowTheSeed) {
    std::vector<unsigned> classes;
    for (unsigned i = 0; i < 53; ++i) classes.push_back(i % 7 == 0 ? 2 : i % 2);
    const std::vector<unsigned> folds = QuorinTool::StratifiedFolds(classes, 3, 5, 1);
    for (unsigned c = 0; c < 3; ++c) {
        std::vector<unsigned> count(5, 0);
        for (std::size_t i = 0; i < classes.size(); ++i)
            if (classes[i] == c) ++count.at(folds[i]);
        EXPECT_LE(*std::max_element(count.begin(), count.end()) - *std::min_element(count.begin(), count.end()), 1u)
            << "class " << c;
    }
    EXPECT_EQ(QuorinTool::StratifiedFolds(classes, 3, 5, 1), folds);
    EXPECT_NE(QuorinTool::StratifiedFolds(classes, 3, 5, 2), folds);
}

/// Two classes of `perClass` cases each: `numOutputs` registers, then the
/// features, from `point` (class, index, generator).
QuorinTool::Predictions Points(unsigned perClass,
                               const std::function<std::vector<double>(unsigned, unsigned, std::mt19937&)>& point,
                               std::vector<unsigned>& classes) {
    std::mt19937 generator(5);
    QuorinTool::Predictions points;
    classes.clear();
    for (unsigned i = 0; i < 2 * perClass; ++i) {
        classes.push_back(i % 2);
        points.registers.push_back(point(i % 2, i / 2, generator));
        points.classes.push_back(0);
    }
    return points;
}

std::unique_ptr<QuorinTool::IReadout> Candidate(const char* name, bool features,
                                                QuorinTool::Shrinkage shrink = QuorinTool::Shrinkage::tenth) {
    std::unique_ptr<QuorinTool::IReadout> readout = QuorinTool::ReadoutTable::Named(name, shrink);
    readout->SetBesideFeatures(features);
    return readout;
}

// The candidate the fixture favours wins even when listed last, the first
// wins a tie, the features are read only by the candidates beside them,
// and the choice and counts are the same on any number of threads.
TEST_F(ToolReadoutChoiceTest, TheMostAccurateCandidateWins) {
    std::normal_distribution<double> noise(0.0, 1.0);
    // One class inside a ring of the other: no line parts them.
    const auto ring = [&](unsigned c, unsigned i, std::mt19937& g) {
        const double angle = 0.7 * i, radius = c == 0 ? 0.3 * (0.5 + 0.5 * std::sin(1.3 * i)) : 2 + 0.1 * noise(g);
        return std::vector<double>{radius * std::cos(angle), radius * std::sin(angle)};
    };
    // Shifted means under one covariance, few cases for many registers: a
    // covariance per class learns the noise.
    const auto shifted = [&](unsigned c, unsigned, std::mt19937& g) {
        std::vector<double> point;
        for (unsigned r = 0; r < 10; ++r) point.push_back(noise(g) + (r == 0 ? 3.0 * c : 0.0));
        return point;
    };
    // The class in the feature after the one register alone.
    const auto inFeature = [&](unsigned c, unsigned, std::mt19937& g) {
        return std::vector<double>{noise(g), 2.0 * c + 0.3 * noise(g)};
    };
    struct Case {
        const char* what;
        std::function<std::vector<double>(unsigned, unsigned, std::mt19937&)> point;
        unsigned perClass;
        unsigned numOutputs;  ///< the values of a point that are registers
        std::vector<std::pair<const char*, bool>> candidates;
        std::size_t chosen;
    };
    const Case cases[] = {
        {"quadratic", ring, 40, 2, {{"lda", false}, {"qda", false}}, 1},
        {"linear", shifted, 10, 10, {{"qda", false}, {"lda", false}}, 1},
        {"features", inFeature, 30, 1, {{"lda", false}, {"logistic", true}}, 1},
        {"tie", shifted, 10, 10, {{"lda", false}, {"lda", false}}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<unsigned> classes;
        const QuorinTool::Predictions points = Points(c.perClass, c.point, classes);
        std::vector<std::size_t> alone;
        for (unsigned threads : {1u, 3u}) {
            std::vector<std::unique_ptr<QuorinTool::IReadout>> candidates;
            for (const auto& candidate : c.candidates)
                candidates.push_back(Candidate(candidate.first, candidate.second));
            QuorinTool::ReadoutChoice choice(std::move(candidates), 1);
            EXPECT_EQ(choice.Choose(points, c.numOutputs, classes, 2, threads), c.chosen) << choice.Text();
            std::vector<std::size_t> correct;
            for (std::size_t i = 0; i < choice.Size(); ++i) correct.push_back(choice.Correct(i));
            if (alone.empty()) alone = correct;
            EXPECT_EQ(correct, alone) << threads << " threads";
            EXPECT_EQ(choice.Cases(), classes.size());
        }
    }
}

// A case of whole weight w takes part as w copies of it in its place: the
// counts are those of the rows repeated so. A case of another weight takes
// part once and counts its weight.
TEST_F(ToolReadoutChoiceTest, WeightsCountAsCopiesOrByWeight) {
    std::normal_distribution<double> noise(0.0, 1.0);
    const auto shifted = [&](unsigned c, unsigned, std::mt19937& g) {
        std::vector<double> point;
        for (unsigned r = 0; r < 4; ++r) point.push_back(noise(g) + (r == 0 ? 1.5 * c : 0.0));
        return point;
    };
    std::vector<unsigned> classes;
    const QuorinTool::Predictions points = Points(15, shifted, classes);
    const auto choose = [](const QuorinTool::Predictions& p, const std::vector<unsigned>& c,
                           const std::vector<double>& weights) {
        std::vector<std::unique_ptr<QuorinTool::IReadout>> candidates;
        candidates.push_back(Candidate("qda", false));
        candidates.push_back(Candidate("lda", false));
        auto choice = std::make_unique<QuorinTool::ReadoutChoice>(std::move(candidates), 3);
        choice->Choose(p, 4, c, 2, 1, weights);
        return choice;
    };
    const std::vector<double> whole = {2, 1, 0, 3, 1};
    std::vector<double> weights;
    QuorinTool::Predictions repeated;
    std::vector<unsigned> repeatedClasses;
    for (std::size_t i = 0; i < classes.size(); ++i) {
        weights.push_back(whole[i % whole.size()]);
        for (double copy = 0; copy < weights.back(); ++copy) {
            repeated.registers.push_back(points.registers[i]);
            repeated.classes.push_back(0);
            repeatedClasses.push_back(classes[i]);
        }
    }
    const auto weighted = choose(points, classes, weights), copies = choose(repeated, repeatedClasses, {});
    EXPECT_EQ(weighted->Cases(), repeatedClasses.size());
    EXPECT_EQ(weighted->Json().dump(), copies->Json().dump());

    const auto halves = choose(points, classes, std::vector<double>(classes.size(), 0.5));
    EXPECT_EQ(halves->Cases(), classes.size());
    EXPECT_DOUBLE_EQ(halves->Json()["weight"].get<double>(), 0.5 * double(classes.size()));
    for (std::size_t i = 0; i < halves->Size(); ++i) {
        EXPECT_LE(halves->Correct(i), 0.5 * double(classes.size()));
        EXPECT_EQ(std::fmod(halves->Correct(i), 0.5), 0.0);
    }
}

}  // namespace
