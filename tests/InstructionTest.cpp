/*
 * Checks a whole instruction: how construction draws its four parts, how it prints and executes,
 * how copies stay separate, and above all how Mutate replaces one part. Most expectations are
 * worked out from raw draws of the C generator, which is reseeded so that the instruction consumes
 * the same sequence; the number of draws made is checked as strictly as the result. Probe swaps in
 * chosen parts where a random instruction would not do, and user-defined operations and factories
 * count objects or return null to reach the limits and failures. Since the generator and the
 * counters are shared, the order of seeding, building and mutating matters throughout.
 */
#include "Instruction.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "Config.h"
#include "FitnessCase.h"
#include "FitnessEnvironment.h"
#include "InstructionArgument.h"
#include "InstructionOperation.h"
#include "TestSupport.h"

using Quorin::ArgumentFactory;
using Quorin::Config;
using Quorin::FitnessEnvironment;
using Quorin::IInstructionArgument;
using Quorin::IInstructionOperation;
using Quorin::IInstructionOperationConditional;
using Quorin::Instruction;
using Quorin::InstructionArgumentConstant;
using Quorin::InstructionArgumentFeature;
using Quorin::InstructionArgumentRegister;
using Quorin::InstructionOperationIflt;
using Quorin::InstructionOperationPlus;
using Quorin::MultiClassFitnessCase;
using Quorin::OperationFactory;
using Quorin::Rand;
using Quorin::detail::UniformFromRaw;
using QuorinTest::ExpectThrowsMessage;
using QuorinTest::FixedConstant;
using QuorinTest::FixedFeature;
using QuorinTest::FixedRegister;
using QuorinTest::RawDrawAfter;

namespace {

// Each pair is a factory and its selection weight, in the order in which they are added to the
// configuration.
typedef std::vector<std::pair<OperationFactory<double>, double>> Operations;
typedef std::vector<std::pair<ArgumentFactory<double>, double>> Arguments;

const OperationFactory<double> plusFactory = &InstructionOperationPlus<double>::Generate;
const OperationFactory<double> ifltFactory = &InstructionOperationIflt<double>::Generate;
const ArgumentFactory<double> constantFactory = &InstructionArgumentConstant<double>::Generate;
const ArgumentFactory<double> featureFactory = &InstructionArgumentFeature<double>::Generate;
const ArgumentFactory<double> registerFactory = &InstructionArgumentRegister<double>::Generate;

std::unique_ptr<Config<double>> ConfigWith(unsigned registers, unsigned features, const Operations& operations,
                                           const Arguments& arguments) {
    std::unique_ptr<Config<double>> config(new Config<double>());
    config->numRegisters = registers;
    config->numFeatures = features;
    // The order of insertion decides which part of the uniform range belongs to which factory:
    // with two entries at weight 1, the first takes the values below 0.5.
    for (const auto& entry : operations) config->operationFactories->AddElement(entry.first, entry.second);
    for (const auto& entry : arguments) config->argumentFactories->AddElement(entry.first, entry.second);
    return config;
}

/// The configuration of the statement demonstration: ten registers, one
/// feature, both operations and all three argument kinds at weight 1.
std::unique_ptr<Config<double>> DemoConfig() { return QuorinTest::MakeConfig(10, 1); }

/// An instruction whose parts a test can replace.
class Probe : public Instruction<double> {
public:
    using Instruction<double>::Instruction;

