/*
 * Checks the three argument kinds of an instruction, constant, feature and register, from their
 * random creation to their text, value, index and copies. Creation is tested by replay: the C
 * generator is seeded, its raw draws are recorded, and the same seed is then given to the
 * factories, whose results must match arithmetic on those draws. Values are read through a
 * FitnessEnvironment, which supplies the registers and the current fitness case. The generator is
 * state shared by the whole process, so the order of seeding, generating and taking the next draw
 * matters in each test.
 */
#include "InstructionArgument.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <set>
#include <string>

#include "Config.h"
#include "FitnessCase.h"
#include "FitnessEnvironment.h"
#include "TestSupport.h"

using Quorin::Config;
using Quorin::FitnessEnvironment;
using Quorin::IInstructionArgument;
using Quorin::InstructionArgumentConstant;
using Quorin::InstructionArgumentFeature;
using Quorin::InstructionArgumentRegister;
using Quorin::MultiClassFitnessCase;
using Quorin::Rand;
using Quorin::detail::UniformFromRaw;
using QuorinTest::ExpectThrowsMessage;
using QuorinTest::FixedConstant;
using QuorinTest::FixedFeature;
using QuorinTest::FixedRegister;
using QuorinTest::RawDrawAfter;

namespace {

// Generate and Clone hand back raw pointers that the caller must delete, so the tests take them
// into this owning type at once.
typedef std::unique_ptr<IInstructionArgument<double>> Argument;

class InstructionArgumentTest : public QuorinTest::Seeded {
protected:
    void SetUp() override {
        // The base fixture runs first; ZeroCountsGiveIndexZeroWithoutADraw relies on the generator
        // standing at the start of seed 1 afterwards.
        QuorinTest::Seeded::SetUp();
        config.numFeatures = 5;
        config.numRegisters = 10;
    }

