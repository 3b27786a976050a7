// Run under mpirun with any number of processes (CI: 3). Every process
// evolves the whole problem alone, then again with its share of the cases
// only, and the two must agree bit for bit.
#include <gtest/gtest.h>
#include <mpi.h>

#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "../TestSupport.h"
#include "GenerationalTournamentPopulation.h"
#include "mpi/DistributedPopulation.h"
#include "threads/ThreadedPopulation.h"

namespace {

using namespace Quorin;

constexpr unsigned numFeatures = 6;
constexpr unsigned numClasses = 3;

// Runs alone as the reference and is also the base that the threaded and distributed layers wrap,
// so a difference between two outcomes comes from those layers.
typedef GenerationalTournamentPopulation<MultiClassProgram<double>, double> Plain;

int Rank() {
    int rank = 0;
    MPI_Comm_rank(MPI_COMM_WORLD, &rank);
    return rank;
}

int Processes() {
    int size = 1;
    MPI_Comm_size(MPI_COMM_WORLD, &size);
    return size;
}

// The generator's seed depends only on `count`, so every process builds the same lines without
// exchanging them. Classes cycle 0, 1, 2, and feature f is centred on class * (f % 3) / 2: for
// class 2 the centres are 0, 1, 2, 0, 1, 2. Features 0 and 3 are therefore pure noise.
std::vector<std::string> Patterns(unsigned count) {
    std::mt19937 generator(11u + count);
    std::normal_distribution<double> noise(0.0, 0.8);
    std::vector<std::string> lines;
    for (unsigned i = 0; i < count; ++i) {
        std::ostringstream line;
        line << "c" << i << " 0 0 " << i % numClasses << " k";
        for (unsigned f = 0; f < numFeatures; ++f)
            line << " " << double((i % numClasses) * (f % 3)) / 2 + noise(generator);
        lines.push_back(line.str());
    }
    return lines;
}

std::unique_ptr<Config<double>> RunConfig() {
    std::unique_ptr<Config<double>> config = QuorinTest::MakeConfig(numClasses + 2, numFeatures);
    config->numOutputRegisters = numClasses;
    config->populationSize = 80;
    config->numGenerations = 8;
    config->maxProgramSize = 40;
    // A count of misses cannot go below 0, so a perfect program does not end the run early and the
    // generations are all compared.
    config->solutionThreshold = -1;
    config->populationLogInterval = 3;
    config->statisticsLogName = "run.statistics";
    config->populationLogPrefix = "run.population";
    return config;
}

/// What a run leaves: its log files, its programs and the next draw.
struct Outcome {
    std::map<std::string, std::string> logs;
    std::string programs;
    // The text that Evolve threw, or empty when the run went through.
    std::string error;
    // Equal values here show that two runs also left the random generator at the same point, not
    // just with the same programs.
    int nextDraw = 0;
};

template <class Population>
std::string ProgramsText(Population& population) {
    std::ostringstream out;
    out << std::hexfloat;
    out << population.ToString(true, true);
    return out.str();
}

/// Evolves on the cases of `lines` from `first` up to `last` (the whole
/// problem alone when `distributed` is false), with `threads` threads.
Outcome Evolve(const std::vector<std::string>& lines, bool distributed, std::size_t first, std::size_t last,
               unsigned threads, double marginWeight = 0) {
    QuorinTest::TempDirectory directory;
    std::unique_ptr<Config<double>> config = RunConfig();
    config->marginWeight = marginWeight;
    FitnessEnvironment<double> environment(config.get());
    for (std::size_t i = first; i < last; ++i) environment.AddCase(new MultiClassFitnessCase<double>(lines[i]));
    Outcome outcome;
    // Each process starts from the same seed although it holds different cases; the evolution
    // stays in step only if all of them make the same random choices.
    Rand::Init(3);
    std::unique_ptr<Plain> population;
    if (distributed) {
        // The derived pointer is kept only to reach the thread settings; `population` owns the
        // object, and Evolve is then called through the base type.
        auto* shared = new DistributedPopulation<ThreadedPopulation<Plain>>(config.get());
        population.reset(shared);
        shared->SetThreads(threads);
        // Removes the lower limit on work per thread, so that even the small shares of this test
        // are split between threads.
        shared->SetMinimumWorkPerThread(0);
    } else {
        population.reset(new Plain(config.get()));
    }
    try {
        population->Evolve(environment);
    } catch (const std::string& error) {
        outcome.error = error;
    }
    // Drawn before the programs are turned into text, so that nothing done there can influence it.
    // It is recorded after a failed run as well.
    outcome.nextDraw = Rand::Int(1u << 30);
    outcome.programs = ProgramsText(*population);
    for (const auto& entry : std::filesystem::directory_iterator(directory.Path()))
        outcome.logs[entry.path().filename().string()] = QuorinTest::ReadFile(entry.path().string());
    return outcome;
}

/// The share of process `rank` of `count` cases split as `sizes` says
/// (weights, one per process).
std::pair<std::size_t, std::size_t> Share(std::size_t count, const std::vector<unsigned>& weights, int rank) {
    unsigned total = 0;
    for (unsigned w : weights) total += w;
    std::size_t first = 0;
    unsigned before = 0;
    for (int r = 0; r <= rank; ++r) {
        // With 240 cases and weights {1, 4, 7}, rank 1 gets first = 240 * 1 / 12 = 20 and ends at
        // 240 * 5 / 12 = 100. The end of one rank is the same expression as the start of the next,
        // so rounding leaves no gap or overlap. The weights must not all be 0, since the total is
        // the divisor.
        first = count * before / total;
        before += weights[static_cast<std::size_t>(r)];
    }
    return {first, count * before / total};
}

TEST(DistributedPopulationTest, EveryWayOfSharingGivesTheOneProcessRun) {
    const std::vector<std::string> lines = Patterns(240);
    // Every process computes the reference itself and compares locally, so no results have to be
    // sent around.
    const Outcome alone = Evolve(lines, false, 0, lines.size(), 1);
    ASSERT_EQ(alone.error, "");
    // Without several log files the comparison of logs below would prove very little.
    ASSERT_GT(alone.logs.size(), 2u);
    const int processes = Processes();
    struct Sharing {
        const char* name;
        std::vector<unsigned> weights;
        unsigned threads;
    };
    std::vector<unsigned> even(static_cast<std::size_t>(processes), 1), uneven, emptyFirst;
    for (int r = 0; r < processes; ++r) {
        // Three processes get the weights 1, 4 and 7.
        uneven.push_back(static_cast<unsigned>(r) * 3 + 1);
        emptyFirst.push_back(r == 0 ? 0 : 1);
    }
    const std::vector<Sharing> sharings = {{"even", even, 1},
                                           {"even, 3 threads each", even, 3},
                                           {"uneven", uneven, 1},
                                           {"rank 0 holds none", emptyFirst, 2}};
    for (const Sharing& sharing : sharings) {
        SCOPED_TRACE(sharing.name);
        // With a single process the weights would be {0}, and Share would divide by a total of 0.
        if (processes == 1 && sharing.weights[0] == 0) continue;
        const auto [first, last] = Share(lines.size(), sharing.weights, Rank());
        const Outcome shared = Evolve(lines, true, first, last, sharing.threads);
        EXPECT_EQ(shared.error, "");
        EXPECT_EQ(shared.nextDraw, alone.nextDraw);
        EXPECT_EQ(shared.programs, alone.programs);
        // Rank 0 alone writes logs, even in the sharing where it holds no cases; the other ranks
        // must leave their directories empty.
        if (Rank() == 0) {
            ASSERT_EQ(shared.logs.size(), alone.logs.size());
            for (const auto& [name, content] : alone.logs) EXPECT_EQ(content, shared.logs.at(name)) << name;
        } else {
            EXPECT_TRUE(shared.logs.empty());
        }
    }
}

TEST(DistributedPopulationTest, MarginFitnessNeedsOneProcess) {
    const std::vector<std::string> lines = Patterns(60);
    const auto [first, last] =
        Share(lines.size(), std::vector<unsigned>(static_cast<std::size_t>(Processes()), 1), Rank());
    // Misses are whole numbers and add up the same in any grouping, but a sum of fractional
    // margins can depend on how the cases are split. Several processes must therefore report an
    // error instead of evolving a slightly different run.
    const Outcome shared = Evolve(lines, true, first, last, 1, 0.01);
    if (Processes() == 1) {
        EXPECT_EQ(shared.error, "");
        EXPECT_EQ(shared.programs, Evolve(lines, false, 0, lines.size(), 1, 0.01).programs);
    } else {
        EXPECT_NE(shared.error.find("only counts of misses"), std::string::npos) << shared.error;
    }
}

/// A case whose features the measure cannot score: it is no
/// MultiClassFitnessCase.
class Unscorable : public IFitnessCase<double> {
public:
    // Has the usual number of features, so programs can read them; the failure comes only when the
    // case is scored.
    Unscorable() { features.assign(numFeatures, 0.0); }
    void MakeAbstract() const override {}
};

TEST(DistributedPopulationTest, AFailureOnOneProcessStopsEveryProcess) {
    const std::vector<std::string> lines = Patterns(60);
    const int last = Processes() - 1;
    std::unique_ptr<Config<double>> config = RunConfig();
    config->statisticsLogName = "";
    FitnessEnvironment<double> environment(config.get());
    for (const std::string& line : lines) environment.AddCase(new MultiClassFitnessCase<double>(line));
    // Here every process holds all 60 cases, and only the last rank gets a 61st that fails. The
    // others must still leave Evolve with an error, since a process that stopped alone would leave
    // them waiting for it. The failing rank keeps its own, more precise message.
    if (Rank() == last) environment.AddCase(new Unscorable);
    Rand::Init(3);
    DistributedPopulation<Plain> population(config.get());
    QuorinTest::TempDirectory directory;
    std::string error;
    try {
        population.Evolve(environment);
    } catch (const std::string& e) {
        error = e;
    }
    if (Rank() == last)
        EXPECT_EQ(error, "Error: tried to pass a non-multi class fitness case to UpdateError");
    else
        EXPECT_EQ(error, "Quorin::DistributedPopulation - the evaluation failed on another process");
}

}  // namespace

int main(int argc, char** argv) {
    // Has to come before the tests, which ask MPI for rank and size.
    MPI_Init(&argc, &argv);
    ::testing::InitGoogleTest(&argc, argv);
    // Every process reports; mpirun fails when any of them does.
    const int failed = RUN_ALL_TESTS();
    // The test result is kept in a variable because MPI must be shut down before main returns.
    MPI_Finalize();
    return failed;
}
