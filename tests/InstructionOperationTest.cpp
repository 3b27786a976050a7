/*
 * Runs the arithmetic operations and the less-than condition on a small register environment and
 * reads back what they did. A test loads the registers with SetRegisters, points FixedRegister
 * arguments at them, calls Execute, then compares the registers or the returned bool with worked
 * values. Two tests take their operations from the operation table instead of naming the classes,
 * and one of these also holds each arithmetic row's Execute against the kernel of the same row.
 * The fixture builds a new environment for each test, but cases within a test share it, so they
 * reload the registers before each Execute.
 */
#include "InstructionOperation.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "Config.h"
#include "FitnessEnvironment.h"
#include "InstructionArgument.h"
#include "OperationTable.h"
#include "TestSupport.h"

using Quorin::Config;
using Quorin::FitnessEnvironment;
using Quorin::IInstructionArgument;
using Quorin::IInstructionOperation;
using Quorin::IInstructionOperationConditional;
using Quorin::InstructionOperationIflt;
using Quorin::InstructionOperationPlus;
using QuorinTest::FixedRegister;
using QuorinTest::RawDrawAfter;

namespace {

static_assert(std::is_abstract_v<IInstructionOperation<double>>, "an interface");
static_assert(std::is_abstract_v<IInstructionOperationConditional<double>>, "a marker, not an operation");
static_assert(std::has_virtual_destructor_v<IInstructionOperation<double>>, "deleted through the interface");
// Together with the next line this pins the split between conditions and arithmetic, which the
// dynamic_cast checks further down observe at run time.
static_assert(std::is_base_of_v<IInstructionOperationConditional<double>, InstructionOperationIflt<double>>, "");
static_assert(!std::is_base_of_v<IInstructionOperationConditional<double>, InstructionOperationPlus<double>>, "");

// Takes ownership of the raw pointers that factories and Clone return, and deletes them through
// the interface.
typedef std::unique_ptr<IInstructionOperation<double>> Operation;

/// A source of a fixed value that logs each read, with register 0's value at
/// that moment.
class RecordingSource : public IInstructionArgument<double> {
public:
    // The log is borrowed, so the vector must outlive this source and its clones.
    RecordingSource(const std::string& label, double constant, std::vector<std::string>* readLog)
        : name(label), value(constant), log(readLog) {}
    // Truncates register 0 to an int for the text: with 7.0 in it, a source labelled "first" logs
    // "first:7". Logging from a const method works because the pointer is const here, not the
    // vector behind it.
    double Value(const FitnessEnvironment<double>& environment) const override {
        log->push_back(name + ":" + std::to_string(static_cast<int>(environment.ReadRegister(0))));
        return value;
    }
    // The copy takes over the log pointer as well, so a clone appends to the same vector as its
    // original.
    IInstructionArgument<double>* Clone() const override { return new RecordingSource(*this); }
    std::string ToString() const override { return name; }
    int ArgumentType() const override { return 0; }
    unsigned ArgumentIndex() const override { return 0; }

private:
    std::string name;
    double value;
    std::vector<std::string>* log;
};

class InstructionOperationTest : public QuorinTest::Seeded {
protected:
    void SetUp() override {
        QuorinTest::Seeded::SetUp();
        // Set before the environment is constructed from this config, so the two agree on four
        // registers from the start.
        config.numRegisters = 4;
        environment.reset(new FitnessEnvironment<double>(&config));
    }

    // Writes from register 0 upwards; registers beyond the end of the list keep their contents,
    // and the list must not be longer than numRegisters.
    void SetRegisters(const std::vector<double>& values) {
        for (unsigned i = 0; i < values.size(); ++i) environment->WriteRegister(i, values[i]);
    }

    // Returns all the registers, so that comparing the result also catches a write to a register
    // that should have stayed as it was.
    std::vector<double> Registers() const {
        std::vector<double> values;
        for (unsigned i = 0; i < config.numRegisters; ++i) values.push_back(environment->ReadRegister(i));
        return values;
    }

