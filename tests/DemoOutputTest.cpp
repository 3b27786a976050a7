// Runs the demonstration programs of the foundations, the environment and
// the instructions, and checks what they print.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "Config.h"
#include "InstructionArgument.h"
#include "Rand.h"
#include "TestSupport.h"

using QuorinTest::DemoPath;
using QuorinTest::RunCommand;

namespace {

/// Standard output, standard error and exit status of one demo run.
struct DemoRun {
    std::string output;
    std::string errors;
    // The exit status of the run that captured standard output.
    int status;
};

// Runs the demo twice, once for each stream, so that the two texts cannot mix. The pair describes
// one behaviour only because a demo prints the same on every run.
DemoRun RunDemo(const std::string& demo) {
    QuorinTest::CommandResult run = RunCommand(DemoPath(demo) + " 2>/dev/null");
    // The order of the redirections matters: standard error is first pointed at the captured
    // output, and then standard output is thrown away. The other way round, both would be
    // discarded.
    QuorinTest::CommandResult errors = RunCommand(DemoPath(demo) + " 2>&1 >/dev/null");
    return {run.output, errors.output, run.status};
}

/// The lines of `text`, which must end with a line end.
std::vector<std::string> Lines(const std::string& text) {
    // Empty lines are kept, so "a", an empty line and "b" give three entries and the line numbers
    // used in the tests stay true. Text behind the last line end would be dropped, which is why a
    // missing one is reported.
    std::vector<std::string> lines;
    EXPECT_TRUE(!text.empty() && text.back() == '\n') << "output does not end with a line end";
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        lines.push_back(text.substr(start, end - start));
    return lines;
}

// Keeps empty fields and returns at least one: a line that starts with a tab, split at tabs, has
// "" as its first field. The separator must not be empty, or the search would stay in one place.
std::vector<std::string> Split(const std::string& line, const std::string& separator) {
    std::vector<std::string> fields;
    std::size_t start = 0;
    for (std::size_t end; (end = line.find(separator, start)) != std::string::npos; start = end + separator.size())
        fields.push_back(line.substr(start, end - start));
    fields.push_back(line.substr(start));
    return fields;
}

/// The index of "r[i]" or "cf[i]" (by `prefix`), or -1 for any other text.
long IndexIn(const std::string& text, const std::string& prefix) {
    // The size test demands at least one character between the prefix and the bracket. For "r[12]"
    // and prefix "r[" the digits are the 5 - 2 - 1 = 2 characters "12"; "r[]" is refused here.
    if (text.size() <= prefix.size() + 1 || text.compare(0, prefix.size(), prefix) != 0 || text.back() != ']')
        return -1;
    std::string digits = text.substr(prefix.size(), text.size() - prefix.size() - 1);
    // A leading zero is refused unless the index is 0 itself, so "r[0]" passes and "r[07]" does
    // not. Signs and blanks fail the digit test.
    if (digits.find_first_not_of("0123456789") != std::string::npos || (digits.size() > 1 && digits[0] == '0'))
        return -1;
    return std::stol(digits);
}

/// Whether `text` is a whole number in default stream formatting.
bool IsNumber(const std::string& text, double* value) {
    // Decimals count as numbers too. The second read must find nothing more, so "0.5" passes and
    // "0.5x" fails. `value` may be changed even when the result is false.
    std::istringstream in(text);
    char rest;
    return static_cast<bool>(in >> *value) && !(in >> rest);
}

TEST(DemoOutputTest, EveryDemoExitsCleanlyWithoutErrorOutput) {
    for (const char* demo :
         {"register_demo", "pattern_demo", "roulette_demo", "operand_demo", "opcode_demo", "statement_demo"}) {
        DemoRun run = RunDemo(demo);
        EXPECT_EQ(run.status, 0) << demo;
        EXPECT_EQ(run.errors, "") << demo;
        EXPECT_FALSE(run.output.empty()) << demo;
    }
}

TEST(DemoOutputTest, RegisterDemoPrintsTheTwoRegisters) {
    EXPECT_EQ(RunDemo("register_demo").output, "If the register values are 100 and 109 then it all works: 100\t109\n");
}

// The same three lines appear twice because the demo prints a case it constructs and one made by
// the generate function. The text is compared exactly as printed, spelling included.
TEST(DemoOutputTest, PatternDemoPrintsBothCases) {
    EXPECT_EQ(RunDemo("pattern_demo").output,
              "Constructs an example MultiClassFitnessCase to test the Fitness Case classes\n"
              "Pattern file line: \"name x y 1 className 5 4 3 2 1\"\n"
              "Featuers 0 through 4: 5 4 3 2 1\n"
              "FC Class: 1\n"
              "\n"
              "Now testing the generate function:\n"
              "Pattern file line: \"name x y 1 className 5 4 3 2 1\"\n"
              "Featuers 0 through 4: 5 4 3 2 1\n"
              "FC Class: 1\n");
}

TEST(DemoOutputTest, OpcodeDemoPrintsTheTwoSymbols) {
    EXPECT_EQ(RunDemo("opcode_demo").output,
              "Generating 2 InstructionOperation* & converting them to strings\n"
              "\tInstructionOperationPlus: +\n"
              "\tInstructionOperationIflt: <\n");
}

// The output is six fixed lines followed by one count for each of the weights 0 to 3. The draws
// are not compared with exact numbers, only with what the weights imply.
TEST(DemoOutputTest, RouletteDemoRefusesTheNegativeWeightAndCountsTheDraws) {
    std::vector<std::string> lines = Lines(RunDemo("roulette_demo").output);
    ASSERT_EQ(lines.size(), 10u);
    const std::vector<std::string> fixed = {
        "Testing Quorin::WeightedCollection<T>",
        "Selecting a random element from 4 1000 times and reporting the counts of each",
        "",
        "Tried to add a negative weight and caught the error. Message:",
        "\tQuorin::WeightedCollection::AddElement - negative weight not allowed",
        "",
    };
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 6), fixed);

    unsigned counts[4];
    unsigned total = 0;
    for (unsigned k = 0; k < 4; ++k) {
        const std::string prefix = "weight:" + std::to_string(k) + " = ";
        const std::string& line = lines[6 + k];
        ASSERT_EQ(line.compare(0, prefix.size(), prefix), 0) << line;
        std::string digits = line.substr(prefix.size());
        ASSERT_FALSE(digits.empty()) << line;
        // Ensures that only digits are left, so std::stoul below cannot stop early or throw for
        // want of a number.
        ASSERT_EQ(digits.find_first_not_of("0123456789"), std::string::npos) << line;
        counts[k] = static_cast<unsigned>(std::stoul(digits));
        total += counts[k];
    }
    EXPECT_EQ(total, 1000u);  // the refused weight left the total at 6
    // An element of weight 0 has no share of the total of 6 and must not be drawn at all.
    EXPECT_EQ(counts[0], 0u);
    // Means 167, 333 and 500 with deviations near 12 to 16: far apart.
    EXPECT_GT(counts[1], 0u);
    EXPECT_LT(counts[1], counts[2]);
    EXPECT_LT(counts[2], counts[3]);
}

