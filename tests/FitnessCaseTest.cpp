#include "FitnessCase.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "TestSupport.h"

using Quorin::IFitnessCase;
using Quorin::MultiClassFitnessCase;
using QuorinTest::ExpectThrowsMessage;

namespace {

static_assert(std::is_abstract_v<IFitnessCase<double>>, "only concrete cases can be made");
static_assert(std::has_virtual_destructor_v<IFitnessCase<double>>, "cases are deleted through the interface");

std::vector<double> FeaturesOf(const IFitnessCase<double>& fitnessCase) {
    std::vector<double> features;
    for (unsigned i = 0; i < fitnessCase.NumberOfFeatures(); ++i) features.push_back(fitnessCase.F(i));
    return features;
}

TEST(MultiClassFitnessCaseTest, PatternLinesAreReadByFormattedExtraction) {
    struct Case {
        const char* line;
        unsigned classNumber;
        std::vector<double> features;
    } cases[] = {
        {"name x y 1 className 5 4 3 2 1", 1, {5, 4, 3, 2, 1}},
        {"name x y 1 fun 1.5", 1, {1.5}},
        {"name x y 3 label 1 2 oops 4", 3, {1, 2}},
        {"name x y 2 label", 2, {}},
        {"name x y 2", 2, {}},
        // The class number stops at the ".", which is then the class name.
        {"name x y 2.5 6 7", 2, {6, 7}},
        // A number ends where its characters do; the rest of the token fails.
        {"name x y 7 label 3abc 4", 7, {3}},
        {" \tname   x\ty  4 \t label  1e3\t-2.5 0.125   ", 4, {1000, -2.5, 0.125}},
        {"a b c 0 d -0 1e-05", 0, {0, 1e-05}},
        // No class number to read: 0, and nothing after it is read.
        {"name x y", 0, {}},
        {"", 0, {}},
        {"name x y abc label 1 2", 0, {}},
    };
    for (const Case& c : cases) {
        MultiClassFitnessCase<double> fitnessCase(c.line);
        EXPECT_EQ(fitnessCase.ClassNumber(), c.classNumber) << '"' << c.line << '"';
        EXPECT_EQ(FeaturesOf(fitnessCase), c.features) << '"' << c.line << '"';
    }
}

TEST(MultiClassFitnessCaseTest, GenerateReadsLikeTheConstructorIntoIndependentCases) {
    const std::string line = "name x y 1 className 5 4 3 2 1";
    std::unique_ptr<IFitnessCase<double>> first(MultiClassFitnessCase<double>::Generate(line));
    std::unique_ptr<IFitnessCase<double>> second(MultiClassFitnessCase<double>::Generate(line));
    MultiClassFitnessCase<double> constructed(line);
    ASSERT_NE(first.get(), second.get());
    for (const IFitnessCase<double>* made : {first.get(), second.get()}) {
        auto* multiClass = dynamic_cast<const MultiClassFitnessCase<double>*>(made);
        ASSERT_NE(multiClass, nullptr);
        EXPECT_EQ(multiClass->ClassNumber(), constructed.ClassNumber());
        EXPECT_EQ(FeaturesOf(*made), FeaturesOf(constructed));
    }
    first.reset();
    EXPECT_EQ(second->F(4), 1.0);
}

TEST(MultiClassFitnessCaseTest, FeatureBeyondTheCaseThrows) {
    MultiClassFitnessCase<double> shortCase("name x y 1 fun 1.5");
    EXPECT_EQ(shortCase.F(0), 1.5);
    ExpectThrowsMessage([&] { shortCase.F(1); },
                        "Quorin::IFitnessCase::F - feature index 1 out of range (the case holds 1 features)");
    MultiClassFitnessCase<double> empty("name x y 2");
    ExpectThrowsMessage([&] { empty.F(0); },
                        "Quorin::IFitnessCase::F - feature index 0 out of range (the case holds 0 features)");
}

}  // namespace
