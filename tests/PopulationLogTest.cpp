/*
 * Checks what a population writes while it evolves or is told to log: an appended statistics file
 * with one titled block per call, and separate dumps of the program texts. Most tests assign
 * fitness by hand, call one logging method and compare the file with an exact string or with the
 * population's own text; others run a whole evolution and check which files and titles it leaves.
 * File names are relative, so a temporary directory must be in force before anything logs. The
 * tests share one config, which populations read through a pointer, so a setting changed between
 * calls takes effect on the next one.
 */
#include "Population.h"

#include <gtest/gtest.h>

#include <fstream>
#include <locale>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "Config.h"
#include "FitnessCase.h"
#include "FitnessEnvironment.h"
#include "GenerationalTournamentPopulation.h"
#include "Program.h"
#include "TestSupport.h"

using namespace Quorin;
using QuorinTest::Entries;
using QuorinTest::ReadFile;
using QuorinTest::TempDirectory;

namespace {

typedef MultiClassProgram<double> Program;
typedef GenerationalTournamentPopulation<Program, double> Population;

// Titles recognises a block by this bar plus a space at the start of a line, and Title builds the
// expected line from the same constant, so both follow a change here.
const std::string rule = "##############################";
// The opening of a program text after its optional fitness line. A program without instructions is
// this header followed directly by a closing brace.
const std::string header =
    "template <class T>\nvoid Quorin::Program::Execute(std::vector<T>& r, const std::vector<T>& cf) {\n";

/// Lets a test read the programs by index.
class Exposed : public Population {
public:
    using Population::Population;
    using IPopulation<Program, double>::ProgramAt;
};

/// Reports a solution once `solutionAfter` generations have been bred.
class StopsAfter : public Population {
public:
    StopsAfter(Config<double>* configuration, int generations)
        : Population(configuration), solutionAfter(generations) {}
    // Counts after the base class has bred the generation, so the count equals the number of
    // finished generations when SolutionExists is asked next.
    void IteratePopulation() override {
        Population::IteratePopulation();
        ++iterations;
    }
    // Replaces the fitness test with the count, which makes the stopping generation independent of
    // the random programs.
    bool SolutionExists() const override { return iterations >= solutionAfter; }

private:
    int solutionAfter;
    int iterations = 0;
};

/// The title lines of a statistics log, in order.
std::vector<std::string> Titles(const std::string& log) {
    std::vector<std::string> titles;
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);)
        if (line.compare(0, rule.size() + 1, rule + " ") == 0) titles.push_back(line);
    return titles;
}

std::string Title(const std::string& title) { return rule + " " + title + " " + rule; }

/// The program under "Current Best Program:" in the statistics block titled
/// `title`.
std::string BestProgram(const std::string& log, const std::string& title) {
    // The newline after the title ties the search to a complete title line, and starting the next
    // search at this block skips the best programs of earlier blocks. The title has to be present
    // in the log.
    const std::size_t block = log.find(Title(title) + "\n");
    // 22 is the length of the marker with its newline, so the text starts at the program's first
    // line.
    const std::size_t start = log.find("Current Best Program:\n", block) + 22;
    // The program ends at the first brace that opens a line; adding 2 keeps that newline and brace
    // in the result, while the blank lines after it are left out.
    return log.substr(start, log.find("\n}", start) + 2 - start);
}

/// The first program text of a population dump.
std::string FirstProgram(const std::string& dump) {
    // 11 is the length of the marker with its newline. The result is cut like that of BestProgram,
    // so the two can be compared directly.
    const std::size_t start = dump.find("Program 0:\n") + 11;
    return dump.substr(start, dump.find("\n}", start) + 2 - start);
}

// Gives each test its own directory and short log names. With the defaults, a run dumps the
// initial population and the even generations.
class PopulationLogTest : public QuorinTest::OneRegisterPopulationTest {
protected:
    void SetUp() override {
        QuorinTest::OneRegisterPopulationTest::SetUp();
        directory.reset(new TempDirectory());
        config.numGenerations = 10;
        // With this threshold the evolutions here end by the generation limit or by StopsAfter,
        // which the expected return values depend on.
        config.solutionThreshold = -1;
        config.statisticsLogName = "stats";
        config.populationLogPrefix = "pop";
        config.populationLogInterval = 2;
    }

    void TearDown() override { directory.reset(); }

    std::unique_ptr<TempDirectory> directory;
};

