#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <locale>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Config.h"
#include "FitnessMeasure.h"
#include "GenerationalTournamentPopulation.h"
#include "Instruction.h"
#include "InstructionArgument.h"
#include "InstructionOperation.h"
#include "Population.h"
#include "Program.h"
#include "TestSupport.h"

// The diversity line counts distinct whole texts; the count is taken from the
// programs' parts. These cases compare it with the texts themselves on
// populations full of near-duplicates: constants and fitness values that
// print alike, conditionals that differ only in their unprinted destination.

using namespace Quorin;

namespace {

typedef MultiClassProgram<double> Program;

class Exposed : public GenerationalTournamentPopulation<Program, double> {
public:
    using GenerationalTournamentPopulation<Program, double>::GenerationalTournamentPopulation;
    using IPopulation<Program, double>::ProgramAt;
};

/// Reaches a program's measure, to give it any fitness.
struct MeasureOf : Program {
    static MultiClassFitnessMeasure<double>& Of(IProgram<double>& program) {
        return static_cast<MultiClassFitnessMeasure<double>&>(*(program.*(&MeasureOf::fitnessMeasure)));
    }
};

/// The slow definition: distinct texts with the fitness line.
unsigned ReferenceCount(Exposed& population) {
    std::set<std::string> texts;
    for (unsigned i = 0; i < population.Size(); ++i) texts.insert(population.ProgramAt(i)->ToString(true, false));
    return static_cast<unsigned>(texts.size());
}

/// Counts by tokens alone while alive, when asked to.
class TokensOnly {
public:
    explicit TokensOnly(bool tokens) { detail::distinctTextsByFingerprints = !tokens; }
    ~TokensOnly() { detail::distinctTextsByFingerprints = true; }
};

/// Prints like a library instruction, but is a class of the caller's own.
class OwnInstruction : public Instruction<double> {
public:
    using Instruction<double>::Instruction;
    Instruction<double>* Clone() const override { return new OwnInstruction(*this); }
};

const double constants[] = {0.1 + 0.2,
                            0.3,
                            1.0,
                            1.0000001,
                            1.000001,
                            -0.0,
                            0.0,
                            1e-7,
                            1.00000001e-7,
                            123456.5,
                            123457,
                            std::numeric_limits<double>::infinity(),
                            std::numeric_limits<double>::quiet_NaN(),
                            -std::numeric_limits<double>::quiet_NaN()};
const unsigned fitnessValues[] = {0, 1, 2, 999999, 1000000, 1000001, 1000005, 1000006};

class DiversityCountTest : public ::testing::Test {
protected:
    void SetUp() override {
        config.numRegisters = 3;
        config.numFeatures = 3;
        config.minInitialSize = config.maxInitialSize = 0;
    }

    IInstructionArgument<double>* RandomArgument() {
        switch (random() % 3) {
            case 0:
                return new InstructionArgumentConstant<double>(&config, constants[random() % std::size(constants)]);
            case 1:
                return new InstructionArgumentFeature<double>(&config, unsigned(random() % 3));
            default:
                return new InstructionArgumentRegister<double>(&config, unsigned(random() % 3));
        }
    }

    Instruction<double>* RandomInstruction(bool own) {
        IInstructionOperation<double>* operation;
        if (random() % 2)
            operation = new InstructionOperationPlus<double>();
        else
            operation = new InstructionOperationIflt<double>();
        auto* destination = new InstructionArgumentRegister<double>(&config, unsigned(random() % 3));
        IInstructionArgument<double>* first = RandomArgument();
        IInstructionArgument<double>* second = RandomArgument();
        if (own) return new OwnInstruction(&config, operation, destination, first, second);
        return new Instruction<double>(&config, operation, destination, first, second);
    }

