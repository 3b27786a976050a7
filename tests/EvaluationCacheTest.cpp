/*
 * Each test here builds small programs from instruction texts, evaluates them with the result
 * cache switched off to get a reference, and expects the same end state when the cache is on. The
 * fixture supplies a configuration and twenty generated cases, and lowers the cache's work
 * threshold so that such small evaluations qualify. The switch and the threshold are globals
 * shared with the library, so a scope guard and the fixture's teardown put them back. The last
 * test applies the same idea to whole evolution runs and compares the files they write.
 */
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Quorin.h"
#include "TestSupport.h"

// The compiled path may take an evaluation's result from an earlier one of
// the same effective instructions on the same cases. Whether it does must
// never show: these cases compare runs and end states with it on and off.

namespace {

using namespace Quorin;

/// Evaluates without the cache while alive.
class CacheOff {
public:
    CacheOff() { detail::evaluationCacheEnabled = false; }
    // Sets the switch to true rather than to its earlier value, so two of these must not be
    // nested: the inner one would turn the cache on while the outer is still alive.
    ~CacheOff() { detail::evaluationCacheEnabled = true; }
};

// Comparing bits is stricter than comparing doubles: 0.0 and -0.0 differ, and a NaN equals itself
// when its bits are the same.
std::uint64_t Bits(double value) {
    std::uint64_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

/// Everything an evaluation leaves behind, bit for bit.
struct EndState {
    std::uint64_t fitness;
    std::vector<bool> introns;
    std::vector<std::uint64_t> outputRegisters;
    std::vector<std::uint64_t> environmentRegisters;
    bool cursorOnACase;
    bool operator==(const EndState& o) const {
        return fitness == o.fitness && introns == o.introns && outputRegisters == o.outputRegisters &&
               environmentRegisters == o.environmentRegisters && cursorOnACase == o.cursorOnACase;
    }
};

EndState Evaluate(IProgram<double>& program, FitnessEnvironment<double>& environment) {
    // Registers and cursor left elsewhere, so that the evaluation must set them.
    for (unsigned r = 0; r < environment.NumberOfRegisters(); ++r) environment.WriteRegister(r, 99.5);
    // Callers pass the same environment again and again, so without this reset the registers and
    // cursor of the previous evaluation could already be right and hide a cached result that fails
    // to restore them.
    environment.LoadFirstCase();
    program.UpdateFitness(environment);
    EndState state;
    state.fitness = Bits(program.Fitness());
    for (const Instruction<double>* instruction : program.ConstRawAccessToTheInternalInstructions())
        state.introns.push_back(instruction->isIntron);
    for (double value : program.OutputRegisters().values) state.outputRegisters.push_back(Bits(value));
    for (unsigned r = 0; r < environment.NumberOfRegisters(); ++r)
        state.environmentRegisters.push_back(Bits(environment.ReadRegister(r)));
    // Records whether the cursor is on a case, not which one.
    state.cursorOnACase = environment.CurrentCase() != nullptr;
    return state;
}

class EvaluationCacheTest : public QuorinTest::Seeded {
protected:
    void SetUp() override {
        Seeded::SetUp();
        // These cases are too small for the cache to be worth it: it is
        // made to take them all.
        keptMinimumWork = detail::evaluationCacheMinimumWork;
        // The threshold is global and outlives the fixture, so the old value has to be saved
        // before this line for TearDown to restore.
        detail::evaluationCacheMinimumWork = 0;
        config = QuorinTest::MakeConfig(3, 2);
        environment.reset(new FitnessEnvironment<double>(config.get()));
        for (unsigned c = 0; c < 20; ++c) AddCase(c);
    }

    void AddCase(unsigned c) {
        // Classes cycle through 0, 1 and 2. The first feature rises in steps of 0.25 and the
        // second falls: c = 0 gives class 0 with (-2, 1), and c = 8 gives class 2 with (0, 1/9).
        // The first feature is negative for c below 8, so a condition such as cf[0] < 0 goes both
        // ways over the twenty cases.
        environment->AddCase(new MultiClassFitnessCase<double>(c % 3, {0.25 * c - 2, 1.0 / (c + 1)}));
    }

    Instruction<double>* Parse(const std::string& text) { return QuorinTest::ParseInstruction(config.get(), text); }

    /// A program of the given instruction texts.
    std::unique_ptr<MultiClassProgram<double>> Program(const std::vector<std::string>& texts) {
        std::unique_ptr<MultiClassProgram<double>> program(new MultiClassProgram<double>(0, config.get()));
        for (const std::string& text : texts) program->RawAccessToTheInternalInstructions().push_back(Parse(text));
        return program;
    }

    void TearDown() override { detail::evaluationCacheMinimumWork = keptMinimumWork; }

    std::unique_ptr<Config<double>> config;
    std::unique_ptr<FitnessEnvironment<double>> environment;
    std::size_t keptMinimumWork = 0;
};

TEST_F(EvaluationCacheTest, ATakenResultLeavesTheStateOfAnEvaluation) {
    // Each row: a program, then one with the same effective instructions
    // and other introns, whose result the cache gives.
    const std::vector<std::vector<std::string>> programs[] = {
        {{"r[0] = cf[0] + 0.5;", "r[1] = r[0] + cf[1];"},
         {"r[2] = cf[1] + cf[1];", "r[0] = cf[0] + 0.5;", "r[2] = r[1] + 3;", "r[1] = r[0] + cf[1];",
          "r[2] = cf[0] + cf[0];"}},
        {{"if(cf[0] < 0)", "r[1] = cf[1] + 1;", "r[2] = r[1] + r[1];"},
         {"r[1] = 7 + 7;", "if(cf[0] < 0)", "r[1] = cf[1] + 1;", "r[2] = r[1] + r[1];"}},
        {{"if(cf[0] < cf[1])", "if(cf[1] < 0.3)", "r[0] = cf[0] + r[2];"},
         {"if(cf[0] < cf[1])", "if(cf[1] < 0.3)", "r[0] = cf[0] + r[2];", "if(r[1] < 2)", "r[1] = 2 + 2;",
          "r[1] = cf[0] + 1;"}},
    };
    for (const auto& row : programs) {
        for (const auto& texts : row) {
            std::unique_ptr<MultiClassProgram<double>> first = Program(texts);
            EndState uncached;
            {
                CacheOff off;
                // The reference comes from a separate program object, so nothing this evaluation
                // leaves in a program can reach the one under test. The enclosing braces end the
                // guard before the cached evaluations start.
                uncached = Evaluate(*Program(texts), *environment);
            }
            const EndState once = Evaluate(*first, *environment);
            // Evaluates the same object again, which already carries its fitness, intron marks and
            // output registers from the line before.
            const EndState again = Evaluate(*first, *environment);
            EXPECT_EQ(once, uncached) << texts.front();
            EXPECT_EQ(again, uncached) << texts.front();
        }
        // The second program of a row after the first: the cache's result.
        std::unique_ptr<MultiClassProgram<double>> second = Program(row[1]);
        EndState uncached;
        {
            CacheOff off;
            uncached = Evaluate(*Program(row[1]), *environment);
        }
        Evaluate(*Program(row[0]), *environment);
        // The intron marks must be those of the second program itself. In the first row it has
        // five instructions against the two of the program evaluated just before, so marks carried
        // over would differ even in number.
        EXPECT_EQ(Evaluate(*second, *environment), uncached) << row[1].front();
    }
}

// Thousands of distinct results held at once, every one given back for its
// own instructions and never for another's, however their keys collide in
// the table.
TEST_F(EvaluationCacheTest, ManyResultsAreEachGivenBackForTheirOwnInstructions) {
    std::vector<std::vector<std::string>> programs;
    // The pair k % 61 and k / 61 is different for each k, so no two programs share their texts.
    // For example, k = 100 gives "+ 39" and "* 1", and the last, k = 2999, gives "+ 10" and "*
    // 49".
    for (int k = 0; k < 3000; ++k)
        programs.push_back({"r[0] = cf[0] + " + std::to_string(k % 61) + ";",
                            "r[1] = cf[1] * " + std::to_string(k / 61) + ";", "r[2] = r[0] + r[1];"});
    std::vector<EndState> uncached;
    {
        CacheOff off;
        for (const auto& texts : programs) uncached.push_back(Evaluate(*Program(texts), *environment));
    }
    // All programs are evaluated before the loop below asks for any again, so a lookup there meets
    // the results of the whole set and not just its own.
    for (const auto& texts : programs) Evaluate(*Program(texts), *environment);
    for (std::size_t k = 0; k < programs.size(); ++k)
        ASSERT_EQ(Evaluate(*Program(programs[k]), *environment), uncached[k]) << k;
}

TEST_F(EvaluationCacheTest, AnAddedCaseIsCounted) {
    std::unique_ptr<MultiClassProgram<double>> program = Program({"r[1] = cf[0] + 0.5;", "r[2] = cf[1] + r[1];"});
    const EndState before = Evaluate(*program, *environment);
    // Both cases go into the environment that has just been evaluated, so a result kept for twenty
    // cases must not be given for twenty-two.
    AddCase(20);
    AddCase(22);
    const EndState after = Evaluate(*program, *environment);
    // Declared after both cached evaluations, so it covers just the reference below.
    CacheOff off;
    EXPECT_EQ(after, Evaluate(*Program({"r[1] = cf[0] + 0.5;", "r[2] = cf[1] + r[1];"}), *environment));
    // Shows that the added cases matter, since otherwise a stale result would pass. The registers
    // end with the last case's values: r[1] is 2.75 + 0.5 = 3.25 for case 19, and 3.5 + 0.5 = 4
    // for case 22.
    EXPECT_NE(after.environmentRegisters, before.environmentRegisters);
}

TEST_F(EvaluationCacheTest, MissesByTheLargestRegisterAndByTheNearestCentroidAreKeptApart) {
    // One program's instructions, scored both ways on one environment, in
    // either order: each must get its own result, not the other's.
    std::unique_ptr<Config<double>> centroidConfig = QuorinTest::MakeConfig(3, 2);
    centroidConfig->centroidFitness = true;
    const std::vector<std::string> texts = {"r[0] = cf[0] + 0.5;", "r[1] = r[0] * cf[1];", "r[2] = cf[1] + 0.25;"};
    // The scoring choice travels with the program's configuration, while the environment keeps the
    // fixture's. Instructions and environment are thus alike in both variants, and the way of
    // scoring is what tells them apart.
    const auto scored = [&](Config<double>* programConfig) {
        std::unique_ptr<MultiClassProgram<double>> program(new MultiClassProgram<double>(0, programConfig));
        for (const std::string& text : texts)
            program->RawAccessToTheInternalInstructions().push_back(QuorinTest::ParseInstruction(programConfig, text));
        return program;
    };
    EndState largest, nearest;
    {
        CacheOff off;
        largest = Evaluate(*scored(config.get()), *environment);
        nearest = Evaluate(*scored(centroidConfig.get()), *environment);
    }
    // If both ways gave the same fitness, a mix-up between them could not be noticed below.
    ASSERT_NE(largest.fitness, nearest.fitness);
    for (bool centroidFirst : {false, true}) {
        // A new environment: new columns, nothing kept.
        environment.reset(new FitnessEnvironment<double>(config.get()));
        for (unsigned c = 0; c < 20; ++c) AddCase(c);
        Config<double>* first = centroidFirst ? centroidConfig.get() : config.get();
        Config<double>* second = centroidFirst ? config.get() : centroidConfig.get();
        EXPECT_EQ(Evaluate(*scored(first), *environment), centroidFirst ? nearest : largest);
        EXPECT_EQ(Evaluate(*scored(second), *environment), centroidFirst ? largest : nearest);
        // Asks for the first way once more, after the second has been evaluated, to show that the
        // later result did not take the earlier one's place.
        EXPECT_EQ(Evaluate(*scored(first), *environment), centroidFirst ? nearest : largest);
    }
}

/// A whole run's files: name to contents.
std::map<std::string, std::string> RunFiles(unsigned seed, unsigned registers) {
    // The log names set below are relative and the files are collected from this folder, so it
    // must exist before the population runs and last until they have been read.
    QuorinTest::TempDirectory folder;
    std::unique_ptr<Config<double>> config = QuorinTest::MakeConfig(registers, 4);
    config->populationSize = 200;
    config->numGenerations = 12;
    config->minInitialSize = 2;
    config->maxInitialSize = 12;
    config->maxProgramSize = 24;
    config->populationLogInterval = 4;
    config->statisticsLogName = "statistics";
    config->populationLogPrefix = "population";
    FitnessEnvironment<double> environment(config.get());
    // The fourth field is the class number and the last four are the features, matching the 4
    // given to MakeConfig. Each of the three classes has two cases.
    std::vector<std::string> lines = {"a 0 0 0 x 5.1 3.5 1.4 0.2", "a 0 0 1 y 7.0 3.2 4.7 1.4",
                                      "a 0 0 2 z 6.3 3.3 6.0 2.5", "a 0 0 0 x 4.9 3.0 1.4 0.2",
                                      "a 0 0 1 y 6.4 3.2 4.5 1.5", "a 0 0 2 z 5.8 2.7 5.1 1.9"};
    for (const std::string& line : lines) environment.AddCase(new MultiClassFitnessCase<double>(line));
    // Seeding comes before the population is made, so that two calls with equal arguments draw the
    // same random sequence from the start.
    Rand::Init(seed);
    GenerationalTournamentPopulation<MultiClassProgram<double>, double> population(config.get());
    population.Evolve(environment);
    std::map<std::string, std::string> files;
    // Files are keyed by name without the path, so the location of the temporary folder does not
    // enter the comparison.
    for (const auto& entry : std::filesystem::directory_iterator(folder.Path()))
        files[entry.path().filename().string()] = QuorinTest::ReadFile(entry.path().string());
    return files;
}

TEST_F(EvaluationCacheTest, ARunWritesTheSameLogsWithAndWithoutTheCache) {
    for (unsigned seed : {1u, 2u, 3u}) {
        // The register count varies with the seed: 2, 3 and 4. With seed 1 there are fewer
        // registers than the three classes in the data.
        const std::map<std::string, std::string> cached = RunFiles(seed, 1 + seed);
        CacheOff off;
        const std::map<std::string, std::string> uncached = RunFiles(seed, 1 + seed);
        // Two empty maps would compare equal, so this makes sure that the run did write its logs.
        EXPECT_GE(cached.size(), 4u);
        EXPECT_EQ(cached, uncached) << "seed " << seed;
    }
}

}  // namespace