TEST_F(PopulationLogTest, AShortEvolutionWritesItsBlocksAndDumps) {
    FitnessEnvironment<double> environment(&config);
    Fill(environment, 3);
    StopsAfter population(&config, 3);
    // Stopped by a solution, Evolve returns the generation that produced it, here 3 of the 10
    // allowed.
    EXPECT_EQ(population.Evolve(environment), 3u);

    // Generations 1 and 3 are not multiples of the interval 2, so they appear in the statistics
    // but leave no dump.
    EXPECT_EQ(Entries("."), (std::set<std::string>{"stats.txt", "pop.initial.txt", "pop.2.txt"}));
    const std::string log = ReadFile("stats.txt");
    EXPECT_EQ(Titles(log), (std::vector<std::string>{Title("initial"), Title("1"), Title("2"), Title("3")}));
    for (const char* title : {"initial", "2"}) {
        const std::string dump = ReadFile(std::string("pop.") + title + ".txt");
        EXPECT_EQ(dump.compare(0, 11, "Program 0:\n"), 0) << title;
        // Two newlines follow each program and one more ends the dump, hence three after the last
        // brace.
        EXPECT_EQ(dump.substr(dump.size() - 4), "}\n\n\n") << title;
        // A block and the dump of the same title describe the same sorted population, so the best
        // program must also be the first one dumped.
        EXPECT_EQ(FirstProgram(dump), BestProgram(log, title)) << title;
    }
}

TEST_F(PopulationLogTest, TheInitialDumpIsTheEvaluatedPopulationFittestFirst) {
    FitnessEnvironment<double> environment(&config);
    Fill(environment, 3);
    config.numGenerations = 0;
    // Both populations are built from the same seed and hence hold the same programs. The twin is
    // then evaluated and sorted by hand to give the expected dump.
    Rand::Init(4);
    Population twin(&config);
    twin.EvaluateFlaggedPrograms(environment);
    twin.SortFittestFirst();

    Rand::Init(4);
    Population population(&config);
    // With no generations to breed, the run ends after the initial population. Running out of
    // generations returns the limit plus one, here 0 + 1.
    EXPECT_EQ(population.Evolve(environment), 1u);
    EXPECT_EQ(ReadFile("pop.initial.txt"), twin.ToString(true, true) + "\n");
}

TEST_F(PopulationLogTest, StatisticsAreComputedWithoutSortingAndKeptByTheLog) {
    // Lengths 2, 2, 3 and fitness 4, 1, 2, as in the block layout below.
    config.populationSize = 3;
    config.minInitialSize = 2;
    config.maxInitialSize = 4;
    // The programs are random, so the lengths 2, 2, 3 depend on the size bounds and on the draws
    // made before this point; changing either can alter the expected mean size.
    Exposed population(&config);
    const unsigned fitness[] = {4, 1, 2};
    for (unsigned i = 0; i < 3; ++i) SetFitness(population.ProgramAt(i), fitness[i]);
    // A size of 0 marks that nothing has been logged yet. Calling Statistics does not fill this
    // record; LogStatistics does.
    EXPECT_EQ(population.LatestStatistics().size, 0u);
    const GenerationStatistics<double> statistics = population.Statistics();
    EXPECT_EQ(statistics.size, 3u);
    EXPECT_EQ(statistics.diversity, 3u);
    EXPECT_EQ(statistics.meanFitness, 7.0 / 3);
    EXPECT_EQ(statistics.meanSize, 7.0 / 3);
    // Index 0 still holds the first fitness assigned, so computing the statistics left the order
    // alone.
    EXPECT_EQ(population.ProgramAt(0)->Fitness(), 4.0) << "the order is the log's business";
    population.LogStatistics("three.txt", "7");
    const GenerationStatistics<double>& logged = population.LatestStatistics();
    EXPECT_EQ(logged.size, statistics.size);
    EXPECT_EQ(logged.diversity, statistics.diversity);
    EXPECT_EQ(logged.meanFitness, statistics.meanFitness);
    EXPECT_EQ(logged.meanSize, statistics.meanSize);
}

