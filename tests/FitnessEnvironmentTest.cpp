/*
 * Checks how a fitness environment keeps its registers, its cases and the cursor that picks the
 * current case. A typical test adds cases, moves the cursor with LoadFirstCase, LoadNextCase or
 * LoadCase, then looks at what CurrentCase and ReadFeature give; a cursor past the end gives a
 * null case and makes ReadFeature throw. AddCase hands over ownership, so the tests create cases
 * with new or Generate and do not delete them. The last tests turn to the columns built from
 * multi-class cases and to views, which share cases and columns with an environment but have
 * registers and a cursor of their own.
 */
#include "FitnessEnvironment.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "Config.h"
#include "FitnessCase.h"
#include "TestSupport.h"

using Quorin::Config;
using Quorin::FitnessEnvironment;
using Quorin::IFitnessCase;
using Quorin::MultiClassFitnessCase;
using QuorinTest::ExpectThrowsMessage;

namespace {

// A copy holding the same raw case pointers would delete them a second time, so copying has to
// stay a compile error.
static_assert(!std::is_copy_constructible_v<FitnessEnvironment<double>>, "an environment owns its cases");
static_assert(!std::is_copy_assignable_v<FitnessEnvironment<double>>, "an environment owns its cases");

/// A case that counts its deletions.
class CountedCase : public IFitnessCase<double> {
public:
    explicit CountedCase(int* counter) : deletions(counter) {}
    ~CountedCase() override { ++*deletions; }
    void MakeAbstract() const override {}

private:
    // Not owned: the destructor writes through it, so the counter must outlive the environment
    // that holds the case.
    int* deletions;
};

class FitnessEnvironmentTest : public QuorinTest::Seeded {
protected:
    void SetUp() override {
        // The override replaces the base set-up, which therefore has to be called by name to run
        // at all.
        QuorinTest::Seeded::SetUp();
        config.numRegisters = 10;
        config.numFeatures = 2;
    }