// Checks the form of each printed argument first and then its exact value, by making the same
// arguments in this process. `texts` links the two parts and has to keep the order in which the
// demo made them.
TEST(DemoOutputTest, OperandDemoPrintsArgumentsAndMatchingClones) {
    const std::string output = RunDemo("operand_demo").output;
    std::vector<std::string> lines = Lines(output);
    // One heading, five passes of four lines, the cloning heading and three clone lines: 1 + 20 +
    // 1 + 3 = 25.
    ASSERT_EQ(lines.size(), 25u);
    EXPECT_EQ(lines[0], "Testing to-string functionality and random generation 5 times:");
    std::vector<std::string> texts;  // every argument text, in the order made
    for (unsigned pass = 0; pass < 5; ++pass) {
        const unsigned first = 1 + 4 * pass;
        // The lines begin with a tab, so field 0 is empty; then come the label, the value and the
        // argument's text.
        std::vector<std::string> constant = Split(lines[first], "\t");
        std::vector<std::string> feature = Split(lines[first + 1], "\t");
        std::vector<std::string> reg = Split(lines[first + 2], "\t");
        ASSERT_EQ(constant.size(), 4u) << lines[first];
        ASSERT_EQ(feature.size(), 4u) << lines[first + 1];
        ASSERT_EQ(reg.size(), 4u) << lines[first + 2];
        EXPECT_EQ(constant[0] + "|" + constant[1], "|Constant:");
        // A feature argument shows "not-poss" in the place where the other two show a value.
        EXPECT_EQ(feature[0] + "|" + feature[1] + "|" + feature[2], "|Feature:|not-poss");
        EXPECT_EQ(reg[0] + "|" + reg[1], "|Register:");
        EXPECT_EQ(lines[first + 3], "");

        double value = 0;
        EXPECT_TRUE(IsNumber(constant[3], &value) && value >= -1 && value <= 1) << constant[3];
        EXPECT_EQ(constant[2], constant[3]);
        long featureIndex = IndexIn(feature[3], "cf[");
        EXPECT_TRUE(featureIndex >= 0 && featureIndex < 5) << feature[3];
        long registerIndex = IndexIn(reg[3], "r[");
        ASSERT_TRUE(registerIndex >= 0 && registerIndex < 10) << reg[3];
        // The demo's register i holds 100 + i, so the text "r[3]" must come with the value 103.
        // This ties the printed index to the register that is read.
        EXPECT_EQ(reg[2], std::to_string(100 + registerIndex));
        // Constant, feature, register is the order of creation, which the replay below relies on
        // when it picks a factory by i % 3.
        texts.insert(texts.end(), {constant[3], feature[3], reg[3]});
    }
    EXPECT_EQ(lines[21], "Testing cloning:");
    const char* labels[] = {"Constant (orig=copy):", "Feature (orig=copy):", "Register (orig=copy):"};
    for (unsigned i = 0; i < 3; ++i) {
        std::vector<std::string> labelled = Split(lines[22 + i], "\t");
        ASSERT_EQ(labelled.size(), 2u) << lines[22 + i];
        EXPECT_EQ(labelled[0], labels[i]);
        // The label also contains an equals sign but no blanks around it, and it was already cut
        // off at the tab, so this split yields exactly the original and its copy.
        std::vector<std::string> sides = Split(labelled[1], " = ");
        ASSERT_EQ(sides.size(), 2u) << lines[22 + i];
        EXPECT_EQ(sides[0], sides[1]);
        texts.push_back(sides[0]);
    }
    double value = 0;
    // The five passes filled entries 0 to 14, so the three cloned arguments are 15, 16 and 17.
    EXPECT_TRUE(IsNumber(texts[15], &value) && value >= -1 && value <= 1) << texts[15];
    EXPECT_TRUE(IndexIn(texts[16], "cf[") >= 0 && IndexIn(texts[16], "cf[") < 5) << texts[16];
    EXPECT_TRUE(IndexIn(texts[17], "r[") >= 0 && IndexIn(texts[17], "r[") < 10) << texts[17];

    // The demo never seeds: its arguments are those the C library's default
    // sequence gives, made constant, feature, register, six times over.
    Quorin::Config<double> config;
    config.numFeatures = 5;
    config.numRegisters = 10;
    Quorin::ArgumentFactory<double> factories[] = {&Quorin::InstructionArgumentConstant<double>::Generate,
                                                   &Quorin::InstructionArgumentFeature<double>::Generate,
                                                   &Quorin::InstructionArgumentRegister<double>::Generate};
    // Replays all 18 arguments from the start of the sequence. Seeding happens once, outside the
    // loop, because each argument continues where the one before it stopped drawing.
    Quorin::Rand::Init(1);
    for (unsigned i = 0; i < texts.size(); ++i) {
        std::unique_ptr<Quorin::IInstructionArgument<double>> made(factories[i % 3](&config));
        EXPECT_EQ(texts[i], made->ToString()) << "argument " << i;
    }
    EXPECT_EQ(RunDemo("operand_demo").output, output);
}