    // Takes ownership: the old part is deleted here and the replacement later by the instruction,
    // so it must come from new and must not be given to two probes.
    void SetOperation(IInstructionOperation<double>* replacement) {
        delete operation;
        operation = replacement;
    }
    // Unlike the other setters this takes an index and builds the register itself, so an index
    // beyond the configured count can be set.
    void SetDestination(unsigned index) {
        delete destination;
        destination = new FixedRegister(config, index);
    }
    void SetFirst(IInstructionArgument<double>* replacement) {
        delete firstArgument;
        firstArgument = replacement;
    }
    void SetSecond(IInstructionArgument<double>* replacement) {
        delete secondArgument;
        secondArgument = replacement;
    }
};

/// The texts of operation, destination, first and second source.
std::vector<std::string> Parts(const Instruction<double>& instruction) {
    // The order follows the part number that Mutate draws modulo 4, so tests can index this list
    // with that number.
    return {instruction.Operation()->ToString(), instruction.Destination()->ToString(),
            instruction.FirstArgument()->ToString(), instruction.SecondArgument()->ToString()};
}

std::vector<int> RawDraws(unsigned seed, unsigned count) {
    // This reseeds the generator and leaves it after the recorded draws. Call it before
    // Rand::Init, or after the instruction has been built, or the sequence under test is
    // disturbed.
    std::srand(seed);
    std::vector<int> draws;
    for (unsigned i = 0; i < count; ++i) draws.push_back(std::rand());
    return draws;
}

/// How many raw draws `action` makes after seeding with `seed` (up to `limit`).
template <class Action>
unsigned DrawsMadeBy(unsigned seed, Action action, unsigned limit = 1000) {
    // The count is found by position. After the action one more value is drawn and looked up in a
    // fresh recording of the same seed: if the action took 6 draws, that value is draws[6] and 6
    // is returned.
    Rand::Init(seed);
    action();
    int next = std::rand();
    // One more than the limit is recorded, because the value after exactly `limit` draws sits at
    // index `limit`. If nothing matches, limit + 1 is returned, which signals too many draws.
    std::vector<int> draws = RawDraws(seed, limit + 1);
    for (unsigned i = 0; i <= limit; ++i)
        if (draws[i] == next) return i;
    return limit + 1;
}

/// The first seed value whose first raw draw selects part `k` in Mutate.
unsigned SeedChoosingPart(unsigned k) {
    // Tries seeds upwards from 1 until one fits, so the result for a given part is repeatable. The
    // search reseeds the generator, so the caller has to seed again with the result.
    for (unsigned seed = 1;; ++seed)
        if (RawDraws(seed, 1)[0] % 4 == static_cast<int>(k)) return seed;
}

/// A user operation printing `symbol`; counts the live objects.
class SymbolOperation : public IInstructionOperation<double> {
public:
    // Both constructors add one and the destructor takes one away, so live returns to its earlier
    // value exactly when each object made has been deleted.
    explicit SymbolOperation(const std::string& text) : symbol(text) { ++live; }
    SymbolOperation(const SymbolOperation& other) : IInstructionOperation<double>(other), symbol(other.symbol) {
        ++live;
    }
    ~SymbolOperation() override { --live; }
    bool Execute(InstructionArgumentRegister<double>*, const IInstructionArgument<double>*,
                 const IInstructionArgument<double>*, FitnessEnvironment<double>&) const override {
        return true;
    }
    IInstructionOperation<double>* Clone() const override { return new SymbolOperation(*this); }
    std::string ToString() const override { return symbol; }

    static int live;
    // Counts factory calls, not objects: Clone does not change it. Tests set it back to 0 when the
    // calls made by construction should not be counted.
    static int made;
    static int switchAfter;  // calls of SwitchingGenerate that print "-" before "*"