    // Environments are given its address. As a fixture member it outlives those local to a test
    // body, and a test can change it after construction, as the ToString test does.
    Config<double> config;
};

TEST_F(FitnessEnvironmentTest, NewEnvironmentHasZeroRegistersAndNoCase) {
    FitnessEnvironment<double> environment(&config);
    for (unsigned i = 0; i < 10; ++i) EXPECT_EQ(environment.ReadRegister(i), 0.0);
    EXPECT_EQ(environment.NumberOfCases(), 0u);
    EXPECT_EQ(environment.CurrentCase(), nullptr);
    // The lambda delays the call, so the exception is raised inside the helper that checks its
    // message.
    ExpectThrowsMessage([&] { environment.ReadFeature(0); },
                        "Quorin::FitnessEnvironment::ReadFeature - no current fitness case");
    EXPECT_FALSE(environment.LoadFirstCase());
    EXPECT_FALSE(environment.LoadNextCase());
    EXPECT_EQ(environment.CurrentCase(), nullptr);
}

TEST_F(FitnessEnvironmentTest, CursorWalksTheCasesInOrderAndStopsAtTheEnd) {
    FitnessEnvironment<double> environment(&config);
    // The fourth word is the class number and the numbers after the fifth are the features: class
    // 0 with the single feature 1. The raw pointer is kept just to compare identity, since the
    // environment owns the case once it is added.
    auto* first = MultiClassFitnessCase<double>::Generate("a x y 0 c 1");
    auto* second = MultiClassFitnessCase<double>::Generate("b x y 1 c 2");
    auto* third = MultiClassFitnessCase<double>::Generate("c x y 2 c 3");
    environment.AddCase(first);
    // Adding never moves the cursor: the first case is current at once.
    EXPECT_EQ(environment.CurrentCase(), first);
    environment.AddCase(second);
    environment.AddCase(third);
    EXPECT_EQ(environment.NumberOfCases(), 3u);
    EXPECT_EQ(environment.CurrentCase(), first);

    EXPECT_TRUE(environment.LoadFirstCase());
    EXPECT_EQ(environment.ReadFeature(0), 1.0);
    EXPECT_TRUE(environment.LoadNextCase());
    EXPECT_EQ(environment.CurrentCase(), second);
    EXPECT_TRUE(environment.LoadNextCase());
    EXPECT_EQ(environment.CurrentCase(), third);
    EXPECT_EQ(environment.ReadFeature(0), 3.0);
    // The cursor goes from 2 to 3, which equals the number of cases, so there is no current case.
    EXPECT_FALSE(environment.LoadNextCase());
    EXPECT_EQ(environment.CurrentCase(), nullptr);
    ExpectThrowsMessage([&] { environment.ReadFeature(0); },
                        "Quorin::FitnessEnvironment::ReadFeature - no current fitness case");

    // Every call advances the cursor, also past the end: after two more
    // calls it stands at 5, so a fourth case added afterwards is not current.
    EXPECT_FALSE(environment.LoadNextCase());
    EXPECT_FALSE(environment.LoadNextCase());
    auto* fourth = MultiClassFitnessCase<double>::Generate("d x y 3 c 4");
    environment.AddCase(fourth);
    // The fourth case has index 3, but the cursor is already at 5; LoadFirstCase below is what
    // brings it back to a valid index.
    EXPECT_EQ(environment.CurrentCase(), nullptr);
    EXPECT_FALSE(environment.LoadNextCase());

    EXPECT_TRUE(environment.LoadFirstCase());
    EXPECT_EQ(environment.CurrentCase(), first);
}

TEST_F(FitnessEnvironmentTest, OneCaseGivesOneStep) {
    FitnessEnvironment<double> environment(&config);
    environment.AddCase(MultiClassFitnessCase<double>::Generate("a x y 0 c 1"));
    EXPECT_TRUE(environment.LoadFirstCase());
    EXPECT_FALSE(environment.LoadNextCase());
    // The cursor went on to 2: with three cases it reaches 3, past the end.
    EXPECT_FALSE(environment.LoadNextCase());
    // These two cases fill indices 1 and 2. Had the cursor stayed at 1 after the first failed
    // step, the next call would load index 2 and return true.
    environment.AddCase(MultiClassFitnessCase<double>::Generate("b x y 1 c 2"));
    environment.AddCase(MultiClassFitnessCase<double>::Generate("c x y 2 c 3"));
    EXPECT_FALSE(environment.LoadNextCase());
}

/// An environment whose cursor can be placed anywhere.
class PlacedEnvironment : public FitnessEnvironment<double> {
public:
    using FitnessEnvironment<double>::FitnessEnvironment;
    // Sets the protected index directly and without a range check, because stepping there with
    // LoadNextCase would take billions of calls.
    void Place(unsigned index) { currentCaseIndex = index; }
};

TEST_F(FitnessEnvironmentTest, CursorStopsAtTheLargestIndexInsteadOfWrapping) {
    PlacedEnvironment environment(&config);
    environment.AddCase(MultiClassFitnessCase<double>::Generate("a x y 0 c 1"));
    // The first step reaches the largest unsigned value. A plain increment in the second would
    // wrap to 0, where a case exists, and the call would return true.
    environment.Place(std::numeric_limits<unsigned>::max() - 1);
    EXPECT_FALSE(environment.LoadNextCase());
    EXPECT_FALSE(environment.LoadNextCase());
    EXPECT_EQ(environment.CurrentCase(), nullptr);
}

TEST_F(FitnessEnvironmentTest, RegistersAndCursorAreIndependent) {
    FitnessEnvironment<double> environment(&config);
    environment.AddCase(MultiClassFitnessCase<double>::Generate("a x y 0 c 1"));
    environment.AddCase(MultiClassFitnessCase<double>::Generate("b x y 1 c 2"));
    environment.WriteRegister(3, 7.5);
    environment.WriteRegister(9, -1);
    // The cursor starts at 0, so stepping without LoadFirstCase skips the first case and makes the
    // second current, whose feature is 2.
    EXPECT_TRUE(environment.LoadNextCase());
    EXPECT_EQ(environment.ReadRegister(3), 7.5);
    environment.ZeroRegisters();
    for (unsigned i = 0; i < 10; ++i) EXPECT_EQ(environment.ReadRegister(i), 0.0);
    EXPECT_EQ(environment.ReadFeature(0), 2.0);
    EXPECT_TRUE(environment.LoadFirstCase());
    EXPECT_EQ(environment.ReadRegister(9), 0.0);
}

// With ten registers the valid indices are 0 to 9, so 10 is the first one refused. The feature
// limit comes from the case itself, not from numFeatures.
TEST_F(FitnessEnvironmentTest, IndicesOutsideTheBankOrTheCaseThrow) {
    FitnessEnvironment<double> environment(&config);
    environment.AddCase(MultiClassFitnessCase<double>::Generate("a x y 0 c 1"));
    ExpectThrowsMessage([&] { environment.ReadRegister(10); },
                        "Quorin::RegisterCollection::Read - register index 10 out of range (10 registers)");
    ExpectThrowsMessage([&] { environment.WriteRegister(10, 1); },
                        "Quorin::RegisterCollection::Write - register index 10 out of range (10 registers)");
    // A short pattern line: the configuration expects two features.
    ExpectThrowsMessage([&] { environment.ReadFeature(1); },
                        "Quorin::IFitnessCase::F - feature index 1 out of range (the case holds 1 features)");
}

TEST_F(FitnessEnvironmentTest, ToStringShowsRegistersFeaturesAndCaseCount) {
    config.numRegisters = 2;
    config.numFeatures = 1;
    FitnessEnvironment<double> environment(&config);
    environment.WriteRegister(0, 100);
    environment.WriteRegister(1, 101);
    EXPECT_EQ(environment.ToString(), "R: 100 101 \nF: \nNumber of cases loaded: 0");
    environment.AddCase(MultiClassFitnessCase<double>::Generate("name x y 1 fun 1.5 2.5"));
    EXPECT_EQ(environment.ToString(), "R: 100 101 \nF: 1.5 \nNumber of cases loaded: 1");

    // Counts read at the time of the call; only what exists is printed.
    config.numFeatures = 5;
    // The smaller count decides: five features are configured but the case holds two, so two are
    // printed. Likewise four configured registers below still print the two that the bank was
    // built with.
    EXPECT_EQ(environment.ToString(), "R: 100 101 \nF: 1.5 2.5 \nNumber of cases loaded: 1");
    config.numRegisters = 4;
    EXPECT_EQ(environment.ToString(), "R: 100 101 \nF: 1.5 2.5 \nNumber of cases loaded: 1");
    config.numRegisters = 1;
    config.numFeatures = 0;
    EXPECT_EQ(environment.ToString(), "R: 100 \nF: \nNumber of cases loaded: 1");

    config.numRegisters = 2;
    // Numbers print with six significant digits: 0.1234567 is rounded to 0.123457, and 1.2e6
    // switches to exponent form.
    environment.WriteRegister(0, 0.1234567);
    environment.WriteRegister(1, 1.2e6);
    // Steps past the single case. The F line is empty here, with no current case and numFeatures
    // still 0, while the case count stays 1.
    environment.LoadNextCase();
    EXPECT_EQ(environment.ToString(), "R: 0.123457 1.2e+06 \nF: \nNumber of cases loaded: 1");
}

TEST_F(FitnessEnvironmentTest, EveryCaseIsDeletedExactlyOnce) {
    int deletions = 0;
    {
        // The inner scope destroys the environment before the final count is read. Moving the
        // cursor must delete nothing, and the null entry must neither break the walk nor add to
        // the count.
        FitnessEnvironment<double> environment(&config);
        for (int i = 0; i < 3; ++i) environment.AddCase(new CountedCase(&deletions));
        environment.AddCase(nullptr);
        environment.LoadFirstCase();
        environment.LoadNextCase();
        EXPECT_EQ(deletions, 0);
    }
    EXPECT_EQ(deletions, 3);
}

TEST_F(FitnessEnvironmentTest, LoadCaseMovesTheCursorAnywhere) {
    FitnessEnvironment<double> environment(&config);
    environment.AddCase(new MultiClassFitnessCase<double>(0, {1, 2}));
    environment.AddCase(new MultiClassFitnessCase<double>(1, {3, 4}));
    EXPECT_TRUE(environment.LoadCase(1));
    EXPECT_EQ(environment.ReadFeature(1), 4.0);
    // A failed load still moves the cursor: it now stands at 2, one past the end, instead of
    // staying on case 1.
    EXPECT_FALSE(environment.LoadCase(2));
    EXPECT_EQ(environment.CurrentCase(), nullptr);
    EXPECT_FALSE(environment.LoadNextCase());
}

TEST_F(FitnessEnvironmentTest, ColumnsCopyTheMultiClassCasesAndFollowAddCase) {
    FitnessEnvironment<double> environment(&config);
    // The cases hold three and two features, so the columns keep the smaller number, 2, and the 9
    // has no column.
    environment.AddCase(new MultiClassFitnessCase<double>(2, {1, 2, 9}));
    environment.AddCase(new MultiClassFitnessCase<double>(1, {3, 4}));
    {
        const Quorin::CaseColumns<double>& columns = environment.Columns();
        ASSERT_TRUE(columns.Usable());
        EXPECT_EQ(columns.NumberOfCases(), 2u);
        EXPECT_EQ(columns.NumberOfFeatures(), 2u) << "the features every case holds";
        // Indexed by feature first and case second: column 1 holds 2 from the first case and 4
        // from the second.
        EXPECT_EQ(columns.Column(1)[0], 2.0);
        EXPECT_EQ(columns.Column(1)[1], 4.0);
        EXPECT_EQ(columns.ClassNumbers()[0], 2u);
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(columns.Column(0)) % 64, 0u);
    }
    environment.AddCase(new MultiClassFitnessCase<double>(0, {5, 6}));
    EXPECT_EQ(environment.Columns().NumberOfCases(), 3u);
    // A single case that is not multi-class makes the columns unusable for the whole set, although
    // the other three would fit.
    environment.AddCase(new QuorinTest::PlainCase({7, 8}));
    EXPECT_FALSE(environment.Columns().Usable());
}

