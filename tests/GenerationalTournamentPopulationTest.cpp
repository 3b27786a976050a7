/*
 * Checks how a population breeds its next generation: copies of the fittest programs come first,
 * and genetic operators, whose parents come from tournaments, fill the rest. Lower fitness is
 * better throughout. Many tests seed the random generator, run an operation and compare the next
 * raw draw with the expected one, so the number and order of draws are part of the tested
 * behaviour, not just the result. The larger tests replay the rules by hand from the same seed and
 * demand the same outcome.
 */
#include "GenerationalTournamentPopulation.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "Config.h"
#include "FitnessEnvironment.h"
#include "Population.h"
#include "Program.h"
#include "TestSupport.h"

using namespace Quorin;
using QuorinTest::RawDrawAfter;

namespace {

typedef MultiClassProgram<double> Program;
typedef GenerationalTournamentPopulation<Program, double> Population;
// A pointer to a const operator of the base class, so that the replay can pick operators from a
// table. The program it returns belongs to the caller.
typedef Program* (IPopulation<Program, double>::*Operator)() const;

/// Lets a test read the programs by index.
class Exposed : public Population {
public:
    using Population::Population;
    using IPopulation<Program, double>::ProgramAt;
};

class GenerationalTournamentPopulationTest : public QuorinTest::OneRegisterPopulationTest {
protected:
    // The proportion is a static member shared by all populations in the process, so a test that
    // changes it would otherwise alter the tests that run after it.
    void TearDown() override { Population::proportionElitism = 0.25; }

    /// A population of `fitness.size()` programs of no instructions with
    /// these fitness values.
    std::unique_ptr<Exposed> WithFitness(const std::vector<unsigned>& fitness) {
        // This overwrites the fixture's config, and the population keeps using that config, so the
        // sizes set here also hold for whatever the test does next.
        config.populationSize = static_cast<unsigned>(fitness.size());
        // With both limits at 0 the programs start without instructions, so tests tell them apart
        // by index and fitness.
        config.minInitialSize = config.maxInitialSize = 0;
        std::unique_ptr<Exposed> population(new Exposed(&config));
        for (unsigned i = 0; i < population->Size(); ++i) SetFitness(population->ProgramAt(i), fitness[i]);
        return population;
    }

