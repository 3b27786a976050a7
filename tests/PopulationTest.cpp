/*
 * Checks how a generational population of programs over double values is built, sorted, evaluated
 * and evolved. The tests reach inside through two small subclasses, one that opens the programs by
 * index and one that records the virtual calls of Evolve. Populations are given the address of the
 * fixture's config, so a setting changed later acts on a population that already exists. Several
 * tests seed the generator, work out the expected draws by hand, seed again and compare, which
 * makes the number and order of draws part of what is tested. Lower fitness is better, and a
 * status flag beside it says whether the stored value is current.
 */
#include "Population.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "Config.h"
#include "FitnessEnvironment.h"
#include "GenerationalTournamentPopulation.h"
#include "InstructionArgument.h"
#include "InstructionOperation.h"
#include "Program.h"
#include "TestSupport.h"

using namespace Quorin;
using QuorinTest::ExpectThrowsMessage;
using QuorinTest::RawDrawAfter;

namespace {

typedef MultiClassProgram<double> Program;
typedef GenerationalTournamentPopulation<Program, double> Population;

/// Lets a test read the programs by index.
class Exposed : public Population {
public:
    using Population::Population;
    using IPopulation<Program, double>::ProgramAt;
};

/// Records the virtual calls that Evolve makes; logs nothing to disk.
class Recording : public Population {
public:
    using Population::Population;

    // The evaluate and iterate overrides note the call before they run the base method, so the
    // list keeps the order in which Evolve started the steps even if a step throws.
    void EvaluateFlaggedPrograms(FitnessEnvironment<double>& environment) override {
        calls.push_back("evaluate");
        Population::EvaluateFlaggedPrograms(environment);
    }
    void IteratePopulation() override {
        calls.push_back("iterate");
        Population::IteratePopulation();
        // Counted once the base method has bred the generation and before the hook runs, so
        // SolutionExists compares with the number of finished generations.
        ++iterations;
        if (afterIterate) afterIterate();
    }
    // Neither Log overload calls the base. The initial log comes with a title and the later ones
    // with a generation number, which keeps them apart in the record.
    void Log(std::string title) override { calls.push_back("log " + title); }
    void Log(unsigned generation) override { calls.push_back("log " + std::to_string(generation)); }
    bool SolutionExists() const override {
        // With solutionAfter at 2 the answer is false after 0 and 1 iterations and true from the
        // second on, whatever the fitness values are.
        if (solutionAfter >= 0) return iterations >= solutionAfter;
        return Population::SolutionExists();
    }

    std::vector<std::string> calls;
    int iterations = 0;
    int solutionAfter = -1;  ///< negative: the real test against the threshold
    // Empty by default, hence the test before the call: calling an empty std::function throws
    // std::bad_function_call.
    std::function<void()> afterIterate;
};

// Both functions have the signature of the real factories, so they can take their place in the
// config's factory lists.
IInstructionOperation<double>* FailingOperation(Config<double>*) { throw std::string("factory failed"); }
IInstructionArgument<double>* FailingArgument(Config<double>*) { throw std::string("factory failed"); }

class PopulationTest : public QuorinTest::OneRegisterPopulationTest {
protected:
    void SetUp() override {
        QuorinTest::OneRegisterPopulationTest::SetUp();
        config.numGenerations = 3;
        // Evaluated fitness is a count of errors and cannot be negative, so at this threshold no
        // solution is found and Evolve runs to its generation limit unless a test sets another
        // value.
        config.solutionThreshold = -1;
    }