// Threads evaluate on views: registers and a cursor of their own, the
// cases and their columns those of the environment, never copied.
TEST_F(FitnessEnvironmentTest, ViewsShareTheCasesAndColumnsAndOwnOnlyWhatIsAddedToThem) {
    typedef Quorin::detail::EnvironmentView<double> View;
    int deletions = 0;
    FitnessEnvironment<double> environment(&config);
    environment.AddCase(new MultiClassFitnessCase<double>(0, {1, 2}));
    environment.AddCase(new MultiClassFitnessCase<double>(1, {3, 4}));
    std::unique_ptr<FitnessEnvironment<double>> view(View::New(environment, &config));
    EXPECT_TRUE(View::Current(*view, environment));
    EXPECT_EQ(view->NumberOfCases(), 2u);
    ASSERT_TRUE(view->LoadCase(1));
    // The two cursors are separate, so the environment has to be moved to case 1 as well before
    // the pointers can match.
    environment.LoadCase(1);
    EXPECT_EQ(view->CurrentCase(), environment.CurrentCase());
    // Comparing addresses shows that the view returns the very same columns object, not an equal
    // copy.
    EXPECT_EQ(&view->Columns(), &environment.Columns());
    view->WriteRegister(0, 5);
    EXPECT_EQ(environment.ReadRegister(0), 0.0);

    environment.AddCase(new MultiClassFitnessCase<double>(0, {5, 6}));
    // A view does not follow later additions: it still counts two cases while the environment has
    // three, so a fresh view must be made.
    EXPECT_FALSE(View::Current(*view, environment));
    EXPECT_EQ(view->NumberOfCases(), 2u);

    std::unique_ptr<FitnessEnvironment<double>> grown(View::New(environment, &config));
    // Adding to the view makes it differ from the environment, so Current turns false. The added
    // case is not multi-class, which leaves the view's own columns unusable.
    grown->AddCase(new CountedCase(&deletions));
    EXPECT_FALSE(View::Current(*grown, environment));
    EXPECT_FALSE(grown->Columns().Usable()) << "its own columns, of its cases";
    grown.reset();
    EXPECT_EQ(deletions, 1) << "a view deletes only the case it was given";
    view.reset();
    // With both views gone the environment still has its three cases, and feature 0 of the third
    // still reads 5 from its columns.
    EXPECT_EQ(environment.NumberOfCases(), 3u);
    EXPECT_EQ(environment.Columns().Column(0)[2], 5.0);
}

}  // namespace