    // Renders a population as one string, with each program's text and whether its fitness is
    // still valid, so two generations can be compared in one assertion.
    static std::string Text(const Exposed& population) {
        std::string text;
        for (unsigned i = 0; i < population.Size(); ++i) {
            text += population.ProgramAt(i)->ToString(true, true);
            text += population.ProgramAt(i)->FitnessStatusReference() ? " current\n" : " stale\n";
        }
        return text;
    }
};

TEST_F(GenerationalTournamentPopulationTest, SchemeConstants) {
    EXPECT_EQ(Population::proportionElitism, 0.25);
    EXPECT_EQ(Population::tournamentSize, 3u);
}

TEST_F(GenerationalTournamentPopulationTest, ATournamentOfOneReturnsItWithoutDrawing) {
    std::unique_ptr<Exposed> population = WithFitness({7});
    Rand::Init(2);
    EXPECT_EQ(population->SelectProgByFitness(), population->ProgramAt(0));
    // Read straight after the call under test: if it equals the first raw draw after seeding with
    // 2, the selection drew nothing.
    const int next = std::rand();
    EXPECT_EQ(next, RawDrawAfter(2, 0));
}

TEST_F(GenerationalTournamentPopulationTest, TournamentRules) {
    // Replays the rule: a first contestant, then challengers until there
    // have been three contestants (or as many as there are programs); a
    // challenger equal to the current winner is redrawn; only a strictly
    // fitter challenger takes over.
    const struct Case {
        std::vector<unsigned> fitness;
        int alwaysWins;  // -1: depends on the draws
    } cases[] = {
        {{1, 2}, 0},                    // two programs: the fitter always wins
        {{2, 1}, 1},     {{2, 2}, -1},  // a tie keeps the first contestant
        {{4, 4, 4}, -1}, {{5, 3, 4}, -1}, {{3, 1, 2, 1, 5}, -1}, {{6, 5, 4, 3, 2, 1, 0, 9, 8, 7}, -1},
    };
    // Counts repeated indices over all cases and seeds, so the last check can prove that the
    // redraw branch really ran.
    unsigned redraws = 0;
    for (const Case& c : cases) {
        std::unique_ptr<Exposed> population = WithFitness(c.fitness);
        const unsigned size = population->Size();
        for (unsigned seed = 1; seed <= 30; ++seed) {
            std::srand(seed);
            // Starts at 1 for the first contestant. Redraws count too, since each of them uses up
            // a raw draw.
            unsigned draws = 1;
            unsigned winner = static_cast<unsigned>(std::rand()) % size;
            // The counter k moves on only when a challenger is accepted. With two programs the
            // loop therefore ends after both have met, which is why the fitter one is certain to
            // win there.
            for (unsigned k = 1; k < 3 && k < size;) {
                const unsigned challenger = static_cast<unsigned>(std::rand()) % size;
                ++draws;
                // Just the current winner is excluded. With fitness 5, 3, 4, program 0 can lose to
                // program 1 and then be drawn again as the third contestant.
                if (challenger == winner) {
                    ++redraws;
                    continue;
                }
                // Strictly less: on a tie the earlier contestant stays, so replacing this by
                // less-or-equal would change the winner for 4, 4, 4.
                if (c.fitness[challenger] < c.fitness[winner]) winner = challenger;
                ++k;
            }

            // Seeding again with the same value makes the population see the very draws that the
            // replay above has used.
            Rand::Init(seed);
            const Program* selected = population->SelectProgByFitness();
            const int next = std::rand();
            EXPECT_EQ(selected, population->ProgramAt(winner)) << size << " programs, seed " << seed;
            EXPECT_EQ(next, RawDrawAfter(seed, draws)) << size << " programs, seed " << seed;
            if (c.alwaysWins >= 0) {
                EXPECT_EQ(selected, population->ProgramAt(c.alwaysWins));
            }
        }
    }
    EXPECT_GT(redraws, 0u) << "no seed value repeated an index";
}

TEST_F(GenerationalTournamentPopulationTest, AddEliteSortsAndAppendsCopiesOfTheFittest) {
    std::unique_ptr<Exposed> population = WithFitness({4, 2, 7, 1, 3, 9, 5, 8, 6, 0});
    // The second count exceeds the ten programs and must be cut to ten. It also runs on a
    // population that the first round has already sorted.
    for (unsigned count : {3u, 20u}) {
        std::vector<Program*> next;
        population->AddElite(count, next);
        const unsigned expected = count < 10 ? count : 10;
        ASSERT_EQ(next.size(), expected);
        for (unsigned i = 0; i < expected; ++i) {
            // The addresses must differ because the copies and the originals are deleted
            // separately, by the loop below and by the population.
            EXPECT_NE(next[i], population->ProgramAt(i));
            // The fitness values are 0 to 9, each once, so after sorting the program at index i
            // has fitness i.
            EXPECT_EQ(next[i]->Fitness(), double(i));
            EXPECT_TRUE(next[i]->FitnessStatusReference());
            EXPECT_EQ(next[i]->ToString(true, true), population->ProgramAt(i)->ToString(true, true));
        }
        // AddElite reorders the population itself. Code that holds indices from before the call
        // would then reach other programs.
        for (unsigned i = 0; i < population->Size(); ++i) EXPECT_EQ(population->ProgramAt(i)->Fitness(), double(i));
        for (Program* program : next) delete program;
    }
}

TEST_F(GenerationalTournamentPopulationTest, IteratePopulationFollowsItsDrawOrder) {
    // Twin populations from one seed value: one breeds by IteratePopulation,
    // the other by hand in the documented order, with the operator picked by
    // the running weights 10, 20, 40, 60, 80, 90, 100.
    const Operator operators[] = {&Population::MacroMutation,          &Population::MicroMutation,
                                  &Population::CrossoverFree,          &Population::CrossoverGA,
                                  &Population::CrossoverHomologous,    &Population::AddRandomInstruction,
                                  &Population::RemoveRandomInstruction};
    // Six bounds serve seven operators: a target of 90 or more passes them all and lands on the
    // last one, RemoveRandomInstruction.
    const double bounds[] = {10, 20, 40, 60, 80, 90};
    const struct Case {
        // The elites column must agree with the proportion of 0.25 rounded down: 10 programs give
        // 2, 7 give 1, and 3 give none.
        unsigned size, minimum, maximum, maxProgramSize, elites;
    } cases[] = {
        {10, 2, 4, 4, 2}, {10, 4, 6, 3, 2},  // elites too long are culled as well
        {7, 1, 3, 3, 1},  {3, 2, 4, 4, 0},  {1, 4, 4, 4, 0},
    };
    for (const Case& c : cases) {
        config.minInitialSize = c.minimum;
        config.maxInitialSize = c.maximum;
        config.maxProgramSize = c.maxProgramSize;
        for (unsigned seed = 1; seed <= 10; ++seed) {
            config.populationSize = c.size;
            Rand::Init(100 + seed);
            Exposed bred(&config);
            // Construction draws random programs, so the generator is seeded anew to make the
            // second population an exact twin of the first.
            Rand::Init(100 + seed);
            Exposed byHand(&config);
            for (unsigned i = 0; i < c.size; ++i) {
                // Gives the twins equal fitness values with ties among them. For seed 1 the first
                // five are 1, 3, 0, 2, 4, and then they repeat.
                SetFitness(bred.ProgramAt(i), (i * 7 + seed) % 5);
                SetFitness(byHand.ProgramAt(i), (i * 7 + seed) % 5);
            }
            config.populationSize = 2;  // only sizes a reservation from now on

            Rand::Init(seed);
            std::vector<std::unique_ptr<Program>> next;
            {
                std::vector<Program*> elites;
                // Comes before any breeding because it sorts the population, and the tournaments
                // that follow draw indices into the sorted order.
                byHand.AddElite(c.elites, elites);
                for (Program* elite : elites) next.emplace_back(elite);
            }
            while (next.size() < byHand.Size()) {
                // One draw picks the operator before the operator makes its own draws. A target of
                // 35 passes 10 and 20 and stops at 40, giving CrossoverFree; a target of exactly
                // 10 goes on to the second operator.
                const double target = Rand::Uniform() * 100.0;
                unsigned pick = 0;
                while (pick < 6 && !(bounds[pick] > target)) ++pick;
                next.emplace_back((byHand.*operators[pick])());
            }
            // Culling waits until the generation is full. Culling each program as it is made would
            // mix its draws with those of the operators and change the programs bred later.
            for (auto& program : next) program->RandomlyCullToSize(c.maxProgramSize);
            // Taken before the texts are built, so it marks the generator's position right after
            // the last cull.
            const int expectedNext = std::rand();
            std::string expected;
            for (auto& program : next) {
                expected += program->ToString(true, true);
                expected += program->FitnessStatusReference() ? " current\n" : " stale\n";
            }

            Rand::Init(seed);
            bred.IteratePopulation();
            const int actualNext = std::rand();
            EXPECT_EQ(Text(bred), expected) << c.size << " programs, seed " << seed;
            EXPECT_EQ(actualNext, expectedNext) << c.size << " programs, seed " << seed;
            ASSERT_EQ(bred.Size(), c.size);
            for (unsigned i = 0; i < bred.Size(); ++i) EXPECT_LE(bred.ProgramAt(i)->Size(), c.maxProgramSize);
        }
    }
}

TEST_F(GenerationalTournamentPopulationTest, ElitesKeepTheirFitnessWithoutEvaluation) {
    // Ten programs at the default proportion give two elites, and the values run from worst to
    // best, so the sort has to move them.
    std::unique_ptr<Exposed> population = WithFitness({9, 8, 7, 6, 5, 4, 3, 2, 1, 0});
    population->SortFittestFirst();
    // Kept as text because IteratePopulation replaces the programs, after which pointers into the
    // old generation must not be used.
    const std::string fittest = population->ProgramAt(0)->ToString(true, true);
    const std::string second = population->ProgramAt(1)->ToString(true, true);

    population->IteratePopulation();
    FitnessEnvironment<double> environment(&config);
    Fill(environment, 5);
    // Evaluation gives 5 to the programs it scores, as the last loop shows. The elites carry a
    // valid fitness and are passed over, so their text stays as it was.
    population->EvaluateFlaggedPrograms(environment);

    ASSERT_EQ(population->Size(), 10u);
    EXPECT_EQ(population->ProgramAt(0)->ToString(true, true), fittest);
    EXPECT_EQ(population->ProgramAt(1)->ToString(true, true), second);
    for (unsigned i = 2; i < 10; ++i) EXPECT_EQ(population->ProgramAt(i)->Fitness(), 5.0) << i;
}

// Ten programs at 0.25 give 2.5, so two elites; four at 0.2 give 0.8, so none; four at 1.5 give 6,
// cut to four; a negative product counts as none.
TEST_F(GenerationalTournamentPopulationTest, EliteCount) {
    const struct Case {
        unsigned size;
        double proportion;
        unsigned elites;
    } cases[] = {
        {1, 0.25, 0},  {3, 0.25, 0},  {4, 0.25, 1}, {7, 0.25, 1},
        {10, 0.25, 2}, {11, 0.25, 2}, {4, 0.2, 0},  // below one program
        {4, 1.5, 4},                                // clamped to the population
        {5, -1.0, 0},
    };
    for (const Case& c : cases) {
        Population::proportionElitism = c.proportion;
        config.populationSize = c.size;
        Exposed population(&config);
        for (unsigned i = 0; i < c.size; ++i) SetFitness(population.ProgramAt(i), i);
        population.IteratePopulation();
        // Elites can be counted by their status: a copy keeps its valid fitness, while a freshly
        // bred program is flagged for evaluation.
        unsigned current = 0;
        for (unsigned i = 0; i < population.Size(); ++i)
            if (population.ProgramAt(i)->FitnessStatusReference()) ++current;
        EXPECT_EQ(current, c.elites) << c.size << " programs, proportion " << c.proportion;
        EXPECT_EQ(population.Size(), c.size);
    }
}

TEST_F(GenerationalTournamentPopulationTest, AWholeEliteGenerationDrawsNothing) {
    Population::proportionElitism = 1.5;
    Exposed population(&config);
    for (unsigned i = 0; i < population.Size(); ++i) SetFitness(population.ProgramAt(i), 9 - i);
    // IteratePopulation sorts as it takes elites, so the text must be taken from sorted programs
    // or the order alone would make it differ.
    population.SortFittestFirst();
    const std::string before = Text(population);
    Rand::Init(6);
    population.IteratePopulation();
    const int next = std::rand();
    // With the generation filled by elites there is no operator to pick and no tournament to hold,
    // so the generator has not moved.
    EXPECT_EQ(next, RawDrawAfter(6, 0));
    EXPECT_EQ(Text(population), before);
}

TEST_F(GenerationalTournamentPopulationTest, APopulationsOwnValuesOverrideTheStaticMembersForItAlone) {
    Exposed own(&config), shared(&config);
    EXPECT_EQ(own.ProportionElitism(), 0.25);
    EXPECT_EQ(own.TournamentSize(), 3u);
    own.SetProportionElitism(1.5);
    own.SetTournamentSize(1);
    // Changed after both populations were built: the shared one follows at once, so the static
    // value is read when needed and not stored at construction.
    Population::proportionElitism = 0.5;  // still seen by a population without its own
    EXPECT_EQ(own.ProportionElitism(), 1.5);
    EXPECT_EQ(shared.ProportionElitism(), 0.5);
    EXPECT_EQ(shared.TournamentSize(), 3u);
    EXPECT_EQ(Population::tournamentSize, 3u);

    Rand::Init(6);
    // A tournament of one among several programs still draws its contestant, hence one draw,
    // unlike the case of a population with a single program.
    own.SelectProgByFitness();
    EXPECT_TRUE(QuorinTest::DrewExactly(6, 1)) << "a tournament of one contestant";
    // Gives the programs a valid fitness before iterating, since the elites are chosen by sorting
    // on it.
    for (unsigned i = 0; i < own.Size(); ++i) SetFitness(own.ProgramAt(i), 9 - i);
    Rand::Init(6);
    own.IteratePopulation();
    EXPECT_TRUE(QuorinTest::DrewExactly(6, 0)) << "a whole elite generation";
}

TEST_F(GenerationalTournamentPopulationTest, AnEmptyPopulationStaysEmpty) {
    config.populationSize = 0;
    Exposed population(&config);
    Rand::Init(6);
    population.IteratePopulation();
    const int next = std::rand();
    EXPECT_EQ(next, RawDrawAfter(6, 0));
    EXPECT_EQ(population.Size(), 0u);
    // There is no index to draw from, so selection returns null, and callers must be ready for
    // that when a population may be empty.
    EXPECT_EQ(population.SelectProgByFitness(), nullptr);
}

}  // namespace
