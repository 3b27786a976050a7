/*
 * Tests a multi-class program: how its instructions are built, marked as introns, executed,
 * scored, culled, copied and printed. Most tests write a program as text, turn it into
 * instructions with MakeProgram and compare registers, marks or fitness with values worked out by
 * hand. MarkIntrons sets the flags that Execute obeys, and UpdateFitness sets them afresh, runs
 * each case from zeroed registers and counts the cases where the largest output register is not
 * the case's class. Tests that depend on chance seed the generator first and check how many draws
 * were used.
 */
#include "Program.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "Config.h"
#include "FitnessEnvironment.h"
#include "Instruction.h"
#include "InstructionArgument.h"
#include "Rand.h"
#include "TestSupport.h"

using Quorin::FitnessEnvironment;
using Quorin::IProgram;
using Quorin::MultiClassProgram;
using Quorin::Rand;
using QuorinTest::AddCase;
using QuorinTest::IntronFlags;
using QuorinTest::MakeProgram;

namespace {

// Two conditionals in a row guard one addition, so r[1] changes only if both hold, while the last
// addition is guarded by neither.
const std::vector<std::string> programA = {"if(cf[0] < cf[1])", "if(cf[2] < cf[3])", "r[1] = r[1] + 0.5;",
                                           "r[2] = r[2] + 0.5;"};
// The last instruction overwrites r[1], and before that only the conditional reads it. Such a read
// does not keep the first instruction alive, so it becomes an intron although it could change the
// outcome.
const std::vector<std::string> programB = {"r[1] = cf[0] + 0.5;", "if(r[1] < cf[1])", "r[0] = r[0] + 0.25;",
                                           "r[1] = cf[1] + 0.75;"};
// The first write to r[0] is marked as an intron because a later one has the same destination,
// even though that later write may be skipped.
const std::vector<std::string> programC = {"r[0] = cf[0] + 0.5;", "if(cf[1] < cf[0])", "r[0] = cf[1] + 0.75;"};

const std::string header =
    "template <class T>\nvoid Quorin::Program::Execute(std::vector<T>& r, const std::vector<T>& cf) {\n";

/// Four registers and four features, as the example programs use.
class ProgramTest : public QuorinTest::Seeded {
protected:
    void SetUp() override {
        QuorinTest::Seeded::SetUp();
        config = QuorinTest::MakeConfig(4, 4);
    }

    /// The registers `program` leaves when run as it stands on one case of
    /// the given features, from zeroed registers.
    std::vector<double> RunOn(IProgram<double>& program, const std::vector<double>& features) {
        // A new environment for each run, so no register value is carried over. Marks are used as
        // they are, since Execute does not compute them.
        FitnessEnvironment<double> environment(config.get());
        AddCase(environment, 0, features);
        environment.LoadFirstCase();
        program.Execute(environment);
        return program.OutputRegisters().values;
    }

