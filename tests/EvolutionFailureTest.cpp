// An evolution that throws part-way: after a first successful generation the
// environment gains a case that is not a multi-class case, so the next
// evaluation fails. The exact message must reach the caller, the logs must
// hold what was logged before, and the population must stay whole and
// usable. Under the sanitizer build the leak checker proves that nothing
// (programs, offspring, cases) is lost on the way out.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "Config.h"
#include "FitnessCase.h"
#include "FitnessEnvironment.h"
#include "GenerationalTournamentPopulation.h"
#include "Program.h"
#include "Rand.h"
#include "TestSupport.h"

using namespace Quorin;
using QuorinTest::ExpectThrowsMessage;
using QuorinTest::PlainCase;
using QuorinTest::ReadFile;

namespace {

typedef double T;
typedef GenerationalTournamentPopulation<MultiClassProgram<T>, T> Population;

const char* const notMultiClass = "Error: tried to pass a non-multi class fitness case to UpdateError";

/// Calls `afterLog` once every generation has been logged.
class Hooked : public Population {
public:
    using Population::Population;
    void Log(unsigned generation) override {
        Population::Log(generation);
        if (afterLog) afterLog(generation);
    }
    std::function<void(unsigned)> afterLog;
};

/// The titles of the statistics blocks in `log`, in order, joined by blanks.
std::string Titles(const std::string& log) {
    const std::string rule = "############################## ";
    std::string titles;
    for (std::size_t at = log.find(rule); at != std::string::npos; at = log.find(rule, at + 1)) {
        const std::size_t start = at + rule.size();
        if (!titles.empty()) titles += " ";
        titles += log.substr(start, log.find(' ', start) - start);
        at = log.find('\n', at);
    }
    return titles;
}

class EvolutionFailureTest : public QuorinTest::Seeded {
protected:
    void SetUp() override {
        QuorinTest::Seeded::SetUp();
        config.numRegisters = 3;
        config.numFeatures = 2;
        QuorinTest::AddAllFactories(config);
        config.minInitialSize = 2;
        config.maxInitialSize = 5;
        config.maxProgramSize = 10;
        config.populationSize = 12;
        config.numGenerations = 4;
        config.populationLogInterval = 1;
        config.solutionThreshold = -1;  // never reached
        config.statisticsLogName = "stats";
        config.populationLogPrefix = "pop";
    }

    void AddCases(FitnessEnvironment<T>& environment) {
        for (const char* line : {"a x y 0 zero 0.1 0.9", "b x y 1 one 0.5 0.5", "c x y 2 two 0.9 0.1"})
            environment.AddCase(MultiClassFitnessCase<T>::Generate(line));
    }

    Config<T> config;
};

TEST_F(EvolutionFailureTest, ACaseThatIsNotMultiClassStopsTheRunWithItsMessage) {
    const struct Case {
        const char* name;
        bool betweenRuns;    ///< added after a whole Evolve of one generation, else inside one
        const char* titles;  ///< statistics blocks written before the failure
    } cases[] = {
        {"added inside Evolve after generation 1", false, "initial 1"},
        {"added after an Evolve of one generation", true, "initial 1 initial"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QuorinTest::Seeded::SetUp();
        config.numGenerations = 4;  // the previous case changed it
        QuorinTest::TempDirectory directory;
        FitnessEnvironment<T> environment(&config);
        AddCases(environment);
        Hooked population(&config);
        if (c.betweenRuns) {
            config.numGenerations = 1;
            EXPECT_EQ(population.Evolve(environment), 2u);
            environment.AddCase(new PlainCase({0.5, 0.5}));
        } else {
            population.afterLog = [&](unsigned generation) {
                if (generation == 1) environment.AddCase(new PlainCase({0.5, 0.5}));
            };
        }
        ExpectThrowsMessage([&] { population.Evolve(environment); }, notMultiClass);

        EXPECT_EQ(Titles(ReadFile("stats.txt")), c.titles);
        EXPECT_TRUE(ReadFile("pop.2.txt").empty());
        // The failure came after a complete generation step.
        EXPECT_EQ(population.Size(), config.populationSize);

        // The population is still whole: it evolves on in a sound
        // environment, evaluating the programs the failure left stale.
        population.afterLog = nullptr;
        FitnessEnvironment<T> sound(&config);
        AddCases(sound);
        config.numGenerations = 2;
        EXPECT_EQ(population.Evolve(sound), 3u);
        EXPECT_EQ(population.Size(), config.populationSize);
    }
}

}  // namespace
