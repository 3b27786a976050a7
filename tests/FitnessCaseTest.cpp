/*
 * Tests how a pattern line becomes a fitness case: three words, a class number, a label, then
 * features up to the first thing that does not read as a number. The first group goes through
 * MultiClassFitnessCase and its interface. The second calls the two readers directly: a quick one
 * that takes plain lines and may decline, and one that goes through a stream. Where the quick
 * reader accepts a line, its class number and the bits of its features must equal the stream's,
 * which ExpectReadAlike checks.
 */
#include "FitnessCase.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <locale>
#include <memory>
#include <random>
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

// Goes through F for each index below the reported count, so a count larger than what the case
// holds would throw here.
std::vector<double> FeaturesOf(const IFitnessCase<double>& fitnessCase) {
    std::vector<double> features;
    for (unsigned i = 0; i < fitnessCase.NumberOfFeatures(); ++i) features.push_back(fitnessCase.F(i));
    return features;
}

// Bad input is not an error: reading just stops. In "1 2 oops 4" the features 1 and 2 are kept and
// the 4 after the bad word is never reached.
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
        // Compares by value, so the -0 in the table passes as 0; the sign of zero is checked by
        // the bitwise tests further down.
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
        // Generate's result is held through the interface, which has no class number, so the cast
        // also proves the concrete type.
        auto* multiClass = dynamic_cast<const MultiClassFitnessCase<double>*>(made);
        ASSERT_NE(multiClass, nullptr);
        EXPECT_EQ(multiClass->ClassNumber(), constructed.ClassNumber());
        EXPECT_EQ(FeaturesOf(*made), FeaturesOf(constructed));
    }
    // Destroying one case must leave the other readable, which would fail if they shared their
    // features.
    first.reset();
    EXPECT_EQ(second->F(4), 1.0);
}

// Tries the first index past the end, which equals the number of features: 1 for a case with one
// feature, 0 for an empty one.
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

namespace lines {

using Quorin::detail::ReadPatternLineByStream;
using Quorin::detail::ReadPlainPatternLine;

/// Bit for bit: -0 and 0 differ.
bool SameBits(const std::vector<double>& a, const std::vector<double>& b) {
    // The sizes are compared first so that memcmp stays inside both vectors. The test for empty is
    // needed because an empty vector may give a null pointer, which memcmp must not be passed even
    // for zero bytes.
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0);
}

/// Reads `line` both ways; true when the quick reading took it.
bool ExpectReadAlike(const std::string& line) {
    unsigned quickClass = 0, streamClass = 0;
    std::vector<double> quick, stream;
    const bool taken = ReadPlainPatternLine(line, quickClass, quick);
    ReadPatternLineByStream(line, streamClass, stream);
    if (taken) {
        EXPECT_EQ(quickClass, streamClass) << '"' << line << '"';
        EXPECT_TRUE(SameBits(quick, stream)) << '"' << line << '"';
    } else {
        // A declined line must leave nothing half read behind: the class number is still 0 and no
        // feature was stored, even if the trouble came late in the line.
        EXPECT_EQ(quickClass, 0u) << '"' << line << '"';
        EXPECT_TRUE(quick.empty()) << '"' << line << '"';
    }
    return taken;
}