    std::unique_ptr<Quorin::Config<double>> config;
};

TEST_F(ProgramTest, ConstructionBuildsInstructionsOneAfterAnother) {
    Rand::Init(11);
    MultiClassProgram<double> program(6, config.get());
    const int next = std::rand();
    Rand::Init(11);
    std::string expected;
    // Instructions made one by one from the same seed must match the program's own, and so must
    // the raw draw that follows, so the constructor uses no draws beyond those of its
    // instructions.
    for (int k = 0; k < 6; ++k) {
        Quorin::Instruction<double> instruction(config.get());
        expected += instruction.ToString(false) + "\n";
    }
    EXPECT_EQ(std::rand(), next);
    std::string actual;
    for (const auto* instruction : program.ConstRawAccessToTheInternalInstructions()) {
        actual += instruction->ToString(false) + "\n";
        EXPECT_FALSE(instruction->isIntron);
    }
    EXPECT_EQ(actual, expected);
    EXPECT_EQ(program.Size(), 6u);
    EXPECT_FALSE(program.FitnessStatusReference());
    EXPECT_EQ(program.Fitness(), 0.0);  // never evaluated
    EXPECT_EQ(program.OutputRegisters().values, std::vector<double>(4, 0.0));
}

// A false condition skips any conditionals that follow and then one ordinary instruction. In the
// first row 2 < 1 is false, so the second conditional and the write to r[1] are passed over and
// execution goes on at the write to r[2].
TEST_F(ProgramTest, ExecuteFollowsTheSkipRuleOfProgramA) {
    auto program = MakeProgram(config.get(), programA);
    program->MarkIntrons();
    EXPECT_EQ(IntronFlags(*program), std::vector<bool>(4, false));
    struct Row {
        std::vector<double> features;
        std::vector<double> registers;
    } rows[] = {
        {{2, 1, 0, 1}, {0, 0, 0.5, 0}},  // first false: second conditional and first addition skipped
        {{2, 1, 1, 0}, {0, 0, 0.5, 0}},   {{1, 2, 1, 0}, {0, 0, 0.5, 0}},  // second false: first addition skipped
        {{1, 2, 0, 1}, {0, 0.5, 0.5, 0}},                                  // both hold
        {{1, 1, 0, 1}, {0, 0, 0.5, 0}},                                    // equal is not less
    };
    for (const Row& row : rows) EXPECT_EQ(RunOn(*program, row.features), row.registers);
}

TEST_F(ProgramTest, ExecuteSkipsMarkedInstructionsButASkippedOneIsNotTestedForItsMark) {
    // A false condition consumes the next non-conditional instruction even
    // when that one is marked.
    auto program = MakeProgram(config.get(), {"if(cf[0] < cf[1])", "r[0] = r[0] + 1;", "r[1] = r[1] + 1;"});
    // With cf[0] = 1 the condition fails and the skip is used up on the marked instruction, so
    // r[1] is still written. If marked instructions did not count for the skip, r[1] would be
    // skipped in its place and stay 0. With cf[0] = 0 the condition holds, and the mark alone
    // keeps r[0] at 0.
    program->RawAccessToTheInternalInstructions()[1]->isIntron = true;
    EXPECT_EQ(RunOn(*program, {1, 0, 0, 0}), (std::vector<double>{0, 1, 0, 0}));
    EXPECT_EQ(RunOn(*program, {0, 1, 0, 0}), (std::vector<double>{0, 1, 0, 0}));

    // A marked conditional is not run, so it skips nothing.
    auto marked = MakeProgram(config.get(), {"if(cf[0] < cf[1])", "r[0] = r[0] + 1;"});
    // 1 < 0 is false and would skip the addition, but the marked conditional is not run, so r[0]
    // ends at 1.
    marked->RawAccessToTheInternalInstructions()[0]->isIntron = true;
    EXPECT_EQ(RunOn(*marked, {1, 0, 0, 0}), (std::vector<double>{1, 0, 0, 0}));
}

TEST_F(ProgramTest, ExecuteRunsOnTheRegistersAndCaseAsTheyStand) {
    auto program = MakeProgram(config.get(), {"r[1] = r[1] + cf[2];"});
    FitnessEnvironment<double> environment(config.get());
    AddCase(environment, 0, {0, 0, 1, 0});
    AddCase(environment, 0, {0, 0, 10, 0});
    environment.LoadFirstCase();
    environment.LoadNextCase();
    // Execute must neither clear registers nor go back to the first case. 5 plus the second case's
    // 10 gives 15; the first case would give 6, and cleared registers would give 10.
    environment.WriteRegister(1, 5);
    environment.WriteRegister(3, -2);
    program->Execute(environment);
    EXPECT_EQ(program->OutputRegisters().values, (std::vector<double>{0, 15, 0, -2}));
    EXPECT_EQ(environment.CurrentCase()->F(2), 10.0);
}

// The expected marks follow from a set of needed registers that starts with all outputs and is
// updated from the last instruction back. A write to a register outside the set is an intron;
// otherwise its destination leaves the set and its source registers join it, in that order, so
// r[2] = r[2] + 0.5 keeps r[2] needed. A conditional takes the mark of the instruction after it,
// adds no registers, and is an intron if it comes last.
TEST_F(ProgramTest, MarkIntronsByOneBackwardPass) {
    struct Row {
        const char* name;
        std::vector<std::string> instructions;
        std::vector<bool> introns;
    } rows[] = {
        {"A", programA, {false, false, false, false}},
        {"B: a conditional's registers do not count", programB, {true, false, false, false}},
        {"C: a guarded write still removes its destination", programC, {true, false, false}},
        {"a last conditional", {"r[0] = cf[0] + 1;", "if(cf[0] < cf[1])"}, {false, true}},
        {"reading its own destination", {"r[2] = cf[0] + 1;", "r[2] = r[2] + 0.5;"}, {false, false}},
        {"overwritten", {"r[2] = cf[0] + 1;", "r[2] = cf[1] + 0.5;"}, {true, false}},
        {"features and constants never enter the set",
         {"r[1] = cf[0] + 1;", "r[1] = cf[1] + 1;", "r[1] = 1 + cf[1];"},
         {true, true, false}},
        {"both sources enter the set",
         {"r[2] = cf[0] + 1;", "r[3] = cf[1] + 1;", "r[1] = r[2] + r[3];", "r[2] = cf[2] + 0;", "r[3] = cf[3] + 0;"},
         {false, false, false, false, false}},
        {"a conditional before an intron",
         {"if(cf[0] < cf[1])", "r[1] = cf[0] + 1;", "r[1] = cf[1] + 2;"},
         {true, true, false}},
        {"a run of conditionals follows its instruction",
         {"if(r[0] < cf[1])", "if(cf[0] < r[3])", "r[1] = cf[0] + 1;", "if(cf[0] < cf[1])", "if(r[1] < r[2])",
          "r[0] = r[1] + 1;"},
         {false, false, false, false, false, false}},
        {"a run of conditionals before an intron",
         {"if(r[0] < cf[1])", "if(cf[0] < r[3])", "r[1] = cf[0] + 1;", "r[1] = cf[1] + 1;"},
         {true, true, true, false}},
        {"a dead chain",
         {"r[3] = cf[0] + 1;", "r[2] = r[3] + 1;", "r[2] = cf[1] + 1;", "r[3] = cf[2] + 1;"},
         {true, true, false, false}},
        {"registers outside the bank are ignored", {"r[7] = cf[0] + 1;", "r[0] = r[9] + r[0];"}, {true, false}},
        {"empty", {}, {}},
    };
    // The dead chain, traced from its end: the last two writes remove r[3] and then r[2] from the
    // set. The write r[2] = r[3] + 1 is now an intron, and because an intron adds no sources, r[3]
    // stays out and the first write is an intron as well.
    for (const Row& row : rows) {
        auto program = MakeProgram(config.get(), row.instructions);
        // Stale marks opposite to the expected ones must all be replaced.
        for (std::size_t i = 0; i < row.introns.size(); ++i)
            program->RawAccessToTheInternalInstructions()[i]->isIntron = !row.introns[i];
        // Set to true so the check below can show that marking alone does not make a stored
        // fitness stale.
        program->FitnessStatusReference() = true;
        Rand::Init(3);
        program->MarkIntrons();
        EXPECT_TRUE(QuorinTest::DrewExactly(3, 0)) << row.name;
        EXPECT_EQ(IntronFlags(*program), row.introns) << row.name;
        EXPECT_TRUE(program->FitnessStatusReference()) << row.name;
    }
}

TEST_F(ProgramTest, ProgramBComparesTheZeroThatRegisterOneHeldBefore) {
    auto program = MakeProgram(config.get(), programB);
    program->MarkIntrons();
    // Run as marked, the conditional sees 0 < cf[1]; with instruction 1 run
    // it would see cf[0] + 0.5 < cf[1].
    EXPECT_EQ(RunOn(*program, {-5, -0.75, 0, 0}), (std::vector<double>{0, 0, 0, 0}));
    // The conditional sees 0 < 1, so r[0] gets 0.25, and r[1] ends at 1 + 0.75. Had the first
    // instruction run, 5.5 < 1 would have failed and r[0] would be 0.
    EXPECT_EQ(RunOn(*program, {5, 1, 0, 0}), (std::vector<double>{0.25, 1.75, 0, 0}));

    FitnessEnvironment<double> environment(config.get());
    AddCase(environment, 0, {-5, -0.75, 0, 0});  // registers all 0: class 0 predicted
    AddCase(environment, 0, {-5, -0.5, 0, 0});   // 0.25 in register 1 only
    AddCase(environment, 1, {5, 1, 0, 0});
    // Equal registers predict the lowest class, so the first case counts as right. The second
    // leaves 0.25 in r[1], predicts class 1 and is wrong. The third leaves 1.75 there and is
    // right, so the fitness is 1.
    program->UpdateFitness(environment);
    EXPECT_EQ(program->Fitness(), 1.0);
}

TEST_F(ProgramTest, ProgramCLeavesRegisterZeroAtZeroWhenTheConditionFails) {
    auto program = MakeProgram(config.get(), programC);
    program->MarkIntrons();
    EXPECT_EQ(RunOn(*program, {0.25, 1, 0, 0}), (std::vector<double>{0, 0, 0, 0}));
    EXPECT_EQ(RunOn(*program, {1, 0.25, 0, 0}), (std::vector<double>{1, 0, 0, 0}));
}

// Each program is scored both by the compiled path and by one that goes through the virtual calls,
// and fitness, marks and final registers must agree. The list includes an empty program, and the
// last case has equal features, so a strict comparison between two of them fails.
TEST_F(ProgramTest, TheHandWrittenProgramsRunCompiledAndAgreeWithTheVirtualPath) {
    FitnessEnvironment<double> environment(config.get());
    AddCase(environment, 0, {-5, -0.75, 0, 0});
    AddCase(environment, 1, {5, 1, 0, 0});
    AddCase(environment, 2, {0.25, 1, 2, 3});
    AddCase(environment, 3, {1, 0.25, -1, -2});
    AddCase(environment, 1, {0, 0, 0, 0});
    const std::vector<std::vector<std::string>> programs = {
        programA, programB, programC, {}, {"r[1] = r[1] + 1;"}, {"if(cf[0] < cf[1])", "r[0] = r[0] + 1;"}};
    for (const auto& texts : programs) {
        auto compiled = MakeProgram(config.get(), texts);
        EXPECT_TRUE(QuorinTest::RunsCompiled(*compiled, config.get(), environment)) << texts.size();
        // Made from the program before either is evaluated, so both paths have to compute their
        // own marks and fitness.
        QuorinTest::VirtualPathProgram reference(*compiled);
        compiled->UpdateFitness(environment);
        reference.UpdateFitness(environment);
        EXPECT_EQ(compiled->Fitness(), reference.Fitness());
        EXPECT_EQ(IntronFlags(*compiled), IntronFlags(reference));
        EXPECT_EQ(compiled->OutputRegisters().values, reference.OutputRegisters().values);
    }
}

// With calculation registers only the first registers are outputs: the last
// write to a working register is an intron, the largest working register
// predicts nothing, and both paths agree.
TEST_F(ProgramTest, OnlyTheOutputRegistersArePredictionsAndKeepInstructionsEffective) {
    // With cf[0] = 1 a full run sets r[2] to 2, r[1] to 4 and then r[2] to 6, so class 2 wins and
    // the one case, of class 1, is missed. With two outputs the last write is an intron: r[2]
    // stays at 2, r[1] is the largest output and the case is right. With one output nothing
    // reaches r[0], so all three instructions are introns.
    const std::vector<std::string> texts = {"r[2] = cf[0] + 1;", "r[1] = r[2] + r[2];", "r[2] = cf[0] + 5;"};
    struct Case {
        unsigned numOutputRegisters;
        std::vector<bool> introns;
        std::vector<double> outputs;
        double fitness;       // one case, of class 1
        double lastRegister;  // r[2] as the run leaves it: introns do not run
    } cases[] = {
        {0, {false, false, false}, {0, 4, 6}, 1, 6},  // every register an output: r[2] wins
        {3, {false, false, false}, {0, 4, 6}, 1, 6},  // as many as registers: the same
        {2, {false, false, true}, {0, 4}, 0, 2},
        {1, {true, true, true}, {0}, 1, 0},
    };
    for (const Case& c : cases) {
        auto three = QuorinTest::MakeConfig(3, 1);
        three->numOutputRegisters = c.numOutputRegisters;
        FitnessEnvironment<double> environment(three.get());
        AddCase(environment, 1, {1});
        auto compiled = MakeProgram(three.get(), texts);
        EXPECT_TRUE(QuorinTest::RunsCompiled(*compiled, three.get(), environment));
        QuorinTest::VirtualPathProgram reference(*compiled);
        // The two programs have different types, so both are cast to a pointer to the interface to
        // fit in one list. They also share the environment, which is why r[2] is read right after
        // each evaluation.
        for (IProgram<double>* program :
             {static_cast<IProgram<double>*>(compiled.get()), static_cast<IProgram<double>*>(&reference)}) {
            program->UpdateFitness(environment);
            EXPECT_EQ(IntronFlags(*program), c.introns) << c.numOutputRegisters;
            EXPECT_EQ(program->OutputRegisters().values, c.outputs) << c.numOutputRegisters;
            EXPECT_EQ(program->Fitness(), c.fitness) << c.numOutputRegisters;
            // Counts the whole bank, working registers included, however few of them are outputs.
            EXPECT_EQ(program->NumberOfRegisters(), 3u);
            EXPECT_EQ(environment.ReadRegister(2), c.lastRegister) << c.numOutputRegisters;
        }
    }
}

TEST_F(ProgramTest, UpdateFitnessCountsMisclassifiedCases) {
    auto empty = MakeProgram(config.get(), {});
    FitnessEnvironment<double> environment(config.get());
    // An empty program leaves all registers at 0 and predicts class 0, which is right for two of
    // the six cases. Class 7 has no register among the four and so can only count as an error.
    for (unsigned classNumber : {0u, 1u, 2u, 0u, 3u, 7u}) AddCase(environment, classNumber, {0, 0, 0, 0});
    Rand::Init(4);
    empty->UpdateFitness(environment);
    EXPECT_TRUE(QuorinTest::DrewExactly(4, 0));
    EXPECT_EQ(empty->Fitness(), 4.0);
    EXPECT_TRUE(empty->FitnessStatusReference());

    // Registers are zeroed before every case, the first one included.
    auto counter = MakeProgram(config.get(), {"r[1] = r[1] + 1;"});
    // The counter leaves r[1] at 1 and predicts class 1, which misses five cases. If this 100
    // lasted into the first case, class 0 would win there and the count would be lower; without
    // zeroing between cases, r[1] would end above 1. The second evaluation shows that errors do
    // not add up over calls.
    environment.WriteRegister(0, 100);
    counter->UpdateFitness(environment);
    EXPECT_EQ(counter->Fitness(), 5.0);
    EXPECT_EQ(counter->OutputRegisters().values, (std::vector<double>{0, 1, 0, 0}));
    counter->UpdateFitness(environment);
    EXPECT_EQ(counter->Fitness(), 5.0);
}

TEST_F(ProgramTest, UpdateFitnessRecomputesTheMarksFirst) {
    auto program = MakeProgram(config.get(), programC);
    for (auto* instruction : program->RawAccessToTheInternalInstructions()) instruction->isIntron = false;
    FitnessEnvironment<double> environment(config.get());
    // Marked, register 0 stays 0 and class 0 is predicted; run unmarked,
    // register 0 would end at -1.5 and class 1 win.
    AddCase(environment, 0, {-2, 1, 0, 0});
    AddCase(environment, 0, {-2, 1, 0, 0});
    program->UpdateFitness(environment);
    EXPECT_EQ(IntronFlags(*program), (std::vector<bool>{true, false, false}));
    EXPECT_EQ(program->Fitness(), 0.0);
}

TEST_F(ProgramTest, UpdateFitnessWithoutCasesThrowsWithFreshMarks) {
    auto program = MakeProgram(config.get(), programB);
    // RandomiseFitness clears the status itself, so the status is set after it. The failed
    // evaluation then has a stored value and a true status to reset, and both must be gone
    // although no case was run.
    program->RandomiseFitness();
    program->FitnessStatusReference() = true;
    FitnessEnvironment<double> environment(config.get());
    QuorinTest::ExpectThrowsMessage([&] { program->UpdateFitness(environment); },
                                    "No fitness cases in fe to evaluate against");
    EXPECT_EQ(program->Fitness(), 0.0);
    EXPECT_FALSE(program->FitnessStatusReference());
    EXPECT_EQ(IntronFlags(*program), (std::vector<bool>{true, false, false, false}));
}

TEST_F(ProgramTest, AnErrorFromTheMeasurePassesThroughWithTheCountSoFar) {
    auto program = MakeProgram(config.get(), {});
    FitnessEnvironment<double> environment(config.get());
    // The empty program predicts class 0, so it misses the first case, gets the second right and
    // misses the third: 2 errors before the plain case throws. The case after it would add a third
    // error if it were reached. The status must stay false, so that this partial count is not
    // taken for a result.
    AddCase(environment, 1, {0, 0, 0, 0});
    AddCase(environment, 0, {0, 0, 0, 0});
    AddCase(environment, 2, {0, 0, 0, 0});
    environment.AddCase(new QuorinTest::PlainCase());
    AddCase(environment, 3, {0, 0, 0, 0});
    QuorinTest::ExpectThrowsMessage([&] { program->UpdateFitness(environment); },
                                    "Error: tried to pass a non-multi class fitness case to UpdateError");
    EXPECT_EQ(program->Fitness(), 2.0);
    EXPECT_FALSE(program->FitnessStatusReference());
}

TEST_F(ProgramTest, RandomlyCullToSizeDrawsOncePerRemovalAndKeepsTheOrder) {
    std::vector<std::string> texts;
    for (int k = 0; k < 9; ++k) texts.push_back("r[0] = cf[0] + " + std::to_string(k) + ";");
    auto program = MakeProgram(config.get(), texts);
    program->FitnessStatusReference() = true;

    Rand::Init(21);
    program->RandomlyCullToSize(6);
    const int next = std::rand();
    std::srand(21);
    std::vector<std::string> expected = texts;
    // Replays the removals with raw draws: the index is the draw modulo the current length, which
    // is 9, then 8, then 7. The modulo binds more tightly than the addition, so it applies to the
    // draw alone.
    for (unsigned length = 9; length > 6; --length)
        expected.erase(expected.begin() + static_cast<unsigned>(std::rand()) % length);
    EXPECT_EQ(next, std::rand());

    std::vector<std::string> actual;
    for (const auto* instruction : program->ConstRawAccessToTheInternalInstructions())
        actual.push_back(instruction->ToString(false));
    EXPECT_EQ(actual, expected);
    EXPECT_FALSE(program->FitnessStatusReference());

    // At or below the requested size nothing is removed, so no draw is used and the fitness stays
    // current.
    for (unsigned size : {6u, 7u, 100u}) {
        program->FitnessStatusReference() = true;
        Rand::Init(22);
        program->RandomlyCullToSize(size);
        EXPECT_TRUE(QuorinTest::DrewExactly(22, 0)) << size;
        EXPECT_EQ(program->Size(), 6u) << size;
        EXPECT_TRUE(program->FitnessStatusReference()) << size;
    }

    program->RandomlyCullToSize(0);
    EXPECT_EQ(program->Size(), 0u);
}

TEST_F(ProgramTest, RemoveRandomInstruction) {
    auto program = MakeProgram(config.get(), {"r[0] = cf[0] + 1;"});
    program->FitnessStatusReference() = true;
    Rand::Init(8);
    program->RemoveRandomInstruction();
    // One draw is used even though there is only one instruction to choose from.
    EXPECT_TRUE(QuorinTest::DrewExactly(8, 1));
    EXPECT_EQ(program->Size(), 0u);
    EXPECT_FALSE(program->FitnessStatusReference());

    // An empty program: nothing to remove, no draw.
    program->FitnessStatusReference() = true;
    Rand::Init(8);
    program->RemoveRandomInstruction();
    EXPECT_TRUE(QuorinTest::DrewExactly(8, 0));
    EXPECT_EQ(program->Size(), 0u);
    EXPECT_TRUE(program->FitnessStatusReference());
}

TEST_F(ProgramTest, ACopyIsDeepAndKeepsFitnessStatusAndMarks) {
    auto source = MakeProgram(config.get(), programB);
    FitnessEnvironment<double> environment(config.get());
    AddCase(environment, 1, {-5, -0.75, 0, 0});
    AddCase(environment, 1, {5, 1, 0, 0});
    // The first case leaves all registers at 0 and predicts class 0, which is wrong, and the
    // second predicts class 1, which is right. The fitness of 1, the status and the marks then all
    // differ from a new program's, so a copy that forgot one of them would show.
    source->UpdateFitness(environment);
    const std::string sourceText = source->ToString(true, true);

    Rand::Init(9);
    MultiClassProgram<double> copy(*source);
    EXPECT_TRUE(QuorinTest::DrewExactly(9, 0));
    EXPECT_EQ(copy.Fitness(), 1.0);
    EXPECT_TRUE(copy.FitnessStatusReference());
    EXPECT_EQ(copy.ToString(true, true), sourceText);
    EXPECT_EQ(copy.OutputRegisters().values, source->OutputRegisters().values);
    for (std::size_t i = 0; i < copy.Size(); ++i)
        EXPECT_NE(copy.ConstRawAccessToTheInternalInstructions()[i],
                  source->ConstRawAccessToTheInternalInstructions()[i]);

    // Changes the copy in every way at hand: its instructions, its length and its score on one
    // more case. The source must keep its text and stored fitness, which it could not do if they
    // shared an instruction.
    for (auto* instruction : copy.RawAccessToTheInternalInstructions()) instruction->Mutate();
    copy.RemoveRandomInstruction();
    AddCase(environment, 1, {0, 0, 0, 0});
    copy.UpdateFitness(environment);
    EXPECT_EQ(source->ToString(true, true), sourceText);
    EXPECT_EQ(source->Fitness(), 1.0);

    // The source is a temporary destroyed at the end of this statement, so the copy must own all
    // it needs.
    MultiClassProgram<double> stale(*MakeProgram(config.get(), programA));
    EXPECT_FALSE(stale.FitnessStatusReference());
}

/// An argument whose Clone fails while `failing` is set.
class FailingClone : public QuorinTest::FixedRegister {
public:
    using QuorinTest::FixedRegister::FixedRegister;
    // Copies normally until the switch is set, so a program can be built with this argument first
    // and made to fail only when it is cloned.
    Quorin::IInstructionArgument<double>* Clone() const override {
        if (failing) throw std::string("clone failed");
        return new FailingClone(*this);
    }
    // Shared by all instances, because a clone holds the argument out of the test's reach. It
    // outlives the test, which therefore has to set it back.
    static bool failing;
};
bool FailingClone::failing = false;

TEST_F(ProgramTest, AFailingCopyLeaksNothingAndLeavesTheSource) {
    auto source = MakeProgram(config.get(), programA);
    auto& instructions = source->RawAccessToTheInternalInstructions();
    // The fifth instruction, with the failing argument as its second source. A copy made from
    // front to back has four whole instructions and part of the fifth when the error comes, and
    // one more instruction still to go.
    instructions.push_back(new Quorin::Instruction<double>(
        config.get(), new Quorin::InstructionOperationPlus<double>(), new QuorinTest::FixedRegister(config.get(), 0),
        new QuorinTest::FixedConstant(config.get(), 1), new FailingClone(config.get(), 2)));
    instructions.push_back(Quorin::MultiClassProgram<double>::InstructionFactory(config.get()));
    const std::string text = source->ToString(false, true);
    FailingClone::failing = true;
    QuorinTest::ExpectThrowsMessage([&] { MultiClassProgram<double> copy(*source); }, "clone failed");
    FailingClone::failing = false;
    EXPECT_EQ(source->ToString(false, true), text);
    // With the switch off the same source copies in full, so the failed attempt did it no harm.
    MultiClassProgram<double> copy(*source);
    EXPECT_EQ(copy.ToString(false, true), text);
}

unsigned argumentsLeft = 0;

/// Makes register arguments while `argumentsLeft` lasts, then no object.
Quorin::IInstructionArgument<double>* RunningOut(Quorin::Config<double>* config) {
    // Returns null rather than throwing, which leaves it to the instruction's constructor to
    // notice and report the failure.
    if (argumentsLeft == 0) return nullptr;
    --argumentsLeft;
    return Quorin::InstructionArgumentRegister<double>::Generate(config);
}

TEST_F(ProgramTest, AFailingConstructionLeaksNothing) {
    Quorin::Config<double> failing;
    failing.numRegisters = 2;
    failing.operationFactories->AddElement(&Quorin::InstructionOperationPlus<double>::Generate, 1);
    failing.argumentFactories->AddElement(&RunningOut, 1);
    // Each instruction takes two sources from this factory. Three instructions use 6, the first
    // source of the fourth uses the seventh, and the next request gets null, while three whole
    // instructions and part of another already exist.
    argumentsLeft = 7;  // the second source of the fourth instruction fails
    QuorinTest::ExpectThrowsMessage([&] { MultiClassProgram<double> program(5, &failing); },
                                    "Quorin::Instruction::Instruction - a factory returned no object");
}

TEST_F(ProgramTest, FitnessAccessorsAndOrdering) {
    auto program = MakeProgram(config.get(), {});
    program->FitnessStatusReference() = true;
    Rand::Init(1);
    program->RandomiseFitness();
    EXPECT_TRUE(QuorinTest::DrewExactly(1, 1));
    EXPECT_FALSE(program->FitnessStatusReference());
    Rand::Init(1);
    EXPECT_EQ(program->Fitness(), static_cast<double>(Rand::Uniform()));

    // RandomiseFitness has just cleared the status, so it is set again to show that ZeroFitness
    // clears it too.
    program->FitnessStatusReference() = true;
    program->ZeroFitness();
    EXPECT_FALSE(program->FitnessStatusReference());
    EXPECT_EQ(program->Fitness(), 0.0);

    auto worse = MakeProgram(config.get(), {});
    FitnessEnvironment<double> environment(config.get());
    AddCase(environment, 1, {0, 0, 0, 0});
    worse->UpdateFitness(environment);
    auto same = MakeProgram(config.get(), {});
    same->ZeroFitness();
    Quorin::IProgramAscendingSort<double> less;
    IProgram<double>* a = program.get();
    IProgram<double>* b = worse.get();
    IProgram<double>* c = same.get();
    // An empty program predicts class 0 and misses the one case of class 1, so the fitness values
    // are 0, 1 and 0. Equal fitness has to give false both ways, because std::sort needs a strict
    // ordering.
    EXPECT_TRUE(less(a, b));
    EXPECT_FALSE(less(b, a));
    EXPECT_FALSE(less(a, c));
    EXPECT_FALSE(less(c, a));

    // Both accessors must return the same vector, not a copy, so a change made through one is seen
    // through the other.
    EXPECT_EQ(&program->RawAccessToTheInternalInstructions(), &program->ConstRawAccessToTheInternalInstructions());
}

TEST_F(ProgramTest, TextOfTheWorkedExample) {
    auto threeRegisters = QuorinTest::MakeConfig(3, 2);
    auto program = MakeProgram(threeRegisters.get(), {"r[2] = cf[1] + 0.5;", "if(cf[0] < r[1])", "r[0] = r[0] + -0.25;",
                                                      "r[2] = r[1] + cf[0];"});
    FitnessEnvironment<double> environment(threeRegisters.get());
    AddCase(environment, 0, {1, 0});   // registers 0, 0, 1
    AddCase(environment, 0, {-1, 0});  // registers -0.25, 0, -1
    AddCase(environment, 2, {1, 0});
    // The first case skips the addition and leaves 1 in r[2], so it predicts class 2 instead of 0.
    // The second leaves r[1] as the largest with 0 and predicts class 1, also wrong. The third
    // predicts class 2 correctly, which makes 2 errors.
    program->UpdateFitness(environment);
    ASSERT_EQ(program->Fitness(), 2.0);

    const std::string body = "\tif(cf[0] < r[1])\n\tr[0] = r[0] + -0.25;\n\tr[2] = r[1] + cf[0];\n}";
    // The first flag adds the fitness line and the second writes marked instructions as comments.
    // The four combinations below show that the flags work independently of each other.
    EXPECT_EQ(program->ToString(true, true),
              "// Fitness Information: 2\n" + header + "\t//r[2] = cf[1] + 0.5;\n" + body);
    EXPECT_EQ(program->ToString(false, false), header + "\tr[2] = cf[1] + 0.5;\n" + body);
    EXPECT_EQ(program->ToString(true, false),
              "// Fitness Information: 2\n" + header + "\tr[2] = cf[1] + 0.5;\n" + body);
    EXPECT_EQ(program->ToString(false, true), header + "\t//r[2] = cf[1] + 0.5;\n" + body);
}

TEST_F(ProgramTest, TextEdgeCases) {
    auto empty = MakeProgram(config.get(), {});
    EXPECT_EQ(empty->ToString(true, true), "// Fitness Information: 0\n" + header + "}");
    EXPECT_EQ(empty->ToString(false, false), header + "}");

    auto lastConditional = MakeProgram(config.get(), {"r[3] = cf[2] + 1e-07;", "if(cf[0] < -0.736924)"});
    EXPECT_EQ(lastConditional->ToString(false, false), header + "\tr[3] = cf[2] + 1e-07;\n\tif(cf[0] < -0.736924)\n}");
    // The text changes only once the marks exist: a conditional with nothing after it is an
    // intron, while the write to r[3] stays effective. Printing twice must give the same text and
    // use no draw.
    lastConditional->MarkIntrons();
    Rand::Init(2);
    const std::string marked = lastConditional->ToString(false, true);
    EXPECT_TRUE(QuorinTest::DrewExactly(2, 0));
    EXPECT_EQ(marked, header + "\tr[3] = cf[2] + 1e-07;\n\t//if(cf[0] < -0.736924)\n}");
    EXPECT_EQ(lastConditional->ToString(false, true), marked);

    FitnessEnvironment<double> environment(config.get());
    for (int k = 0; k < 12; ++k) AddCase(environment, 1, {0, 0, 0, 0});
    empty->UpdateFitness(environment);
    EXPECT_EQ(empty->ToString(true, false), "// Fitness Information: 12\n" + header + "}");
    // With seed 1 the first draw of the GNU C library is 1804289383, and divided by 2147483647 it
    // gives 0.8401877, printed with six digits. The expected text therefore depends on that
    // library's generator.
    Rand::Init(1);
    empty->RandomiseFitness();
    EXPECT_EQ(empty->ToString(true, false), "// Fitness Information: 0.840188\n" + header + "}");
}

}  // namespace