    static IInstructionOperation<double>* MinusGenerate(Config<double>*) {
        ++made;
        return new SymbolOperation("-");
    }
    static IInstructionOperation<double>* SwitchingGenerate(Config<double>*) {
        // Incremented before the comparison, so with switchAfter at 3 the calls 1 to 3 print "-"
        // and the fourth prints "*".
        ++made;
        return new SymbolOperation(made <= switchAfter ? "-" : "*");
    }

private:
    std::string symbol;
};
int SymbolOperation::live = 0;
int SymbolOperation::made = 0;
int SymbolOperation::switchAfter = 0;

/// A user conditional operation: deriving from the marker is all it takes.
class GreaterThan : public IInstructionOperationConditional<double> {
public:
    bool Execute(InstructionArgumentRegister<double>*, const IInstructionArgument<double>* first,
                 const IInstructionArgument<double>* second, FitnessEnvironment<double>& environment) const override {
        // The destination is ignored and the environment is only read; the comparison is handed
        // back as the return value.
        return first->Value(environment) > second->Value(environment);
    }
    IInstructionOperation<double>* Clone() const override { return new GreaterThan(); }
    std::string ToString() const override { return ">"; }
};

// The factory receives nothing but a configuration, so a test talks to it through these two
// variables: one reports what was passed, the other asks for a null result.
Config<double>* configSeen = nullptr;
bool nextArgumentIsNull = false;
IInstructionArgument<double>* RecordingRegisterFactory(Config<double>* config) {
    configSeen = config;
    // The null return comes before any register argument is made, so a failing call draws nothing
    // itself.
    if (nextArgumentIsNull) return nullptr;
    return new InstructionArgumentRegister<double>(config);
}

class InstructionTest : public QuorinTest::Seeded {
protected:
    void SetUp() override {
        QuorinTest::Seeded::SetUp();
        // Static state outlives a test, so it is cleared before each one. live and switchAfter are
        // not reset here: live falls back as objects die, and a test that needs switchAfter sets
        // it.
        SymbolOperation::made = 0;
        configSeen = nullptr;
        nextArgumentIsNull = false;
    }
};

TEST_F(InstructionTest, ConstructionDrawsOperationDestinationFirstThenSecond) {
    // Register sources only: each source is a factory draw and an index draw,
    // so every index shows which raw draw it came from.
    auto config = ConfigWith(1000, 1, {{plusFactory, 1}, {ifltFactory, 1}}, {{registerFactory, 1}});
    for (unsigned seed = 1; seed <= 40; ++seed) {
        // Recorded in order: 0 operation, 1 destination, 2 and 3 factory and index of the first
        // source, 4 and 5 the same for the second.
        std::vector<int> draws = RawDraws(seed, 6);
        std::unique_ptr<Instruction<double>> instruction;
        unsigned made = DrawsMadeBy(seed, [&] { instruction.reset(new Instruction<double>(config.get())); });
        ASSERT_EQ(made, 6u);
        // The addition was added first and owns the lower half of the range, so a uniform value of
        // 0.5 or more selects the if-less-than.
        EXPECT_EQ(instruction->IsConditional(), UniformFromRaw(draws[0]) >= 0.5f);
        // A thousand registers keep the last three digits of the raw draw, so 1234567 gives 567
        // and a mix-up between draws is very likely to show.
        EXPECT_EQ(instruction->DestinationIndex(), static_cast<unsigned>(draws[1]) % 1000);
        EXPECT_EQ(instruction->FirstArgumentIndex(), static_cast<unsigned>(draws[3]) % 1000);
        EXPECT_EQ(instruction->SecondArgumentIndex(), static_cast<unsigned>(draws[5]) % 1000);
        EXPECT_FALSE(instruction->isIntron);
    }

    // Every library source takes two draws, whatever its kind.
    auto demo = DemoConfig();
    for (unsigned seed = 1; seed <= 40; ++seed)
        EXPECT_EQ(DrawsMadeBy(seed, [&] { Instruction<double> instruction(demo.get()); }), 6u);
}

TEST_F(InstructionTest, FactoriesReceiveTheConfiguration) {
    auto config = ConfigWith(3, 1, {{plusFactory, 1}}, {{&RecordingRegisterFactory, 1}});
    Instruction<double> instruction(config.get());
    EXPECT_EQ(configSeen, config.get());
}

TEST_F(InstructionTest, TextForms) {
    auto config = DemoConfig();
    Config<double>* c = config.get();
    // The raw pointers in a row pass to a Probe in the loop below, so each row can be used for
    // only one instruction.
    struct Case {
        IInstructionOperation<double>* operation;
        unsigned destination;
        IInstructionArgument<double>* first;
        IInstructionArgument<double>* second;
        bool intron;
        const char* plain;
        const char* commented;
    } cases[] = {
        {new InstructionOperationPlus<double>(), 3, new FixedFeature(c, 0), new FixedConstant(c, -0.25), false,
         "r[3] = cf[0] + -0.25;", "r[3] = cf[0] + -0.25;"},
        {new InstructionOperationIflt<double>(), 5, new FixedRegister(c, 1), new FixedRegister(c, 7), false,
         "if(r[1] < r[7])", "if(r[1] < r[7])"},
        {new InstructionOperationPlus<double>(), 0, new FixedRegister(c, 0), new FixedRegister(c, 2), true,
         "r[0] = r[0] + r[2];", "//r[0] = r[0] + r[2];"},
        {new InstructionOperationIflt<double>(), 4, new FixedConstant(c, 0.5), new FixedFeature(c, 2), true,
         "if(0.5 < cf[2])", "//if(0.5 < cf[2])"},
        {new InstructionOperationPlus<double>(), 12, new FixedConstant(c, -0.736924), new FixedConstant(c, -1.2e6),
         false, "r[12] = -0.736924 + -1.2e+06;", "r[12] = -0.736924 + -1.2e+06;"},
        {new GreaterThan(), 1, new FixedRegister(c, 2), new FixedConstant(c, 1e-05), false, "if(r[2] > 1e-05)",
         "if(r[2] > 1e-05)"},
    };
    for (const Case& testCase : cases) {
        // Construction first draws random parts, which the setters then delete and replace, so the
        // texts do not depend on the seed.
        Probe instruction(c);
        instruction.SetOperation(testCase.operation);
        instruction.SetDestination(testCase.destination);
        instruction.SetFirst(testCase.first);
        instruction.SetSecond(testCase.second);
        // The flag affects only the form that asks for comments: ToString(true) puts // in front,
        // while ToString(false) prints the same text either way.
        instruction.isIntron = testCase.intron;
        EXPECT_EQ(instruction.ToString(false), testCase.plain);
        EXPECT_EQ(instruction.ToString(true), testCase.commented);
        // A conditional's text begins with "if(" and an assignment's with "r[", so the first
        // letter is enough to tell them apart.
        EXPECT_EQ(instruction.IsConditional(), testCase.plain[0] == 'i');
    }
}

TEST_F(InstructionTest, ExecuteRunsTheOperationWhateverTheIntronFlag) {
    auto config = DemoConfig();
    FitnessEnvironment<double> environment(config.get());
    environment.AddCase(MultiClassFitnessCase<double>::Generate("name x y 1 fun 1.5"));
    // Distinct starting values, 100 to 109, reveal which register was read or written.
    for (unsigned i = 0; i < 10; ++i) environment.WriteRegister(i, 100 + i);
    // The lambda reads the environment anew on each call, so its results are snapshots that later
    // executions do not change.
    auto registers = [&] {
        std::vector<double> values;
        for (unsigned i = 0; i < 10; ++i) values.push_back(environment.ReadRegister(i));
        return values;
    };
    const std::vector<double> start = registers();

    Probe addition(config.get());
    addition.SetOperation(new InstructionOperationPlus<double>());
    addition.SetDestination(4);
    addition.SetFirst(new FixedFeature(config.get(), 0));
    addition.SetSecond(new FixedRegister(config.get(), 4));
    // Marked as an intron on purpose: Execute must still run it, so skipping introns is left to
    // the caller.
    addition.isIntron = true;
    EXPECT_TRUE(addition.Execute(environment));
    std::vector<double> expected = start;
    // Register 4 is both source and destination: feature 0 is 1.5 and the old value is 104, so it
    // becomes 105.5 and the other nine stay.
    expected[4] = 1.5 + 104;
    EXPECT_EQ(registers(), expected);

    Probe conditional(config.get());
    conditional.SetOperation(new InstructionOperationIflt<double>());
    conditional.SetDestination(7);
    conditional.SetFirst(new FixedRegister(config.get(), 3));
    conditional.SetSecond(new FixedRegister(config.get(), 4));
    EXPECT_TRUE(conditional.Execute(environment));  // 103 < 105.5
    // 103 < 0.5 is false, which gives the other outcome with the same first source.
    conditional.SetSecond(new FixedConstant(config.get(), 0.5));
    EXPECT_FALSE(conditional.Execute(environment));
    // Register 7 is named as the destination of both comparisons, yet the registers are as the
    // addition left them.
    EXPECT_EQ(registers(), expected);
}

TEST_F(InstructionTest, AccessorsReportTheParts) {
    auto config = DemoConfig();
    Probe instruction(config.get());
    instruction.SetDestination(6);
    instruction.SetFirst(new FixedConstant(config.get(), 0.5));
    instruction.SetSecond(new FixedRegister(config.get(), 9));
    EXPECT_EQ(instruction.DestinationIndex(), 6u);
    EXPECT_EQ(instruction.FirstArgumentType(), 0);
    // The accessor passes on the constant's own exception and does not invent an index, so callers
    // have to look at the type first.
    ExpectThrowsMessage([&] { instruction.FirstArgumentIndex(); }, "ArgumentConstant has no index.");
    EXPECT_EQ(instruction.SecondArgumentType(), 2);
    EXPECT_EQ(instruction.SecondArgumentIndex(), 9u);
    instruction.SetFirst(new FixedFeature(config.get(), 0));
    instruction.SetSecond(new FixedConstant(config.get(), 1));
    EXPECT_EQ(instruction.FirstArgumentType(), 1);
    EXPECT_EQ(instruction.FirstArgumentIndex(), 0u);
    ExpectThrowsMessage([&] { instruction.SecondArgumentIndex(); }, "ArgumentConstant has no index.");

    // The destination index is the number in the destination's text.
    for (unsigned seed = 1; seed <= 20; ++seed) {
        Rand::Init(seed);
        Instruction<double> random(config.get());
        EXPECT_EQ("r[" + std::to_string(random.DestinationIndex()) + "]", random.Destination()->ToString());
    }
}

TEST_F(InstructionTest, ClonesAreDeepIndependentAndDrawNothing) {
    auto config = DemoConfig();
    for (unsigned seed = 1; seed <= 30; ++seed) {
        Rand::Init(seed);
        std::unique_ptr<Instruction<double>> source(new Instruction<double>(config.get()));
        // Even seeds set the flag, so copying it is tested for both values.
        source->isIntron = seed % 2 == 0;
        std::unique_ptr<Instruction<double>> clone;
        ASSERT_EQ(DrawsMadeBy(seed, [&] { clone.reset(source->Clone()); }), 0u);
        // The copy constructor is held to the same rules as Clone, and the loop below checks both
        // objects in turn.
        Instruction<double> copy(*source);
        for (const Instruction<double>* made : {clone.get(), &copy}) {
            EXPECT_EQ(made->isIntron, source->isIntron);
            EXPECT_EQ(made->ToString(true), source->ToString(true));
            EXPECT_EQ(made->ToString(false), source->ToString(false));
            // Each instruction deletes its own parts, so a shared pointer would be deleted twice.
            // Equal texts with different addresses show a deep copy.
            EXPECT_NE(made->Operation(), source->Operation());
            EXPECT_NE(made->Destination(), source->Destination());
            EXPECT_NE(made->FirstArgument(), source->FirstArgument());
            EXPECT_NE(made->SecondArgument(), source->SecondArgument());
        }
        const std::string text = source->ToString(true);
        // Changes are tried in both directions: first the clone is mutated and the source must
        // keep its text, then the source is mutated and destroyed and the copy must keep it.
        clone->Mutate();
        EXPECT_EQ(source->ToString(true), text);
        source->Mutate();
        source.reset();
        EXPECT_EQ(copy.ToString(true), text);
    }
}

TEST_F(InstructionTest, MutateRedrawsTheChosenPartUntilItsTextDiffers) {
    // Two registers, register sources only, both operations at weight 1:
    // every redraw repeats the old text with probability one half, so the
    // rule is exercised with runs of rejected replacements. The expected
    // result and draw count are worked out from the raw draws.
    auto config = ConfigWith(2, 1, {{plusFactory, 1}, {ifltFactory, 1}}, {{registerFactory, 1}});
    unsigned longRuns[4] = {0, 0, 0, 0};
    for (unsigned seed = 1; seed <= 400; ++seed) {
        Rand::Init(seed);
        Instruction<double> instruction(config.get());
        // The parts are read before RawDraws reseeds the generator; the instruction is already
        // complete, so the reseeding does not alter it.
        std::vector<std::string> before = Parts(instruction);
        // The recording has to cover the longest run. After construction and the choice of the
        // part, 193 draws are left, enough for 96 attempts at two draws each.
        std::vector<int> draws = RawDraws(seed, 200);

        std::size_t next = 6;  // construction took six draws
        unsigned k = static_cast<unsigned>(draws[next++]) % 4;
        std::string replacement;
        unsigned attempts = 0;
        do {
            ++attempts;
            // An operation takes one draw per attempt, with the addition in the lower half of the
            // range.
            if (k == 0) {
                replacement = UniformFromRaw(draws[next++]) < 0.5f ? "+" : "<";
            } else {
                // A source costs two draws per attempt, the destination only one, because the
                // destination is a register whatever the factories are.
                if (k >= 2) ++next;  // the factory draw
                replacement = "r[" + std::to_string(draws[next++] % 2) + "]";
            }
        } while (replacement == before[k]);
        // Counts the cases in which at least one replacement was rejected, so that the check after
        // the loop can tell whether the repeat rule was really exercised for each part.
        if (attempts > 1) ++longRuns[k];
        std::vector<std::string> expected = before;
        expected[k] = replacement;

        unsigned made = DrawsMadeBy(seed, [&] {
            // A second instruction from the same seed has the same parts, and its construction is
            // part of the counted draws, which is why next started at 6.
            Instruction<double> replay(config.get());
            replay.Mutate();
            EXPECT_EQ(Parts(replay), expected) << "seed " << seed;
        });
        // For a source that needs three attempts this is 6 + 1 + 3 * 2 = 13 draws. One draw too
        // many or too few would shift all later random decisions.
        EXPECT_EQ(made, next) << "seed " << seed;
    }
    for (unsigned k = 0; k < 4; ++k) EXPECT_GT(longRuns[k], 0u) << "part " << k;
}

TEST_F(InstructionTest, MutateChangesExactlyOnePartAndEndsInTheDemoConfiguration) {
    auto config = DemoConfig();
    for (unsigned seed = 1; seed <= 500; ++seed) {
        Rand::Init(seed);
        Instruction<double> instruction(config.get());
        instruction.isIntron = seed % 3 == 0;
        std::vector<std::string> before = Parts(instruction);
        const std::string text = instruction.ToString(false);
        const bool wasConditional = instruction.IsConditional();
        instruction.Mutate();
        std::vector<std::string> after = Parts(instruction);
        int changed = 0;
        // Each comparison adds 0 or 1, so the sum is the number of parts whose text changed.
        for (int part = 0; part < 4; ++part) changed += before[part] != after[part];
        EXPECT_EQ(changed, 1) << "seed " << seed;
        EXPECT_EQ(instruction.isIntron, seed % 3 == 0);
        // The text of a conditional leaves out its destination, so this is the one change that
        // does not show in ToString. Mutate compares the texts of the parts, not of the whole
        // instruction, and so still accepts it.
        if (wasConditional && before[1] != after[1]) {
            EXPECT_EQ(instruction.ToString(false), text);  // the destination does not show
        } else {
            EXPECT_NE(instruction.ToString(false), text);
        }
    }
}

TEST_F(InstructionTest, MutateKeepsAPartThatCannotTakeAnotherText) {
    // Each configuration below can only make the chosen part's current text
    // again: Mutate keeps it and draws nothing after choosing the part.
    struct Case {
        const char* name;
        unsigned registers, features;
        Operations operations;
        Arguments arguments;
        // Part numbers as Mutate draws them: 0 operation, 1 destination, 2 first source, 3 second
        // source.
        unsigned part;
    } cases[] = {
        {"one register, destination", 1, 1, {{plusFactory, 1}}, {{constantFactory, 1}}, 1},
        {"no register, destination", 0, 1, {{plusFactory, 1}}, {{constantFactory, 1}}, 1},
        {"only additions", 3, 1, {{plusFactory, 1}}, {{constantFactory, 1}}, 0},
        {"only if-less-than", 3, 1, {{ifltFactory, 1}}, {{constantFactory, 1}}, 0},
        {"if-less-than at weight 0 before the addition",
         3,
         1,
         {{ifltFactory, 0}, {plusFactory, 2}},
         {{constantFactory, 1}},
         0},
        {"register sources over one register", 1, 1, {{plusFactory, 1}}, {{registerFactory, 1}}, 2},
        {"feature sources over one feature", 3, 1, {{plusFactory, 1}}, {{featureFactory, 1}}, 3},
        {"feature sources over no feature", 3, 0, {{plusFactory, 1}}, {{featureFactory, 1}}, 2},
        {"an addition at a weight too small to move the running sum",
         3,
         1,
         {{ifltFactory, 1}, {plusFactory, 1e-30}, {ifltFactory, 1}},
         {{constantFactory, 1}},
         0},
        {"constants at weight 0 before one register",
         1,
         1,
         {{plusFactory, 1}},
         {{constantFactory, 0}, {registerFactory, 1}},
         3},
    };
    for (const Case& c : cases) {
        // In these rows a count of 0 or 1 leaves only index 0. A weight of 0 ahead of a positive
        // one is out of reach too, and so is 1e-30 after 1, since 1 + 1e-30 rounds to 1 and leaves
        // that entry no range.
        auto config = ConfigWith(c.registers, c.features, c.operations, c.arguments);
        Instruction<double> instruction(config.get());
        std::vector<std::string> before = Parts(instruction);
        // Picked after construction, because the search reseeds the generator; DrawsMadeBy then
        // seeds with the result.
        unsigned seed = SeedChoosingPart(c.part);
        // The single draw is the choice of the part. Redrawing here would go on without success,
        // as each replacement would print like the old one.
        EXPECT_EQ(DrawsMadeBy(seed, [&] { instruction.Mutate(); }), 1u) << c.name;
        EXPECT_EQ(Parts(instruction), before) << c.name;
    }
}

TEST_F(InstructionTest, MutateRedrawsWhenOnlyTheSavedTextIsOutOfReach) {
    // The same narrow configurations, but the current part is one they do
    // not make, or a second factory can make another text: one replacement.
    auto onlyPlus = ConfigWith(1, 1, {{plusFactory, 1}}, {{registerFactory, 1}});
    Probe conditional(onlyPlus.get());
    conditional.SetOperation(new InstructionOperationIflt<double>());
    // Two draws: the part, then one operation. The saved "<" is not something this configuration
    // makes, so the first replacement is bound to differ.
    EXPECT_EQ(DrawsMadeBy(SeedChoosingPart(0), [&] { conditional.Mutate(); }), 2u);
    EXPECT_EQ(conditional.Operation()->ToString(), "+");

    Probe highDestination(onlyPlus.get());
    highDestination.SetDestination(3);  // the configuration shrank since
    // With a single register the new index can only be 0, which differs from the 3 in place, so
    // one index draw after the choice of the part is enough.
    EXPECT_EQ(DrawsMadeBy(SeedChoosingPart(1), [&] { highDestination.Mutate(); }), 2u);
    EXPECT_EQ(highDestination.Destination()->ToString(), "r[0]");

    Probe featureSource(onlyPlus.get());
    featureSource.SetFirst(new FixedFeature(onlyPlus.get(), 0));
    // Three draws: the part, the factory and the index. The index is drawn even though there is
    // only one register to choose.
    EXPECT_EQ(DrawsMadeBy(SeedChoosingPart(2), [&] { featureSource.Mutate(); }), 3u);
    EXPECT_EQ(featureSource.FirstArgument()->ToString(), "r[0]");

    auto registerOrFeature = ConfigWith(1, 1, {{plusFactory, 1}}, {{registerFactory, 1}, {featureFactory, 1}});
    for (unsigned seed = 1; seed <= 20; ++seed) {
        Rand::Init(seed);
        Instruction<double> instruction(registerOrFeature.get());
        const std::string second = instruction.SecondArgument()->ToString();
        // The same seed serves both starting texts: the redraws run through one sequence and stop
        // at the first source of the other kind.
        Rand::Init(SeedChoosingPart(3));
        instruction.Mutate();
        // Each factory can make only one text, so rejecting the old one forces a switch of kind:
        // r[0] becomes cf[0] and the reverse.
        EXPECT_EQ(instruction.SecondArgument()->ToString(), second == "r[0]" ? "cf[0]" : "r[0]");
    }
}

TEST_F(InstructionTest, MutateRedrawsWithoutLimitWhenOnlyALastZeroWeightEntryDiffers) {
    // The addition, at weight 0 after the if-less-than, is drawn only by a
    // draw of exactly 1.0 (a raw draw of 2^31 - 64 or more): about one in 33
    // million. Mutating the operation of an if-less-than redraws until then,
    // far beyond the attempt limit for factories of the caller's own.
    // A seed is searched for whose wait beyond the limit is a few million
    // draws at most, which keeps the test quick under sanitizers.
    auto config = ConfigWith(4, 2, {{ifltFactory, 1}, {plusFactory, 0}}, {{constantFactory, 1}});
    Instruction<double> instruction(config.get());
    ASSERT_EQ(instruction.Operation()->ToString(), "<");
    // Floats just below 2^31 are 128 apart, so raw values from 2^31 - 64 up round to 2^31 and give
    // a quotient of exactly 1.0. With RAND_MAX at 2^31 - 1, those are the top 64 values.
    const int lowestRawForOne = RAND_MAX - 63;
    const unsigned limit = Instruction<double>::maxMutationAttempts;
    unsigned seed = 0, draws = 0;
    for (unsigned candidate = SeedChoosingPart(0);; ++candidate) {
        std::srand(candidate);
        // Seeds that choose another part are skipped; this call also consumes the first draw,
        // which is why the count starts at 1.
        if (std::rand() % 4 != 0) continue;  // the choice of the part
        draws = 1;
        while (draws <= 20 * limit && std::rand() < lowestRawForOne) ++draws;
        // Adds the draw that ended the wait. A hit on the very first attempt gives draws = 2: the
        // part and one operation.
        ++draws;
        // The lower bound asks for more attempts than the limit, draws - 1 > limit. The upper
        // bound rejects seeds that ran into the cap, since those end at 20 * limit + 2 without a
        // hit.
        if (draws > limit + 1 && draws <= 20 * limit + 1) {
            seed = candidate;
            break;
        }
    }
    // The search has moved the generator, so it is seeded again to let Mutate see the sequence
    // that was measured.
    Rand::Init(seed);
    instruction.Mutate();
    const int next = std::rand();
    EXPECT_EQ(instruction.Operation()->ToString(), "+");

    // The position is checked by skipping ahead in the same sequence. DrawsMadeBy would have to
    // store all the draws, and an equal value earlier in such a long run could mislead its lookup.
    std::srand(seed);
    for (unsigned i = 0; i < draws; ++i) std::rand();
    EXPECT_GT(draws, Instruction<double>::maxMutationAttempts + 1);
    EXPECT_EQ(next, std::rand()) << "Mutate did not stop after exactly " << draws << " draws";
}

TEST_F(InstructionTest, MutateWithUserFactoriesStopsAfterTheAttemptLimit) {
    // A user operation that always prints alike: every attempt takes the
    // collection's draw, and after the limit the old part stays.
    auto config = ConfigWith(3, 1, {{&SymbolOperation::MinusGenerate, 1}}, {{registerFactory, 1}});
    {
        Instruction<double> instruction(config.get());
        // Construction has already called the factory once, so the counter is cleared to count
        // only the attempts of Mutate.
        SymbolOperation::made = 0;
        const std::string text = instruction.ToString(false);
        unsigned limit = Instruction<double>::maxMutationAttempts;
        // One draw chooses the part and each attempt adds the collection's draw, while the factory
        // draws nothing: limit + 1 in all. The search limit is raised to match, as the default
        // might be too small to find it.
        EXPECT_EQ(DrawsMadeBy(
                      SeedChoosingPart(0), [&] { instruction.Mutate(); }, limit + 1),
                  limit + 1);
        EXPECT_EQ(SymbolOperation::made, static_cast<int>(limit));
        EXPECT_EQ(SymbolOperation::live, 1);  // every rejected replacement was deleted
        EXPECT_EQ(instruction.ToString(false), text);
    }
    // The instruction has left its scope, so the old part that survived the failed mutation must
    // be gone too.
    EXPECT_EQ(SymbolOperation::live, 0);

    // A user operation that prints differently on its fourth call: three
    // attempts, the last one kept.
    auto switching = ConfigWith(3, 1, {{&SymbolOperation::SwitchingGenerate, 1}}, {{registerFactory, 1}});
    SymbolOperation::made = 0;
    // Construction is call 1 and prints "-". Mutate makes calls 2 and 3, which print the same and
    // are rejected, and call 4, which prints "*": one draw for the part plus three attempts.
    SymbolOperation::switchAfter = 3;
    Instruction<double> instruction(switching.get());
    EXPECT_EQ(instruction.Operation()->ToString(), "-");
    EXPECT_EQ(DrawsMadeBy(SeedChoosingPart(0), [&] { instruction.Mutate(); }), 4u);
    EXPECT_EQ(instruction.Operation()->ToString(), "*");
    EXPECT_EQ(SymbolOperation::live, 1);
}

TEST_F(InstructionTest, FactoryReturningNothingIsReported) {
    auto config = ConfigWith(3, 1, {{plusFactory, 1}}, {{&RecordingRegisterFactory, 1}});
    nextArgumentIsNull = true;
    ExpectThrowsMessage([&] { Instruction<double> instruction(config.get()); },
                        "Quorin::Instruction::Instruction - a factory returned no object");

    // A valid instruction has to exist before the failure in Mutate can be tested, so the factory
    // works normally while it is built.
    nextArgumentIsNull = false;
    Instruction<double> instruction(config.get());
    const std::string text = instruction.ToString(false);
    nextArgumentIsNull = true;
    // Part 2 is a source and so goes through the factory that returns null; the operation factory
    // here does not fail.
    Rand::Init(SeedChoosingPart(2));
    ExpectThrowsMessage([&] { instruction.Mutate(); }, "Quorin::Instruction::Mutate - a factory returned no object");
    // The unchanged text shows that the old source is still in place after the exception, so the
    // instruction stays usable.
    EXPECT_EQ(instruction.ToString(false), text);
}

TEST_F(InstructionTest, AnInstructionFromItsPartsOwnsThemAndRefusesANullOne) {
    Quorin::Config<double> empty;  // no factories: nothing is drawn
    Instruction<double> instruction(&empty, new Quorin::InstructionOperationIflt<double>(),
                                    new FixedRegister(&empty, 2), new FixedFeature(&empty, 1),
                                    new FixedConstant(&empty, -0.5));
    EXPECT_EQ(instruction.ToString(false), "if(cf[1] < -0.5)");
    // The destination is kept although the text of a conditional does not print it.
    EXPECT_EQ(instruction.DestinationIndex(), 2u);
    // The fixture leaves the generator at the start of seed 1, and building from given parts must
    // not move it.
    EXPECT_TRUE(QuorinTest::DrewExactly(1, 0));
    // The other parts are deleted (checked by the sanitized build).
    ExpectThrowsMessage(
        [&] {
            // The constructor takes ownership even when it throws, so the caller must not delete
            // the three valid parts afterwards.
            Instruction<double> broken(&empty, new Quorin::InstructionOperationPlus<double>(), nullptr,
                                       new FixedFeature(&empty, 1), new FixedConstant(&empty, 1));
        },
        "Quorin::Instruction::Instruction - a part is null");
}

}  // namespace
