#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "Config.h"
#include "FitnessEnvironment.h"
#include "ProgramDescription.h"
#include "TestSupport.h"
#include "model/Readout.h"
#include "run/TrainingFits.h"

namespace {

using Program = Quorin::MultiClassProgram<double>;

class ToolTrainingFitsTest : public QuorinTest::Seeded {
protected:
    void SetUp() override {
        QuorinTest::Seeded::SetUp();
        config = QuorinTest::MakeConfig(2, 1);
        environment.reset(new Quorin::FitnessEnvironment<double>(config.get()));
        // r[0] = cf[0] puts the third case nearer class 1's centroid.
        for (const auto& c : std::vector<std::pair<unsigned, double>>{{0, -3}, {0, -2}, {0, -0.8}, {1, -1}, {1, -0.5}})
            QuorinTest::AddCase(*environment, c.first, {c.second});
    }

    /// `text` with the constant of its first instruction's second source
    /// set to `constant`.
    std::unique_ptr<Program> Make(const std::string& text, double constant) {
        Quorin::ProgramDescription<double> description = Quorin::ParseProgramText<double>(text);
        description.instructions[0].second.type = 0;
        description.instructions[0].second.value = constant;
        return std::unique_ptr<Program>(Quorin::ReadProgram(description, config.get()));
    }

    QuorinTool::TrainingFits Fits(std::vector<double> weights = {}) {
        return QuorinTool::TrainingFits(*QuorinTool::ReadoutTable::Named("centroid"), *environment, {0, 0, 0, 1, 1}, 2,
                                        std::move(weights));
    }

    std::unique_ptr<Quorin::Config<double>> config;
    std::unique_ptr<Quorin::FitnessEnvironment<double>> environment;
};

// A program asked about again is answered without a fit, whatever its
// marks; a program that differs in any bit of a constant is fitted anew,
// though its text may read the same.
TEST_F(ToolTrainingFitsTest, OnlyTheVerySameInstructionsShareAFit) {
    const double tenth = 0.1;
    const struct Row {
        const char* name;
        double first;  ///< the constant of r[0] = cf[0] + 0;
        const char* text;
        double constant;
        bool fitted;
    } rows[] = {
        {"the same", 0.0, "r[0] = cf[0] + 0;", 0.0, false},
        {"the sign of a zero", 0.0, "r[0] = cf[0] + 0;", -0.0, true},
        {"the last bit", tenth, "r[0] = cf[0] + 0;", std::nextafter(tenth, 1.0), true},
        {"another destination", 0.0, "r[1] = cf[0] + 0;", 0.0, true},
        {"another operation", 0.0, "r[0] = cf[0] - 0;", 0.0, true},
        {"an instruction more", 0.0, "r[0] = cf[0] + 0;\nr[1] = r[1] + 0;", 0.0, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        QuorinTool::TrainingFits fits = Fits();
        const std::unique_ptr<Program> first = Make("r[0] = cf[0] + 0;", row.first);
        fits.Of(*first);
        const std::unique_ptr<Program> second = Make(row.text, row.constant);
        second->MarkIntrons();
        fits.Of(*second);
        EXPECT_EQ(fits.Fitted(), row.fitted ? 2u : 1u);
    }
}

// What a kept fit answers is what a fresh fit gives, each case counting its
// weight; after more programs than it keeps, the first is fitted again.
TEST_F(ToolTrainingFitsTest, AKeptFitIsAFreshOne) {
    QuorinTool::TrainingFits fits = Fits({1, 1, 3, 1, 1});
    const std::unique_ptr<Program> program = Make("r[0] = cf[0] + 0;", 0.0);
    EXPECT_EQ(fits.Of(*program).correct, 4.0);
    std::vector<double> registers = {-0.8, 0};
    const std::vector<double> scores = fits.Of(*program).readout->Scores(registers);
    EXPECT_LT(scores[0], scores[1]);
    for (double constant : {1.0, 2.0, 3.0, 4.0}) fits.Of(*Make("r[1] = cf[0] + 0;", constant));
    EXPECT_EQ(fits.Fitted(), 5u);
    EXPECT_EQ(fits.Of(*program).correct, 4.0);
    EXPECT_EQ(fits.Fitted(), 6u);
    EXPECT_EQ(Fits().Of(*program).correct, 4.0);
}

}  // namespace
