/*
 * Tests the way between programs and their descriptions: DescribeProgram turns a program into
 * plain data, ReadProgram builds a program from that data, and ParseProgramText makes the same
 * data from printed text. Round trips are compared by description, text, intron flags, fitness and
 * the registers left on each case. The refusal tests put the bad part second where the message
 * gives a position, so the number in it is checked too. The tests share a config with three
 * registers and four features, which sets the limits for valid indices.
 */
#include "ProgramDescription.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <utility>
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
        // Gives ten cases to each of three classes. The features are computed from the case number
        // and not drawn, so filling the environment leaves the random sequence alone.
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
    // The lengths run from 4 to 61 instructions. Even seeds evaluate the program first and odd
    // seeds leave its fitness stale, so both states of the status have to survive the round trip.
    for (unsigned seed = 1; seed <= 20; ++seed) {
        Quorin::Rand::Init(seed);
        MultiClassProgram<double> original(1 + seed * 3, config.get());
        if (seed % 2 == 0) original.UpdateFitness(environment);  // half of them keep a stale fitness
        const ProgramDescription<double> description = DescribeProgram(original);

        // Seeded again right before the read, so that DrewExactly can tell whether ReadProgram
        // touched the generator. A draw between this line and that check would spoil it.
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
        // Evaluated again on both sides: equal stored values alone would not show that the rebuilt
        // program also scores the same.
        read->UpdateFitness(environment);
        original.UpdateFitness(environment);
        EXPECT_EQ(read->Fitness(), original.Fitness()) << "seed " << seed;
    }
}

TEST_F(ProgramDescriptionTest, ConstantsAndFlagsAreKeptExactly) {
    ProgramDescription<double> description;
    // Values that are easily lost on the way: two that have no short exact binary form, the
    // smallest positive double, a negative zero and a very large number.
    const double constants[] = {0.1, -1.0 / 3, std::numeric_limits<double>::denorm_min(), -0.0, 1e300};
    for (double constant : constants) {
        InstructionDescription<double> instruction;
        instruction.operation = "+";
        instruction.destination = 2;
        // The three fields are the argument type, the index and the constant's value. Type 0 is a
        // constant, 1 a feature and 2 a register, so the second argument below is cf[3].
        instruction.first = {0, 0, constant};
        instruction.second = {1, 3, 0};
        // True only for -1/3: negative zero is not less than 0, so its instruction stays unmarked.
        instruction.isIntron = constant < 0;
        description.instructions.push_back(instruction);
    }
    description.fitness = 7;
    // Nothing has been evaluated, so the 7 and its status can reach the program only from the
    // description.
    description.fitnessCurrent = true;
    std::unique_ptr<MultiClassProgram<double>> read(ReadProgram(description, config.get()));
    const ProgramDescription<double> again = DescribeProgram(*read);
    EXPECT_EQ(again, description);
    // Negative zero compares equal to zero, so a comparison of values could miss a lost sign. The
    // sign bit is therefore checked by itself.
    EXPECT_TRUE(std::signbit(again.instructions[3].first.value));
    EXPECT_EQ(read->Fitness(), 7);
    EXPECT_TRUE(read->FitnessIsCurrent());
}

/// An instruction description, not an intron unless `isIntron`.
InstructionDescription<double> Made(const std::string& operation, unsigned destination,
                                    const ArgumentDescription<double>& first, const ArgumentDescription<double>& second,
                                    bool isIntron = false) {
    InstructionDescription<double> made;
    made.isIntron = isIntron;
    made.operation = operation;
    made.destination = destination;
    made.first = first;
    made.second = second;
    return made;
}

TEST_F(ProgramDescriptionTest, RefusesWhatTheConfigurationCannotRun) {
    const ArgumentDescription<double> feature{1, 1, 0};
    // Each row breaks one thing in an otherwise valid instruction. The indices are the first ones
    // out of range: r[3] with registers 0 to 2, and cf[4] with features 0 to 3.
    const std::vector<std::pair<InstructionDescription<double>, std::string>> cases = {
        {Made("%", 0, feature, feature), "unknown operation \"%\" (+, <, -, * or /)"},
        {Made("+", 3, feature, feature), "destination r[3] beyond the 3 registers"},
        {Made("+", 0, {2, 3, 0}, feature), "register r[3] beyond the 3 registers"},
        {Made("<", 0, feature, {1, 4, 0}), "feature cf[4] beyond the 4 features"},
        {Made("+", 0, feature, {5, 0, 0}), "argument type 5 (0 constant, 1 feature, 2 register)"},
    };
    for (const auto& c : cases) {
        ProgramDescription<double> description;
        // A valid instruction goes first, so the message must name instruction 2; positions in it
        // count from 1.
        description.instructions.push_back(Made("+", 0, feature, feature));
        description.instructions.push_back(c.first);
        // The delete frees the program if the call should wrongly succeed, so a failing test does
        // not also leak.
        QuorinTest::ExpectThrowsMessage([&] { delete ReadProgram(description, config.get()); },
                                        "Quorin::ReadProgram - instruction 2: " + c.second);
    }
}

/// An instruction class of a caller's own.
class OwnInstruction : public Quorin::Instruction<double> {
public:
    using Quorin::Instruction<double>::Instruction;
};

