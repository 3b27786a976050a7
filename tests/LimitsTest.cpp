// The limits the library leaves to the caller, each run end to end:
// construction, a few generations of Evolve and the logs. Every row must end
// with the behaviour the headers define, never a crash, a hang or a division
// by zero (the sanitizer build turns the last two kinds of fault into
// failures, and the test's time limit the first).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "Config.h"
#include "FitnessCase.h"
#include "FitnessEnvironment.h"
#include "GenerationalTournamentPopulation.h"
#include "Instruction.h"
#include "InstructionArgument.h"
#include "InstructionOperation.h"
#include "Program.h"
#include "Rand.h"
#include "TestSupport.h"

using namespace Quorin;
using QuorinTest::ExpectThrowsMessage;
using QuorinTest::RawDrawAfter;
using QuorinTest::ReadFile;
using QuorinTest::ReplaceFactories;

namespace {

typedef double T;
typedef MultiClassProgram<T> Program;
typedef GenerationalTournamentPopulation<Program, T> Population;

/// Lets a test read every program, and optionally dictates the parents that
/// the variation operators get: program `script[k]` at the k-th selection.
class Visible : public Population {
public:
    using Population::Population;

    // The list itself is read-only, but the programs in it are not: a test can change one in
    // place, as the empty-parent test does to fill program 1.
    const std::vector<IProgram<T>*>& Programs() const { return programs; }

    // Lengths come in population order, so a check can state which program has which length.
    std::vector<unsigned> Lengths() const {
        std::vector<unsigned> lengths;
        for (const IProgram<T>* program : programs) lengths.push_back(program->Size());
        return lengths;
    }

    // With a script, selection ignores fitness and walks the list, wrapping at its end: {0, 1}
    // yields programs 0, 1, 0 and so on. Without one, the normal selection runs, as in the full
    // runs below.
    Program* SelectProgByFitness() const override {
        if (script.empty()) return Population::SelectProgByFitness();
        return ProgramAt(script[picks++ % script.size()]);
    }

    std::vector<unsigned> script;
    // Mutable because selection is const. A test that installs a new script on the same population
    // must set this back to 0, or the walk starts partway through the script.
    mutable std::size_t picks = 0;
};

/// What a run left behind.
struct Outcome {
    // Taken before Evolve, which replaces programs; finalLengths is taken after it.
    std::vector<unsigned> initialLengths;
    std::vector<unsigned> finalLengths;
    // What Evolve returned: numGenerations + 1 when no program reached the threshold.
    unsigned result;
    std::string statistics;            ///< the whole statistics log
    std::set<std::string> files;       ///< every file the run wrote
    std::set<std::string> finalTexts;  ///< the distinct instruction lines of the last generation
};

/// Lines 2 to 4 of a statistics block, as the log writes them.
std::string Figures(const std::string& diversity, const std::string& fitness, const std::string& size) {
    // Spacing and line ends must match the log exactly, as callers search for the whole three-line
    // text or compare it in full. The title line of the block is not part of it.
    return "Diversity:       " + diversity + "\nAverage Fitness: " + fitness + "\nAverage Size:    " + size + "\n";
}

// The search resumes one character after each hit, so overlapping matches count too. The part must
// not be empty, since an empty text matches at each position.
unsigned Count(const std::string& text, const std::string& part) {
    unsigned count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
    return count;
}

class LimitsTest : public QuorinTest::Seeded {
protected:
    // Also called by hand before each row of the limits table, so it must set every field that a
    // row may change; a field left out here would carry one row's limit into the next.
    void SetUp() override {
        QuorinTest::Seeded::SetUp();
        config.numRegisters = 3;
        config.numFeatures = 2;
        ReplaceFactories(config.argumentFactories,
                         {InstructionArgumentConstant<T>::Generate, InstructionArgumentFeature<T>::Generate,
                          InstructionArgumentRegister<T>::Generate});
        ReplaceFactories(config.operationFactories,
                         {InstructionOperationPlus<T>::Generate, InstructionOperationIflt<T>::Generate});
        config.minInitialSize = 2;
        config.maxInitialSize = 4;
        config.maxProgramSize = 8;
        config.populationSize = 10;
        config.numGenerations = 3;
        config.populationLogInterval = 1;
        config.solutionThreshold = -1;  // never reached: every generation runs
        config.statisticsLogName = "stats";
        config.populationLogPrefix = "pop";
    }

