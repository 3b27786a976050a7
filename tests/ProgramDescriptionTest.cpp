#include "ProgramDescription.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "Config.h"
#include "FitnessEnvironment.h"
#include "GenerationalTournamentPopulation.h"
#include "Program.h"
#include "Rand.h"
#include "TestSupport.h"

using Quorin::ArgumentDescription;
using Quorin::DescribeProgram;
using Quorin::InstructionDescription;
using Quorin::MultiClassProgram;
using Quorin::ProgramDescription;
using Quorin::ReadProgram;

namespace {

class ProgramDescriptionTest : public QuorinTest::Seeded {
protected:
    void SetUp() override {
        QuorinTest::Seeded::SetUp();
        config = QuorinTest::MakeConfig(3, 4);
    }

    /// Cases of every class with features spread over [-2, 2].
    void Fill(Quorin::FitnessEnvironment<double>& environment) {
        for (unsigned c = 0; c < 30; ++c)
            QuorinTest::AddCase(environment, c % 3,
                                {std::sin(c * 1.1) * 2, std::cos(c * 0.7) * 2, c * 0.13 - 2, (c % 5) * 0.9 - 1.8});
    }

    std::unique_ptr<Quorin::Config<double>> config;
};

// A program read back from its description is the same program: the same
// text with full-precision constants, intron flags, fitness and status, and
// the same registers on every case, and reading it draws nothing.
TEST_F(ProgramDescriptionTest, ReadingADescriptionRebuildsTheSameProgramWithoutADraw) {
    Quorin::FitnessEnvironment<double> environment(config.get());
    Fill(environment);
    for (unsigned seed = 1; seed <= 20; ++seed) {
        Quorin::Rand::Init(seed);
        MultiClassProgram<double> original(1 + seed * 3, config.get());
        if (seed % 2 == 0) original.UpdateFitness(environment);  // half of them keep a stale fitness
        const ProgramDescription<double> description = DescribeProgram(original);

        Quorin::Rand::Init(seed);
        std::unique_ptr<MultiClassProgram<double>> read(ReadProgram(description, config.get()));
        EXPECT_TRUE(QuorinTest::DrewExactly(seed, 0)) << "seed " << seed;

        EXPECT_EQ(DescribeProgram(*read), description) << "seed " << seed;
        EXPECT_EQ(read->ToString(true, true), original.ToString(true, true)) << "seed " << seed;
        EXPECT_EQ(read->FitnessIsCurrent(), original.FitnessIsCurrent());
        EXPECT_EQ(read->Fitness(), original.Fitness());
        EXPECT_EQ(QuorinTest::IntronFlags(*read), QuorinTest::IntronFlags(original));
        EXPECT_EQ(QuorinTest::RegistersOnEveryCase(*read, environment),
                  QuorinTest::RegistersOnEveryCase(original, environment))
            << "seed " << seed;
        read->UpdateFitness(environment);
        original.UpdateFitness(environment);
        EXPECT_EQ(read->Fitness(), original.Fitness()) << "seed " << seed;
    }
}

TEST_F(ProgramDescriptionTest, ConstantsAndFlagsAreKeptExactly) {
    ProgramDescription<double> description;
    const double constants[] = {0.1, -1.0 / 3, std::numeric_limits<double>::denorm_min(), -0.0, 1e300};
    for (double constant : constants) {
        InstructionDescription<double> instruction;
        instruction.operation = "+";
        instruction.destination = 2;
        instruction.first = {0, 0, constant};
        instruction.second = {1, 3, 0};
        instruction.isIntron = constant < 0;
        description.instructions.push_back(instruction);
    }
    description.fitness = 7;
    description.fitnessCurrent = true;
    std::unique_ptr<MultiClassProgram<double>> read(ReadProgram(description, config.get()));
    const ProgramDescription<double> again = DescribeProgram(*read);
    EXPECT_EQ(again, description);
    EXPECT_TRUE(std::signbit(again.instructions[3].first.value));
    EXPECT_EQ(read->Fitness(), 7);
    EXPECT_TRUE(read->FitnessIsCurrent());
}

/// An instruction description that is not an intron.
InstructionDescription<double> Made(const std::string& operation, unsigned destination,
                                    const ArgumentDescription<double>& first,
                                    const ArgumentDescription<double>& second) {
    InstructionDescription<double> made;
    made.operation = operation;
    made.destination = destination;
    made.first = first;
    made.second = second;
    return made;
}

TEST_F(ProgramDescriptionTest, RefusesWhatTheConfigurationCannotRun) {
    const ArgumentDescription<double> feature{1, 1, 0};
    const std::vector<std::pair<InstructionDescription<double>, std::string>> cases = {
        {Made("*", 0, feature, feature), "unknown operation \"*\" (+ or <)"},
        {Made("+", 3, feature, feature), "destination r[3] beyond the 3 registers"},
        {Made("+", 0, {2, 3, 0}, feature), "register r[3] beyond the 3 registers"},
        {Made("<", 0, feature, {1, 4, 0}), "feature cf[4] beyond the 4 features"},
        {Made("+", 0, feature, {5, 0, 0}), "argument type 5 (0 constant, 1 feature, 2 register)"},
    };
    for (const auto& c : cases) {
        ProgramDescription<double> description;
        description.instructions.push_back(Made("+", 0, feature, feature));
        description.instructions.push_back(c.first);
        QuorinTest::ExpectThrowsMessage([&] { delete ReadProgram(description, config.get()); },
                                        "Quorin::ReadProgram - instruction 2: " + c.second);
    }
}

TEST_F(ProgramDescriptionTest, RefusesToDescribePartsOfTheCallersOwn) {
    // An instruction class of the caller's own, which the description
    // cannot name.
    struct OwnInstruction : Quorin::Instruction<double> {
        using Quorin::Instruction<double>::Instruction;
    };
    std::unique_ptr<MultiClassProgram<double>> program(new MultiClassProgram<double>(0, config.get()));
    Quorin::Config<double>* c = config.get();
    program->RawAccessToTheInternalInstructions().push_back(new OwnInstruction(
        c, new Quorin::InstructionOperationPlus<double>(), new Quorin::InstructionArgumentRegister<double>(c, 0),
        new Quorin::InstructionArgumentFeature<double>(c, 0), new Quorin::InstructionArgumentConstant<double>(c, 1)));
    QuorinTest::ExpectThrowsMessage([&] { DescribeProgram(*program); },
                                    "Quorin::DescribeProgram - an instruction of a class of the caller's own");
}

// The fittest program of an evolved population, bred by every variation
// operator, reads back instruction for instruction.
TEST_F(ProgramDescriptionTest, AnEvolvedPopulationRoundTrips) {
    config->minInitialSize = 2;
    config->maxInitialSize = 8;
    config->maxProgramSize = 16;
    config->populationSize = 40;
    config->numGenerations = 5;
    QuorinTest::TempDirectory folder;  // the population writes its logs
    config->statisticsLogName = "statistics";
    config->populationLogPrefix = "population";
    config->populationLogInterval = 100;
    Quorin::FitnessEnvironment<double> environment(config.get());
    Fill(environment);
    Quorin::GenerationalTournamentPopulation<MultiClassProgram<double>, double> population(config.get());
    population.Evolve(environment);
    const MultiClassProgram<double>& best = *population.GetFittestProgram();
    std::unique_ptr<MultiClassProgram<double>> read(ReadProgram(DescribeProgram(best), config.get()));
    EXPECT_EQ(read->ToString(true, true), best.ToString(true, true));
    EXPECT_EQ(DescribeProgram(*read), DescribeProgram(best));
}

}  // namespace
