// Log files that cannot be opened are skipped without a report: the run
// neither throws nor changes course, so it returns the same generation and
// ends with the same population as a run whose logs could all be written.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "Config.h"
#include "FitnessCase.h"
#include "FitnessEnvironment.h"
#include "GenerationalTournamentPopulation.h"
#include "Program.h"
#include "Rand.h"
#include "TestSupport.h"

using namespace Quorin;
using QuorinTest::ReadFile;

namespace {

typedef double T;
typedef GenerationalTournamentPopulation<MultiClassProgram<T>, T> Population;

/// What a run returned and left: its result, the final population's text,
/// and every file below the working directory with its content.
struct Outcome {
    unsigned result;
    std::string population;
    std::map<std::string, std::string> files;
};

class LogFailureTest : public QuorinTest::Seeded {
protected:
    void SetUp() override {
        QuorinTest::Seeded::SetUp();
        config.numRegisters = 3;
        config.numFeatures = 2;
        QuorinTest::AddAllFactories(config);
        config.minInitialSize = 2;
        config.maxInitialSize = 6;
        config.maxProgramSize = 12;
        config.populationSize = 20;
        config.numGenerations = 30;
        config.populationLogInterval = 2;
        config.solutionThreshold = 1;
    }

    /// Evolves from seed value 7 with the logs at the given names, relative
    /// to the working directory.
    Outcome Evolve(const std::string& statisticsLogName, const std::string& populationLogPrefix) {
        config.statisticsLogName = statisticsLogName;
        config.populationLogPrefix = populationLogPrefix;
        FitnessEnvironment<T> environment(&config);
        for (const char* line : {"a x y 0 low 0.1 0.9", "b x y 0 low 0.3 0.8", "c x y 1 mid 0.5 0.5",
                                 "d x y 1 mid 0.6 0.4", "e x y 2 high 0.9 0.1", "f x y 2 high 0.8 0.2"})
            environment.AddCase(MultiClassFitnessCase<T>::Generate(line));
        Rand::Init(7);
        Population population(&config);
        Outcome run;
        run.result = population.Evolve(environment);
        run.population = population.ToString(true, true);
        for (const auto& entry : std::filesystem::recursive_directory_iterator(std::filesystem::current_path()))
            if (entry.is_regular_file())
                run.files[std::filesystem::relative(entry.path()).string()] = ReadFile(entry.path().string());
        return run;
    }

    /// The run with every log writable, in the folder "reference" (removed
    /// again), with the names relative to that folder.
    Outcome Reference() {
        std::filesystem::create_directory("reference");
        Outcome run = Evolve("reference/stats", "reference/pop");
        std::map<std::string, std::string> files;
        const std::string folder = "reference/";
        for (const auto& file : run.files)
            if (file.first.rfind(folder, 0) == 0) files[file.first.substr(folder.size())] = file.second;
        run.files = files;
        std::filesystem::remove_all("reference");
        return run;
    }

    Config<T> config;
};

TEST_F(LogFailureTest, UnopenableLogsAreSkippedAndTheRunGoesOn) {
    QuorinTest::TempDirectory directory;
    std::ofstream("plain") << "a regular file, not a folder\n";
    const Outcome reference = Reference();
    // The run must stop part-way, so that generations after the first are
    // logged (or skipped) and bred.
    ASSERT_GT(reference.result, 2u);
    ASSERT_LE(reference.result, config.numGenerations);
    ASSERT_EQ(reference.files.count("stats.txt"), 1u);
    ASSERT_EQ(reference.files.count("pop.initial.txt"), 1u);
    ASSERT_EQ(reference.files.count("pop.2.txt"), 1u);

    const struct Case {
        const char* name;
        std::string statistics, prefix;
        bool statisticsWritten, dumpsWritten;
    } cases[] = {
        {"missing folder", "missing/stats", "missing/pop", false, false},
        {"parent is a regular file", "plain/stats", "plain/pop", false, false},
        {"only the statistics log unopenable", "missing/stats", "pop", false, true},
        {"only the dumps unopenable", "stats", "plain/pop", true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome run = Evolve(c.statistics, c.prefix);
        EXPECT_EQ(run.result, reference.result);
        EXPECT_EQ(run.population, reference.population);
        EXPECT_FALSE(std::filesystem::exists("missing"));  // no folder is created

        std::map<std::string, std::string> expected = {{"plain", "a regular file, not a folder\n"}};
        for (const auto& file : reference.files) {
            const bool isStatistics = file.first == "stats.txt";
            if (isStatistics ? c.statisticsWritten : c.dumpsWritten) expected.insert(file);
        }
        EXPECT_EQ(run.files, expected);
        for (const auto& file : run.files)
            if (file.first != "plain") std::filesystem::remove(file.first);
    }
}

TEST_F(LogFailureTest, ReadOnlyFolder) {
    QuorinTest::TempDirectory directory;
    const Outcome reference = Reference();
    std::filesystem::create_directory("locked");
    chmod("locked", 0555);
    const bool writable = static_cast<bool>(std::ofstream("locked/probe"));
    if (writable) {
        // Permission bits do not bind the superuser (CI runs as root); the
        // row "parent is a regular file" above covers a path that even the
        // superuser cannot open.
        std::filesystem::remove("locked/probe");
        chmod("locked", 0755);
        GTEST_SKIP() << "a read-only folder is writable for uid " << geteuid();
    }
    const Outcome run = Evolve("locked/stats", "locked/pop");
    chmod("locked", 0755);
    EXPECT_EQ(run.result, reference.result);
    EXPECT_EQ(run.population, reference.population);
    EXPECT_TRUE(run.files.empty());
}

}  // namespace