    /// `size` empty programs given random fitness and one to three
    /// instructions of a small random pool, or copies of that pool's parts.
    void Fill(Exposed& population, bool ownInstruction) {
        std::vector<std::unique_ptr<Instruction<double>>> pool;
        for (int k = 0; k < 5; ++k) pool.emplace_back(RandomInstruction(false));
        for (unsigned i = 0; i < population.Size(); ++i) {
            Program* program = population.ProgramAt(i);
            MeasureOf::Of(*program).AddMisses(fitnessValues[random() % std::size(fitnessValues)]);
            std::vector<Instruction<double>*>& list = program->RawAccessToTheInternalInstructions();
            const unsigned length = unsigned(random() % 4);
            for (unsigned k = 0; k < length; ++k)
                list.push_back(random() % 4 ? pool[random() % pool.size()]->Clone() : RandomInstruction(false));
        }
        if (ownInstruction) {
            // Same text as a library instruction already present, when the
            // program it copies has one.
            std::vector<Instruction<double>*>& list = population.ProgramAt(0)->RawAccessToTheInternalInstructions();
            const std::vector<Instruction<double>*>& model =
                population.ProgramAt(1)->ConstRawAccessToTheInternalInstructions();
            for (Instruction<double>* instruction : list) delete instruction;
            list.clear();
            for (const Instruction<double>* instruction : model)
                list.push_back(new OwnInstruction(
                    &config, instruction->Operation()->Clone(),
                    new InstructionArgumentRegister<double>(&config, instruction->Destination()->Index()),
                    instruction->FirstArgument()->Clone(), instruction->SecondArgument()->Clone()));
            MeasureOf::Of(*population.ProgramAt(0)).ZeroFitness();
            MeasureOf::Of(*population.ProgramAt(0)).AddMisses(unsigned(population.ProgramAt(1)->Fitness()));
        }
    }

    /// Evaluates every program, so that the count may use what the
    /// evaluation read of the parts, and gives each its fitness back.
    void Evaluate(Exposed& population) {
        FitnessEnvironment<double> environment(&config);
        for (unsigned c = 0; c < 4; ++c)
            environment.AddCase(new MultiClassFitnessCase<double>(c % 3, {0.5 * c, -1.0 * c, 0.25}));
        for (unsigned i = 0; i < population.Size(); ++i) {
            Program* program = population.ProgramAt(i);
            const unsigned misses = unsigned(program->Fitness());
            program->UpdateFitness(environment);
            MeasureOf::Of(*program).ZeroFitness();
            MeasureOf::Of(*program).AddMisses(misses);
        }
    }

    void EvolveAndCount();

