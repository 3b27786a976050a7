/*
 * Checks that running a population on several threads changes nothing that can be observed. A
 * plain and a threaded population start from the same seed and work on the same pattern lines, and
 * what both leave behind is compared as text: log files, programs, environment and the next random
 * draw. Rand is state shared by all of them, so it is seeded again right before each population is
 * built, and the runs follow one another. The later tests check the core counts and the parallel
 * loop by themselves, without a population.
 */
#include <gtest/gtest.h>
#include <sched.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "GenerationalTournamentPopulation.h"
#include "TestSupport.h"
#include "threads/ThreadedPopulation.h"

namespace {

using namespace Quorin;
using QuorinTest::ReadFile;
using QuorinTest::TempDirectory;

constexpr unsigned numFeatures = 8;
// Also the number of registers read back: registers 0 to 3 are compared, even in the variant that
// adds working registers.
constexpr unsigned numClasses = 4;

/// Pattern lines of `count` cases in noisy clusters, drawn from a generator
/// of their own so that the library's sequence is untouched.
std::vector<std::string> Patterns(unsigned count, unsigned features = numFeatures) {
    // The seed depends on the count, so equal calls give equal lines, while the 7 lines of one
    // call are not the first 7 of a call for 150.
    std::mt19937 generator(7u + count);
    std::normal_distribution<double> noise(0.0, 0.7);
    std::vector<std::string> lines;
    for (unsigned i = 0; i < count; ++i) {
        std::ostringstream line;
        // Name, x, y, class number and class name come before the features: case 6 starts with "c6
        // 0 0 2 k".
        line << "c" << i << " 0 0 " << i % numClasses << " k";
        // Class c centres on c * (f % 3) / 3 in feature f, so class 3 lies around 0, 1 and 2 in
        // features 0, 1 and 2. Features 0, 3 and 6 centre on 0 for every class and hold noise
        // alone. The product becomes a double before the division, which would otherwise drop the
        // fraction.
        for (unsigned f = 0; f < features; ++f)
            line << " " << double((i % numClasses) * (f % 3)) / 3 + noise(generator);
        lines.push_back(line.str());
    }
    return lines;
}

/// A case of the caller's own class.
class OwnCase : public MultiClassFitnessCase<double> {
public:
    // Adds nothing but a type of its own, which is enough to make the threaded population treat
    // the case as unknown.
    explicit OwnCase(const std::string& line) : MultiClassFitnessCase<double>(line) {}
};

/// A program of the caller's own class, evaluated by the virtual path.
class OwnProgram : public MultiClassProgram<double> {
public:
    OwnProgram(unsigned size, Config<double>* configuration) : MultiClassProgram<double>(size, configuration) {}
};

template <class Case = MultiClassFitnessCase<double>>
void AddCases(FitnessEnvironment<double>& environment, const std::vector<std::string>& lines) {
    // The environment is handed a raw pointer, and nothing in these tests deletes the cases.
    for (const std::string& line : lines) environment.AddCase(new Case(line));
}

/// Everything a batch of evaluations leaves behind, in bit-exact text.
std::string ProgramsState(const std::vector<const IProgram<double>*>& programs) {
    std::ostringstream out;
    // Hexadecimal floats write each double exactly. The default six digits would let two values
    // differing in their last bits compare equal.
    out << std::hexfloat;
    for (const IProgram<double>* program : programs) {
        // The cast only gives access to the status, which is read here and not changed.
        out << program->ToString(true, true) << "\nstatus "
            << const_cast<IProgram<double>*>(program)->FitnessStatusReference() << " fitness " << program->Fitness()
            << " registers";
        for (double value : program->OutputRegisters().values) out << " " << value;
        out << "\n";
    }
    return out.str();
}

// Not a pure read: the last step moves the environment's cursor. The registers and the current
// case are therefore written out first, and two environments that are to stay comparable must both
// be passed through here equally often.
std::string EnvironmentState(FitnessEnvironment<double>& environment, unsigned numRegisters) {
    std::ostringstream out;
    out << std::hexfloat;
    for (unsigned r = 0; r < numRegisters; ++r) out << environment.ReadRegister(r) << " ";
    out << "\n" << environment.ToString() << "\ncurrent " << (environment.CurrentCase() != nullptr);
    // One step more shows how far past the last case the cursor stands.
    out << " next " << environment.LoadNextCase();
    return out.str();
}

/// A configuration of every library part over 4 registers and 8 features,
/// logging into the current folder under `name`.
std::unique_ptr<Config<double>> LoggingConfig(const std::string& name) {
    std::unique_ptr<Config<double>> config = QuorinTest::MakeConfig(numClasses, numFeatures);
    config->populationSize = 60;
    config->numGenerations = 6;
    config->maxProgramSize = 40;
    config->solutionThreshold = -1;
    config->populationLogInterval = 2;
    // The log names carry no folder, so the files land wherever the process stands when they are
    // opened.
    config->statisticsLogName = name + ".statistics";
    config->populationLogPrefix = name + ".population";
    return config;
}

/// What one evolution leaves: every log file, the programs, the
/// environment and the next draw.
struct Outcome {
    // File contents by file name, without the folder, as each run has a temporary folder of its
    // own.
    std::map<std::string, std::string> logs;
    std::string programs;
    std::string environment;
    // The text of a std::string thrown by the evolution, empty if none was thrown.
    std::string error;
    // Equal draws after two runs show that both have taken the same share of the random sequence.
    int nextDraw = 0;
    // Stays 0 for the plain population. ExpectSame leaves it out, since it differs between runs
    // that must otherwise agree.
    unsigned threadsOfLastBatch = 0;
};

template <class Program>
using Plain = GenerationalTournamentPopulation<Program, double>;
// The plain population is a base of the threaded one. Evolve relies on this to keep either kind in
// one pointer and to run both through the same call.
template <class Program>
using Threaded = ThreadedPopulation<Plain<Program>>;

template <class Population>
std::vector<const IProgram<double>*> ProgramsOf(Population& population) {
    // A derived class may name a protected member of its base. &Access::programs has the type of a
    // pointer to the base's member, so it can be applied to a p that is no Access, without any
    // cast.
    struct Access : Population {
        static const std::vector<IProgram<double>*>& Of(const Population& p) { return p.*(&Access::programs); }
    };
    const std::vector<IProgram<double>*>& programs = Access::Of(population);
    // Copies the pointers alone: the list is good only while the population keeps these programs.
    return std::vector<const IProgram<double>*>(programs.begin(), programs.end());
}

/// Keeps a parameter out of template argument deduction.
template <class X>
struct NotDeduced {
    // A lambda is no std::function, so deducing Population from it would fail. A nested type is
    // not deduced from, so Population comes from the explicit argument or the default, and the
    // lambda is then converted.
    typedef X type;
};

/// Evolves on `lines` with `threads` threads (0: the plain population) and
/// collects the outcome; `configure` adjusts a threaded population, `adjust`
/// the configuration.
template <class Program, class Case = MultiClassFitnessCase<double>, class Population = Threaded<Program>>
Outcome Evolve(unsigned threads, const std::vector<std::string>& lines,
               const typename NotDeduced<std::function<void(Population&)>>::type& configure = {},
               const std::function<void(Config<double>&)>& adjust = {}) {
    // Made before anything that logs, because the log files are collected from this folder at the
    // end.
    TempDirectory directory;
    std::unique_ptr<Config<double>> config = LoggingConfig("run");
    // Must come before the environment and the population, which are both built from the
    // configuration.
    if (adjust) adjust(*config);
    FitnessEnvironment<double> environment(config.get());
    AddCases<Case>(environment, lines);
    Outcome outcome;
    // Seeded right before the population is built, so that draws made while building it are the
    // same in each run too.
    Rand::Init(5);
    std::unique_ptr<Plain<Program>> population;
    if (threads == 0) {
        population.reset(new Plain<Program>(config.get()));
    } else {
        Population* threaded = new Population(config.get());
        // The unique_ptr owns the population from here on. The derived pointer is kept for the
        // setters, which the plain type lacks.
        population.reset(threaded);
        threaded->SetThreads(threads);
        // Without this the default minimum could keep such small batches on one thread, and the
        // comparison would show nothing about threads.
        threaded->SetMinimumWorkPerThread(0);
        if (configure) configure(*threaded);
    }
    // A failed evolution is an outcome like any other: its state is still collected below.
    // Exceptions of other types pass through and fail the test.
    try {
        population->Evolve(environment);
    } catch (const std::string& error) {
        outcome.error = error;
    }
    // The cast is valid only for a nonzero thread count, as only then was a Population built.
    if (threads != 0) outcome.threadsOfLastBatch = static_cast<Population&>(*population).ThreadsOfLastBatch();
    outcome.nextDraw = Rand::Int(1u << 30);
    outcome.programs = ProgramsState(ProgramsOf(*population));
    outcome.environment = EnvironmentState(environment, numClasses);
    for (const auto& entry : std::filesystem::directory_iterator(directory.Path()))
        outcome.logs[entry.path().filename().string()] = ReadFile(entry.path().string());
    return outcome;
}

void ExpectSame(const Outcome& expected, const Outcome& actual) {
    EXPECT_EQ(expected.error, actual.error);
    EXPECT_EQ(expected.nextDraw, actual.nextDraw);
    EXPECT_EQ(expected.environment, actual.environment);
    EXPECT_EQ(expected.programs, actual.programs);
    // An assertion, not an expectation: with equal sizes, a file name missing on one side makes
    // at() throw in the loop below instead of going unnoticed.
    ASSERT_EQ(expected.logs.size(), actual.logs.size());
    for (const auto& [name, content] : expected.logs) EXPECT_EQ(content, actual.logs.at(name)) << name;
}

// Without an engine batches run in order, so tests expect 1 thread whatever number they set.
bool HasEngine() { return std::string(ThreadEngine()) != "none"; }

// Working registers and the centroid fitness run on every thread as well.
TEST(ThreadedPopulationTest, EveryThreadCountGivesTheSameEvolution) {
    const std::vector<std::string> lines = Patterns(300);
    const struct {
        const char* name;
        std::function<void(Config<double>&)> adjust;
    } variants[] = {
        {"all outputs", {}},
        {"working registers",
         [](Config<double>& config) {
             // 4 + 2 = 6 registers with 4 of them outputs leave two for intermediate values.
             config.numRegisters = numClasses + 2;
             config.numOutputRegisters = numClasses;
         }},
        {"centroid fitness", [](Config<double>& config) { config.centroidFitness = true; }},
        // Offspring built and old programs deleted on several threads, culls
        // among them.
        {"a population that breeds on several threads",
         [](Config<double>& config) {
             config.populationSize = 400;
             config.maxProgramSize = 24;
         }},
    };
    using Population = Threaded<MultiClassProgram<double>>;
    for (const auto& variant : variants) {
        SCOPED_TRACE(variant.name);
        // Each variant needs a reference of its own, since its changes to the configuration alter
        // the evolution.
        const Outcome reference = Evolve<MultiClassProgram<double>>(0, lines, {}, variant.adjust);
        // Guards against a comparison of two empty folders, which would pass.
        EXPECT_GT(reference.logs.size(), 3u);
        // One thread is not the plain case: it still runs through ThreadedPopulation, while 0
        // selects the plain population.
        for (unsigned threads : {1u, 2u, 3u, 8u}) {
            SCOPED_TRACE("threads " + std::to_string(threads));
            const Outcome outcome =
                Evolve<MultiClassProgram<double>>(threads, lines, std::function<void(Population&)>(), variant.adjust);
            ExpectSame(reference, outcome);
            EXPECT_EQ(outcome.threadsOfLastBatch, HasEngine() ? threads : 1u);
        }
    }
}

// Asking for 4 threads is not enough for classes the library does not know: the batch stays on one
// thread until the caller declares them safe. The results must match the plain run either way.
TEST(ThreadedPopulationTest, CallerClassesRunInOrderUnlessDeclaredSafe) {
    const std::vector<std::string> lines = Patterns(200);
    {
        SCOPED_TRACE("own program class");
        const Outcome reference = Evolve<OwnProgram>(0, lines);
        ExpectSame(reference, Evolve<OwnProgram>(4, lines));
        EXPECT_EQ(Evolve<OwnProgram>(4, lines).threadsOfLastBatch, 1u);
        const Outcome declared = Evolve<OwnProgram>(
            4, lines, [](Threaded<OwnProgram>& population) { population.SetCallerClassesThreadSafe(true); });
        ExpectSame(reference, declared);
        EXPECT_EQ(declared.threadsOfLastBatch, HasEngine() ? 4u : 1u);
    }
    {
        // Declared safe, cases of an unknown class still need a replica of
        // the caller's making.
        SCOPED_TRACE("own case class");
        typedef MultiClassProgram<double> Program;
        auto safe = [](Threaded<Program>& population) { population.SetCallerClassesThreadSafe(true); };
        const Outcome reference = Evolve<Program, OwnCase>(0, lines);
        const Outcome withoutReplica = Evolve<Program, OwnCase>(4, lines, safe);
        ExpectSame(reference, withoutReplica);
        EXPECT_EQ(withoutReplica.threadsOfLastBatch, 1u);

        // Supplies what the library cannot make by itself, an environment with copies of the
        // caller's cases, so that each thread can work on its own.
        struct Replicating : Threaded<Program> {
            using Threaded<Program>::Threaded;
            FitnessEnvironment<double>* NewEnvironmentReplica(
                const FitnessEnvironment<double>&, const std::vector<const IFitnessCase<double>*>& cases) override {
                // The unique_ptr frees the half-built replica if adding a case throws. With
                // release() the ownership goes to the caller.
                std::unique_ptr<FitnessEnvironment<double>> replica(new FitnessEnvironment<double>(this->config));
                for (const IFitnessCase<double>* c : cases)
                    replica->AddCase(new OwnCase(static_cast<const OwnCase&>(*c)));
                return replica.release();
            }
        };
        const Outcome replicated = Evolve<Program, OwnCase, Replicating>(
            4, lines, [](Replicating& population) { population.SetCallerClassesThreadSafe(true); });
        ExpectSame(reference, replicated);
        EXPECT_EQ(replicated.threadsOfLastBatch, HasEngine() ? 4u : 1u);
    }
}

// A program reading a feature that a case lacks makes the evolution throw. The threaded population
// must then leave the same error, programs, logs and random sequence as the plain one.
TEST(ThreadedPopulationTest, AMissingFeatureRunsInOrderAndFailsTheSame) {
    std::vector<std::string> lines = Patterns(120);
    // Case 50 was of class 2; its replacement is named c0 and is of class 0, with two features
    // only.
    lines[50] = Patterns(1, 2)[0];  // two features of eight
    const Outcome reference = Evolve<MultiClassProgram<double>>(0, lines);
    // Makes sure that the plain run does fail, as two successful runs would also compare equal.
    ASSERT_NE(reference.error, "");
    const Outcome threaded = Evolve<MultiClassProgram<double>>(4, lines);
    ExpectSame(reference, threaded);
    EXPECT_EQ(threaded.threadsOfLastBatch, 1u);
}

// Replicas built for one batch must not be reused unchanged once the environment has grown: the
// three rounds evaluate 150, 151 and 152 cases.
TEST(ThreadedPopulationTest, ReplicasFollowCasesAddedBetweenBatches) {
    std::unique_ptr<Config<double>> config = LoggingConfig("unused");
    const std::vector<std::string> lines = Patterns(150);
    // Two environments, because evaluating changes registers and cursor, and each population must
    // find them as its own last batch left them.
    FitnessEnvironment<double> plainCases(config.get()), threadedCases(config.get());
    AddCases(plainCases, lines);
    AddCases(threadedCases, lines);
    Rand::Init(9);
    Plain<MultiClassProgram<double>> plain(config.get());
    // Restarts the sequence, so that the second population is built from the same draws as the
    // first.
    Rand::Init(9);
    Threaded<MultiClassProgram<double>> threaded(config.get());
    threaded.SetThreads(3);
    threaded.SetMinimumWorkPerThread(0);
    const std::vector<std::string> more = Patterns(7);
    for (unsigned round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        plain.EvaluateFlaggedPrograms(plainCases);
        threaded.EvaluateFlaggedPrograms(threadedCases);
        EXPECT_EQ(ProgramsState(ProgramsOf(plain)), ProgramsState(ProgramsOf(threaded)));
        EXPECT_EQ(EnvironmentState(plainCases, numClasses), EnvironmentState(threadedCases, numClasses));
        EXPECT_EQ(threaded.ThreadsOfLastBatch(), HasEngine() ? 3u : 1u);
        // The line is parsed twice to give each environment a case object of its own.
        plainCases.AddCase(MultiClassFitnessCase<double>::Generate(more[round]));
        threadedCases.AddCase(MultiClassFitnessCase<double>::Generate(more[round]));
        // Clears the fitness in both populations so that the next round evaluates the programs
        // again, now with the added case. The casts give the two list entries one common type,
        // which the loop's list needs.
        for (auto* population : {static_cast<Plain<MultiClassProgram<double>>*>(&plain),
                                 static_cast<Plain<MultiClassProgram<double>>*>(&threaded)})
            for (const IProgram<double>* program : ProgramsOf(*population))
                const_cast<IProgram<double>*>(program)->ZeroFitness();
    }
}

// Threads would only slow the tool's runs on the Iris split down: its largest
// batch, a whole generation of the tool's longest programs, stays on one.
TEST(ThreadedPopulationTest, SmallBatchesStayOnOneThread) {
    std::unique_ptr<Config<double>> config = LoggingConfig("unused");
    config->populationSize = 1000;
    // Equal bounds leave no choice of initial size, so the amount of work does not depend on the
    // draws.
    config->minInitialSize = config->maxInitialSize = 64;
    FitnessEnvironment<double> environment(config.get());
    AddCases(environment, Patterns(105));  // the size of the Iris training split
    Rand::Init(3);
    Threaded<MultiClassProgram<double>> population(config.get());
    // Eight threads are allowed, but the minimum work per thread keeps its default, which is what
    // this test checks.
    population.SetThreads(8);
    population.EvaluateFlaggedPrograms(environment);
    EXPECT_EQ(population.ThreadsOfLastBatch(), 1u);
}

// Narrows the calling thread to one core and expects the count to follow.
TEST(ThreadedPopulationTest, AvailableCoresFollowTheAffinityMask) {
    cpu_set_t saved;
    ASSERT_EQ(sched_getaffinity(0, sizeof saved, &saved), 0);
    EXPECT_GE(AvailableCores(), 1u);
    EXPECT_LE(AvailableCores(), unsigned(CPU_COUNT(&saved)));
    // Finds the lowest core in the mask. The loop ends because a running thread has at least one
    // core set.
    int first = 0;
    while (!CPU_ISSET(first, &saved)) ++first;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
    // Kept until the old mask is back, so that a failing expectation cannot leave later tests on
    // one core.
    const unsigned cores = AvailableCores();
    ASSERT_EQ(sched_setaffinity(0, sizeof saved, &saved), 0);
    EXPECT_EQ(cores, 1u);
}

// The available cores times the share of the machine other work leaves
// free, rounded, from one to all of them.
TEST(ThreadedPopulationTest, IdleCoresLeaveOutTheBusyShareOfTheMachine) {
    // With 1.5 of 15 cores busy, 8 * 13.5 / 15 = 7.2 gives 7. With 14.5 busy, 0.27 rounds to 0 and
    // is raised to 1. A negative load gives 6 * 9 / 8 = 6.75, held to the 6 available, and with 0
    // cores online all 4 available ones count.
    const struct {
        unsigned available;
        double busy;
        unsigned online, expected;
    } cases[] = {
        {8, 0, 15, 8},   {8, 0.5, 15, 8}, {8, 1.5, 15, 7}, {8, 7.5, 15, 4}, {8, 14.5, 15, 1},  {8, 40, 15, 1},
        {15, 3, 15, 12}, {1, 0, 15, 1},   {4, 0.2, 0, 4},  {6, -1, 8, 6},   {8, 1e300, 15, 1}, {16, 0, 15, 16},
    };
    for (const auto& c : cases)
        EXPECT_EQ(detail::IdleCores(c.available, c.busy, c.online), c.expected)
            << c.available << " available, " << c.busy << " busy of " << c.online;
    // The load of the running machine is not known here, so only the bounds can be checked.
    EXPECT_GE(IdleCores(), 1u);
    EXPECT_LE(IdleCores(), AvailableCores());
}

// Covers no work at all, fewer calls than threads and many more calls than threads.
TEST(ThreadedPopulationTest, ParallelForRunsEveryIndexOnceInSlotsOfItsOwn) {
    // Slots are per-call state: two calls running at once never share one.
    for (const unsigned threads : {1u, 2u, 8u}) {
        for (const std::size_t count : {std::size_t(0), std::size_t(1), std::size_t(5), std::size_t(2000)}) {
            // Sized when built, since atomics can be neither copied nor moved. The counters start
            // at 0.
            std::vector<std::atomic<int>> runs(count);
            std::vector<std::atomic<bool>> busy(threads);
            std::atomic<bool> shared{false}, outside{false};
            detail::ParallelFor(threads, count, [&](std::size_t i, unsigned slot) {
                // Such a slot would index past the end of busy. The flag is checked after the
                // loop, and the early return also leaves the index's count at 0.
                if (slot >= threads) {
                    outside = true;
                    return;
                }
                // exchange returns the old value: true means that another call in this slot has
                // not finished yet.
                if (busy[slot].exchange(true)) shared = true;
                ++runs[i];
                busy[slot] = false;
            });
            for (std::size_t i = 0; i < count; ++i) EXPECT_EQ(runs[i].load(), 1) << threads << " threads, index " << i;
            EXPECT_FALSE(shared) << threads << " threads";
            EXPECT_FALSE(outside) << threads << " threads";
        }
    }
}

// Calls 7, 40 and 63 throw, and on several threads 40 may well do so first. The caller must still
// get the exception of 7, the one a loop in order would have met.
TEST(ThreadedPopulationTest, ParallelForRethrowsTheLowestIndexsExceptionAndRunsNestedBatches) {
    for (const unsigned threads : {1u, 4u}) {
        std::atomic<int> nested{0};
        try {
            detail::ParallelFor(threads, 64, [&](std::size_t i, unsigned) {
                // A batch started from a batch's call runs, on its thread.
                detail::ParallelFor(threads, 3, [&](std::size_t, unsigned) { ++nested; });
                // Thrown after the nested batch, so that a call that fails has also added its 3.
                if (i == 40 || i == 7 || i == 63) throw std::string("index " + std::to_string(i));
            });
            ADD_FAILURE() << "nothing thrown";
        } catch (const std::string& error) {
            // Without an engine the calls run in order and the first stops them.
            EXPECT_EQ(error, "index 7") << threads << " threads";
        }
        // Indexes 0 to 7 have to run before 7 can be known as the lowest failure: 8 calls of 3
        // each. Further calls may have started by then, hence no exact count.
        EXPECT_GE(nested.load(), 8 * 3) << threads << " threads";
    }
}

}  // namespace