    // Declared before the environment, which holds its address: members are destroyed in reverse
    // order, so the environment goes first.
    Config<double> config;
    std::unique_ptr<FitnessEnvironment<double>> environment;
};

TEST_F(InstructionOperationTest, AdditionWritesTheSumIntoTheDestinationOnly) {
    struct Case {
        unsigned destination, first, second;
        std::vector<double> after;
    } cases[] = {
        {0, 1, 2, {7, 3, 4, 0}},
        {2, 2, 2, {0, 3, 8, 0}},  // the old value of register 2, twice
        {1, 2, 1, {0, 7, 4, 0}},  // the destination is the second source
        {3, 1, 1, {0, 3, 4, 6}},
    };
    InstructionOperationPlus<double> plus;
    for (const Case& c : cases) {
        // Reloaded for each case because the previous one overwrote its destination. With 3 and 4
        // in registers 1 and 2, the first case puts 7 in register 0 and the second puts 4 + 4 = 8
        // in register 2.
        SetRegisters({0, 3, 4, 0});
        FixedRegister destination(&config, c.destination), first(&config, c.first), second(&config, c.second);
        EXPECT_TRUE(plus.Execute(&destination, &first, &second, *environment));
        EXPECT_EQ(Registers(), c.after) << "r[" << c.destination << "] = r[" << c.first << "] + r[" << c.second << "]";
    }
}

// Register 0 is both the destination and the register that the sources log, so a write that came
// before a read would change the logged number. The first expectation also needs register 0 to
// start at 0 in a new environment.
TEST_F(InstructionOperationTest, SourcesAreReadFirstThenSecondBeforeAnyWrite) {
    std::vector<std::string> log;
    RecordingSource first("first", 2, &log), second("second", 5, &log);
    FixedRegister destination(&config, 0);
    InstructionOperationPlus<double>().Execute(&destination, &first, &second, *environment);
    EXPECT_EQ(log, (std::vector<std::string>{"first:0", "second:0"}));
    EXPECT_EQ(environment->ReadRegister(0), 7.0);

    // Register 0 now holds 2 + 5 = 7 from the addition, hence the 7 in both of the next entries.
    // Clearing the log leaves just the condition's own reads to compare.
    log.clear();
    InstructionOperationIflt<double>().Execute(&destination, &first, &second, *environment);
    EXPECT_EQ(log, (std::vector<std::string>{"first:7", "second:7"}));
}

TEST_F(InstructionOperationTest, IfLessThanComparesStrictlyAndWritesNothing) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // Equal operands give false, and so does -0.0 against 0.0, since the two zeros compare equal.
    // A NaN on either side makes the comparison false.
    struct Case {
        double first, second;
        bool expected;
    } cases[] = {
        {1, 2, true},    {2, 1, false},   {2, 2, false},      {-inf, 0, true},
        {nan, 1, false}, {1, nan, false}, {-0.0, 0.0, false},
    };
    InstructionOperationIflt<double> iflt;
    for (const Case& c : cases) {
        // The 9s in registers 0 and 3 are markers that would reveal a stray write.
        SetRegisters({9, c.first, c.second, 9});
        FixedRegister first(&config, 1), second(&config, 2);
        // The destination is never looked at.
        EXPECT_EQ(iflt.Execute(nullptr, &first, &second, *environment), c.expected) << c.first << " < " << c.second;
        // Just the two markers are compared: registers 1 and 2 may hold NaN, which is unequal even
        // to itself, so comparing whole vectors would fail for those cases.
        std::vector<double> after = Registers();
        EXPECT_EQ(after[0], 9.0);
        EXPECT_EQ(after[3], 9.0);
    }
}

// Every arithmetic row, on ordinary and special operands; the division is
// protected: a zero, infinite or NaN divisor leaves the first operand.
TEST_F(InstructionOperationTest, ArithmeticWritesItsResultForEveryIeeeInput) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const double tiny = std::numeric_limits<double>::denorm_min();
    const double huge = std::numeric_limits<double>::max();
    // The extreme rows cross the range of double: 1 / tiny and huge * 2 overflow to infinity,
    // while tiny / huge underflows to 0. Dividing 7 by infinity gives 7 here, where plain IEEE
    // division would give 0.
    struct Case {
        const char* symbol;
        double first, second, expected;
    } cases[] = {
        {"-", 5, 3, 2},     {"-", 3, 5, -2},     {"-", inf, inf, nan}, {"-", 0.0, 0.0, 0.0},   {"*", 3, -4, -12},
        {"*", 0, inf, nan}, {"*", huge, 2, inf}, {"*", -0.0, 5, -0.0}, {"/", 6, 4, 1.5},       {"/", 1, 3, 1.0 / 3.0},
        {"/", 7, 0.0, 7},   {"/", 7, -0.0, 7},   {"/", 7, inf, 7},     {"/", 7, -inf, 7},      {"/", 7, nan, 7},
        {"/", nan, 2, nan}, {"/", inf, 2, inf},  {"/", 1, tiny, inf},  {"/", tiny, huge, 0.0}, {"/", -0.0, 3, -0.0},
    };
    for (const Case& c : cases) {
        const Quorin::OperationRow<double>* row = Quorin::OperationTable<double>::OfSymbol(c.symbol);
        // Fatal, because the row is dereferenced right after.
        ASSERT_NE(row, nullptr) << c.symbol;
        EXPECT_FALSE(row->conditional);
        Operation operation(row->factory(&config));
        SetRegisters({9, c.first, c.second, 9});
        FixedRegister destination(&config, 3), first(&config, 1), second(&config, 2);
        EXPECT_TRUE(operation->Execute(&destination, &first, &second, *environment));
        const double result = environment->ReadRegister(3);
        const std::string what = std::to_string(c.first) + " " + c.symbol + " " + std::to_string(c.second);
        // NaN needs its own branch, as EXPECT_EQ would fail even when both sides are NaN.
        if (std::isnan(c.expected)) {
            EXPECT_TRUE(std::isnan(result)) << what << " gave " << result;
        } else {
            EXPECT_EQ(result, c.expected) << what;
            // Equality does not tell -0.0 from 0.0, so the sign is checked separately; -0.0 * 5
            // must stay negative.
            EXPECT_EQ(std::signbit(result), std::signbit(c.expected)) << what;
        }
        EXPECT_EQ(environment->ReadRegister(0), 9.0) << what;
    }
}