    Config<double> config;
    std::mt19937 random{20261222};
};

TEST_F(DiversityCountTest, EqualsTheCountOfDistinctTextsOnRandomPopulations) {
    // Programs held as objects: packed for the count, or tokenised.
    for (const bool fingerprints : {true, false}) {
        TokensOnly tokens(!fingerprints);
        for (unsigned round = 0; round < 400; ++round) {
            config.populationSize = 1 + round % 40;
            Exposed population(&config);
            Fill(population, false);
            if (round % 2 == 1) Evaluate(population);
            ASSERT_EQ(population.Statistics().diversity, ReferenceCount(population))
                << "round " << round << " fingerprints " << fingerprints;
        }
    }
}

TEST_F(DiversityCountTest, PackedCopiesCountAsTheirTexts) {
    // Bred programs, packed, and programs held as objects beside them are
    // counted by their fingerprints, whichever the measure; the texts of
    // equal fingerprints are compared part by part.
    struct Measure {
        const char* name;
        bool centroid;
        double margin;
    };
    const Measure measures[] = {{"misses", false, 0.0}, {"margin", false, 0.5}, {"centroid", true, 0.0}};
    for (const Measure& measure : measures) {
        config.centroidFitness = measure.centroid;
        config.marginWeight = measure.margin;
        for (unsigned round = 0; round < 200; ++round) {
            config.populationSize = 1 + round % 40;
            Exposed population(&config);
            Fill(population, false);
            if (round % 2 == 1) Evaluate(population);
            std::vector<std::unique_ptr<Program>> copies;
            std::vector<IProgram<double>*> list;
            std::set<std::string> texts;
            // Every third program as it is, held as objects, beside the
            // packed copies of the others.
            for (unsigned i = 0; i < population.Size(); ++i) {
                if (i % 3 == 2) {
                    list.push_back(population.ProgramAt(i));
                    continue;
                }
                copies.emplace_back(new Program(*population.ProgramAt(i), detail::PackedCopy{}));
                ASSERT_TRUE(detail::PackedAccess::IsPacked(*copies.back()));
                list.push_back(copies.back().get());
            }
            const unsigned counted = Exposed::DistinctTextCount(list);
            for (IProgram<double>* program : list) texts.insert(program->ToString(true, false));
            ASSERT_EQ(counted, texts.size()) << measure.name << " round " << round;
        }
    }
}

TEST_F(DiversityCountTest, PackedProgramsOfAlikeTextsCountOnce) {
    // Pairs of one-instruction programs whose parts differ: equal texts
    // share a fingerprint and are then compared by their texts.
    struct Pair {
        double first, second;
        bool conditional;
        unsigned firstDestination, secondDestination;
        unsigned firstMisses, secondMisses;
        unsigned distinct;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const Pair pairs[] = {
        {0.1 + 0.2, 0.3, false, 0, 0, 1, 1, 1},
        {1.0, 1.0000001, false, 0, 0, 1, 1, 1},
        {1.0, 1.00001, false, 0, 0, 1, 1, 2},
        {-0.0, 0.0, false, 0, 0, 1, 1, 2},
        {nan, -nan, false, 0, 0, 1, 1, 2},
        {0.5, 0.5, true, 0, 2, 1, 1, 1},
        {0.5, 0.5, false, 0, 2, 1, 1, 2},
        {0.5, 0.5, false, 0, 0, 1000000, 1000001, 1},
        {0.5, 0.5, false, 0, 0, 1000000, 1000010, 2},
    };
    config.populationSize = 2;
    for (const Pair& pair : pairs) {
        Exposed population(&config);
        std::vector<std::unique_ptr<Program>> copies;
        std::vector<IProgram<double>*> list;
        for (unsigned i = 0; i < 2; ++i) {
            Program* program = population.ProgramAt(i);
            MeasureOf::Of(*program).AddMisses(i == 0 ? pair.firstMisses : pair.secondMisses);
            IInstructionOperation<double>* operation =
                pair.conditional ? static_cast<IInstructionOperation<double>*>(new InstructionOperationIflt<double>())
                                 : new InstructionOperationPlus<double>();
            program->RawAccessToTheInternalInstructions().push_back(new Instruction<double>(
                &config, operation,
                new InstructionArgumentRegister<double>(&config,
                                                        i == 0 ? pair.firstDestination : pair.secondDestination),
                new InstructionArgumentConstant<double>(&config, i == 0 ? pair.first : pair.second),
                new InstructionArgumentFeature<double>(&config, 1)));
            copies.emplace_back(new Program(*program, detail::PackedCopy{}));
            list.push_back(copies.back().get());
        }
        EXPECT_EQ(Exposed::DistinctTextCount(list), pair.distinct) << pair.first << " " << pair.second;
        EXPECT_EQ(Exposed::DistinctTextCount(list), ReferenceCount(population)) << pair.first << " " << pair.second;
    }
}

TEST_F(DiversityCountTest, CountsStayRightOnceTheKnownValuesAreForgotten) {
    // The ids of values' texts are kept from one count to the next, up to a
    // quarter of a million values; then they are forgotten, all at once. Ten
    // programs of fresh constants each round make that happen twice. The
    // others, one instruction each and all of the same fitness: ten of the
    // same constants every round, ten that print as those, ten new every
    // round (their ids, once the old ones are forgotten, start again from
    // the first).
    config.populationSize = 40;
    const auto oneInstruction = [this](double value) {
        return new Instruction<double>(&config, new InstructionOperationPlus<double>(),
                                       new InstructionArgumentRegister<double>(&config, 0),
                                       new InstructionArgumentConstant<double>(&config, value),
                                       new InstructionArgumentConstant<double>(&config, value));
    };
    std::uniform_real_distribution<double> fresh(-1000.0, 1000.0);
    TokensOnly tokens(true);
    // On a thread of its own, which has no ids yet.
    std::thread([&] {
        for (unsigned round = 0; round < 60; ++round) {
            Exposed population(&config);
            for (unsigned i = 0; i < population.Size(); ++i) {
                MeasureOf::Of(*population.ProgramAt(i)).AddMisses(7);
                std::vector<Instruction<double>*>& list = population.ProgramAt(i)->RawAccessToTheInternalInstructions();
                if (i < 10)
                    list.push_back(oneInstruction(0.5 + i));
                else if (i < 20)
                    list.push_back(oneInstruction((0.5 + (i - 10)) * (1 + 1e-12)));
                else if (i < 30)
                    list.push_back(oneInstruction(1000.5 + round * 10 + (i - 20)));
                else
                    for (unsigned k = 0; k < 900; ++k) list.push_back(oneInstruction(fresh(random)));
            }
            ASSERT_EQ(population.Statistics().diversity, 30u) << "round " << round;
        }
    }).join();
}

TEST_F(DiversityCountTest, ValuesSeenUnderAnotherGlobalLocaleCountAsTheirTexts) {
    // Two programs alike but for constants that print alike: one count
    // under the classic locale sees only the first, the next, under a
    // decimal comma, both. On a thread of its own, which has no ids yet.
    config.populationSize = 2;
    const double values[] = {0.7, 0.7 * (1 + 1e-12)};
    std::thread([&] {
        for (int pass = 0; pass < 2; ++pass) {
            std::locale previous;
            if (pass == 1) previous = std::locale::global(QuorinTest::DecimalCommaLocale());
            Exposed population(&config);
            for (unsigned i = 0; i < 2; ++i) {
                MeasureOf::Of(*population.ProgramAt(i)).AddMisses(3);
                population.ProgramAt(i)->RawAccessToTheInternalInstructions().push_back(
                    new Instruction<double>(&config, new InstructionOperationPlus<double>(),
                                            new InstructionArgumentRegister<double>(&config, 0),
                                            new InstructionArgumentConstant<double>(&config, values[pass == 0 ? 0 : i]),
                                            new InstructionArgumentFeature<double>(&config, 1)));
            }
            const unsigned counted = population.Statistics().diversity;
            const unsigned reference = ReferenceCount(population);
            if (pass == 1) std::locale::global(previous);
            EXPECT_EQ(counted, reference) << "pass " << pass;
            EXPECT_EQ(counted, 1u) << "pass " << pass;
        }
    }).join();
}

TEST_F(DiversityCountTest, ACallersOwnInstructionIsComparedByItsText) {
    for (unsigned round = 0; round < 50; ++round) {
        config.populationSize = 2 + round % 10;
        Exposed population(&config);
        Fill(population, true);
        ASSERT_EQ(population.Statistics().diversity, ReferenceCount(population)) << "round " << round;
    }
}

TEST_F(DiversityCountTest, EvolvedPopulationsCountAsTheirTexts) {
    // Breeding makes the duplicates the diversity line is about.
    QuorinTest::AddAllFactories(config);
    for (const bool centroid : {false, true}) {
        config.centroidFitness = centroid;
        EvolveAndCount();
    }
}

void DiversityCountTest::EvolveAndCount() {
    config.populationSize = 60;
    config.minInitialSize = 1;
    config.maxInitialSize = 6;
    config.maxProgramSize = 8;
    FitnessEnvironment<double> environment(&config);
    for (unsigned c = 0; c < 12; ++c)
        environment.AddCase(new MultiClassFitnessCase<double>(c % 3, {double(c), 0.5 * c, 1.0 / (c + 1)}));
    Rand::Init(5);
    Exposed population(&config);
    for (unsigned generation = 0; generation < 15; ++generation) {
        population.EvaluateFlaggedPrograms(environment);
        ASSERT_EQ(population.Statistics().diversity, ReferenceCount(population)) << "generation " << generation;
        population.IteratePopulation();
    }
}

}  // namespace
