#include "Rand.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "TestSupport.h"

using Quorin::Rand;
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
        Rand::Init(9);
        c.call();
        int next = std::rand();
        if (std::string(c.name) == "Init(5)")
            EXPECT_EQ(next, RawDrawAfter(5, 0)) << c.name;
        else
            EXPECT_EQ(next, RawDrawAfter(9, c.draws)) << c.name;
    }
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
    EXPECT_EQ(Rand::Int(), a + b);
}

TEST_F(RandTest, SameSeedSameSequence) {
    Rand::Init(77);
    double first[4] = {Rand::Uniform(), Rand::Normal(1, 2), double(Rand::Int(9)), Rand::GenerateRandomConstant<double>()};
    Rand::Init(77);
    double second[4] = {Rand::Uniform(), Rand::Normal(1, 2), double(Rand::Int(9)), Rand::GenerateRandomConstant<double>()};
    for (int i = 0; i < 4; ++i) EXPECT_EQ(first[i], second[i]);
}

}  // namespace
