/*
 * Checks Rand against the C library generator by seeding std::srand and std::rand directly and
 * comparing their raw numbers with what Rand returns. Rand and std::rand share one process-wide
 * state, so a test can call Rand, then take the next std::rand() to see how far the sequence
 * moved. RawDrawAfter reseeds that same state, so the next draw has to be saved in a local before
 * it is called. Expected values are compared exactly, without a tolerance, which pins rounding and
 * draw order as well as the formulas.
 */
#include "Rand.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <vector>

#include "TestSupport.h"

using Quorin::Rand;
using Quorin::detail::UniformFromRaw;
using QuorinTest::RawDrawAfter;

namespace {

class RandTest : public QuorinTest::Seeded {};

TEST_F(RandTest, EachFunctionMakesItsNumberOfDraws) {
    struct Case {
        const char* name;
        void (*call)();
        unsigned draws;
    } cases[] = {
        {"Int(0)", [] { Rand::Int(0); }, 0},
        {"Int(1)", [] { Rand::Int(1); }, 1},
        {"Int(7)", [] { Rand::Int(7); }, 1},
        {"Int()", [] { Rand::Int(); }, 2},
        {"Uniform()", [] { Rand::Uniform(); }, 1},
        {"Normal", [] { Rand::Normal(0, 1); }, 2},
        {"GenerateRandomConstant<double>", [] { Rand::GenerateRandomConstant<double>(); }, 1},
        {"GenerateRandomConstant<unsigned>", [] { Rand::GenerateRandomConstant<unsigned>(); }, 2},
        {"Init(5)", [] { Rand::Init(5); }, 0},
    };
    for (const Case& c : cases) {
        // Reseeding also sets the draw count back to zero, so Draws() below counts this one call
        // alone.
        Rand::Init(9);
        c.call();
        EXPECT_EQ(Rand::Draws(), c.draws) << c.name;  // counted as made
        int next = std::rand();
        // Init(5) replaces the seed 9 set above, so the next raw number is the first one of seed
        // 5.
        if (std::string(c.name) == "Init(5)")
            EXPECT_EQ(next, RawDrawAfter(5, 0)) << c.name;
        else
            EXPECT_EQ(next, RawDrawAfter(9, c.draws)) << c.name;
    }
}

// A replayed run continues with the very numbers the original drew next,
// and counts on from where the original stood.
TEST_F(RandTest, ReplayContinuesTheSequenceAfterTheCountedDraws) {
    Rand::Init(21);
    // i % 7 is 0 for the 8 values 0, 7, ..., 49, so 42 of the 50 calls draw; Normal then adds 2,
    // giving 44.
    for (int i = 0; i < 50; ++i) Rand::Int(i % 7);  // Int(0) draws nothing
    Rand::Normal(0, 1);
    const unsigned long long draws = Rand::Draws();
    EXPECT_EQ(draws, 42u + 2u);
    std::vector<unsigned> next;
    for (int i = 0; i < 20; ++i) next.push_back(Rand::Int());

    // Moves the shared state elsewhere, so the replay can only match if it reseeds and skips the
    // counted draws itself.
    std::srand(999);  // whatever the process drew before
    Rand::Replay(21, draws);
    EXPECT_EQ(Rand::Draws(), draws);
    for (int i = 0; i < 20; ++i) EXPECT_EQ(Rand::Int(), next[i]) << i;
    // Each Int() without a bound takes two draws, so 20 calls add 40.
    EXPECT_EQ(Rand::Draws(), draws + 40);
    Rand::Replay(21, 0);
    const int first = std::rand();
    EXPECT_EQ(first, RawDrawAfter(21, 0));
}

TEST_F(RandTest, ValuesFollowTheRawDraws) {
    for (unsigned n : {1u, 2u, 10u, 1000u}) {
        std::srand(3);
        int raw = std::rand();
        Rand::Init(3);
        EXPECT_EQ(Rand::Int(n), static_cast<unsigned>(raw) % n);
    }
    std::srand(4);
    unsigned a = static_cast<unsigned>(std::rand());
    unsigned b = static_cast<unsigned>(std::rand());
    Rand::Init(4);
    // The sum is taken in unsigned because two large raw draws could overflow an int.
    EXPECT_EQ(Rand::Int(), a + b);
}

TEST_F(RandTest, SameSeedSameSequence) {
    Rand::Init(77);
    // Braced initialisers are evaluated left to right, so both arrays make their draws in the same
    // order.
    double first[4] = {Rand::Uniform(), Rand::Normal(1, 2), double(Rand::Int(9)),
                       Rand::GenerateRandomConstant<double>()};
    Rand::Init(77);
    double second[4] = {Rand::Uniform(), Rand::Normal(1, 2), double(Rand::Int(9)),
                        Rand::GenerateRandomConstant<double>()};
    for (int i = 0; i < 4; ++i) EXPECT_EQ(first[i], second[i]);
}

TEST_F(RandTest, ZeroBoundDrawsNothingAndOneBoundIsZero) {
    // Read the next draw before RawDrawAfter reseeds.
    EXPECT_EQ(Rand::Int(0), 0u);
    // There is no Init before this check: it relies on the fixture having seeded the generator
    // with 1 and drawn nothing since.
    int next = std::rand();
    EXPECT_EQ(next, RawDrawAfter(1, 0));
    Rand::Init(1);
    EXPECT_EQ(Rand::Int(1), 0u);
    next = std::rand();
    EXPECT_EQ(next, RawDrawAfter(1, 1));
}

TEST(UniformFromRawTest, RoundsToSinglePrecision) {
    // The largest float below 1. Floats in [0.5, 1) are 2^-24 apart, which is 128 raw steps of
    // 2^-31, so the rounding boundaries below lie 64 and 192 steps under 2^31.
    const float belowOne = 1.0f - std::ldexp(1.0f, -24);
    struct Case {
        int raw;
        float expected;
    } cases[] = {
        {0, 0.0f},
        {1, std::ldexp(1.0f, -31)},
        {1 << 30, 0.5f},
        {2147483647, 1.0f},                                // 2^31 - 1
        {2147483647 - 63, 1.0f},                           // 2^31 - 64: halfway, ties to the even 1.0
        {2147483647 - 64, belowOne},                       // 2^31 - 65
        {2147483647 - 190, belowOne},                      // 2^31 - 191
        {2147483647 - 191, 1.0f - std::ldexp(1.0f, -23)},  // 2^31 - 192: halfway, ties to the even 1 - 2^-23
    };
    for (const Case& c : cases) EXPECT_EQ(UniformFromRaw(c.raw), c.expected) << "raw " << c.raw;
}

TEST_F(RandTest, UniformAndConstantFollowTheRawDraw) {
    // Over many draws, and with a seed value whose first raw draw is one of
    // the top 64 (glibc), where Uniform is exactly 1.0 and the constant 1.
    unsigned floatOnlyResults = 0;
    for (unsigned seed : {1u, 2u, 3u, 22100322u}) {
        std::srand(seed);
        std::vector<int> raws;
        for (int i = 0; i < 400; ++i) raws.push_back(std::rand());
        Rand::Init(seed);
        // Each pass uses two raws: the even index for Uniform, the odd one for the constant.
        for (int i = 0; i < 400; i += 2) {
            float u = UniformFromRaw(raws[i]);
            ASSERT_EQ(Rand::Uniform(), u);
            // The constant is computed in single precision, then widened.
            float v = UniformFromRaw(raws[i + 1]);
            double constant = Rand::GenerateRandomConstant<double>();
            ASSERT_EQ(constant, static_cast<double>(2.0f * v - 1.0f));
            // Counts draws where precision matters: for v = 2^-31 the float result is -1, while
            // double keeps -1 + 2^-30. With none of these, the check above could not tell the two
            // computations apart.
            if (constant != 2.0 * static_cast<double>(v) - 1.0) ++floatOnlyResults;
        }
    }
    EXPECT_GT(floatOnlyResults, 0u) << "no draw told single from double precision apart";

    std::srand(22100322u);
    // The first draw for a seed depends on the C library, so the exact results are checked only
    // where it reaches 2^31 - 64, the lowest raw that rounds to 1.0.
    if (std::rand() >= 2147483647 - 63) {
        Rand::Init(22100322u);
        EXPECT_EQ(Rand::Uniform(), 1.0f);
        Rand::Init(22100322u);
        EXPECT_EQ(Rand::GenerateRandomConstant<double>(), 1.0);
    }
}

TEST_F(RandTest, NormalIsBoxMullerOverTwoUniforms) {
    for (unsigned seed : {1u, 5u, 40u}) {
        std::srand(seed);
        double u1 = UniformFromRaw(std::rand());
        double u2 = UniformFromRaw(std::rand());
        // The first draw goes into the logarithm and the second into the cosine. The shortened pi
        // is part of the expected value, since more digits could change the last bits.
        double expected = 3.0 + 0.5 * std::sqrt(-2.0 * std::log(u1)) * std::cos(2.0 * 3.141592654 * u2);
        Rand::Init(seed);
        EXPECT_EQ(Rand::Normal(3.0, 0.5), expected) << "seed " << seed;
    }
}

TEST_F(RandTest, InitWithoutSeedUsesTheCalendarTime) {
    std::time_t before = std::time(nullptr);
    Rand::Init();
    int next = std::rand();
    std::time_t after = std::time(nullptr);
    // The clock may tick between the two readings, so a seed from either second is accepted.
    EXPECT_TRUE(next == RawDrawAfter(static_cast<unsigned>(before), 0) ||
                next == RawDrawAfter(static_cast<unsigned>(after), 0));
}

}  // namespace
