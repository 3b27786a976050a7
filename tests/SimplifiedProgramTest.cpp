/*
 * Checks that simplifying a register program alters its text in the expected ways and leaves its
 * results alone. The table-driven and feature tests parse a program text into a
 * ProgramDescription, build a SimplifiedProgram from it and compare its Listing or its feature
 * counts with expected ones. The last test uses no expected text: it builds random programs, runs
 * each through the library with introns marked, and compares the output registers with those of
 * the simplified form. SpecialValues feeds that test the awkward numbers, and Bits makes its
 * comparison strict enough to see the sign of a zero.
 */
#include "SimplifiedProgram.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "Config.h"
#include "FitnessEnvironment.h"
#include "OperationTable.h"
#include "Program.h"
#include "ProgramDescription.h"
#include "TestSupport.h"

using Quorin::ArgumentDescription;
using Quorin::ProgramDescription;
using Quorin::SimplifiedProgram;

namespace {

// Type 1 is a feature and type 2 a register; any other type prints its constant. The stream keeps
// its default six significant digits, so 1e308 lists as 1e+308, negative zero as -0, and two
// constants that differ only further down look the same in a listing.
std::string Operand(const ArgumentDescription<double>& argument) {
    if (argument.type == 1) return "cf[" + std::to_string(argument.index) + "]";
    if (argument.type == 2) return "r[" + std::to_string(argument.index) + "]";
    std::ostringstream out;
    out << argument.value;
    return out.str();
}

/// One line per statement: "if (a < b && c < d) r[0] = x + y".
std::string Listing(const SimplifiedProgram<double>& program) {
    std::string text;
    for (const auto& statement : program.Statements()) {
        // The newline goes before each statement but the first, so a program with no statements
        // lists as the empty text that some table rows expect.
        if (!text.empty()) text += "\n";
        // The first guard opens the parenthesis and the last one closes it; a lone guard does both
        // in one pass, and a statement without guards gets no prefix.
        for (std::size_t g = 0; g < statement.guards.size(); ++g) {
            const auto& guard = statement.guards[g];
            text +=
                (g == 0 ? "if (" : " && ") + Operand(guard.first) + " " + guard.operation + " " + Operand(guard.second);
            if (g + 1 == statement.guards.size()) text += ") ";
        }
        text += "r[" + std::to_string(statement.destination) + "] = " + Operand(statement.first);
        // An empty operation marks a plain copy, whose second operand is not shown: x * 1 lists as
        // just x.
        if (!statement.operation.empty()) text += " " + statement.operation + " " + Operand(statement.second);
    }
    return text;
}

// One row of the rule table. Outputs are counted from r[0], so with numOutputs 1 a last write to
// r[1] that nothing reads disappears, while with 3 the final write to each register has to be
// kept.
struct RuleCase {
    const char* rule;
    const char* program;  ///< one instruction a line, as the library writes them
    unsigned numOutputs;  ///< of three registers
    const char* simplified;
};

// Each rule shown on the smallest program where it applies, and where a
// rewrite exact only for some values must not be made.
const RuleCase ruleCases[] = {
    {"a register read before any write is zero, and constants fold", "r[1] = r[2] + 0.5;", 3, "r[1] = 0.5"},
    {"0 + x stays: x may be -0", "r[0] = r[0] + cf[0];", 3, "r[0] = 0 + cf[0]"},
    {"x + 0 stays: x may be -0", "r[0] = cf[0] + 0;", 3, "r[0] = cf[0] + 0"},
    {"x + -0 is x", "r[0] = cf[0] + -0;", 3, "r[0] = cf[0]"},
    {"x - 0 is x", "r[0] = cf[0] - 0;", 3, "r[0] = cf[0]"},
    {"x - -0 stays: x may be -0", "r[0] = cf[0] - -0;", 3, "r[0] = cf[0] - -0"},
    {"x * 1 and 1 * x are x", "r[0] = cf[0] * 1;\nr[1] = 1 * cf[1];", 3, "r[0] = cf[0]\nr[1] = cf[1]"},
    {"x * 0 stays: NaN, infinities and signs", "r[0] = cf[0] * 0;", 3, "r[0] = cf[0] * 0"},
    {"a zero divisor passes x on", "r[0] = cf[0] / 0;\nr[1] = cf[1] / 2;", 3, "r[0] = cf[0]\nr[1] = cf[1] / 2"},
    {"x + 0 is x where x cannot be -0", "r[2] = cf[0] + 1;\nr[1] = r[2] + 0;", 3, "r[2] = cf[0] + 1\nr[1] = r[2]"},
    {"a guard fixed false drops its statement", "if(r[1] < 0)\nr[0] = cf[0] + 1;", 3, ""},
    {"a guard fixed true goes", "if(r[1] < 1)\nr[0] = cf[0] + 1;", 3, "r[0] = cf[0] + 1"},
    {"x < x holds for no x", "if(cf[0] < cf[0])\nr[0] = cf[1] + 1;", 3, ""},
    {"a test repeated in a chain goes", "if(cf[0] < cf[1])\nif(r[1] < 1)\nif(cf[0] < cf[1])\nr[0] = cf[0] + 1;", 3,
     "if (cf[0] < cf[1]) r[0] = cf[0] + 1"},
    {"a chain of conditionals guards one statement", "if(cf[0] < cf[1])\nif(cf[1] < 2)\nr[0] = cf[0] + 1;", 3,
     "if (cf[0] < cf[1] && cf[1] < 2) r[0] = cf[0] + 1"},
    {"a conditional reads the value the introns left",
     "r[1] = cf[0] + 0.5;\nif(r[1] < cf[1])\nr[0] = r[0] + 0.25;\n"
     "r[1] = cf[1] + 0.75;",
     3, "if (0 < cf[1]) r[0] = 0.25\nr[1] = cf[1] + 0.75"},
    {"a guarded write hides the write before it, as the marking has it, and may leave the zero",
     "r[0] = cf[0] + 1;\nif(cf[1] < 0.5)\nr[0] = cf[1] + 2;\nr[1] = r[0] + 0;", 3,
     "if (cf[1] < 0.5) r[0] = cf[1] + 2\nr[1] = r[0]"},
    {"a guarded write may leave a -0", "if(cf[1] < 0.5)\nr[0] = cf[1] * 2;\nr[1] = r[0] + 0;", 3,
     "if (cf[1] < 0.5) r[0] = cf[1] * 2\nr[1] = r[0] + 0"},
    {"copies pass on, and a write no one reads goes", "r[1] = cf[0] * 1;\nr[0] = r[1] + 3;\nr[1] = cf[1] + 1;", 3,
     "r[0] = cf[0] + 3\nr[1] = cf[1] + 1"},
    {"a copy's register rewritten is read as itself",
     "r[2] = cf[0] + 1;\nr[1] = r[2] * 1;\nr[2] = cf[1] + 1;\n"
     "r[0] = r[1] + r[2];",
     1, "r[2] = cf[0] + 1\nr[1] = r[2]\nr[2] = cf[1] + 1\nr[0] = r[1] + r[2]"},
    {"working registers are not results", "r[2] = cf[0] + 1;\nr[0] = r[2] * r[2];\nr[1] = cf[1] + 1;", 1,
     "r[2] = cf[0] + 1\nr[0] = r[2] * r[2]"},
    {"a value that is not finite is not made a constant", "r[0] = 1e308 * 10;", 3, "r[0] = 1e+308 * 10"},
    {"a write of what the register holds goes", "r[0] = r[0] * 1;\nif(cf[0] < 1)\nr[1] = r[2] + 0;", 3, ""},
};

TEST(SimplifiedProgramTest, EachRuleAppliesExactlyWhereItHoldsForEveryValue) {
    for (const RuleCase& rule : ruleCases) {
        const ProgramDescription<double> program = Quorin::ParseProgramText<double>(rule.program);
        // The features' fourth argument is left at its default here, under which a feature may be
        // -0, hence the rows that keep cf[0] + 0. A failed row prints its rule and the remaining
        // rows still run.
        EXPECT_EQ(Listing(SimplifiedProgram<double>(program, 3, rule.numOutputs)), rule.simplified) << rule.rule;
    }
}

TEST(SimplifiedProgramTest, FeaturesKnownNeverToBeNegativeZeroLetXPlusZeroBeX) {
    const ProgramDescription<double> program =
        Quorin::ParseProgramText<double>("r[0] = cf[0] + 0;\nr[1] = 0 + cf[1];\nr[2] = cf[1] * 2;\nr[2] = r[2] + 0;");
    // Passing false promises that no feature is -0. The promise covers features read directly, not
    // values computed from them: r[2] holds a product, a product can be -0 as 0 * -2 is, and so
    // its + 0 stays.
    EXPECT_EQ(Listing(SimplifiedProgram<double>(program, 3, 3, false)),
              "r[0] = cf[0]\nr[1] = cf[1]\nr[2] = cf[1] * 2\nr[2] = r[2] + 0");
}

TEST(SimplifiedProgramTest, FeatureUsageCountsTheReadsOfTheSimplifiedProgram) {
    const ProgramDescription<double> program = Quorin::ParseProgramText<double>(
        "r[1] = cf[3] + 0.5;\nif(cf[0] < cf[2])\nr[0] = cf[2] + cf[2];\nr[1] = cf[1] * 0;");
    // The first write to r[1] is overwritten unread, so cf[3] counts 0. The guard reads cf[0] and
    // cf[2] once each and the sum reads cf[2] twice, giving 1 and 3. The product with 0 is kept,
    // so cf[1] counts 1. cf[4] appears nowhere but still has its entry.
    EXPECT_EQ(SimplifiedProgram<double>(program, 2, 2).FeatureUsage(5), (std::vector<unsigned>{1, 1, 3, 0, 0}));
}

TEST(SimplifiedProgramTest, AProgramOfUnknownPartsIsRefused) {
    ProgramDescription<double> program = Quorin::ParseProgramText<double>("r[0] = r[1] + 1;");
    // With one register only r[0] exists, so reading r[1] is refused. Messages number instructions
    // from 1.
    QuorinTest::ExpectThrowsMessage([&] { SimplifiedProgram<double>(program, 1, 1); },
                                    "Quorin::SimplifiedProgram::SimplifiedProgram - instruction 1: register r[1] "
                                    "beyond the 1 registers");
    program.instructions[0].operation = "%";
    // Two registers make r[1] valid, which leaves the operation as the only thing to refuse.
    QuorinTest::ExpectThrowsMessage([&] { SimplifiedProgram<double>(program, 2, 2); },
                                    "Quorin::SimplifiedProgram::SimplifiedProgram - instruction 1: unknown operation "
                                    "\"%\"");
}

// Comparing bits is needed because == calls 0.0 and -0.0 equal. The memcpy reads the
// representation without breaking the aliasing rules, as a pointer cast would.
std::uint64_t Bits(double value) {
    std::uint64_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

double FromBits(std::uint64_t bits) {
    double value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

/// Values where arithmetic stops being plain: signed zeros, denormals,
/// the largest finite values, infinities and quiet NaNs of either sign and
/// another payload.
const std::vector<double>& SpecialValues() {
    static const std::vector<double> values = {0.0,
                                               -0.0,
                                               1.0,
                                               -1.0,
                                               0.5,
                                               2.0,
                                               std::numeric_limits<double>::denorm_min(),
                                               -std::numeric_limits<double>::denorm_min(),
                                               1e-310,
                                               std::numeric_limits<double>::max(),
                                               -std::numeric_limits<double>::max(),
                                               1e308,
                                               std::numeric_limits<double>::infinity(),
                                               -std::numeric_limits<double>::infinity(),
                                               std::numeric_limits<double>::quiet_NaN(),
                                               -std::numeric_limits<double>::quiet_NaN(),
                                               FromBits(0x7ff8000000000123ull)};
    return values;
}

// The simplified program against the library's own run of the program,
// over random programs of every operation, chains of conditionals and
// working registers, on random and special inputs. Results must agree bit
// for bit; two NaNs agree whatever their payloads, since the language lets
// a compiler take either NaN of a sum of two.
TEST(SimplifiedProgramTest, LeavesTheSameOutputRegistersAsTheProgramForEveryInput) {
    // The seed is fixed, so a trial number in a failure message leads back to the same program
    // when rerun with the same standard library. Another library may draw different values, since
    // the standard leaves the algorithm of uniform_real_distribution open.
    std::mt19937_64 random(20270101);
    // Gives 0 to n - 1; n must not be 0.
    const auto pick = [&](std::size_t n) { return static_cast<unsigned>(random() % n); };
    const auto value = [&]() {
        if (pick(2) == 0) return SpecialValues()[pick(SpecialValues().size())];
        return std::uniform_real_distribution<double>(-3, 3)(random);
    };
    const unsigned numFeatures = 3;
    unsigned simplifiedSomething = 0;
    for (unsigned trial = 0; trial < 20000; ++trial) {
        const unsigned numRegisters = 1 + pick(6);
        // Half the trials make every register an output; the others draw 1 to numRegisters, so
        // that some registers may be working registers only.
        const unsigned numOutputs = pick(2) == 0 ? numRegisters : 1 + pick(numRegisters);
        std::unique_ptr<Quorin::Config<double>> config = QuorinTest::MakeConfig(numRegisters, numFeatures);
        config->numOutputRegisters = numOutputs;
        ProgramDescription<double> program;
        // Lengths run from 0 to 24, so empty programs are tried too, as are programs that end in a
        // conditional with nothing to guard.
        const unsigned length = pick(25);
        for (unsigned k = 0; k < length; ++k) {
            Quorin::InstructionDescription<double> instruction;
            // Drawing from the whole table means an operation added there is covered without a
            // change here.
            instruction.operation =
                Quorin::OperationTable<double>::Rows()[pick(Quorin::OperationTable<double>::size)].symbol;
            instruction.destination = pick(numRegisters);
            // Types 0, 1 and 2 are constant, feature and register, as in Operand. Only the field
            // that the type uses is set.
            for (ArgumentDescription<double>* argument : {&instruction.first, &instruction.second}) {
                argument->type = static_cast<int>(pick(3));
                if (argument->type == 0)
                    argument->value = value();
                else
                    argument->index = pick(argument->type == 1 ? numFeatures : numRegisters);
            }
            program.instructions.push_back(instruction);
        }
        // Every other program is told that no feature is -0, and given none.
        const bool negativeZeroFeatures = trial % 2 == 0;
        const SimplifiedProgram<double> simplified(program, numRegisters, numOutputs, negativeZeroFeatures);
        std::unique_ptr<Quorin::MultiClassProgram<double>> original(Quorin::ReadProgram(program, config.get()));
        // The reference is the run with introns skipped, so the marks must be set before Execute.
        // An unmarked run can differ: for r[0] = cf[0] + 1 followed by a guarded write to r[0],
        // the marking drops the first write, and a false guard then leaves 0 instead of cf[0] + 1.
        original->MarkIntrons();
        simplifiedSomething += simplified.Statements().size() < original->EffectiveSize();

        Quorin::FitnessEnvironment<double> environment(config.get());
        std::vector<std::vector<double>> inputs;
        for (unsigned c = 0; c < 30; ++c) {
            inputs.push_back({value(), value(), value()});
            // Keeps the promise given to the constructor. The test == 0 also matches -0, which
            // becomes 0.0; NaNs and all other values pass unchanged.
            if (!negativeZeroFeatures)
                for (double& feature : inputs.back()) feature = feature == 0 ? 0.0 : feature;
            // The class is arbitrary, since only registers are compared and no fitness is
            // computed.
            QuorinTest::AddCase(environment, 0, inputs.back());
        }
        // Loads the case of inputs[0]. From here the environment and the loop must advance
        // together, one LoadNextCase for each input, relying on cases being loaded in the order
        // they were added.
        ASSERT_TRUE(environment.LoadFirstCase());
        for (const std::vector<double>& features : inputs) {
            // The simplified form takes a register read before any write as zero, so the reference
            // must not see values left by the previous case.
            environment.ZeroRegisters();
            original->Execute(environment);
            const std::vector<double> outputs = simplified.Outputs(features);
            // Stops before the loop below could index past the end of a short result.
            ASSERT_EQ(outputs.size(), numOutputs);
            for (unsigned r = 0; r < numOutputs; ++r) {
                const double expected = original->OutputRegisters().Read(r);
                const bool same =
                    Bits(expected) == Bits(outputs[r]) || (std::isnan(expected) && std::isnan(outputs[r]));
                ASSERT_TRUE(same) << "trial " << trial << ", register " << r << ": " << expected << " against "
                                  << outputs[r] << "\nprogram:\n"
                                  << original->ToString(false, true) << "\nsimplified:\n"
                                  << Listing(simplified) << "\nfeatures " << features[0] << " " << features[1] << " "
                                  << features[2];
            }
            environment.LoadNextCase();
        }
    }
    // The programs are rich enough that the rules apply, not only the marking.
    EXPECT_GT(simplifiedSomething, 2000u);
}

}  // namespace