TEST_F(PopulationLogTest, StatisticsBlockLayout) {
    {
        // Four copies of the empty program: one distinct text.
        config.populationSize = 4;
        config.minInitialSize = config.maxInitialSize = 0;
        Exposed population(&config);
        for (unsigned i = 0; i < 4; ++i) SetFitness(population.ProgramAt(i), 2);
        population.LogStatistics("same.txt", "initial");
        // The fitness line is part of the compared text, so equal fitness is needed for the four
        // programs to count as one. Five newlines close the block after the program.
        EXPECT_EQ(ReadFile("same.txt"), Title("initial") +
                                            "\n"
                                            "Diversity:       1 / 4\n"
                                            "Average Fitness: 2\n"
                                            "Average Size:    0\n"
                                            "\n"
                                            "Current Best Program:\n"
                                            "// Fitness Information: 2\n" +
                                            header + "}\n\n\n\n\n");
    }
    {
        // Lengths 2, 2, 3 and fitness 4, 1, 2: fractional means.
        config.populationSize = 3;
        config.minInitialSize = 2;
        config.maxInitialSize = 4;
        Exposed population(&config);
        const unsigned fitness[] = {4, 1, 2};
        for (unsigned i = 0; i < 3; ++i) SetFitness(population.ProgramAt(i), fitness[i]);
        // Taken before logging, because LogStatistics sorts and moves the program with fitness 1
        // from index 1 to index 0.
        const std::string best = population.ProgramAt(1)->ToString(true, true);
        population.LogStatistics("three.txt", "7");
        // Both means are 7 / 3, printed with the stream's default six significant digits.
        EXPECT_EQ(ReadFile("three.txt"), Title("7") +
                                             "\n"
                                             "Diversity:       3 / 3\n"
                                             "Average Fitness: 2.33333\n"
                                             "Average Size:    2.33333\n"
                                             "\n"
                                             "Current Best Program:\n" +
                                             best + "\n\n\n\n\n");
        EXPECT_EQ(population.ProgramAt(0)->Fitness(), 1.0) << "left sorted fittest first";
    }
    {
        // The numbers as the global locale writes them: a decimal comma,
        // and a separator between every two digits.
        struct Punctuation : QuorinTest::CommaPunctuation {
            char do_thousands_sep() const override { return '.'; }
            // The byte value 1 means groups of one digit, so 12 is written as 1.2.
            std::string do_grouping() const override { return "\1"; }
        };
        config.populationSize = 12;
        config.minInitialSize = config.maxInitialSize = 0;
        Exposed population(&config);
        // The fitness values 0 to 11 sum to 66, and 66 / 12 gives the 5,5 expected below.
        for (unsigned i = 0; i < 12; ++i) SetFitness(population.ProgramAt(i), i);
        // A stream takes the global locale when it is constructed, so this must come before the
        // log call. The locale object owns the new facet and deletes it.
        const std::locale previous = std::locale::global(std::locale(std::locale::classic(), new Punctuation));
        population.LogStatistics("local.txt", "3");
        // Restored before the checks so that later streams and tests format numbers as usual.
        std::locale::global(previous);
        EXPECT_EQ(ReadFile("local.txt"), Title("3") +
                                             "\n"
                                             "Diversity:       1.2 / 1.2\n"
                                             "Average Fitness: 5,5\n"
                                             "Average Size:    0\n"
                                             "\n"
                                             "Current Best Program:\n"
                                             "// Fitness Information: 0\n" +
                                             header + "}\n\n\n\n\n");
    }
    {
        config.populationSize = 0;
        Exposed population(&config);
        population.LogStatistics("empty.txt", "none");
        // Without programs the means are written as 0 rather than divided by a zero count, and the
        // best program is empty text followed by the usual five newlines.
        EXPECT_EQ(ReadFile("empty.txt"), Title("none") +
                                             "\n"
                                             "Diversity:       0 / 0\n"
                                             "Average Fitness: 0\n"
                                             "Average Size:    0\n"
                                             "\n"
                                             "Current Best Program:\n"
                                             "\n\n\n\n\n");
    }
}

TEST_F(PopulationLogTest, DiversityCountsWholeTexts) {
    // Programs without instructions differ only in their fitness line.
    const struct Case {
        // In the last case the two equal values are not neighbours: 3, 1, 2, 0, 1 has four
        // distinct values among five programs.
        std::vector<unsigned> fitness;
        const char* line;
    } cases[] = {
        {{1, 1, 1, 1}, "Diversity:       1 / 4\n"},
        {{1, 1, 2}, "Diversity:       2 / 3\n"},
        {{3, 1, 2, 0, 1}, "Diversity:       4 / 5\n"},
    };
    int n = 0;
    for (const Case& c : cases) {
        config.populationSize = static_cast<unsigned>(c.fitness.size());
        config.minInitialSize = config.maxInitialSize = 0;
        Exposed population(&config);
        for (unsigned i = 0; i < population.Size(); ++i) SetFitness(population.ProgramAt(i), c.fitness[i]);
        // The statistics file is appended to, so each case needs its own name or it would also
        // find the blocks of earlier cases.
        const std::string name = "diversity" + std::to_string(n++) + ".txt";
        population.LogStatistics(name, "t");
        EXPECT_NE(ReadFile(name).find("\n" + std::string(c.line)), std::string::npos) << c.line;
    }
}