    /// Builds a population, evolves it on four cases of classes 0, 1, 2, 1
    /// and collects what the run wrote, in a fresh working directory.
    Outcome Run() {
        // Created first so that the logs, which have relative names, land in it, and destroyed
        // last, after the population and the environment.
        QuorinTest::TempDirectory directory;
        FitnessEnvironment<T> environment(&config);
        // One case is of class 0 and three are not, so a program that answers class 0 throughout
        // is wrong on three cases. That is the average fitness of 3 that several checks expect.
        for (const char* line : {"a x y 0 zero 1 2", "b x y 1 one 2 1", "c x y 2 two 0.5 3", "d x y 1 one 4 4"})
            environment.AddCase(MultiClassFitnessCase<T>::Generate(line));
        Visible population(&config);
        Outcome outcome;
        outcome.initialLengths = population.Lengths();
        outcome.result = population.Evolve(environment);
        outcome.finalLengths = population.Lengths();
        outcome.statistics = ReadFile("stats.txt");
        outcome.files = QuorinTest::Entries(directory.Path());
        // Texts are copied into a set: duplicates collapse, and nothing in the outcome points into
        // the population, which dies when this function returns.
        for (const IProgram<T>* program : population.Programs())
            for (const Instruction<T>* instruction : program->ConstRawAccessToTheInternalInstructions())
                outcome.finalTexts.insert(instruction->ToString(false));
        return outcome;
    }

