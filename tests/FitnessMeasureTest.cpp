#include "FitnessMeasure.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "Config.h"
#include "FitnessCase.h"
#include "FitnessEnvironment.h"
#include "Instruction.h"
#include "InstructionArgument.h"
#include "InstructionOperation.h"
#include "Program.h"
#include "ProgramDescription.h"
#include "Rand.h"
#include "RegisterCollection.h"
#include "TestSupport.h"

using Quorin::MultiClassFitnessMeasure;
using Quorin::RegisterCollection;

namespace {

class FitnessMeasureTest : public QuorinTest::Seeded {
protected:
    static RegisterCollection<double> Registers(const std::vector<double>& values) {
        RegisterCollection<double> registers(static_cast<unsigned>(values.size()));
        for (unsigned i = 0; i < values.size(); ++i) registers.Write(i, values[i]);
        return registers;
    }

    static std::unique_ptr<Quorin::MultiClassFitnessCase<double>> Case(unsigned classNumber) {
        return std::unique_ptr<Quorin::MultiClassFitnessCase<double>>(
            Quorin::MultiClassFitnessCase<double>::Generate("p x y " + std::to_string(classNumber) + " c 1"));
    }

    Quorin::Config<double> config;
};

TEST_F(FitnessMeasureTest, NeverZeroedHoldsZero) {
    MultiClassFitnessMeasure<double> measure(&config);
    EXPECT_EQ(measure.OverallFitness(), 0.0);
    EXPECT_EQ(measure.ToString(), "0");
}

TEST_F(FitnessMeasureTest, UpdateErrorCountsOneWhenTheLargestRegisterIsNotTheClass) {
    struct Row {
        std::vector<double> registers;
        unsigned classNumber;
        double added;
    } rows[] = {
        {{0, 5, 2}, 1, 0},  {{0, 5, 2}, 0, 1},    {{0, 5, 2}, 2, 1},
        {{0, 0, 0}, 0, 0},                                            // equal registers predict class 0
        {{0, 0, 0}, 1, 1},  {{3, 7, 7}, 1, 0},                        // the first largest wins
        {{3, 7, 7}, 2, 1},  {{-2, -1, -3}, 1, 0}, {{0, 5, 2}, 3, 1},  // a class beyond the registers is never predicted
        {{0, 5, 2}, 99, 1},
    };
    for (const Row& row : rows) {
        MultiClassFitnessMeasure<double> measure(&config);
        measure.ZeroFitness();
        measure.UpdateError(Registers({9, 0, 0}), Case(1).get());  // start from 1
        measure.UpdateError(Registers(row.registers), Case(row.classNumber).get());
        EXPECT_EQ(measure.OverallFitness(), 1 + row.added) << "class " << row.classNumber;
    }
}

// The margin measure adds its miss and the weight times a loss of the margin
// between the class register and the largest other output.
TEST_F(FitnessMeasureTest, TheMarginMeasureAddsTheMissAndAWeightedMarginLoss) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Row {
        std::vector<double> registers;
        unsigned classNumber;
        double added;  // with a weight of 0.25
    } rows[] = {
        {{0, 5, 2}, 1, 0},         // margin 3: no loss
        {{0, 5, 4}, 1, 0},         // margin 1: still none
        {{0, 5, 4.5}, 1, 0.0625},  // margin 0.5: loss 0.25
        {{3, 3, 0}, 0, 0.125},     // a tie: class 0 predicted, loss 0.5
        {{3, 3, 0}, 1, 1.125},     // a tie lost: a miss and loss 0.5
        {{0, 5, 2}, 0, 1.25},      // margin -5: a miss and loss 1
        {{0, nan, 2}, 2, 0.25},    // a NaN elsewhere: predicted, yet the margin is undefined
        {{inf, 1, 2}, 0, 0},       // an infinite margin
        {{inf, inf, 2}, 0, 0.25},  // infinity less infinity
        {{0, 5, 2}, 3, 1.25},      // no register for the class
        {{7}, 0, 0},               // a lone register
    };
    config.marginWeight = 0.25;
    for (const Row& row : rows) {
        Quorin::MarginFitnessMeasure<double> measure(&config);
        measure.ZeroFitness();
        measure.UpdateError(Registers(row.registers), Case(row.classNumber).get());
        EXPECT_EQ(measure.OverallFitness(), row.added) << "class " << row.classNumber << " of " << row.registers[0];
    }
    // Programs are scored by it, copies included, while the weight is above
    // 0: an empty program's zero registers tie, a miss of margin 0.
    config.numRegisters = 2;
    Quorin::FitnessEnvironment<double> environment(&config);
    environment.AddCase(new Quorin::MultiClassFitnessCase<double>(1, {1.0}));
    Quorin::MultiClassProgram<double> program(0, &config);
    Quorin::MultiClassProgram<double> copy(program);
    program.UpdateFitness(environment);
    copy.UpdateFitness(environment);
    EXPECT_EQ(program.Fitness(), 1.125);
    EXPECT_EQ(copy.Fitness(), 1.125);
    config.marginWeight = 0;
    Quorin::MultiClassProgram<double> plain(0, &config);
    plain.UpdateFitness(environment);
    EXPECT_EQ(plain.Fitness(), 1.0);
}