TEST_F(PopulationLogTest, WhichLogCallsWriteADump) {
    // A numbered dump is due when the generation is a multiple of a nonzero interval. Generation 0
    // therefore counts for interval 3 but not for interval 0.
    const struct Case {
        unsigned interval;
        unsigned generation;
        const char* dump;  // null: none
    } cases[] = {
        {2, 4, "p0.4.txt"}, {2, 3, nullptr}, {1, 3, "p2.3.txt"},
        {3, 0, "p3.0.txt"}, {0, 0, nullptr},  // no numbered dumps when the interval is 0
        {0, 5, nullptr},
    };
    Exposed population(&config);
    for (unsigned i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        const Case& c = cases[i];
        // An empty directory per case lets the check compare the complete set of files.
        TempDirectory fresh;
        config.populationLogInterval = c.interval;
        // The prefix carries the row index, and the expected names in the table contain it, so
        // reordering rows means renaming them.
        config.populationLogPrefix = "p" + std::to_string(i);
        population.Log(c.generation);
        std::set<std::string> expected{"stats.txt"};
        if (c.dump != nullptr) expected.insert(c.dump);
        EXPECT_EQ(Entries("."), expected) << "interval " << c.interval << ", generation " << c.generation;
        EXPECT_EQ(Titles(ReadFile("stats.txt")), std::vector<std::string>{Title(std::to_string(c.generation))});
    }
    {
        TempDirectory fresh;
        config.populationLogInterval = 0;
        config.populationLogPrefix = "q";
        // A log call with a text title writes its dump even though the interval is 0.
        population.Log(std::string("named"));
        EXPECT_EQ(Entries("."), (std::set<std::string>{"stats.txt", "q.named.txt"}));
    }
}

TEST_F(PopulationLogTest, TheStatisticsLogIsAppendedAndDumpsAreRewritten) {
    // The temporary stream closes at the end of the statement, so the text is on disk before the
    // population logs.
    std::ofstream("stats.txt") << "earlier run\n";
    std::ofstream("pop.initial.txt") << "an old population that is much longer than the new text would be\n";
    Exposed population(&config);
    population.RandomiseFitness();
    population.Log(std::string("initial"));
    population.Log(std::string("initial"));

    const std::string log = ReadFile("stats.txt");
    EXPECT_EQ(log.compare(0, 12, "earlier run\n"), 0);
    EXPECT_EQ(Titles(log), (std::vector<std::string>{Title("initial"), Title("initial")}));
    // Equality with the whole text shows that nothing of the longer old content, nor of the first
    // of the two dumps, remains.
    EXPECT_EQ(ReadFile("pop.initial.txt"), population.ToString(true, true) + "\n");
}

TEST_F(PopulationLogTest, EmptyNames) {
    config.statisticsLogName = "";
    config.populationLogPrefix = "";
    config.populationLogInterval = 1;
    Exposed population(&config);
    population.Log(std::string("initial"));
    population.Log(1u);
    // Empty names are used as they are, leaving the suffixes, and the dot before the title, to
    // form the file names.
    EXPECT_EQ(Entries("."), (std::set<std::string>{".txt", ".initial.txt", ".1.txt"}));
}

TEST_F(PopulationLogTest, FilesThatCannotBeOpenedAreSkipped) {
    config.statisticsLogName = "missing/stats";
    config.populationLogPrefix = "missing/pop";
    config.populationLogInterval = 1;
    Exposed population(&config);
    // Fitness falls with the index, the reverse of the sorted order, so a 0 at the front
    // afterwards proves that sorting happened even though no file could be opened.
    for (unsigned i = 0; i < population.Size(); ++i) SetFitness(population.ProgramAt(i), 9 - i);
    population.Log(std::string("initial"));
    population.Log(1u);
    EXPECT_EQ(population.ProgramAt(0)->Fitness(), 0.0) << "still sorted";

    FitnessEnvironment<double> environment(&config);
    Fill(environment, 3);
    config.numGenerations = 2;
    // The evolution runs through both generations despite the failed writes and returns 2 + 1.
    EXPECT_EQ(population.Evolve(environment), 3u);
    EXPECT_TRUE(Entries(".").empty());
}