/// Kernel `kernel` of an arithmetic row on plain values.
double ApplyKernel(Quorin::OperationKernel kernel, double a, double b) {
    // Starting from NaN gives the default branch a defined value to return.
    double result = std::numeric_limits<double>::quiet_NaN();
    switch (kernel) {
// A template argument must be a constant, so the kernel known at run time is mapped to one through
// a case label for each name in the list.
#define KERNEL_CASE(K)                                                   \
    case Quorin::OperationKernel::K:                                     \
        Quorin::Kernel<Quorin::OperationKernel::K>::Apply(result, a, b); \
        break;
        QUORIN_ARITHMETIC_KERNELS(KERNEL_CASE)
#undef KERNEL_CASE
        default:
            // This records a failure without leaving the function, so control still reaches the
            // return.
            ADD_FAILURE() << "no arithmetic kernel " << static_cast<int>(kernel);
    }
    return result;
}

// Every row of the operation table is one the compiled path runs, with an
// export statement, and the kernel that path and the export share gives
// the very bits of the operation's own Execute.
TEST_F(InstructionOperationTest, EveryRowHasAKernelThatComputesWhatItsOperationDoes) {
    EXPECT_TRUE(Quorin::OperationTable<double>::EveryOperationCompilable());
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // Ten values, hence 100 operand pairs for each arithmetic row.
    const double values[] = {0.0, -0.0, 1,  -2.5, 1.0 / 3, 1e308, std::numeric_limits<double>::denorm_min(),
                             inf, -inf, nan};
    for (const Quorin::OperationRow<double>& row : Quorin::OperationTable<double>::Table()) {
        SCOPED_TRACE(row.symbol);
        EXPECT_TRUE(Quorin::KernelCompiles(row.kernel, row.conditional));
        EXPECT_STRNE(Quorin::KernelText(row.kernel), "");
        Operation operation(row.factory(&config));
        EXPECT_EQ(operation->ToString(), row.symbol);
        EXPECT_EQ(dynamic_cast<IInstructionOperationConditional<double>*>(operation.get()) != nullptr, row.conditional);
        // A condition writes no destination, and ApplyKernel handles arithmetic kernels alone.
        if (row.conditional) continue;
        for (double a : values)
            for (double b : values) {
                SetRegisters({0, a, b, 0});
                FixedRegister destination(&config, 3), first(&config, 1), second(&config, 2);
                operation->Execute(&destination, &first, &second, *environment);
                const double expected = environment->ReadRegister(3), got = ApplyKernel(row.kernel, a, b);
                // Comparing bytes tells the two zeros apart, which == would not. Two NaNs pass
                // whatever their bits are.
                EXPECT_TRUE(std::memcmp(&expected, &got, sizeof got) == 0 || (std::isnan(expected) && std::isnan(got)))
                    << a << " " << row.symbol << " " << b;
            }
    }
}

TEST_F(InstructionOperationTest, GenerateAndCloneMakeNewOperationsWithoutDrawing) {
    Config<double> unset;  // Generate reads no field
    Quorin::OperationFactory<double> factories[] = {
        &InstructionOperationPlus<double>::Generate, &InstructionOperationIflt<double>::Generate,
        &Quorin::InstructionOperationMinus<double>::Generate, &Quorin::InstructionOperationTimes<double>::Generate,
        &Quorin::InstructionOperationDivide<double>::Generate};
    const char* symbols[] = {"+", "<", "-", "*", "/"};
    // The three arrays share one index. The results come from operands 1 and 2: 1 - 2 = -1 and 1 /
    // 2 = 0.5, while "<" writes nothing and leaves the 0 loaded into register 3.
    const double results[] = {3.0, 0.0, -1.0, 2.0, 0.5};
    for (int i = 0; i < 5; ++i) {
        Quorin::Rand::Init(1);
        Operation made(factories[i](&unset));
        Operation clone(made->Clone());
        // Drawn right after Generate and Clone: if either had used the generator, this would not
        // be the first number that follows seed 1.
        int next = std::rand();
        EXPECT_EQ(next, RawDrawAfter(1, 0));
        ASSERT_NE(clone.get(), made.get());
        EXPECT_EQ(made->ToString(), symbols[i]);
        EXPECT_EQ(clone->ToString(), symbols[i]);
        EXPECT_EQ(dynamic_cast<IInstructionOperationConditional<double>*>(clone.get()) != nullptr, i == 1);
        // The original is destroyed first, so the clone has to work without it.
        made.reset();
        SetRegisters({0, 1, 2, 0});
        FixedRegister destination(&config, 3), first(&config, 1), second(&config, 2);
        // True for the condition too, because 1 < 2.
        EXPECT_TRUE(clone->Execute(&destination, &first, &second, *environment));
        EXPECT_EQ(environment->ReadRegister(3), results[i]);
    }
}

}  // namespace