    Config<T> config;
};

// The files of a run with three generations and a log interval of 1: the statistics, the initial
// dump and one dump per generation.
const std::set<std::string> allLogs = {"stats.txt", "pop.initial.txt", "pop.1.txt", "pop.2.txt", "pop.3.txt"};

// Each row changes the default config in configure and states its own expectation in check. The
// loop at the end runs the row and tests what all rows have in common.
TEST_F(LimitsTest, EachLimitRunsThroughEvolveAndTheLogs) {
    const struct Limit {
        const char* name;
        std::function<void(Config<T>&)> configure;
        std::function<void(const Outcome&)> check;
    } limits[] = {
        {"maxInitialSize below minInitialSize: one length, minInitialSize",
         [](Config<T>& c) {
             // The lower bound wins over the smaller upper one: six programs, each of length 5.
             c.minInitialSize = 5;
             c.maxInitialSize = 2;
             c.populationSize = 6;
         },
         [](const Outcome& o) { EXPECT_EQ(o.initialLengths, std::vector<unsigned>(6, 5)); }},
        {"fewer programs than lengths: the step counts as 1",
         [](Config<T>& c) {
             // Lengths 2 to 9 are eight values for five programs. The minimum appears twice, each
             // later program is one instruction longer, and lengths 6 to 9 are not reached.
             c.minInitialSize = 2;
             c.maxInitialSize = 9;
             c.populationSize = 5;
         },
         [](const Outcome& o) {
             EXPECT_EQ(o.initialLengths, (std::vector<unsigned>{2, 2, 3, 4, 5}));
         }},
        {"two programs over many lengths",
         [](Config<T>& c) {
             // As in the row above, the first two programs both get the minimum length, and here
             // there are no others.
             c.minInitialSize = 1;
             c.maxInitialSize = 30;
             c.populationSize = 2;
         },
         [](const Outcome& o) {
             EXPECT_EQ(o.initialLengths, (std::vector<unsigned>{1, 1}));
         }},
        {"maxProgramSize 0: every bred program is empty", [](Config<T>& c) { c.maxProgramSize = 0; },
         [](const Outcome& o) {
             // The statistics check below looks at the last block alone: both searches run
             // backwards and must stop at the same offset. They would also agree if both texts
             // were absent, which is why the loop first expects four blocks.
             EXPECT_EQ(o.finalLengths, std::vector<unsigned>(10, 0));
             // Empty programs all predict class 0 and print alike.
             EXPECT_EQ(o.statistics.rfind(Figures("1 / 10", "3", "0")), o.statistics.rfind("Diversity:"));
         }},
        {"initial length 0: operators start from empty parents",
         [](Config<T>& c) {
             c.minInitialSize = 0;
             c.maxInitialSize = 0;
         },
         [](const Outcome& o) {
             EXPECT_EQ(o.initialLengths, std::vector<unsigned>(10, 0));
             // Searching forwards compares the first block, written before any breeding. Later
             // blocks are left open, because AddRandomInstruction can make an empty program grow.
             EXPECT_EQ(o.statistics.find(Figures("1 / 10", "3", "0")), o.statistics.find("Diversity:"));
         }},
        {"initial length 0 and maxProgramSize 0",
         [](Config<T>& c) {
             c.minInitialSize = 0;
             c.maxInitialSize = 0;
             c.maxProgramSize = 0;
         },
         [](const Outcome& o) {
             EXPECT_EQ(o.finalLengths, std::vector<unsigned>(10, 0));
             // Neither the initial programs nor the bred ones can hold an instruction, so the
             // figures are the same in the initial block and the three that follow.
             EXPECT_EQ(Count(o.statistics, Figures("1 / 10", "3", "0")), 4u);
         }},
        {"one register: every destination is r[0]", [](Config<T>& c) { c.numRegisters = 1; },
         [](const Outcome& o) {
             // A search backwards from position 0 can match just at the start, so this is a prefix
             // test. Conditions pass as well because they have no destination.
             for (const std::string& text : o.finalTexts)
                 EXPECT_TRUE(text.rfind("if(", 0) == 0 || text.rfind("r[0] = ", 0) == 0) << text;
             // Register 0 always wins: class 0 is the only answer.
             EXPECT_EQ(Count(o.statistics, "Average Fitness: 3\n"), 4u);
         }},
        {"only additions: an operation cannot be mutated",
         [](Config<T>& c) { ReplaceFactories(c.operationFactories, {InstructionOperationPlus<T>::Generate}); },
         [](const Outcome& o) {
             // Holds for each text because mutation has no second operation to switch to.
             for (const std::string& text : o.finalTexts) EXPECT_NE(text.find(" + "), std::string::npos) << text;
         }},
        {"only register arguments over one register, only additions: nothing can be mutated",
         [](Config<T>& c) {
             // One register, one kind of argument and one operation leave a single possible
             // instruction text, so the set must hold exactly that one after three generations.
             c.numRegisters = 1;
             ReplaceFactories(c.argumentFactories, {InstructionArgumentRegister<T>::Generate});
             ReplaceFactories(c.operationFactories, {InstructionOperationPlus<T>::Generate});
         },
         [](const Outcome& o) { EXPECT_EQ(o.finalTexts, std::set<std::string>{"r[0] = r[0] + r[0];"}); }},
        {"only register arguments over one register, both operations",
         [](Config<T>& c) {
             c.numRegisters = 1;
             ReplaceFactories(c.argumentFactories, {InstructionArgumentRegister<T>::Generate});
         },
         [](const Outcome& o) {
             // Two texts are possible here, but the check does not ask for both, since selection
             // may drop one of them.
             for (const std::string& text : o.finalTexts)
                 EXPECT_TRUE(text == "r[0] = r[0] + r[0];" || text == "if(r[0] < r[0])") << text;
         }},
        {"populationLogInterval 0: no numbered dumps", [](Config<T>& c) { c.populationLogInterval = 0; },
         [](const Outcome& o) {
             // The interval governs the numbered dumps alone: the initial dump is still written
             // and the statistics still get four blocks.
             EXPECT_EQ(o.files, (std::set<std::string>{"stats.txt", "pop.initial.txt"}));
             EXPECT_EQ(Count(o.statistics, "Diversity:"), 4u);
         }},
        {"population 0: empty blocks with zero figures and no best program", [](Config<T>& c) { c.populationSize = 0; },
         [](const Outcome& o) {
             EXPECT_TRUE(o.initialLengths.empty());
             EXPECT_TRUE(o.finalLengths.empty());
             // The whole log is rebuilt and compared, so this also fixes the averages over no
             // programs at 0 and the blank lines where a best program would be printed.
             std::string expected;
             for (const char* title : {"initial", "1", "2", "3"})
                 expected += std::string("############################## ") + title +
                             " ##############################\n" + Figures("0 / 0", "0", "0") +
                             "\nCurrent Best Program:\n\n\n\n\n\n";
             EXPECT_EQ(o.statistics, expected);
         }},
        {"population 1: no elite, one offspring per generation", [](Config<T>& c) { c.populationSize = 1; },
         [](const Outcome& o) {
             // The only program takes the minimum length, 2. Its later length is not fixed, but
             // the number of programs stays at 1.
             EXPECT_EQ(o.initialLengths, std::vector<unsigned>{2});
             EXPECT_EQ(o.finalLengths.size(), 1u);
             EXPECT_EQ(Count(o.statistics, "Diversity:       1 / 1\n"), 4u);
         }},
        {"population 1 of an empty program",
         [](Config<T>& c) {
             c.populationSize = 1;
             c.minInitialSize = 0;
             c.maxInitialSize = 0;
         },
         [](const Outcome& o) { EXPECT_EQ(o.finalLengths.size(), 1u); }},
    };
    for (const Limit& limit : limits) {
        SCOPED_TRACE(limit.name);
        // The framework calls SetUp once for the whole test, but each row needs the defaults back
        // before its own changes.
        SetUp();
        limit.configure(config);
        const Outcome outcome = Run();
        // No solution is possible below a threshold of -1: all generations run.
        EXPECT_EQ(outcome.result, config.numGenerations + 1);
        // One block for the initial population and one for each of the three generations.
        EXPECT_EQ(Count(outcome.statistics, "Diversity:"), 4u);
        // The row that sets the interval to 0 writes fewer files and checks them itself.
        if (config.populationLogInterval == 1) {
            EXPECT_EQ(outcome.files, allLogs);
        }
        // The bound is tested on the last generation, not on the initial lengths, which follow
        // minInitialSize and maxInitialSize.
        for (unsigned length : outcome.finalLengths) EXPECT_LE(length, config.maxProgramSize);
        limit.check(outcome);
    }
}

TEST_F(LimitsTest, AnEmptyPopulationHasNoFittestProgramAndNoParents) {
    config.populationSize = 0;
    Visible population(&config);
    EXPECT_EQ(population.GetFittestProgram(), nullptr);
    EXPECT_EQ(population.SelectProgByFitness(), nullptr);
    // The operators share one signature, so pointers to members let a single loop run them all.
    // The name beside each pointer is also used to build the expected message.
    typedef Program* (IPopulation<Program, T>::*Operator)() const;
    const struct {
        const char* name;
        Operator breed;
    } operators[] = {
        {"MacroMutation", &IPopulation<Program, T>::MacroMutation},
        {"MicroMutation", &IPopulation<Program, T>::MicroMutation},
        {"CrossoverFree", &IPopulation<Program, T>::CrossoverFree},
        {"CrossoverGA", &IPopulation<Program, T>::CrossoverGA},
        {"CrossoverHomologous", &IPopulation<Program, T>::CrossoverHomologous},
        {"AddRandomInstruction", &IPopulation<Program, T>::AddRandomInstruction},
        {"RemoveRandomInstruction", &IPopulation<Program, T>::RemoveRandomInstruction},
    };
    // The delete takes effect only if an operator returns a program instead of throwing, so a
    // failing check does not leak as well.
    for (const auto& op : operators)
        ExpectThrowsMessage([&] { delete (population.*op.breed)(); },
                            std::string("Quorin::IPopulation::") + op.name + " - no program to select a parent from");
    // Must return normally where the operators above throw, and must leave the size at 0.
    population.IteratePopulation();  // nothing to breed
    EXPECT_EQ(population.Size(), 0u);
}

TEST_F(LimitsTest, OperatorsOnAnEmptyParent) {
    // Program 0 is empty, program 1 has three instructions.
    config.populationSize = 2;
    // Both bounds at 0 make two empty programs; the second is then filled by hand.
    config.minInitialSize = 0;
    config.maxInitialSize = 0;
    Visible population(&config);
    // Program 1 holds no instructions yet, so overwriting its vector loses no pointer.
    population.Programs()[1]->RawAccessToTheInternalInstructions() = {Program::InstructionFactory(&config),
                                                                      Program::InstructionFactory(&config),
                                                                      Program::InstructionFactory(&config)};
    // Kept as text, because offspring are compared by what their instructions say and not by
    // address.
    std::vector<std::string> donated;
    for (const Instruction<T>* instruction : population.Programs()[1]->ConstRawAccessToTheInternalInstructions())
        donated.push_back(instruction->ToString(false));

    typedef Program* (IPopulation<Program, T>::*Operator)() const;
    const struct Case {
        const char* name;
        Operator breed;
        std::vector<unsigned> parents;  ///< first parent, then the donor
        // Derived from the segment lengths. A parent of three instructions that loses one to three
        // of them keeps 0 to 2, while an empty parent that receives one to three of them ends with
        // 1 to 3.
        unsigned minimum, maximum;      ///< the offspring's length
        int draws;                      ///< raw draws expected, or -1 when not fixed here
    } cases[] = {
        {"MacroMutation copies it", &IPopulation<Program, T>::MacroMutation, {0}, 0, 0, 0},
        {"MicroMutation copies it", &IPopulation<Program, T>::MicroMutation, {0}, 0, 0, 0},
        {"RemoveRandomInstruction copies it", &IPopulation<Program, T>::RemoveRandomInstruction, {0}, 0, 0, 0},
        {"CrossoverFree of two empty parents", &IPopulation<Program, T>::CrossoverFree, {0, 0}, 0, 0, 0},
        {"CrossoverFree: an empty donor gives an empty segment",
         &IPopulation<Program, T>::CrossoverFree,
         {1, 0},
         0,
         2,
         2},
        {"CrossoverFree: an empty first parent loses an empty segment",
         &IPopulation<Program, T>::CrossoverFree,
         {0, 1},
         1,
         3,
         2},
        {"CrossoverGA of two empty parents", &IPopulation<Program, T>::CrossoverGA, {0, 0}, 0, 0, -1},
        {"CrossoverHomologous of two empty parents", &IPopulation<Program, T>::CrossoverHomologous, {0, 0}, 0, 0, -1},
        {"AddRandomInstruction", &IPopulation<Program, T>::AddRandomInstruction, {0}, 1, 1, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The script and its position are set together, so each case begins with its own first
        // parent.
        population.script = c.parents;
        population.picks = 0;
        // The same seed for each case gives the draw count below a fixed starting point.
        Rand::Init(5);
        std::unique_ptr<Program> offspring((population.*c.breed)());
        // Taken before anything else can use the generator, so it shows how many draws the
        // operator made.
        const int next = std::rand();
        ASSERT_NE(offspring, nullptr);
        EXPECT_GE(offspring->Size(), c.minimum);
        EXPECT_LE(offspring->Size(), c.maximum);
        // Offspring must come back with this flag false, even where the operator did no more than
        // copy its parent.
        EXPECT_FALSE(offspring->FitnessStatusReference());
        if (c.draws >= 0) {
            EXPECT_EQ(next, RawDrawAfter(5, c.draws));
        }
        // The offspring of an empty first parent is the donated segment,
        // reversed: read backwards, a run of the donor's instructions.
        if (c.parents == std::vector<unsigned>{0, 1}) {
            std::vector<std::string> reversed;
            // Inserting at the front undoes the reversal: an offspring of C, B becomes B, C, which
            // can then be found in a donor of A, B, C.
            for (const Instruction<T>* instruction : offspring->ConstRawAccessToTheInternalInstructions())
                reversed.insert(reversed.begin(), instruction->ToString(false));
            // An unbroken run is required, not just the same instructions. An empty pattern would
            // match trivially, but this case has a minimum length of 1.
            EXPECT_NE(std::search(donated.begin(), donated.end(), reversed.begin(), reversed.end()), donated.end());
        }
    }
    // Checked after all the cases, so a change of length made by any operator would show here.
    EXPECT_EQ(population.Lengths(), (std::vector<unsigned>{0, 3}));  // parents untouched
}

TEST_F(LimitsTest, RemoveRandomInstructionOnAnEmptyProgramDoesNothing) {
    Program program(0, &config);
    // Set to true so that the last check can tell whether a call that removed nothing still reset
    // it.
    program.FitnessStatusReference() = true;
    Rand::Init(5);
    program.RemoveRandomInstruction();
    // The program already has the requested size, so this must use no random draw either.
    program.RandomlyCullToSize(0);
    const int next = std::rand();
    EXPECT_EQ(next, RawDrawAfter(5, 0));
    EXPECT_EQ(program.Size(), 0u);
    EXPECT_TRUE(program.FitnessStatusReference());
}

TEST_F(LimitsTest, MutateKeepsAPartThatCannotTakeAnotherText) {
    const struct Case {
        const char* name;
        // Chosen so that destination, operation and arguments each have one possible text, which
        // leaves a mutation no different text to pick.
        unsigned registers, features;
        std::vector<ArgumentFactory<T>> arguments;
        std::vector<OperationFactory<T>> operations;
    } cases[] = {
        {"one register, register arguments, additions",
         1,
         2,
         {InstructionArgumentRegister<T>::Generate},
         {InstructionOperationPlus<T>::Generate}},
        {"one register, one feature, feature arguments, if-less-than",
         1,
         1,
         {InstructionArgumentFeature<T>::Generate},
         {InstructionOperationIflt<T>::Generate}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        config.numRegisters = c.registers;
        config.numFeatures = c.features;
        ReplaceFactories(config.argumentFactories, c.arguments);
        ReplaceFactories(config.operationFactories, c.operations);
        // Built after the config has been changed, so its parts come from the narrowed factories.
        Instruction<T> instruction(&config);
        const std::string before = instruction.ToString(false);
        // Each Mutate draws the part to replace and nothing more.
        Rand::Init(8);
        for (int i = 0; i < 50; ++i) instruction.Mutate();
        const int next = std::rand();
        // Fifty calls must use exactly fifty draws, one each. Retrying in search of a different
        // text would use more, or never end, since there is none to find.
        EXPECT_EQ(next, RawDrawAfter(8, 50));
        EXPECT_EQ(instruction.ToString(false), before);
    }
}

}  // namespace