// The centroid measure classifies each case by the nearest mean point of a
// class's cases, over all cases of an evaluation at once.
TEST_F(FitnessMeasureTest, TheCentroidMeasureCountsTheMissesOfTheNearestClassMean) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Point {
        std::vector<double> registers;
        unsigned classNumber;
    };
    struct Row {
        const char* name;
        std::vector<Point> cases;
        double misses;
    } rows[] = {
        {"apart", {{{0, 0}, 0}, {{1, 0}, 0}, {{5, 5}, 1}, {{6, 5}, 1}}, 0},
        // Means (0.5, 0) and (4, 4): the case at (2, 2) is nearer class 0.
        {"one nearer the other mean", {{{0, 0}, 0}, {{1, 0}, 0}, {{2, 2}, 1}, {{6, 6}, 1}}, 1},
        // Both classes have mean 1: the tie goes to class 0.
        {"a tie", {{{0}, 0}, {{2}, 0}, {{1}, 1}}, 1},
        // No argmax reading: one register serves three classes.
        {"one register, three classes", {{{-1}, 0}, {{0}, 1}, {{1}, 2}, {{-1}, 0}}, 0},
        // A NaN point is a miss and makes its class's mean NaN.
        {"NaN", {{{nan}, 0}, {{1}, 0}, {{5}, 1}}, 2},
        {"infinite", {{{inf}, 0}, {{5}, 1}, {{6}, 1}}, 1},
        // Class numbers need no register and may leave gaps.
        {"sparse classes", {{{0}, 7}, {{10}, 4000000000u}, {{1}, 7}}, 0},
    };
    for (const Row& row : rows) {
        Quorin::CentroidFitnessMeasure<double> measure(&config);
        measure.ZeroFitness();
        measure.StartCases();
        for (const Point& c : row.cases) measure.UpdateError(Registers(c.registers), Case(c.classNumber).get());
        EXPECT_EQ(measure.OverallFitness(), 0.0) << row.name;  // scored together, at the end
        measure.FinishCases();
        EXPECT_EQ(measure.OverallFitness(), row.misses) << row.name;
        // Nothing stays for the next evaluation.
        measure.ZeroFitness();
        measure.StartCases();
        measure.FinishCases();
        EXPECT_EQ(measure.OverallFitness(), 0.0) << row.name;
    }
    // Programs are scored by it, copies included: a program that copies
    // its feature into r[0] tells the classes apart though r[0] is never
    // the largest register for class 1.
    config.numRegisters = 2;
    config.numFeatures = 1;
    config.centroidFitness = true;
    config.marginWeight = 0.25;  // not read
    Quorin::FitnessEnvironment<double> environment(&config);
    for (double feature : {-3.0, -2.0}) environment.AddCase(new Quorin::MultiClassFitnessCase<double>(0, {feature}));
    for (double feature : {-1.0, -0.5}) environment.AddCase(new Quorin::MultiClassFitnessCase<double>(1, {feature}));
    Quorin::Config<double> plus;
    plus.numRegisters = 2;
    plus.numFeatures = 1;
    plus.operationFactories->AddElement(Quorin::InstructionOperationPlus<double>::Generate, 1.0);
    plus.argumentFactories->AddElement(Quorin::InstructionArgumentFeature<double>::Generate, 1.0);
    Quorin::MultiClassProgram<double> program(0, &config);
    for (;;) {
        std::unique_ptr<Quorin::Instruction<double>> made(new Quorin::Instruction<double>(&plus));
        if (made->ToString(false) == "r[0] = cf[0] + cf[0];") {
            program.RawAccessToTheInternalInstructions().push_back(made.release());
            break;
        }
    }
    Quorin::MultiClassProgram<double> copy(program);
    program.UpdateFitness(environment);
    copy.UpdateFitness(environment);
    EXPECT_EQ(program.Fitness(), 0.0);
    EXPECT_EQ(copy.Fitness(), 0.0);
    EXPECT_NE(dynamic_cast<const Quorin::CentroidFitnessMeasure<double>*>(&copy.GetFitnessMeasure()), nullptr);
    config.centroidFitness = false;
    config.marginWeight = 0;
    Quorin::MultiClassProgram<double> plain(copy);  // keeps its measure
    plain.UpdateFitness(environment);
    EXPECT_EQ(plain.Fitness(), 0.0);
    Quorin::MultiClassProgram<double> argmax(0, &config);
    argmax.UpdateFitness(environment);
    EXPECT_EQ(argmax.Fitness(), 2.0);
}