    Config<double> config;
};

TEST_F(InstructionArgumentTest, GenerateMakesOneDrawOfItsKind) {
    FitnessEnvironment<double> environment(&config);
    std::set<unsigned> registersSeen;
    for (unsigned seed = 1; seed <= 60; ++seed) {
        // The first pass takes the raw draws directly. Rand::Init below restarts the same
        // sequence, so the three Generate calls must stay in this order: constant, feature,
        // register.
        std::srand(seed);
        int constantDraw = std::rand();
        unsigned featureDraw = static_cast<unsigned>(std::rand());
        unsigned registerDraw = static_cast<unsigned>(std::rand());
        Rand::Init(seed);
        Argument constant(InstructionArgumentConstant<double>::Generate(&config));
        Argument feature(InstructionArgumentFeature<double>::Generate(&config));
        Argument reg(InstructionArgumentRegister<double>::Generate(&config));
        // One more draw shows where the generator stands: it must be the value that follows three
        // draws, so a factory drawing twice or not at all is caught.
        int next = std::rand();
        ASSERT_EQ(next, RawDrawAfter(seed, 3));
        // The uniform value is stretched from a unit range to one centred on zero: 0.25 gives 2 *
        // 0.25 - 1 = -0.5. The sum is done in float and then widened, as an exact comparison
        // needs.
        EXPECT_EQ(constant->Value(environment), static_cast<double>(2.0f * UniformFromRaw(constantDraw) - 1.0f));
        EXPECT_EQ(feature->ArgumentIndex(), featureDraw % 5);
        EXPECT_EQ(reg->ArgumentIndex(), registerDraw % 10);
        registersSeen.insert(reg->ArgumentIndex());
    }
    // Sixty seeds are enough for all ten register indices to turn up, so the modulo does not cut
    // off either end of the range.
    EXPECT_EQ(registersSeen.size(), 10u);
}

TEST_F(InstructionArgumentTest, ZeroCountsGiveIndexZeroWithoutADraw) {
    // A count of zero cannot be used as a modulus, so the index falls back to 0 and the generator
    // is left untouched.
    config.numFeatures = 0;
    config.numRegisters = 0;
    Argument feature(InstructionArgumentFeature<double>::Generate(&config));
    Argument reg(InstructionArgumentRegister<double>::Generate(&config));
    int next = std::rand();
    EXPECT_EQ(next, RawDrawAfter(1, 0));
    EXPECT_EQ(feature->ToString(), "cf[0]");
    EXPECT_EQ(reg->ToString(), "r[0]");
}

TEST_F(InstructionArgumentTest, TextForms) {
    // The expected texts have at most six significant digits and switch to an exponent for large
    // or small magnitudes: 123456789 becomes 1.23457e+08.
    struct ConstantCase {
        double value;
        const char* text;
    } constants[] = {
        {0.25, "0.25"},
        {-0.736924, "-0.736924"},
        {1e-07, "1e-07"},
        {0, "0"},
        {100, "100"},
        {1.2e6, "1.2e+06"},
        {1e-05, "1e-05"},
        {-1, "-1"},
        {1, "1"},
        {0.1234567, "0.123457"},
        {-0.000123456789, "-0.000123457"},
        {123456789, "1.23457e+08"},
    };
    for (const ConstantCase& c : constants) {
        FixedConstant constant(&config, c.value);
        EXPECT_EQ(constant.ToString(), c.text);
        EXPECT_EQ(constant.ConstantValue(), c.value);  // the text is rounded, the value is not
    }
    EXPECT_EQ(FixedRegister(&config, 0).ToString(), "r[0]");
    EXPECT_EQ(FixedRegister(&config, 7).ToString(), "r[7]");
    EXPECT_EQ(FixedRegister(&config, 12).ToString(), "r[12]");
    // The largest 32-bit unsigned value; formatting through a signed int would print -1 here.
    EXPECT_EQ(FixedRegister(&config, 4294967295u).ToString(), "r[4294967295]");
    EXPECT_EQ(FixedFeature(&config, 0).ToString(), "cf[0]");
    EXPECT_EQ(FixedFeature(&config, 3).ToString(), "cf[3]");
}

TEST_F(InstructionArgumentTest, ValuesComeFromTheEnvironment) {
    FitnessEnvironment<double> environment(&config);
    FixedConstant constant(&config, 0.1234567);
    FixedFeature feature(&config, 1);
    FixedRegister reg(&config, 4);

    EXPECT_EQ(constant.Value(environment), 0.1234567);  // no current case needed
    ExpectThrowsMessage([&] { feature.Value(environment); },
                        "Quorin::FitnessEnvironment::ReadFeature - no current fitness case");
    EXPECT_EQ(reg.Value(environment), 0.0);
    // The argument was built before this write and still reports 105, so it looks the register up
    // on each call and does not cache.
    environment.WriteRegister(4, 105);
    EXPECT_EQ(reg.Value(environment), 105.0);

    environment.AddCase(MultiClassFitnessCase<double>::Generate("name x y 1 c 1.5 -2.25"));
    // Index 1 picks the second of the two trailing numbers in the case text, 1.5 being index 0.
    EXPECT_EQ(feature.Value(environment), -2.25);
    EXPECT_EQ(constant.Value(environment), 0.1234567);
}

TEST_F(InstructionArgumentTest, TypeCodesAndIndices) {
    FixedConstant constant(&config, 0.5);
    FixedFeature feature(&config, 3);
    FixedRegister reg(&config, 8);
    EXPECT_EQ(constant.ArgumentType(), 0);
    EXPECT_EQ(feature.ArgumentType(), 1);
    EXPECT_EQ(reg.ArgumentType(), 2);
    ExpectThrowsMessage([&] { constant.ArgumentIndex(); }, "ArgumentConstant has no index.");
    EXPECT_EQ(feature.ArgumentIndex(), 3u);
    EXPECT_EQ(reg.ArgumentIndex(), 8u);
    EXPECT_EQ(reg.Index(), 8u);
}

TEST_F(InstructionArgumentTest, ClonesAreIndependentCopiesAndDrawNothing) {
    FitnessEnvironment<double> environment(&config);
    environment.AddCase(MultiClassFitnessCase<double>::Generate("name x y 1 c 0 0 0 6.5"));
    environment.WriteRegister(8, 3);
    // The order matches the type codes 0, 1 and 2, so the loop variable also serves as the
    // expected ArgumentType.
    Quorin::ArgumentFactory<double> factories[] = {&InstructionArgumentConstant<double>::Generate,
                                                   &InstructionArgumentFeature<double>::Generate,
                                                   &InstructionArgumentRegister<double>::Generate};
    for (int kind = 0; kind < 3; ++kind) {
        for (unsigned seed = 1; seed <= 5; ++seed) {
            Rand::Init(seed);
            Argument source(factories[kind](&config));
            // Reseeding with another value separates the clone from the creation: a single draw
            // inside Clone would move the generator off the start of this sequence.
            Rand::Init(seed + 100);
            Argument clone(source->Clone());
            int next = std::rand();
            ASSERT_EQ(next, RawDrawAfter(seed + 100, 0));
            ASSERT_NE(clone.get(), source.get());
            EXPECT_EQ(clone->ArgumentType(), kind);
            EXPECT_EQ(clone->ToString(), source->ToString());
            // A constant throws when asked for its index, so it is compared by value and the other
            // two kinds by index.
            if (kind == 0) {
                EXPECT_EQ(clone->Value(environment), source->Value(environment));
            } else {
                EXPECT_EQ(clone->ArgumentIndex(), source->ArgumentIndex());
            }
            // The text is saved first because the source is destroyed next; a clone that borrowed
            // from the source would then read freed memory.
            const std::string text = source->ToString();
            source.reset();
            EXPECT_EQ(clone->ToString(), text);
        }
    }
    FixedRegister reg(&config, 8);
    InstructionArgumentRegister<double> copy(reg);
    EXPECT_EQ(copy.Value(environment), 3.0);
}

}  // namespace