/// An instruction read back from its text: "r[d] = a + b;" or "if(a < b)".
struct Statement {
    // `destination` stays empty for a conditional, whose text does not show one.
    bool conditional = false;
    std::string destination, first, symbol, second;
};

// Returns false for any text outside the two forms. `statement` may be partly filled by then, so
// callers use it only after a true result.
bool ParseStatement(const std::string& text, Statement* statement) {
    std::string body;
    if (text.compare(0, 3, "if(") == 0 && text.back() == ')') {
        statement->conditional = true;
        // Drops the three characters in front and the closing bracket: "if(a < b)" has 9
        // characters, and the 9 - 4 = 5 after the first three are "a < b".
        body = text.substr(3, text.size() - 4);
    } else if (text.back() == ';' && text.find(" = ") != std::string::npos) {
        statement->conditional = false;
        statement->destination = text.substr(0, text.find(" = "));
        // For "r[1] = a + b;" the separator is at 4 and the length is 13, so the body starts at 7
        // and has 13 - 4 - 4 = 5 characters: "a + b", without the semicolon.
        body = text.substr(text.find(" = ") + 3, text.size() - text.find(" = ") - 4);
    } else {
        return false;
    }
    std::vector<std::string> words = Split(body, " ");
    if (words.size() != 3) return false;
    statement->first = words[0];
    statement->symbol = words[1];
    statement->second = words[2];
    // The form and the symbol must agree: "<" belongs to conditionals alone, and the next test
    // leaves "+" as the only symbol for an assignment.
    if (statement->conditional != (statement->symbol == "<")) return false;
    if (!statement->conditional && statement->symbol != "+") return false;
    if (!statement->conditional && IndexIn(statement->destination, "r[") < 0) return false;
    return true;
}