/// A measure of the caller's own: each case adds its class number plus one.
class ClassSumMeasure : public Quorin::IFitnessMeasure<double> {
public:
    using Quorin::IFitnessMeasure<double>::IFitnessMeasure;
    static Quorin::IFitnessMeasure<double>* Make(Quorin::Config<double>* configuration) {
        return new ClassSumMeasure(configuration);
    }
    void UpdateError(const RegisterCollection<double>&, const Quorin::IFitnessCase<double>* fitnessCase) override {
        fitness += 1 + dynamic_cast<const Quorin::MultiClassFitnessCase<double>&>(*fitnessCase).ClassNumber();
    }
    std::string ToString() const override { return "sum " + std::to_string(fitness); }
    Quorin::IFitnessMeasure<double>* Clone() const override { return new ClassSumMeasure(*this); }
};

// The configuration's measure factory scores new programs, and every copy,
// the library's packed one included, keeps that measure and its fitness.
TEST_F(FitnessMeasureTest, AMeasureFactoryScoresProgramsAndTheirCopies) {
    config.numRegisters = 2;
    config.numFeatures = 1;
    config.centroidFitness = true;  // the factory comes first
    config.measureFactory = &ClassSumMeasure::Make;
    Quorin::FitnessEnvironment<double> environment(&config);
    for (unsigned c : {0u, 1u, 1u}) environment.AddCase(new Quorin::MultiClassFitnessCase<double>(c, {0.5}));
    Quorin::MultiClassProgram<double> program(0, &config);
    program.UpdateFitness(environment);
    EXPECT_EQ(program.Fitness(), 5.0);
    const Quorin::MultiClassProgram<double> copy(program);
    const Quorin::MultiClassProgram<double> packed(program, Quorin::detail::PackedCopy());
    for (const Quorin::MultiClassProgram<double>* made : {&copy, &packed}) {
        EXPECT_NE(dynamic_cast<const ClassSumMeasure*>(&made->GetFitnessMeasure()), nullptr);
        EXPECT_EQ(made->Fitness(), 5.0);
        EXPECT_EQ(made->GetFitnessMeasure().ToString(), "sum 5.000000");
    }
}

TEST_F(FitnessMeasureTest, ScoringFourCasesWithThreeMismatchesGivesThree) {
    MultiClassFitnessMeasure<double> measure(&config);
    measure.RandomiseFitness();
    measure.ZeroFitness();
    RegisterCollection<double> registers = Registers({1, 4, 2, 0});
    for (unsigned classNumber : {1u, 0u, 2u, 3u}) measure.UpdateError(registers, Case(classNumber).get());
    EXPECT_EQ(measure.OverallFitness(), 3.0);
    EXPECT_EQ(measure.ToString(), "3");
    measure.ZeroFitness();
    EXPECT_EQ(measure.OverallFitness(), 0.0);
}