    // Takes an Exposed because the test reads the programs through the ProgramAt that this
    // subclass makes public.
    static std::vector<unsigned> Lengths(const Exposed& population) {
        std::vector<unsigned> lengths;
        for (unsigned i = 0; i < population.Size(); ++i) lengths.push_back(population.ProgramAt(i)->Size());
        return lengths;
    }
};

// The expected rows follow one rule: the step is the population size divided by the number of
// lengths, rounded down but at least 1; program 0 gets the minimum and program i gets the minimum
// plus (i - 1) / step. For 11 programs over 2..4 the step is 11 / 3 = 3, so program 10 gets 2 + 9
// / 3 = 5, one above the configured maximum. That overshoot is expected and is not clamped.
TEST_F(PopulationTest, InitialLengthsRampWithoutClamp) {
    const struct Case {
        unsigned size, minimum, maximum;
        std::vector<unsigned> lengths;
    } cases[] = {
        {10, 2, 4, {2, 2, 2, 2, 3, 3, 3, 4, 4, 4}},
        {11, 2, 4, {2, 2, 2, 2, 3, 3, 3, 4, 4, 4, 5}},
        {20, 2, 4, {2, 2, 2, 2, 2, 2, 2, 3, 3, 3, 3, 3, 3, 4, 4, 4, 4, 4, 4, 5}},
        {3, 2, 4, {2, 2, 3}},
        {1, 4, 4, {4}},
        {1, 2, 4, {2}},
        {5, 1, 1, {1, 1, 1, 1, 1}},
        {0, 2, 4, {}},
        // Cases outside the ramp's limits, defined by the library:
        {3, 2, 6, {2, 2, 3}},         // fewer programs than lengths: step 1
        {2, 2, 6, {2, 2}},            // likewise
        {4, 3, 1, {3, 3, 3, 3}},      // maximum below minimum: one length
        {3, 0, UINT_MAX, {0, 0, 1}},  // the number of lengths does not fit in 32 bits
        {4, 5, UINT_MAX, {5, 5, 6, 7}},
    };
    for (const Case& c : cases) {
        config.populationSize = c.size;
        config.minInitialSize = c.minimum;
        config.maxInitialSize = c.maximum;
        Exposed population(&config);
        EXPECT_EQ(population.Size(), c.size);
        EXPECT_EQ(Lengths(population), c.lengths) << c.size << " programs over " << c.minimum << ".." << c.maximum;
    }
}

TEST_F(PopulationTest, ProgramsAreBuiltInIndexOrderWithStaleFitness) {
    const unsigned lengths[] = {2, 2, 2, 2, 3, 3, 3, 4, 4, 4};
    std::vector<std::string> expected;
    Rand::Init(21);
    // Builds the same programs one by one from the same seed. The raw draw taken after them must
    // match the one taken after the population's constructor, so an extra or a missing draw is
    // noticed even if the texts agree.
    for (unsigned length : lengths) expected.push_back(Program(length, &config).ToString(false, false));
    const int next = std::rand();

    Rand::Init(21);
    Exposed population(&config);
    EXPECT_EQ(std::rand(), next);
    for (unsigned i = 0; i < population.Size(); ++i) {
        EXPECT_EQ(population.ProgramAt(i)->ToString(false, false), expected[i]) << i;
        EXPECT_FALSE(population.ProgramAt(i)->FitnessStatusReference()) << i;
    }
}

TEST_F(PopulationTest, RandomiseFitnessDrawsOncePerProgramFrontToBack) {
    Exposed population(&config);
    Rand::Init(5);
    std::vector<double> expected;
    for (unsigned i = 0; i < population.Size(); ++i) expected.push_back(Rand::Uniform());

    Rand::Init(5);
    population.RandomiseFitness();
    // Taken before RawDrawAfter is called, so nothing that helper does to the generator can change
    // it. Ten programs must have used ten draws.
    const int next = std::rand();
    EXPECT_EQ(next, RawDrawAfter(5, 10));
    for (unsigned i = 0; i < population.Size(); ++i) {
        EXPECT_EQ(population.ProgramAt(i)->Fitness(), expected[i]) << i;
        EXPECT_FALSE(population.ProgramAt(i)->FitnessStatusReference()) << i;
    }
}

TEST_F(PopulationTest, GetFittestProgramSortsThePopulationFittestFirst) {
    Exposed population(&config);
    // A permutation of 0 to 9, so the sorted result is known exactly: the program at index i must
    // have fitness i. The fittest, with 0, starts in last place.
    const unsigned fitness[] = {4, 2, 7, 1, 3, 9, 5, 8, 6, 0};
    for (unsigned i = 0; i < population.Size(); ++i) SetFitness(population.ProgramAt(i), fitness[i]);
    const IProgram<double>* fittest = population.ProgramAt(9);
    const std::string fittestText = fittest->ToString(true, false);

    const int before = RawDrawAfter(8, 0);
    Rand::Init(8);
    // Compares addresses: the sort has to move the same program object to the front, not a copy of
    // it.
    EXPECT_EQ(population.GetFittestProgram(), fittest);
    EXPECT_EQ(std::rand(), before) << "sorting draws nothing";
    for (unsigned i = 0; i < population.Size(); ++i) EXPECT_EQ(population.ProgramAt(i)->Fitness(), double(i));
    // The 11 is the length of "Program 0:" with its line break, so the text must open with the
    // program that was last before the sort.
    EXPECT_EQ(population.ToString(true, false).substr(0, 11 + fittestText.size()), "Program 0:\n" + fittestText);

    // The programs have moved, so the values are scrambled again by position before the second way
    // to sort is tried.
    for (unsigned i = 0; i < population.Size(); ++i) SetFitness(population.ProgramAt(i), fitness[i]);
    population.SortFittestFirst();
    for (unsigned i = 0; i < population.Size(); ++i) EXPECT_EQ(population.ProgramAt(i)->Fitness(), double(i));
}

// With no programs the lookups give null, the text is empty, and the other calls must simply
// return. An environment without cases is accepted here, while the same environment makes Evolve
// throw once there is a program to evaluate.
TEST_F(PopulationTest, EmptyPopulation) {
    config.populationSize = 0;
    Exposed population(&config);
    EXPECT_EQ(population.Size(), 0u);
    EXPECT_FALSE(population.SolutionExists());
    EXPECT_EQ(population.GetFittestProgram(), nullptr);
    EXPECT_EQ(population.SelectProgByFitness(), nullptr);
    EXPECT_EQ(population.ToString(true, true), "");
    population.SortFittestFirst();
    population.RandomiseFitness();
    FitnessEnvironment<double> environment(&config);
    population.EvaluateFlaggedPrograms(environment);  // no case needed: nothing to evaluate
}

TEST_F(PopulationTest, SolutionExistsComparesStoredFitnessWithTheThreshold) {
    Exposed population(&config);
    // Gives the values 3 to 12, so the lowest is 3. A threshold of 3 is met, 2.999 is not, and NaN
    // is never met because an ordered comparison with NaN is false.
    for (unsigned i = 0; i < population.Size(); ++i) SetFitness(population.ProgramAt(i), 3 + i);
    const struct {
        double threshold;
        bool solution;
    } cases[] = {
        {3, true},  // equal counts
        {2.999, false},
        {100, true},
        {std::numeric_limits<double>::quiet_NaN(), false},
    };
    for (const auto& c : cases) {
        config.solutionThreshold = c.threshold;
        EXPECT_EQ(population.SolutionExists(), c.solution) << c.threshold;
    }

    // Stale values count as they stand: nothing is evaluated.
    population.RandomiseFitness();
    // The old minimum of 3 would fail this threshold, so a true result shows that the newly drawn
    // values are used although their status says they are not current.
    config.solutionThreshold = 1;
    EXPECT_TRUE(population.SolutionExists());
}

TEST_F(PopulationTest, EvaluateFlaggedProgramsSkipsProgramsWithCurrentFitness) {
    Exposed population(&config);
    population.RandomiseFitness();
    const double kept = population.ProgramAt(3)->Fitness();
    // Only program 3 claims a current fitness. It has to keep its random value, while the other
    // nine are evaluated and get 2.
    population.ProgramAt(3)->FitnessStatusReference() = true;

    FitnessEnvironment<double> environment(&config);
    Fill(environment, 2);
    population.EvaluateFlaggedPrograms(environment);
    for (unsigned i = 0; i < population.Size(); ++i) {
        EXPECT_TRUE(population.ProgramAt(i)->FitnessStatusReference()) << i;
        EXPECT_EQ(population.ProgramAt(i)->Fitness(), i == 3 ? kept : 2.0) << i;
    }
}

// Evolve returns 0 if the starting population already solves the task, the generation number if a
// later one does, and the limit plus 1 if none does. With a limit of 3 that is 4, and with a limit
// of 0 it is 1. Evaluation comes before each log, so the logged fitness values are current.
TEST_F(PopulationTest, EvolveResultsAndCallOrder) {
    FitnessEnvironment<double> environment(&config);
    Fill(environment, 3);  // every program scores 3
    const struct Case {
        const char* name;
        double threshold;
        unsigned generations;
        int solutionAfter;
        unsigned result;
        std::vector<std::string> calls;
    } cases[] = {
        {"solution at the start", 3, 3, -1, 0, {"evaluate", "log initial"}},
        {"no generations", 2, 0, -1, 1, {"evaluate", "log initial"}},
        {"limit spent",
         2,
         3,
         -1,
         4,
         {"evaluate", "log initial", "iterate", "evaluate", "log 1", "iterate", "evaluate", "log 2", "iterate",
          "evaluate", "log 3"}},
        {"solution at generation 2",
         2,
         5,
         2,
         2,
         {"evaluate", "log initial", "iterate", "evaluate", "log 1", "iterate", "evaluate", "log 2"}},
    };
    for (const Case& c : cases) {
        config.solutionThreshold = c.threshold;
        config.numGenerations = c.generations;
        Recording population(&config);
        population.solutionAfter = c.solutionAfter;
        EXPECT_EQ(population.Evolve(environment), c.result) << c.name;
        EXPECT_EQ(population.calls, c.calls) << c.name;
        EXPECT_EQ(population.Size(), 10u) << c.name;
    }
}

TEST_F(PopulationTest, EvolveReadsTheGenerationLimitAtEveryTest) {
    FitnessEnvironment<double> environment(&config);
    Fill(environment, 3);
    config.numGenerations = 50;
    Recording population(&config);
    // The limit falls from 50 to 2 during the first breeding. Evolve must stop after two
    // generations and return 2 + 1 = 3; a limit read once at the start would give 51.
    population.afterIterate = [this] { config.numGenerations = 2; };
    EXPECT_EQ(population.Evolve(environment), 3u);
    EXPECT_EQ(population.iterations, 2);
}

// Uses the plain Population because the recording subclass writes no files. With the log names
// set, the empty directory at the end shows that both errors came up before the first log.
TEST_F(PopulationTest, EvaluationErrorsPropagateBeforeAnythingIsLogged) {
    QuorinTest::TempDirectory directory;
    config.statisticsLogName = "stats";
    config.populationLogPrefix = "pop";
    config.populationLogInterval = 1;
    {
        Population population(&config);
        FitnessEnvironment<double> empty(&config);
        ExpectThrowsMessage([&] { population.Evolve(empty); }, "No fitness cases in fe to evaluate against");
    }
    {
        Population population(&config);
        FitnessEnvironment<double> plain(&config);
        plain.AddCase(new QuorinTest::PlainCase({1, 1, 1, 1}));
        ExpectThrowsMessage([&] { population.Evolve(plain); },
                            "Error: tried to pass a non-multi class fitness case to UpdateError");
    }
    EXPECT_TRUE(std::filesystem::is_empty(directory.Path()));
}

TEST_F(PopulationTest, ABreedingErrorPropagatesAndLeavesTheOldGenerationIntact) {
    Exposed population(&config);
    // The fitness values are distinct, 10 down to 1, and the population is sorted before its text
    // is taken. A later sort then leaves the order as it is, so a changed text can only mean
    // changed programs.
    for (unsigned i = 0; i < population.Size(); ++i) SetFitness(population.ProgramAt(i), 10 - i);
    population.SortFittestFirst();
    const std::string before = population.ToString(true, true);

    // From here on no new instruction can be built, nor a part of one
    // replaced, so breeding fails as soon as an operator needs one.
    QuorinTest::ReplaceFactories(config.operationFactories, {FailingOperation});
    QuorinTest::ReplaceFactories(config.argumentFactories, {FailingArgument});

    const std::string message = "factory failed";
    ExpectThrowsMessage([&] { population.IteratePopulation(); }, message);
    EXPECT_EQ(population.ToString(true, true), before);

    // Evolve passes it on unchanged (the fitness values are current, so the
    // evaluations do nothing before the breeding fails).
    QuorinTest::TempDirectory directory;
    // It holds no cases, so evaluating even one program would fail with a different message from
    // the one expected.
    FitnessEnvironment<double> environment(&config);
    ExpectThrowsMessage([&] { population.Evolve(environment); }, message);
    EXPECT_EQ(population.ToString(true, true), before);
}

}  // namespace