/// An operation of a caller's own: the destination becomes the difference.
class Minus : public Quorin::IInstructionOperation<double> {
public:
    bool Execute(Quorin::InstructionArgumentRegister<double>* destination,
                 const Quorin::IInstructionArgument<double>* first, const Quorin::IInstructionArgument<double>* second,
                 Quorin::FitnessEnvironment<double>& environment) const override {
        environment.WriteRegister(destination->Index(), first->Value(environment) - second->Value(environment));
        return true;
    }
    Quorin::IInstructionOperation<double>* Clone() const override { return new Minus(); }
    // The same sign as the library's own subtraction. A check by text would take this class for
    // that one, so DescribeProgram has to look at the class itself.
    std::string ToString() const override { return "-"; }
};

TEST_F(ProgramDescriptionTest, RefusesToDescribePartsOfTheCallersOwn) {
    Quorin::Config<double>* c = config.get();
    const auto build = [c](bool ownInstruction, Quorin::IInstructionOperation<double>* operation) {
        auto* destination = new Quorin::InstructionArgumentRegister<double>(c, 0);
        auto* first = new Quorin::InstructionArgumentFeature<double>(c, 1);
        auto* second = new Quorin::InstructionArgumentConstant<double>(c, 0.5);
        // The two results have different pointer types and convert to a pointer to the base class,
        // which is what the lambda returns.
        return ownInstruction ? new OwnInstruction(c, operation, destination, first, second)
                              : new Quorin::Instruction<double>(c, operation, destination, first, second);
    };
    {
        // Starts with no instructions, so the one pushed is the only thing that can be refused.
        // Here only the instruction's class is foreign, and in the second part only its operation
        // is.
        MultiClassProgram<double> program(0, c);
        program.RawAccessToTheInternalInstructions().push_back(
            build(true, new Quorin::InstructionOperationPlus<double>()));
        QuorinTest::ExpectThrowsMessage([&] { DescribeProgram(program); },
                                        "Quorin::DescribeProgram - an instruction of a class of the caller's own");
    }
    MultiClassProgram<double> program(0, c);
    program.RawAccessToTheInternalInstructions().push_back(build(false, new Minus()));
    QuorinTest::ExpectThrowsMessage([&] { DescribeProgram(program); },
                                    "Quorin::DescribeProgram - an operation of a class of the caller's own (-)");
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
    // Refers to a program that the population holds, so the population must outlive the
    // comparisons below.
    const MultiClassProgram<double>& best = *population.GetFittestProgram();
    std::unique_ptr<MultiClassProgram<double>> read(ReadProgram(DescribeProgram(best), config.get()));
    EXPECT_EQ(read->ToString(true, true), best.ToString(true, true));
    EXPECT_EQ(DescribeProgram(*read), DescribeProgram(best));
}

// A program's own text reads back to a program of the same text; the
// summary's feature comments and model.h's "if (" are read too.
TEST_F(ProgramDescriptionTest, ProgramTextReadsBack) {
    for (unsigned seed = 1; seed <= 10; ++seed) {
        Quorin::Rand::Init(seed);
        MultiClassProgram<double> original(seed * 4, config.get());
        // Marks first, so that the text contains commented-out instructions and the parser has to
        // restore their flags.
        original.MarkIntrons();
        const std::string text = original.ToString(true, true);
        std::unique_ptr<MultiClassProgram<double>> read(
            ReadProgram(Quorin::ParseProgramText<double>(text), config.get()));
        // The parsed text includes the fitness line, but the comparison leaves it out: it covers
        // the instructions and their marks.
        EXPECT_EQ(read->ToString(false, true), original.ToString(false, true)) << text;
    }
    const ProgramDescription<double> annotated = Quorin::ParseProgramText<double>(
        "\t//r[1] = cf[3] + 0.25;  // cf[3] petal_width\n    if (cf[2] < -1.5)  // cf[2] petal_length\n"
        "r[0] = r[2] + 1e-300;\n");
    // Must stop the test on a mismatch, because the lines below index three elements.
    ASSERT_EQ(annotated.instructions.size(), 3u);
    // The leading comment signs make the instruction an intron, while the comment after it is
    // dropped. The conditional below names no destination in its text and gets 0.
    EXPECT_EQ(annotated.instructions[0], Made("+", 1, {1, 3, 0}, {0, 0, 0.25}, true));
    EXPECT_EQ(annotated.instructions[1], Made("<", 0, {1, 2, 0}, {0, 0, -1.5}));
    EXPECT_EQ(annotated.instructions[2], Made("+", 0, {2, 2, 0}, {0, 0, 1e-300}));
}

TEST_F(ProgramDescriptionTest, ProgramTextRefusesWhatItCannotRead) {
    // An operator is valid only in its own form: "<" inside an if and the arithmetic signs in an
    // assignment. The last row shows that a number must fill its whole argument, so "2x" is not
    // read as 2.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"r[0] = cf[1] % 2;", "bad instruction \"r[0] = cf[1] % 2;\""},
        {"r[0] = cf[1] < 2;", "bad instruction \"r[0] = cf[1] < 2;\""},
        {"if(cf[1] + 2)", "bad instruction \"if(cf[1] + 2)\""},
        {"r[0] = cf[1] + 2", "bad instruction \"r[0] = cf[1] + 2\""},
        {"cf[0] = cf[1] + 2;", "the destination is not a register in \"cf[0] = cf[1] + 2;\""},
        {"r[0] = cf[x] + 2;", "bad argument \"cf[x]\""},
        {"r[0] = r[1] + 2x;", "bad argument \"2x\""},
    };
    for (const auto& c : cases)
        QuorinTest::ExpectThrowsMessage([&] { Quorin::ParseProgramText<double>("r[0] = r[0] + r[0];\n" + c.first); },
                                        "Quorin::ParseProgramText - line 2: " + c.second);
}

}  // namespace