/// The value an operand text stands for, with registers as given and the
/// one feature 1.5; constants are as precise as their six printed digits.
bool OperandValue(const std::string& text, const std::vector<double>& registers, double* value) {
    // A register index beyond the bank is not read; its text falls through to the number test at
    // the end and is refused there.
    long index = IndexIn(text, "r[");
    if (index >= 0 && index < static_cast<long>(registers.size())) {
        *value = registers[index];
        return true;
    }
    if (text == "cf[0]") {
        *value = 1.5;
        return true;
    }
    return IsNumber(text, value) && *value >= -1 && *value <= 1;
}

/// A text written with std::setw(27): spaces on the left up to 27
/// characters, none when the text is longer. Returns the text itself.
std::string Unpadded(const std::string& field) {
    std::size_t start = field.find_first_not_of(' ');
    if (start == std::string::npos) return "";
    std::string text = field.substr(start);
    // Checks the padding as well as removing it. A text of 19 characters needs 8 blanks in front,
    // and one of 30 needs none.
    EXPECT_EQ(field.size(), std::max<std::size_t>(27, text.size())) << '"' << field << '"';
    return text;
}

// Acts as a small interpreter for the demo: it reads the printed instructions, executes them on
// its own registers and compares the results with the printed ones. It then checks the mutants and
// clones by their text alone.
TEST(DemoOutputTest, StatementDemoRunsMutatesAndClonesInstructions) {
    const std::string output = RunDemo("statement_demo").output;
    std::vector<std::string> lines = Lines(output);
    ASSERT_EQ(lines.size(), 30u);
    EXPECT_EQ(lines[0], "Creating 5 random instructions and applying them to registers, printing them.");
    EXPECT_EQ(lines[1], "NB: All instructions are executed, but their true/false nature is printed.");
    EXPECT_EQ(lines[2], "Starting FitnessEnvironment:");
    EXPECT_EQ(lines[3], "R: 100 101 102 103 104 105 106 107 108 109 ");
    EXPECT_EQ(lines[4], "F: 1.5 ");
    EXPECT_EQ(lines[5], "Number of cases loaded: 1");

    // Execute the printed instructions on the starting registers.
    std::vector<double> registers;
    for (int i = 0; i < 10; ++i) registers.push_back(100 + i);
    // Remembers which registers an instruction has changed. The others still hold their whole
    // starting numbers, so comparisons and printed values that involve them can be checked
    // exactly.
    std::vector<bool> written(10, false);
    const std::string resultLabel = "\t1 = true conditional or any other instruction: ";
    for (unsigned i = 0; i < 5; ++i) {
        const std::string& line = lines[6 + i];
        ASSERT_EQ(line.compare(0, 14, "\tInstruction:\t"), 0) << line;
        std::vector<std::string> parts = Split(line.substr(14), resultLabel);
        ASSERT_EQ(parts.size(), 2u) << line;
        Statement statement;
        ASSERT_TRUE(ParseStatement(parts[0], &statement)) << line;
        // Both operands are read before the destination is written, so an instruction that adds to
        // its own register uses the old value. Earlier instructions have already taken effect,
        // even those that follow a false conditional.
        double first = 0, second = 0;
        ASSERT_TRUE(OperandValue(statement.first, registers, &first)) << line;
        ASSERT_TRUE(OperandValue(statement.second, registers, &second)) << line;
        // Known exactly: the feature and registers not yet written; else the
        // value is only as good as the six printed digits of its constants.
        auto exact = [&](const std::string& text) {
            long index = IndexIn(text, "r[");
            return text == "cf[0]" || (index >= 0 && !written[index]);
        };
        if (statement.conditional) {
            ASSERT_TRUE(parts[1] == "0" || parts[1] == "1") << line;
            // Equal operand texts stand for equal values, and a value is not less than itself.
            if (statement.first == statement.second) {
                EXPECT_EQ(parts[1], "0") << line;
            } else if ((exact(statement.first) && exact(statement.second)) || std::fabs(first - second) > 1e-5) {
                // When an inexact operand leaves the two values within 1e-5 of each other, the
                // printed digits cannot decide the comparison and the result is left unchecked.
                EXPECT_EQ(parts[1], first < second ? "1" : "0") << line;
            }
        } else {
            EXPECT_EQ(parts[1], "1") << line;
            long destination = IndexIn(statement.destination, "r[");
            ASSERT_LT(destination, 10) << line;
            registers[destination] = first + second;
            written[destination] = true;
        }
    }
    EXPECT_EQ(lines[11], "Resulting FitnessEnvironment:");
    std::vector<std::string> printed = Split(lines[12], " ");
    // "R:", ten values, and an empty field behind the blank that ends the line.
    ASSERT_EQ(printed.size(), 12u) << lines[12];
    EXPECT_EQ(printed[0], "R:");
    EXPECT_EQ(printed[11], "");
    for (unsigned i = 0; i < 10; ++i) {
        if (!written[i]) {
            EXPECT_EQ(printed[1 + i], std::to_string(100 + i)) << "register " << i;
            continue;
        }
        double value = 0;
        ASSERT_TRUE(IsNumber(printed[1 + i], &value)) << printed[1 + i];
        // Allows for printing with six digits and for the rounded constants. At a value of 200 the
        // tolerance is 0.0001 + 0.002 = 0.0021, well above the 0.0005 that rounding to 200.000 can
        // lose.
        EXPECT_NEAR(value, registers[i], 1e-4 + 1e-5 * std::fabs(registers[i])) << "register " << i;
    }
    EXPECT_EQ(lines[13], "F: 1.5 ");
    EXPECT_EQ(lines[14], "Number of cases loaded: 1");
    EXPECT_EQ(lines[15], "");

    EXPECT_EQ(lines[16], "Testing the mutate functionality: ");
    for (unsigned i = 0; i < 5; ++i) {
        const std::string& line = lines[17 + i];
        ASSERT_EQ(line.compare(0, 13, "Instruction: "), 0) << line;
        // Splitting at the tabs and the label leaves the blanks of std::setw in both fields, where
        // Unpadded checks them.
        std::vector<std::string> fields = Split(line.substr(13), "\t\tMutant: ");
        ASSERT_EQ(fields.size(), 2u) << line;
        Statement before, after;
        ASSERT_TRUE(ParseStatement(Unpadded(fields[0]), &before)) << line;
        ASSERT_TRUE(ParseStatement(Unpadded(fields[1]), &after)) << line;
        // Exactly one part was replaced by one with a different text; only a
        // conditional's destination can change without showing.
        int differences = (before.first != after.first) + (before.second != after.second) +
                          (before.symbol != after.symbol) +
                          (!before.conditional && !after.conditional && before.destination != after.destination);
        if (before.conditional && after.conditional) {
            // No visible difference is acceptable here, since the mutation may have hit the
            // destination that a conditional does not print.
            EXPECT_LE(differences, 1) << line;
        } else {
            // If only one side is a conditional, the changed symbol is the one difference. The
            // destinations are left out of the count then, because one of them is not shown.
            EXPECT_EQ(differences, 1) << line;
        }
    }

    EXPECT_EQ(lines[22], "");
    EXPECT_EQ(lines[23], "Now testing Instruction::Clone function...");
    ASSERT_EQ(lines[24].compare(0, 13, "Instruction: "), 0) << lines[24];
    // Kept with its padding, because the clone lines must repeat the field character for
    // character; Unpadded is applied only to parse it.
    const std::string source = lines[24].substr(13);
    Statement statement;
    EXPECT_TRUE(ParseStatement(Unpadded(source), &statement)) << lines[24];
    for (unsigned i = 0; i < 5; ++i) EXPECT_EQ(lines[25 + i], "\tClone: " + source);

    EXPECT_EQ(RunDemo("statement_demo").output, output);  // the same default seed every run
}

}  // namespace