TEST_F(FitnessMeasureTest, ACaseThatIsNotMultiClassThrowsAndLeavesTheFitness) {
    MultiClassFitnessMeasure<double> measure(&config);
    measure.ZeroFitness();
    measure.UpdateError(Registers({0, 1}), Case(0).get());
    measure.UpdateError(Registers({0, 1}), Case(0).get());
    QuorinTest::PlainCase other;
    const std::string message = "Error: tried to pass a non-multi class fitness case to UpdateError";
    QuorinTest::ExpectThrowsMessage([&] { measure.UpdateError(Registers({0, 1}), &other); }, message);
    QuorinTest::ExpectThrowsMessage([&] { measure.UpdateError(Registers({0, 1}), nullptr); }, message);
    EXPECT_EQ(measure.OverallFitness(), 2.0);
}

TEST_F(FitnessMeasureTest, ACopyKeepsTheFitnessAndIsIndependent) {
    MultiClassFitnessMeasure<double> measure(&config);
    measure.ZeroFitness();
    measure.UpdateError(Registers({0, 1}), Case(0).get());
    MultiClassFitnessMeasure<double> copy(measure);
    EXPECT_EQ(copy.OverallFitness(), 1.0);
    copy.UpdateError(Registers({0, 1}), Case(0).get());
    EXPECT_EQ(copy.OverallFitness(), 2.0);
    EXPECT_EQ(measure.OverallFitness(), 1.0);
    measure.ZeroFitness();
    EXPECT_EQ(copy.OverallFitness(), 2.0);
}

TEST_F(FitnessMeasureTest, RandomiseFitnessTakesOneUniformDraw) {
    Quorin::Rand::Init(7);
    const double expected = Quorin::Rand::Uniform();
    MultiClassFitnessMeasure<double> measure(&config);
    Quorin::Rand::Init(7);
    measure.RandomiseFitness();
    EXPECT_TRUE(QuorinTest::DrewExactly(7, 1));
    EXPECT_EQ(measure.OverallFitness(), expected);

    Quorin::Rand::Init(1);  // first draw 1804289383, 0.8401877 of the range
    measure.RandomiseFitness();
    EXPECT_EQ(measure.ToString(), "0.840188");
}

TEST_F(FitnessMeasureTest, ScoringDrawsNothing) {
    MultiClassFitnessMeasure<double> measure(&config);
    Quorin::Rand::Init(5);
    measure.ZeroFitness();
    measure.UpdateError(Registers({0, 1}), Case(0).get());
    (void)measure.ToString();
    EXPECT_TRUE(QuorinTest::DrewExactly(5, 0));
}

TEST_F(FitnessMeasureTest, AddMissesEqualsThatManyAdditionsOfOne) {
    const struct Row {
        double start;
        std::uint64_t misses;
    } rows[] = {{0, 0}, {0, 7}, {2, 3}, {0.5, 4}, {9007199254740990.0, 5}, {-3, 2}};
    for (const Row& row : rows) {
        double expected = row.start;
        for (std::uint64_t i = 0; i < row.misses; ++i) expected += 1.0;
        struct Measure : MultiClassFitnessMeasure<double> {
            using MultiClassFitnessMeasure<double>::MultiClassFitnessMeasure;
            void Set(double value) { fitness = value; }
        } measure(&config);
        measure.Set(row.start);
        measure.AddMisses(row.misses);
        EXPECT_EQ(measure.OverallFitness(), expected) << row.start << " + " << row.misses;
    }
}

}  // namespace