TEST_F(PopulationLogTest, PopulationText) {
    config.populationSize = 2;
    Exposed population(&config);
    population.RandomiseFitness();
    const std::string first = population.ProgramAt(0)->ToString(true, false);
    const std::string second = population.ProgramAt(1)->ToString(true, false);
    // The first argument of ToString turns the fitness line on, and the second turns on the
    // commenting of introns.
    EXPECT_EQ(population.ToString(true, false), "Program 0:\n" + first + "\n\nProgram 1:\n" + second + "\n\n");
    // Without the fitness line the function header follows the program's title at once.
    EXPECT_EQ(population.ToString(false, false).compare(0, 11 + header.size(), "Program 0:\n" + header), 0);

    // Takes the file name as given, with no prefix or suffix added, unlike the dumps made by Log.
    population.LogPopulation("dump.txt");
    EXPECT_EQ(ReadFile("dump.txt"), population.ToString(true, true) + "\n");
}

TEST_F(PopulationLogTest, DumpsListTheFittestFirst) {
    Exposed population(&config);
    for (unsigned i = 0; i < population.Size(); ++i) SetFitness(population.ProgramAt(i), 9 - i);
    // Index 9 receives fitness 9 - 9 = 0, the lowest. Its text is taken before Log reorders the
    // programs.
    const std::string fittest = population.ProgramAt(9)->ToString(true, true);
    population.Log(std::string("initial"));
    EXPECT_EQ(FirstProgram(ReadFile("pop.initial.txt")), fittest);
}

/// An evolution on the bundled iris training set, three classes.
class IrisEvolution : public PopulationLogTest {
protected:
    // The base setup runs first because the values below replace some of its settings. Its
    // directory, log names and dump interval of 2 stay in force.
    void SetUp() override {
        PopulationLogTest::SetUp();
        config.numRegisters = 3;
        config.minInitialSize = 2;
        config.maxInitialSize = 6;
        config.maxProgramSize = 8;
        config.populationSize = 20;
        config.numGenerations = 5;
        config.solutionThreshold = 0;
    }

    /// Runs the evolution in a fresh directory; returns its result and
    /// leaves the files there.
    unsigned Run() {
        FitnessEnvironment<double> environment(&config);
        std::ifstream in(std::string(QUORIN_DATA_DIR) + "/iris.train.pat");
        for (std::string line; std::getline(in, line);)
            if (!line.empty()) environment.AddCase(MultiClassFitnessCase<double>::Generate(line));
        // A data file that cannot be opened yields no lines, so this check reports it instead of
        // letting the evolution run on nothing.
        EXPECT_GT(environment.NumberOfCases(), 0u);
        // Seeding right before the population is built makes each call draw the same sequence,
        // which the repeated run relies on.
        Rand::Init(1);
        Population population(&config);
        return population.Evolve(environment);
    }
};

TEST_F(IrisEvolution, WritesTheLogsOfEveryGenerationAndRepeatsExactly) {
    const unsigned result = Run();
    ASSERT_GE(result, 1u);
    ASSERT_LE(result, 6u);
    // A result of 6 means the 5 generations ran out, so the last one logged is 5. A smaller result
    // is the generation in which a solution appeared, itself logged.
    const unsigned last = result == 6 ? 5 : result;

    std::vector<std::string> titles{Title("initial")};
    std::set<std::string> files{"stats.txt", "pop.initial.txt"};
    for (unsigned generation = 1; generation <= last; ++generation) {
        titles.push_back(Title(std::to_string(generation)));
        if (generation % 2 == 0) files.insert("pop." + std::to_string(generation) + ".txt");
    }
    EXPECT_EQ(Titles(ReadFile("stats.txt")), titles);
    EXPECT_EQ(Entries("."), files);

    std::vector<std::string> contents;
    // The set iterates in sorted order, so these contents line up with those read after the second
    // run.
    for (const std::string& name : files) contents.push_back(ReadFile(name));
    {
        // The second run needs its own directory; in the first one its statistics would be
        // appended to the existing log.
        TempDirectory again;
        EXPECT_EQ(Run(), result);
        std::vector<std::string> repeated;
        for (const std::string& name : files) repeated.push_back(ReadFile(name));
        EXPECT_EQ(repeated, contents);
    }
}

}  // namespace
