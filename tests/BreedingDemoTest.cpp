/*
 * Runs the breeding demo as a separate process and checks the text it prints. The output of one
 * run is shared by the whole suite; the helpers cut it at its fixed headings and pick out the
 * program texts, and the tests compare those pieces with each other or with fixed expectations.
 * One test rebuilds the population in this process from seed 1 and expects the same text, so the
 * demo's configuration and its order of random draws are pinned as well.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "Config.h"
#include "GenerationalTournamentPopulation.h"
#include "Program.h"
#include "TestSupport.h"

namespace {

// Marks where a program text begins. FitnessOf also relies on its length to find the number that
// follows.
const std::string fitnessLine = "// Fitness Information: ";

/// The program texts of `text` in order: each runs from a fitness line to
/// the next closing brace at the start of a line.
std::vector<std::string> ProgramTexts(const std::string& text) {
    std::vector<std::string> programs;
    for (std::size_t start = text.find(fitnessLine); start != std::string::npos;
         start = text.find(fitnessLine, start + 1)) {
        // The 2 takes in the line end and the brace themselves. A brace that is indented does not
        // end the program, and each fitness line must have a closing brace after it.
        const std::size_t end = text.find("\n}", start) + 2;
        programs.push_back(text.substr(start, end - start));
    }
    return programs;
}

/// `text` with every program text replaced by "P".
std::string Skeleton(const std::string& text) {
    std::string skeleton;
    std::size_t from = 0;
    // `from` is the end of the last program, so the text between programs is kept as it is: a
    // heading, a program and a line end become the heading, "P" and the line end.
    for (std::size_t start = text.find(fitnessLine); start != std::string::npos; start = text.find(fitnessLine, from)) {
        skeleton += text.substr(from, start - from) + "P";
        from = text.find("\n}", start) + 2;
    }
    return skeleton + text.substr(from);
}

// The numbered listing as Skeleton leaves it: each entry is "Program 0:", then "P", then an empty
// line, with the number rising from 0.
std::string PopulationSkeleton(unsigned size) {
    std::string text;
    for (unsigned i = 0; i < size; ++i) text += "Program " + std::to_string(i) + ":\nP\n\n";
    return text;
}

/// The text between `from` (excluded) and `to` (excluded).
std::string Between(const std::string& text, const std::string& from, const std::string& to) {
    // A missing `from` gives an empty string, which shows up in the callers as no programs found;
    // a missing `to` gives everything up to the end. The search for `to` starts behind `from`, so
    // Between("a;b:1;c", ":", ";") is "1".
    const std::size_t start = text.find(from);
    if (start == std::string::npos) return "";
    const std::size_t end = text.find(to, start + from.size());
    return text.substr(start + from.size(), end == std::string::npos ? std::string::npos : end - start - from.size());
}

// Counts tabs, so it holds as long as each instruction is printed with exactly one tab and nothing
// else in the program text has any.
unsigned Instructions(const std::string& program) {
    return static_cast<unsigned>(std::count(program.begin(), program.end(), '\t'));
}

// The text must begin with the fitness line, as the strings from ProgramTexts do. The result is
// what stands between that prefix and the first line end.
std::string FitnessOf(const std::string& program) {
    return program.substr(fitnessLine.size(), program.find('\n') - fitnessLine.size());
}

class BreedingDemoTest : public QuorinTest::Seeded {
protected:
    // GoogleTest calls this once, before the first test of the suite. The tests only read `run`,
    // so they do not depend on their order.
    static void SetUpTestSuite() { run = QuorinTest::RunCommand(QuorinTest::DemoPath("breeding_demo")); }

    static QuorinTest::CommandResult run;
};

QuorinTest::CommandResult BreedingDemoTest::run;

TEST_F(BreedingDemoTest, PrintsTheSameTextOnEveryRun) {
    ASSERT_EQ(run.status, 0);
    const QuorinTest::CommandResult again = QuorinTest::RunCommand(QuorinTest::DemoPath("breeding_demo"));
    EXPECT_EQ(again.status, 0);
    EXPECT_EQ(again.output, run.output);
}

// With the programs reduced to "P", every heading, count and blank line must match exactly. A
// quarter of 10 is 2.5, and the demo is expected to report 2 elite programs.
TEST_F(BreedingDemoTest, Layout) {
    const char* operators[] = {"MacroMutation",       "MicroMutation",        "CrossoverFree",          "CrossoverGA",
                               "CrossoverHomologous", "AddRandomInstruction", "RemoveRandomInstruction"};
    std::string expected =
        "Testing GenerationalTournamentPopulation and IPopulation\n"
        "Generating a population of size 10 in size range of [2,4].\n"
        "Proportion-elite = 0.25, population-size = 10 -> should be two individuals\n"
        "selected through elitism. Number actually selected: 2\n\n\n"
        "Programs unsorted, in order generated:\n" +
        PopulationSkeleton(10) + "\n\n\n" + "Programs in ascending order of fitness, fittest first:\n" +
        PopulationSkeleton(10) + "\n\n\n" +
        "The Fittest Program Is:\nP\n\n\n"
        "Now tournament-selecting two programs independently of each other by fitness:\n"
        "First:\nP\n\nSecond:\nP\n\n\n"
        "Result of applying the IPopulation::IteratePopulation method:\n" +
        PopulationSkeleton(10) + "\n\n\n" +
        "Now testing each evolutionary operator individually on a population of one:\n" + PopulationSkeleton(1) +
        "\n\n";
    for (const char* name : operators) expected += std::string(name) + ":\nP\n\n";
    EXPECT_EQ(Skeleton(run.output), expected);
}

// Follows the same ten programs through the sections. The first two of the next generation must
// equal the two fittest of the sorted list, which is the elitism the demo announces.
TEST_F(BreedingDemoTest, FirstPopulationSortedFittestAndNextGeneration) {
    const std::vector<std::string> unsorted =
        ProgramTexts(Between(run.output, "in order generated:\n", "Programs in ascending"));
    const std::vector<std::string> sorted =
        ProgramTexts(Between(run.output, "fittest first:\n", "The Fittest Program Is:"));
    const std::vector<std::string> fittest = ProgramTexts(Between(run.output, "The Fittest Program Is:\n", "Now"));
    const std::vector<std::string> next =
        ProgramTexts(Between(run.output, "IteratePopulation method:\n", "Now testing"));
    ASSERT_EQ(unsorted.size(), 10u);
    ASSERT_EQ(sorted.size(), 10u);
    ASSERT_EQ(fittest.size(), 1u);
    ASSERT_EQ(next.size(), 10u);

    // The lengths are those the default random sequence gives within the range 2 to 4. A change in
    // the number or order of draws during generation shows up here.
    const unsigned lengths[] = {2, 2, 2, 2, 3, 3, 3, 4, 4, 4};
    for (unsigned i = 0; i < 10; ++i) EXPECT_EQ(Instructions(unsorted[i]), lengths[i]) << i;
    // Sorting copies of both lists compares them regardless of order but with duplicates counted,
    // so sorting by fitness may neither lose nor repeat a program.
    std::vector<std::string> a = unsorted, b = sorted;
    std::sort(a.begin(), a.end());
    std::sort(b.begin(), b.end());
    EXPECT_EQ(a, b);
    // The printed fitness is compared as a number, since as text "10" would come before "9". Lower
    // is fitter, and ties are allowed.
    for (unsigned i = 1; i < 10; ++i) EXPECT_LE(std::stod(FitnessOf(sorted[i - 1])), std::stod(FitnessOf(sorted[i])));

    EXPECT_EQ(fittest[0], sorted[0]);
    EXPECT_EQ(next[0], sorted[0]);
    EXPECT_EQ(next[1], sorted[1]);
    for (const std::string& program : next) EXPECT_LE(Instructions(program), 4u);
}

TEST_F(BreedingDemoTest, TheBlockLabelledFirstShowsTheSecondSelection) {
    // The same steps in this process from seed value 1, where an unseeded
    // C generator starts.
    typedef Quorin::MultiClassProgram<double> Program;
    // Seeding comes before the population is built, because its programs, their random fitness and
    // both selections draw from one sequence. An added or reordered draw changes all that follow.
    Quorin::Rand::Init(1);
    Quorin::Config<double> config;
    config.numRegisters = 4;
    config.numFeatures = 4;
    QuorinTest::AddAllFactories(config);
    config.minInitialSize = 2;
    config.maxInitialSize = 4;
    config.maxProgramSize = 4;
    config.populationSize = 10;
    config.numGenerations = 50;
    Quorin::GenerationalTournamentPopulation<Program, double> population(&config);
    population.RandomiseFitness();
    // Comparing the starting population first separates a difference in setup from one in
    // selection.
    EXPECT_EQ(population.ToString(true, false) + "\n\n\n",
              Between(run.output, "in order generated:\n", "Programs in ascending"));
    population.SortFittestFirst();
    // Two separate statements fix the order of the draws. The expectations below are deliberately
    // crossed: the block headed "First:" must show the program selected second.
    const std::string selectedFirst = population.SelectProgByFitness()->ToString(true, false);
    const std::string selectedSecond = population.SelectProgByFitness()->ToString(true, false);

    EXPECT_EQ(Between(run.output, "First:\n", "\n\nSecond:"), selectedSecond);
    EXPECT_EQ(Between(run.output, "Second:\n", "\n\n\n"), selectedFirst);
}

TEST_F(BreedingDemoTest, OperatorsOnAPopulationOfOne) {
    const std::vector<std::string> single =
        ProgramTexts(Between(run.output, "on a population of one:\n", "MacroMutation:"));
    ASSERT_EQ(single.size(), 1u);
    EXPECT_EQ(Instructions(single[0]), 4u);
    EXPECT_EQ(FitnessOf(single[0]), "0");

    // A count of 0 means that no exact length is expected, only the range 1 to 4. The single
    // program already has 4 instructions, so adding one is expected to leave 4, while removing one
    // gives 3.
    const struct {
        const char* header;
        unsigned instructions;
    } cases[] = {
        {"MacroMutation:\n", 4},           {"MicroMutation:\n", 4},
        {"CrossoverFree:\n", 0},           {"CrossoverGA:\n", 4},
        {"CrossoverHomologous:\n", 4},     {"AddRandomInstruction:\n", 4},
        {"RemoveRandomInstruction:\n", 3},
    };
    for (const auto& c : cases) {
        // The next operator's heading supplies the closing ":" and line end. The last operator has
        // no heading after it, so Between returns the rest of the output.
        const std::vector<std::string> offspring = ProgramTexts(Between(run.output, c.header, ":\n"));
        ASSERT_FALSE(offspring.empty()) << c.header;
        EXPECT_LE(Instructions(offspring[0]), 4u) << c.header;
        EXPECT_GE(Instructions(offspring[0]), 1u) << c.header;
        if (c.instructions != 0) {
            EXPECT_EQ(Instructions(offspring[0]), c.instructions) << c.header;
        }
        EXPECT_EQ(FitnessOf(offspring[0]), "0") << c.header;
    }
    // Both parents are the one program, so a homologous crossover copies it.
    EXPECT_EQ(ProgramTexts(Between(run.output, "CrossoverHomologous:\n", ":\n"))[0], single[0]);
}

}  // namespace