// A case of whole weight w scores as w copies of it in its place, bit for
// bit, for random programs under the misses and the margin fitness; any
// other weight adds that weight times what the case adds alone. Copies of
// a program keep the weighted measure.
TEST_F(FitnessMeasureTest, WholeCaseWeightsScoreAsTheCasesRepeatedInPlace) {
    std::unique_ptr<Quorin::Config<double>> weighted = QuorinTest::MakeConfig(3, 2);
    std::unique_ptr<Quorin::Config<double>> repeated = QuorinTest::MakeConfig(3, 2);
    Quorin::FitnessEnvironment<double> cases(weighted.get());
    Quorin::FitnessEnvironment<double> copies(repeated.get());
    const std::vector<double> weights = {2, 1, 3, 0, 1, 2, 5, 1, 2};
    for (unsigned i = 0; i < weights.size(); ++i) {
        const std::vector<double> features = {std::sin(i + 1.0), std::cos(3.0 * i)};
        cases.AddCase(new Quorin::MultiClassFitnessCase<double>(i % 3, features));
        for (double copy = 0; copy < weights[i]; ++copy)
            copies.AddCase(new Quorin::MultiClassFitnessCase<double>(i % 3, features));
    }
    weighted->caseWeights = weights;
    const struct {
        double margin;
        bool centroid;
    } measures[] = {{0.0, false}, {0.1, false}, {0.0, true}};
    for (const auto& measure : measures) {
        const double margin = measure.margin;
        weighted->marginWeight = margin;
        repeated->marginWeight = margin;
        weighted->centroidFitness = measure.centroid;
        repeated->centroidFitness = measure.centroid;
        for (int trial = 0; trial < 50; ++trial) {
            Quorin::MultiClassProgram<double> program(1 + trial % 12, weighted.get());
            const Quorin::MultiClassProgram<double> copy(program);
            Quorin::MultiClassProgram<double> again(copy);
            std::unique_ptr<Quorin::MultiClassProgram<double>> plain(
                Quorin::ReadProgram(Quorin::DescribeProgram(program), repeated.get()));
            QuorinTest::VirtualPathProgram caseByCase(program);
            program.UpdateFitness(cases);
            again.UpdateFitness(cases);
            caseByCase.UpdateFitness(cases);
            plain->UpdateFitness(copies);
            EXPECT_EQ(caseByCase.Fitness(), plain->Fitness());
            EXPECT_EQ(program.Fitness(), plain->Fitness())
                << "margin " << margin << ", centroid " << measure.centroid << ", trial " << trial;
            EXPECT_EQ(again.Fitness(), plain->Fitness());
        }
    }

    weighted->centroidFitness = false;

    // 0.5 and 2.5 times what each case adds alone, in case order.
    weighted->caseWeights = {0.5, 2.5};
    weighted->marginWeight = 0.25;
    Quorin::FitnessEnvironment<double> two(weighted.get());
    two.AddCase(new Quorin::MultiClassFitnessCase<double>(1, {1.0, 0.0}));  // a tie lost: a miss and loss 0.5
    two.AddCase(new Quorin::MultiClassFitnessCase<double>(0, {1.0, 0.0}));  // a tie won: loss 0.5
    Quorin::MultiClassProgram<double> empty(0, weighted.get());
    empty.UpdateFitness(two);
    EXPECT_EQ(empty.Fitness(), 0.5 * 1.125 + 2.5 * 0.125);
    weighted->marginWeight = 0;
    Quorin::MultiClassProgram<double> misses(0, weighted.get());
    misses.UpdateFitness(two);
    EXPECT_EQ(misses.Fitness(), 0.5);
}

// The weighted centroids decide: class 0 at 0 and 2, class 1 at 3. Alone,
// the case at 2 ties (centroids 1 and 3) and goes to class 0; with the
// case at 0 weighing 2.5 and itself 1.5, class 0's centroid is 0.75 and
// the case, nearer 3, adds its weight. A case of weight 0 is left out,
// its class with it.
TEST_F(FitnessMeasureTest, TheWeightedCentroidMeasureWeighsTheMeansAndTheMisses) {
    const struct {
        std::vector<double> weights;
        double fitness;
    } rows[] = {
        {{1, 1, 1}, 0},    {{2.5, 1.5, 1}, 1.5},
        {{3, 1, 1}, 1},    {{1, 1, 1, 0}, 0},  // the case of class 2 at 0.9 would take the one at 0
        {{1e15, 1, 1}, 1},                     // in proportion, not as 10^15 copies
    };
    for (const auto& row : rows) {
        config.caseWeights = row.weights;
        Quorin::WeightedCentroidFitnessMeasure<double> measure(&config);
        measure.ZeroFitness();
        measure.StartCases();
        measure.UpdateError(Registers({0}), Case(0).get());
        measure.UpdateError(Registers({2}), Case(0).get());
        measure.UpdateError(Registers({3}), Case(1).get());
        if (row.weights.size() > 3) measure.UpdateError(Registers({0.9}), Case(2).get());
        measure.FinishCases();
        EXPECT_EQ(measure.OverallFitness(), row.fitness) << row.weights[0] << " " << row.weights[1];
    }
}
