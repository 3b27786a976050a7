/*
 * Checks a register bank through bounds-checked reads and writes, copying, clearing and the search
 * for the largest value. BankOf fills a bank with chosen contents, and the tests compare single
 * reads or the whole `values` vector, where a stray change to a neighbouring register shows too.
 */
#include "RegisterCollection.h"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

#include "TestSupport.h"

using Quorin::RegisterCollection;
using QuorinTest::ExpectThrowsMessage;

namespace {

// The size must come from the list first, since Write throws for an index at or past it.
RegisterCollection<double> BankOf(const std::vector<double>& values) {
    RegisterCollection<double> bank(static_cast<unsigned>(values.size()));
    for (unsigned i = 0; i < values.size(); ++i) bank.Write(i, values[i]);
    return bank;
}

TEST(RegisterCollectionTest, NewBankHoldsZerosAndKeepsWrites) {
    RegisterCollection<double> bank(10);
    EXPECT_EQ(bank.Size(), 10u);
    for (unsigned i = 0; i < 10; ++i) EXPECT_EQ(bank.Read(i), 0.0);
    bank.Write(4, 105);
    bank.Write(4, -2.5);
    bank.Write(9, 1e300);
    EXPECT_EQ(bank.Read(4), -2.5);
    EXPECT_EQ(bank.Read(9), 1e300);
    EXPECT_EQ(bank.Read(3), 0.0);
    EXPECT_EQ(RegisterCollection<double>(0).Size(), 0u);
}

TEST(RegisterCollectionTest, CopyIsIndependent) {
    RegisterCollection<double> original = BankOf({1, 2, 3});
    RegisterCollection<double> copy(original);
    copy.Write(0, 7);
    // Both sides are written after the copy, in different registers, so shared storage would show
    // in either vector.
    original.Write(2, 9);
    EXPECT_EQ(copy.Size(), 3u);
    EXPECT_EQ(copy.values, (std::vector<double>{7, 2, 3}));
    EXPECT_EQ(original.values, (std::vector<double>{1, 2, 9}));
}

TEST(RegisterCollectionTest, ZeroRegistersClearsEveryRegister) {
    RegisterCollection<double> bank = BankOf({4, -1, 0.5, 8});
    bank.ZeroRegisters();
    EXPECT_EQ(bank.values, (std::vector<double>(4, 0.0)));
}

TEST(RegisterCollectionTest, LargestRegisterIndexTakesTheFirstMaximum) {
    // The expected indices fit a scan that starts at register 0 and moves on a strictly greater
    // value. A comparison with NaN is false, so in {nan, 5, 9} nothing displaces index 0, while in
    // {1, nan, 2} the NaN is passed over and index 2 wins.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        std::vector<double> values;
        unsigned expected;
    } cases[] = {
        {{1, 3, 3, 2}, 1}, {{5, 5}, 0},      {{-1, -2}, 0},    {{0, 0, 7}, 2},   {{42}, 0},
        {{}, 0},           {{nan, 5, 9}, 0}, {{1, nan, 2}, 2}, {{3, nan, 2}, 0},
    };
    for (const Case& c : cases) {
        RegisterCollection<double> bank = BankOf(c.values);
        EXPECT_EQ(bank.LargestRegisterIndex(), c.expected) << ::testing::PrintToString(c.values);
    }
}

TEST(RegisterCollectionTest, IndexOutsideTheBankThrowsAndTouchesNothing) {
    RegisterCollection<double> bank = BankOf({1, 2});
    ExpectThrowsMessage([&] { bank.Read(2); },
                        "Quorin::RegisterCollection::Read - register index 2 out of range (2 registers)");
    ExpectThrowsMessage([&] { bank.Write(7, 5); },
                        "Quorin::RegisterCollection::Write - register index 7 out of range (2 registers)");
    // The refused write of 5 must not have grown or changed the bank.
    EXPECT_EQ(bank.values, (std::vector<double>{1, 2}));
    RegisterCollection<double> empty(0);
    ExpectThrowsMessage([&] { empty.Read(0); },
                        "Quorin::RegisterCollection::Read - register index 0 out of range (0 registers)");
}

}  // namespace
