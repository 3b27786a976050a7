/*
 * Checks weighted random drawing by its visible results: the order-dependent sum of the weights,
 * the entry a draw lands on, and the number of raw std::rand values a draw uses up. Elements built
 * by the helper carry their own position as value, so a returned value names the chosen entry.
 * Some tests replay std::srand and std::rand first to learn what the coming draw will be, then
 * build weights around that exact number. This works because Rand and std::rand share one global
 * state, so Rand::Init has to come directly before the draws it is meant to fix.
 */
#include "WeightedCollection.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "TestSupport.h"

using Quorin::Rand;
using Quorin::WeightedCollection;
using Quorin::detail::UniformFromRaw;
using QuorinTest::ExpectThrowsMessage;
using QuorinTest::RawDrawAfter;

namespace {

class WeightedCollectionTest : public QuorinTest::Seeded {};

WeightedCollection<int> Indexed(const std::vector<double>& weights) {
    WeightedCollection<int> collection;
    for (std::size_t i = 0; i < weights.size(); ++i) collection.AddElement(static_cast<int>(i), weights[i]);
    return collection;
}

// A seed value whose first raw draw is one of the top 64 on glibc, so that
// Uniform() is exactly 1.0; other C libraries skip the tests that use it.
constexpr unsigned topDrawSeed = 22100322u;
// Leaves the generator reseeded with one draw already used, so a caller must run Rand::Init again
// before it draws.
bool TopDrawSeedGivesOne() {
    std::srand(topDrawSeed);
    return UniformFromRaw(std::rand()) == 1.0f;
}

TEST_F(WeightedCollectionTest, TotalWeightIsTheSumInOrderOfAddition) {
    WeightedCollection<std::string> collection;
    EXPECT_EQ(collection.TotalWeight(), 0.0);
    EXPECT_EQ(collection.Size(), 0u);
    collection.AddElement("weight:0", 0);
    collection.AddElement("weight:1", 1);
    collection.AddElement("weight:2", 2);
    collection.AddElement("weight:3", 3);
    EXPECT_EQ(collection.TotalWeight(), 6.0);
    ASSERT_EQ(collection.Size(), 4u);
    EXPECT_EQ(collection.Elements()[2].first, 2.0);
    EXPECT_EQ(collection.Elements()[2].second, "weight:2");

    // Bit for bit the left-to-right sum, not another association.
    WeightedCollection<int> inexact = Indexed({0.1, 0.2, 0.3});
    // In doubles (0.1 + 0.2) + 0.3 is 0.6000000000000001, while 0.1 + (0.2 + 0.3) is 0.6, so exact
    // equality tells the two orders apart.
    EXPECT_EQ(inexact.TotalWeight(), (0.1 + 0.2) + 0.3);
}

TEST_F(WeightedCollectionTest, NegativeWeightIsRefusedAndLeavesNoTrace) {
    WeightedCollection<std::string> refused;
    WeightedCollection<std::string> plain;
    refused.AddElement("a", 1);
    plain.AddElement("a", 1);
    // Adding -1e-300 to a total of 1 leaves it at 1, so only a test of the sign itself can catch
    // this weight.
    for (double weight : {-1.0, -1e-300}) {
        ExpectThrowsMessage([&] { refused.AddElement("negative", weight); },
                            "Quorin::WeightedCollection::AddElement - negative weight not allowed");
    }
    EXPECT_EQ(refused.Size(), 1u);
    EXPECT_EQ(refused.TotalWeight(), 1.0);

    // Both collections now have the same valid entries, so equal seeds must give equal sequences;
    // a leftover of the refused entry could shift the choices.
    refused.AddElement("b", 2);
    plain.AddElement("b", 2);
    std::vector<std::string> fromRefused, fromPlain;
    Rand::Init(8);
    for (int i = 0; i < 50; ++i) fromRefused.push_back(refused.GetRandomElement());
    Rand::Init(8);
    for (int i = 0; i < 50; ++i) fromPlain.push_back(plain.GetRandomElement());
    EXPECT_EQ(fromRefused, fromPlain);
}

TEST_F(WeightedCollectionTest, TargetOnABoundaryGoesToTheLaterEntry) {
    // Weights u and 1 - u (both exact, total exactly 1) put the target
    // u * total exactly on the first cumulative sum: strict comparison passes
    // it on. Weights just above u keep it on the first entry.
    int checked = 0;
    for (unsigned seed = 1; checked < 10; ++seed) {
        std::srand(seed);
        double u = UniformFromRaw(std::rand());
        // From 0.5 to 1, doubles are multiples of 2^-53, so both 1 - u and 1 - above come out
        // exact. At u = 1 the next double would exceed 1 and leave a negative second weight, which
        // AddElement refuses.
        if (u < 0.5 || u >= 1.0) continue;
        ++checked;
        WeightedCollection<int> onBoundary = Indexed({u, 1.0 - u});
        ASSERT_EQ(onBoundary.TotalWeight(), 1.0);
        // The same seed makes GetRandomElement start from the raw draw that gave u.
        Rand::Init(seed);
        EXPECT_EQ(onBoundary.GetRandomElement(), 1) << "seed " << seed;

        // For u = 0.75 this is 0.75 + 2^-53: the target 0.75 is now below the first cumulative
        // sum, by the smallest step a double allows.
        double above = std::nextafter(u, 2.0);
        WeightedCollection<int> belowBoundary = Indexed({above, 1.0 - above});
        ASSERT_EQ(belowBoundary.TotalWeight(), 1.0);
        Rand::Init(seed);
        EXPECT_EQ(belowBoundary.GetRandomElement(), 0) << "seed " << seed;
    }
}

TEST_F(WeightedCollectionTest, UniformOfOneFallsBackToTheLastEntryWhateverItsWeight) {
    if (!TopDrawSeedGivesOne()) GTEST_SKIP() << "needs glibc's generator";
    // For {1, 2, 3, 0} the target is the total, 6, and the running sums are 1, 3, 6, 6. None is
    // greater than 6, so the last entry is returned although its weight is 0.
    for (const std::vector<double>& weights : std::vector<std::vector<double>>{{0, 1, 2, 3}, {1, 2, 3, 0}, {5}}) {
        WeightedCollection<int> collection = Indexed(weights);
        Rand::Init(topDrawSeed);
        EXPECT_EQ(collection.GetRandomElement(), static_cast<int>(weights.size()) - 1);
    }
}

TEST_F(WeightedCollectionTest, DrawsFollowTheWeights) {
    WeightedCollection<int> roulette = Indexed({0, 1, 2, 3});
    std::vector<int> counts(4, 0);
    for (int i = 0; i < 6000; ++i) ++counts[roulette.GetRandomElement()];
    EXPECT_EQ(counts[0], 0);
    // 6000 draws over a total weight of 6 give 1000 per unit of weight. The standard deviation of
    // a count is at most about 39, so a margin of 200 is more than five of them.
    EXPECT_NEAR(counts[1], 1000, 200);
    EXPECT_NEAR(counts[2], 2000, 200);
    EXPECT_NEAR(counts[3], 3000, 200);

    WeightedCollection<int> single = Indexed({5});
    // The total is 0, so the target is 0 and no running sum exceeds it; the choice falls to the
    // last entry, index 2.
    WeightedCollection<int> allZero = Indexed({0, 0, 0});
    for (int i = 0; i < 200; ++i) {
        EXPECT_EQ(single.GetRandomElement(), 0);
        EXPECT_EQ(allZero.GetRandomElement(), 2);
    }
}

TEST_F(WeightedCollectionTest, EveryDrawTakesOneRawDraw) {
    WeightedCollection<int> roulette = Indexed({0, 1, 2, 3});
    WeightedCollection<int> allZero = Indexed({0, 0});
    WeightedCollection<int> single = Indexed({5});
    Rand::Init(3);
    for (int i = 0; i < 10; ++i) {
        roulette.GetRandomElement();
        allZero.GetRandomElement();
        single.GetRandomElement();
    }
    // Ten rounds of three draws make 30, even where the outcome is certain. The value is read
    // before RawDrawAfter runs, so nothing that helper does to the generator can affect it.
    int next = std::rand();
    EXPECT_EQ(next, RawDrawAfter(3, 30));
}

TEST_F(WeightedCollectionTest, EmptyCollectionThrowsWithoutDrawing) {
    WeightedCollection<int> empty;
    ExpectThrowsMessage([&] { empty.GetRandomElement(); },
                        "Quorin::WeightedCollection::GetRandomElement - empty collection");
    int next = std::rand();
    // The test seeds nothing itself, so it depends on the generator standing at seed 1 when it
    // begins.
    EXPECT_EQ(next, RawDrawAfter(1, 0));
}

TEST_F(WeightedCollectionTest, CanDrawIsExactAboutZeroAndTinyWeights) {
    // Whether some raw draw returns an entry: the last one is reached by a
    // draw of 1.0 whatever its weight, and a positive weight that cannot
    // move the running sum (1e-30 after 1) is never reached.
    struct Case {
        const char* name;
        std::vector<double> weights;
        // One flag for each weight. With {1, 1e-12, 1.5} the middle entry needs a uniform value
        // within about 4e-13 above 0.4, where neighbouring floats lie about 3e-8 apart.
        std::vector<bool> drawable;
    } cases[] = {
        {"zero weights, the last one included", {0, 1, 0, 2, 0}, {false, true, false, true, true}},
        {"a tiny weight between two others", {1, 1e-30, 1}, {true, false, true}},
        {"a tiny weight last", {1, 1e-30}, {true, true}},
        {"a tiny weight first, reached by a raw draw of 0", {1e-300, 1}, {true, true}},
        {"a small weight no float draw lands on", {1, 1e-12, 1.5}, {true, false, true}},
        {"all zero", {0, 0, 0}, {false, false, true}},
    };
    for (const Case& c : cases) {
        WeightedCollection<int> collection = Indexed(c.weights);
        for (std::size_t i = 0; i < c.weights.size(); ++i)
            EXPECT_EQ(collection.CanDraw(i), c.drawable[i]) << c.name << ", entry " << i;
        // An index equal to the size is past the last entry and gives false rather than an
        // exception.
        EXPECT_FALSE(collection.CanDraw(c.weights.size())) << c.name;
    }
    EXPECT_FALSE(WeightedCollection<int>().CanDraw(0));
}

}  // namespace