TEST(PatternLineTest, PlainLinesAreReadQuicklyWithTheStreamsValues) {
    const char* plain[] = {
        "name x y 1 className 5 4 3 2 1",
        " \tname   x\ty  4 \t label  1e3\t-2.5 0.125   \r",
        "a b c 0 d -0 +0 1e-05 +.5 -7. 007 0e0 1E+2 2e-0",
        "a b c 012345678 d 0.1 0.30000000000000004 123456789012345678901234567890.5",
        // Out of range: the stream stops at the first infinite value.
        "a b c 3 d 1 1e308 1.8e308 2",
        "a b c 3 d -1e400 2",
        // Below the smallest normal number: read, not stopped.
        "a b c 3 d 4e-320 1e-400 -1e-400 5",
        "a b c 3 d",
        // Hard to round: halfway between two doubles, or nearly.
        "a b c 3 d 9007199254740993 9007199254740993.0000000000001 2.2250738585072011e-308 "
        "2.2250738585072012e-308 1.7976931348623157e308 1.7976931348623158e308 4.9406564584124654e-324 "
        "2.4703282292062327e-324 2.4703282292062328e-324 0.1000000000000000055511151231257827",
        // An out-of-range value ends the line whatever follows.
        "a b c 3 d 1 1e999 oops",
    };
    // Being taken is part of the check, as a quick reader that declined everything would otherwise
    // agree with the stream trivially.
    for (const char* line : plain) EXPECT_TRUE(ExpectReadAlike(line)) << '"' << line << '"';
    // Anything else is left to the stream.
    const char* other[] = {
        "name x y 2",
        "",
        "name x y 2.5 6 7",
        "name x y -1 d 1",
        "name x y +1 d 1",
        "name x y 1234567890 d 1",
        "name x y 7 label 3abc 4",
        "name x y 3 label 1 2 oops 4",
        "a b c 1 d 1.5.3",
        "a b c 1 d 1.5-2",
        "a b c 1 d 1e",
        "a b c 1 d 1e+",
        "a b c 1 d .",
        "a b c 1 d -",
        "a b c 1 d .e5",
        "a b c 1 d 0x1p3",
        "a b c 1 d inf nan",
        "a b c 1 d 1,5",
    };
    // The length of the class number matters: nine digits are taken above, while the ten of
    // 1234567890 are declined. A bad word is declined too, unless an out-of-range value has
    // already ended the line, as in "1 1e999 oops".
    for (const char* line : other) EXPECT_FALSE(ExpectReadAlike(line)) << '"' << line << '"';
}

TEST(PatternLineTest, RandomNumbersInManySpellingsReadAsTheStreamReadsThem) {
    std::mt19937_64 random(20261222);
    std::uniform_int_distribution<std::uint64_t> anyBits;
    std::uniform_real_distribution<double> ordinary(-1000.0, 1000.0);
    const char* formats[] = {"%.17g", "%g", "%.3e", "%.10f", "%+.25g", "%.0f", "%a"};
    for (unsigned round = 0; round < 2000; ++round) {
        std::string line = "n 0 0 " + std::to_string(round % 7) + " c";
        for (unsigned f = 0; f < 8; ++f) {
            double value = ordinary(random);
            if (f % 3 == 0) {
                // Random bits spread the exponents over the whole range of double, subnormals
                // included, which the uniform draw between -1000 and 1000 would hardly leave.
                // Infinities and NaN are replaced by 1.
                const std::uint64_t bits = anyBits(random);
                std::memcpy(&value, &bits, sizeof value);
                if (!std::isfinite(value)) value = 1.0;
            }
            // The longest text comes from "%.10f" on a value near the largest double: a sign, 309
            // digits, the point and 10 decimals, 321 characters in all.
            char text[512];
            std::snprintf(text, sizeof text, formats[(round + f) % std::size(formats)], value);
            line += ' ';
            line += text;
        }
        // The two readings are compared with each other and not with `value`, since formats such
        // as "%g" drop digits.
        ExpectReadAlike(line);
    }
}

TEST(PatternLineTest, AnotherGlobalLocaleIsLeftToTheStream) {
    // A stream takes the global locale when it is made, so from here on "1,5" reads as one and a
    // half and the point no longer separates decimals. The quick reader has to notice this and
    // decline even a line it would otherwise take.
    const std::locale previous = std::locale::global(QuorinTest::DecimalCommaLocale());
    unsigned classNumber = 0;
    std::vector<double> features;
    const bool taken = ReadPlainPatternLine("a b c 1 d 1.5 2", classNumber, features);
    MultiClassFitnessCase<double> read("a b c 1 d 1,5 2");
    // Put back before the checks, so that neither their messages nor later tests run under the
    // comma locale.
    std::locale::global(previous);
    EXPECT_FALSE(taken);
    EXPECT_EQ(FeaturesOf(read), (std::vector<double>{1.5, 2}));
}

}  // namespace lines
