#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "Quorin.h"
#include "TestSupport.h"

namespace {

using namespace Quorin;

// The virtual path is the reference the compiled path must match.
using QuorinTest::VirtualPathProgram;

/// Pattern lines cannot spell NaN or infinity, so the feature list of a case
/// is reached through a member pointer formed in a derived class.
struct FeatureAccess : IFitnessCase<double> {
    static std::vector<double>& Of(IFitnessCase<double>& fitnessCase) {
        // Access to a protected member is checked where the pointer to it is formed, and there it
        // must be named through the derived class. The pointer's type still belongs to the base,
        // so it applies to a case that is not a FeatureAccess. The reference returned lets the
        // caller overwrite features in place.
        return fitnessCase.*(&FeatureAccess::features);
    }
};

using detail::BlockLoop;
using detail::CaseOrder;

/// Runs the compiled path through one copy of its block loop while alive.
class SelectedBlockLoop {
public:
    explicit SelectedBlockLoop(BlockLoop loop) { detail::compiledBlockLoop = loop; }
    // Goes back to the fixed default, not to the value found at construction. Two guards of this
    // kind must therefore not nest: the end of the inner one would also end the choice of the
    // outer one.
    ~SelectedBlockLoop() { detail::compiledBlockLoop = BlockLoop::widest; }
};

/// Evaluates every program afresh while alive.
class CacheOff {
public:
    CacheOff() { detail::evaluationCacheEnabled = false; }
    // Runs as well when a failing ASSERT returns from the middle of a test, so the tests that
    // follow find the cache switched on.
    ~CacheOff() { detail::evaluationCacheEnabled = true; }
    CacheOff(const CacheOff&) = delete;
    CacheOff& operator=(const CacheOff&) = delete;
};

/// Runs the cases in the given order while alive.
class SelectedCaseOrder {
public:
    explicit SelectedCaseOrder(CaseOrder order) { detail::compiledCaseOrder = order; }
    ~SelectedCaseOrder() { detail::compiledCaseOrder = CaseOrder::automatic; }
    // A copy would reset the global at its own end while the original is still meant to hold its
    // order.
    SelectedCaseOrder(const SelectedCaseOrder&) = delete;
    SelectedCaseOrder& operator=(const SelectedCaseOrder&) = delete;
};

std::uint64_t Bits(double value) {
    std::uint64_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

std::vector<std::uint64_t> Bits(const std::vector<double>& values) {
    std::vector<std::uint64_t> bits;
    for (double value : values) bits.push_back(Bits(value));
    return bits;
}

/// Misses that depend on every bit of every point and class it is handed,
/// and on their order: points handed over differently show. A NaN counts as
/// one value: the block loops leave whichever NaN their operand order gives.
class HashedPoints : public PointsFitnessMeasure<double> {
public:
    explicit HashedPoints(Config<double>* configuration) : PointsFitnessMeasure<double>(configuration) {}
    static IFitnessMeasure<double>* Make(Config<double>* configuration) { return new HashedPoints(configuration); }
    IFitnessMeasure<double>* Clone() const override { return new HashedPoints(*this); }

    std::uint64_t PointMisses(const double* points, std::size_t stride, const unsigned* classes, std::size_t count,
                              unsigned dimensions) const override {
        std::uint64_t hash = 1469598103934665603u;
        const auto mix = [&hash](std::uint64_t value) { hash = (hash ^ value) * 1099511628211u; };
        mix(count);
        mix(dimensions);
        for (std::size_t i = 0; i < count; ++i) {
            mix(classes[i]);
            for (unsigned r = 0; r < dimensions; ++r) {
                const double value = points[r * stride + i];
                mix(value != value ? 1 : Bits(value));
            }
        }
        return hash % 100003;
    }
};

/// Everything an evaluation can leave behind.
struct Outcome {
    bool threw = false;
    // Stays empty unless a message was thrown, so two runs that both succeed agree on it.
    std::string error;
    // The bit pattern of the double, so a fitness of NaN can be compared too.
    std::uint64_t fitness = 0;
    bool status = false;
    std::vector<bool> introns;
    std::vector<std::uint64_t> outputRegisters;
    std::vector<std::uint64_t> environmentRegisters;
    // Compared by address, which works because the runs being compared share one environment and
    // its cases.
    const IFitnessCase<double>* currentCase = nullptr;
    // The first number drawn after the run. A path that drew more or fewer numbers than the other
    // stands at another point of the sequence, which shows here.
    int nextDraw = 0;
};

// A field added to Outcome has to be added here too, or a difference in it goes unnoticed.
bool operator==(const Outcome& a, const Outcome& b) {
    return a.threw == b.threw && a.error == b.error && a.fitness == b.fitness && a.status == b.status &&
           a.introns == b.introns && a.outputRegisters == b.outputRegisters &&
           a.environmentRegisters == b.environmentRegisters && a.currentCase == b.currentCase &&
           a.nextDraw == b.nextDraw;
}

// Used by the test framework to print both sides of a mismatch. The fitness appears as its bit
// pattern in decimal and the registers in hexadecimal; the switch back to decimal after each
// register is needed because the stream keeps its base.
std::ostream& operator<<(std::ostream& out, const Outcome& o) {
    out << "threw " << o.threw << " '" << o.error << "' fitness " << o.fitness << " status " << o.status << " introns";
    for (bool intron : o.introns) out << intron;
    out << " output";
    for (auto bits : o.outputRegisters) out << " " << std::hex << bits << std::dec;
    out << " environment";
    for (auto bits : o.environmentRegisters) out << " " << std::hex << bits << std::dec;
    return out << " case " << o.currentCase;
}

/// Evaluates `program` on an environment whose registers hold leftovers, and
/// records the result, the state and the next raw draw after a fixed seed.
Outcome Evaluate(IProgram<double>& program, FitnessEnvironment<double>& environment, unsigned numRegisters) {
    // The values 1000, 1001, 1002 and so on differ from one another, so a register that one path
    // clears or writes and the other leaves alone shows up, and its number can be read off.
    for (unsigned i = 0; i < numRegisters; ++i) environment.WriteRegister(i, 1000.0 + i);
    Outcome outcome;
    // Seeding before every run starts both paths at the same point; without it the next draws
    // could not be compared.
    Rand::Init(77);
    try {
        program.UpdateFitness(environment);
    } catch (const std::string& message) {
        outcome.threw = true;
        outcome.error = message;
    }
    // Drawn straight after the run, before the results are read, so that nothing but the
    // evaluation can have moved the sequence.
    outcome.nextDraw = std::rand();
    outcome.fitness = Bits(program.Fitness());
    outcome.status = program.FitnessStatusReference();
    // Read after a throw as well: the state a failed evaluation leaves behind has to agree too,
    // not just its message.
    for (const Instruction<double>* instruction : program.ConstRawAccessToTheInternalInstructions())
        outcome.introns.push_back(instruction->isIntron);
    outcome.outputRegisters = Bits(program.OutputRegisters().values);
    for (unsigned i = 0; i < numRegisters; ++i)
        outcome.environmentRegisters.push_back(Bits(environment.ReadRegister(i)));
    outcome.currentCase = environment.CurrentCase();
    return outcome;
}

class FastEvaluationTest : public QuorinTest::Seeded {
protected:
    // A generator of the fixture's own with a fixed seed. Evaluate reseeds the library's generator
    // before each run, and this one is not touched by that.
    std::mt19937 random{20240611u};

    // Both bounds can be drawn, so an index into n elements needs n - 1 as the upper bound.
    unsigned Uniform(unsigned low, unsigned high) { return std::uniform_int_distribution<unsigned>(low, high)(random); }
    bool Chance(double p) { return std::bernoulli_distribution(p)(random); }

    /// Feature values that make ties, signed zeros, subnormals, and sums
    /// that overflow to infinity and then to NaN.
    double FeatureValue() {
        static const double pool[] = {0.0,    -0.0,      1.0,   -1.0,   0.5,     -0.25,    2.0,
                                      1e-310, -4.9e-324, 1e308, -1e308, 1.7e308, -1.7e308, 3.0};
        // Four draws in ten are ordinary values; the rest come from 14 fixed ones, so equal
        // features are common. Two of the large ones are enough to overflow: 1e308 + 1e308 exceeds
        // the largest double, about 1.8e308, and gives infinity; adding -infinity to that gives
        // NaN.
        if (Chance(0.4)) return std::uniform_real_distribution<double>(-2.0, 2.0)(random);
        return pool[Uniform(0, sizeof pool / sizeof pool[0] - 1)];
    }

    double SpecialValue() {
        static const double pool[] = {
            std::numeric_limits<double>::quiet_NaN(), -std::numeric_limits<double>::quiet_NaN(),
            std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()};
        return pool[Uniform(0, 3)];
    }

    std::string PatternLine(unsigned classNumber, unsigned numFeatures) {
        std::ostringstream line;
        // Seventeen significant digits are enough for any double to be read back as the same
        // double; the default of six would round the uniform draws.
        line.precision(17);
        line << "case x y " << classNumber << " label";
        for (unsigned f = 0; f < numFeatures; ++f) line << " " << FeatureValue();
        return line.str();
    }

    /// Adds `count` cases; now and then one is short of features, not a
    /// multi-class case, or null, and some features are NaN or infinite.
    void AddCases(FitnessEnvironment<double>& environment, unsigned count, unsigned numRegisters, unsigned numFeatures,
                  bool irregular, bool special) {
        for (unsigned c = 0; c < count; ++c) {
            // Tested per case, so even an irregular environment of 2000 cases gets only about four
            // of these. They count towards `count` like the others.
            if (irregular && Chance(0.002)) {
                if (Chance(0.5))
                    environment.AddCase(new QuorinTest::PlainCase());
                else
                    environment.AddCase(nullptr);
                continue;
            }
            // The upper bound is included on purpose of the range: with 4 registers the classes
            // run from 0 to 4, and class 4 has no register of its own.
            unsigned classNumber = Uniform(0, numRegisters);
            // Fits an unsigned 32-bit number but not a signed one, so a path that narrowed or
            // sign-converted the class number would differ.
            if (Chance(0.01)) classNumber = 4000000000u;
            // The draw includes numFeatures itself, so a case picked here can still turn out
            // complete. Regular environments skip the chance draw altogether.
            const unsigned features = irregular && Chance(0.01) ? Uniform(0, numFeatures) : numFeatures;
            std::unique_ptr<MultiClassFitnessCase<double>> fitnessCase(
                MultiClassFitnessCase<double>::Generate(PatternLine(classNumber, features)));
            // Done after the line was parsed, on the stored values, as the text of a line cannot
            // carry them.
            if (special)
                for (double& value : FeatureAccess::Of(*fitnessCase))
                    if (Chance(0.05)) value = SpecialValue();
            environment.AddCase(fitnessCase.release());
        }
    }

    /// Random weights, now and then zero, with at least one kind possible.
    void Fill(Config<double>& config) {
        static const double weights[] = {0.0, 0.5, 1.0, 3.0};
        // The addition keeps a fixed weight above zero, so there is an operation to draw even when
        // the weights below come out as zero.
        config.operationFactories->AddElement(InstructionOperationPlus<double>::Generate, 1.0);
        config.operationFactories->AddElement(InstructionOperationIflt<double>::Generate, weights[Uniform(0, 3)]);
        // The arithmetic beyond the addition, in about half the rounds.
        if (Chance(0.5)) {
            config.operationFactories->AddElement(InstructionOperationMinus<double>::Generate, weights[Uniform(0, 3)]);
            config.operationFactories->AddElement(InstructionOperationTimes<double>::Generate, weights[Uniform(0, 3)]);
            // Starts at index 1, so the division, once added, has a weight above zero.
            config.operationFactories->AddElement(InstructionOperationDivide<double>::Generate, weights[Uniform(1, 3)]);
        }
        double constant = weights[Uniform(0, 3)], feature = weights[Uniform(0, 3)], reg = weights[Uniform(0, 3)];
        // Each weight is zero one time in four, so all three are about once in 64 rounds; there
        // would then be no kind of argument to draw.
        if (constant + feature + reg == 0) reg = 1.0;
        config.argumentFactories->AddElement(InstructionArgumentConstant<double>::Generate, constant);
        config.argumentFactories->AddElement(InstructionArgumentFeature<double>::Generate, feature);
        config.argumentFactories->AddElement(InstructionArgumentRegister<double>::Generate, reg);
    }
};

TEST_F(FastEvaluationTest, CompiledAndVirtualPathsAgreeBitForBit) {
    unsigned programs = 0, fallbacks = 0, nonFinite = 0;
    for (unsigned round = 0; round < 120; ++round) {
        Config<double> config;
        config.numRegisters = Uniform(1, 10);
        config.numFeatures = Uniform(0, 20);
        // Now and then only the first registers are outputs.
        if (Chance(0.3)) config.numOutputRegisters = Uniform(1, config.numRegisters);
        // And now and then the fitness has a margin term, of a weight whose
        // products are rarely exact.
        if (Chance(0.3)) config.marginWeight = 0.37 / Uniform(1, 2000);
        // Or it is the misses of the nearest class centroid.
        if (Chance(0.2)) config.centroidFitness = true;
        // Or a measure of the points, which it is handed whole.
        if (Chance(0.15)) config.measureFactory = &HashedPoints::Make;
        Fill(config);
        Config<double> conditionals;  // appends chains of conditionals at a program's end
        conditionals.numRegisters = config.numRegisters;
        conditionals.numFeatures = config.numFeatures;
        conditionals.operationFactories->AddElement(InstructionOperationIflt<double>::Generate, 1.0);
        conditionals.argumentFactories->AddElement(InstructionArgumentFeature<double>::Generate, 1.0);
        conditionals.argumentFactories->AddElement(InstructionArgumentRegister<double>::Generate, 1.0);
        conditionals.argumentFactories->AddElement(InstructionArgumentConstant<double>::Generate, 1.0);
        Config<double> wider;  // reads registers and features beyond the others
        wider.numRegisters = config.numRegisters + 3;
        wider.numFeatures = config.numFeatures + 3;
        Fill(wider);
        // Now and then the program's configuration has other registers than
        // the environment's.
        Config<double> other;
        other.numRegisters = Uniform(1, 10);
        Config<double>& environmentConfig = Chance(0.05) ? other : config;

        const bool irregular = Chance(0.2);
        const bool special = Chance(0.3);
        // The first environment starts empty: both paths mark introns, then
        // report that there is no case.
        const unsigned numCases = round == 0 ? 0
                                             : static_cast<unsigned>(std::exp(std::uniform_real_distribution<double>(
                                                   0.0, std::log(2000.0))(random)));
        FitnessEnvironment<double> environment(&environmentConfig);
        AddCases(environment, numCases, config.numRegisters, config.numFeatures, irregular, special);

        for (unsigned p = 0; p < 35; ++p) {
            if (p == 20)
                AddCases(environment, Uniform(1, 50), config.numRegisters, config.numFeatures, irregular, special);
            const unsigned length = Chance(0.05) ? 0 : Uniform(1, 256);
            MultiClassProgram<double> fast(length, &config);
            if (Chance(0.2)) {
                const unsigned tail = Uniform(1, 3);
                for (unsigned k = 0; k < tail; ++k)
                    fast.RawAccessToTheInternalInstructions().push_back(new Instruction<double>(&conditionals));
            }
            if (Chance(0.1)) {
                std::vector<Instruction<double>*>& list = fast.RawAccessToTheInternalInstructions();
                list.insert(list.begin() + Uniform(0, fast.Size()), new Instruction<double>(&wider));
            }
            VirtualPathProgram slow(fast);
            const Outcome expected = Evaluate(slow, environment, environmentConfig.numRegisters);
            // Without reused results, or every variant but the first would
            // only repeat the first's result.
            for (BlockLoop loop : {BlockLoop::widest, BlockLoop::baseline, BlockLoop::scalar})
                for (CaseOrder order : {CaseOrder::asGiven, CaseOrder::byClass}) {
                    SelectedBlockLoop selectedLoop(loop);
                    SelectedCaseOrder selectedOrder(order);
                    CacheOff cacheOff;
                    const Outcome actual = Evaluate(fast, environment, environmentConfig.numRegisters);
                    ASSERT_EQ(actual, expected) << "round " << round << " program " << p << " block loop " << int(loop)
                                                << " case order " << int(order) << "\n"
                                                << fast.ToString(false, true);
                }
            // And with them: the first evaluation keeps its result, the
            // second takes it.
            for (int twice = 0; twice < 2; ++twice)
                ASSERT_EQ(Evaluate(fast, environment, environmentConfig.numRegisters), expected)
                    << "round " << round << " program " << p << " reused " << twice;
            ++programs;
            fallbacks += expected.threw;
            for (double value : slow.OutputRegisters().values) nonFinite += !std::isfinite(value);
        }
    }
    // The mix must reach the error paths and non-finite registers.
    EXPECT_GT(fallbacks, 50u);
    EXPECT_GT(nonFinite, 50u);
    EXPECT_EQ(programs, 120u * 35u);
}

/// Takes an instruction's parts, then points its result elsewhere: a copy of
/// it as the library's own class must not read as the original did.
class RetargetedInstruction : public Instruction<double> {
public:
    RetargetedInstruction(const Instruction<double>& source, unsigned destinationIndex) : Instruction<double>(source) {
        // The copied destination is freed before its pointer is overwritten, or it would leak. The
        // new register belongs to this instruction from then on.
        delete destination;
        destination = new InstructionArgumentRegister<double>(config, destinationIndex);
    }
};

// Each of the four edits gets 50 of the 200 rounds. Both programs are evaluated before the edit,
// so that there is something remembered to go stale, and both are compared with a virtual program
// built after it.
TEST_F(FastEvaluationTest, EditsAfterAnEvaluationAreSeen) {
    // Every evaluation reads what an evaluation before it read of the same
    // instructions; each edit below must be seen by the next one.
    Config<double> config;
    config.numRegisters = 4;
    config.numFeatures = 3;
    Fill(config);
    FitnessEnvironment<double> environment(&config);
    // Neither irregular cases nor special values: the first evaluations below are not wrapped in
    // Evaluate, so an exception would end the test there.
    AddCases(environment, 60, config.numRegisters, config.numFeatures, false, false);
    const char* const edits[] = {"mutated in place", "exchanged", "cloned and mutated", "retargeted copy"};
    for (unsigned round = 0; round < 200; ++round) {
        const unsigned edit = round % 4;
        SCOPED_TRACE(edits[edit]);
        MultiClassProgram<double> fast(Uniform(2, 40), &config);
        MultiClassProgram<double> other(Uniform(2, 40), &config);
        fast.UpdateFitness(environment);
        other.UpdateFitness(environment);
        std::vector<Instruction<double>*>& list = fast.RawAccessToTheInternalInstructions();
        std::vector<Instruction<double>*>& otherList = other.RawAccessToTheInternalInstructions();
        // Safe to subtract from would not hold for an empty program; the lengths above start at 2.
        const unsigned k = Uniform(0, fast.Size() - 1);
        if (edit == 0) {
            // Through a pointer kept from the const view, as a caller may.
            Instruction<double>* kept = fast.ConstRawAccessToTheInternalInstructions()[k];
            // The list and the pointer in it stay as they were, and only what the instruction
            // holds may change. Comparing pointers would miss this edit.
            kept->Mutate();
        } else if (edit == 1) {
            // Ownership stays balanced, as each program still holds as many instructions as
            // before. Both programs change, which is why the loop below checks both.
            std::swap(list[k], otherList[Uniform(0, other.Size() - 1)]);
        } else if (edit == 2) {
            // Made while the old instruction still exists, so the new one has another address. The
            // old one is then deleted, and release hands the new one to the program, so neither
            // leaks nor is freed twice.
            std::unique_ptr<Instruction<double>> clone(list[k]->Clone());
            clone->Mutate();
            delete list[k];
            list[k] = clone.release();
        } else {
            // With four registers the next index, wrapped round, is a different one: r[1] becomes
            // r[2] and r[3] becomes r[0].
            RetargetedInstruction retargeted(*list[k], (list[k]->DestinationIndex() + 1) % config.numRegisters);
            // Copies just the base part, so the result is a plain Instruction that carries the new
            // destination.
            std::unique_ptr<Instruction<double>> copy(new Instruction<double>(retargeted));
            delete list[k];
            list[k] = copy.release();
        }
        for (MultiClassProgram<double>* program : {&fast, &other}) {
            VirtualPathProgram slow(*program);
            const Outcome expected = Evaluate(slow, environment, config.numRegisters);
            ASSERT_EQ(Evaluate(*program, environment, config.numRegisters), expected) << "round " << round << "\n"
                                                                                      << program->ToString(false, true);
        }
    }
}

/// Part kinds a user may derive from; each changes what the program computes.
template <class T>
class TimesOperation : public InstructionOperationPlus<T> {
public:
    // Gives -0.5 * -0.5 = 0.25 where the printed sum would give -1. The return value says whether
    // the next instruction runs; an operation that computes a value returns true.
    bool Execute(InstructionArgumentRegister<T>* destination, const IInstructionArgument<T>* first,
                 const IInstructionArgument<T>* second, FitnessEnvironment<T>& environment) const override {
        environment.WriteRegister(destination->Index(), first->Value(environment) * second->Value(environment));
        return true;
    }
    // An inherited Clone could not make a TimesOperation, so a copied program would lose the
    // override.
    IInstructionOperation<T>* Clone() const override { return new TimesOperation<T>(); }
    static IInstructionOperation<T>* Generate(Config<T>*) { return new TimesOperation<T>(); }
};

// Prints as a less-than but tests greater-than. For -0.5 and 0 the library's conditional lets the
// next instruction run and this one skips it.
template <class T>
class IfGreaterOperation : public InstructionOperationIflt<T> {
public:
    bool Execute(InstructionArgumentRegister<T>*, const IInstructionArgument<T>* first,
                 const IInstructionArgument<T>* second, FitnessEnvironment<T>& environment) const override {
        return first->Value(environment) > second->Value(environment);
    }
    IInstructionOperation<T>* Clone() const override { return new IfGreaterOperation<T>(); }
    static IInstructionOperation<T>* Generate(Config<T>*) { return new IfGreaterOperation<T>(); }
};

template <class T>
class SquaredFeature : public InstructionArgumentFeature<T> {
public:
    explicit SquaredFeature(Config<T>* configuration) : InstructionArgumentFeature<T>(configuration) {}
    T Value(const FitnessEnvironment<T>& environment) const override {
        // The base does the lookup, including its failure on a missing feature. With cf[0] = -0.5
        // the value becomes 0.25, and the sum of two of them 0.5.
        const T value = InstructionArgumentFeature<T>::Value(environment);
        return value * value;
    }
    IInstructionArgument<T>* Clone() const override { return new SquaredFeature<T>(*this); }
    static IInstructionArgument<T>* Generate(Config<T>* configuration) { return new SquaredFeature<T>(configuration); }
};

template <class T>
class NegatedInstruction : public Instruction<T> {
public:
    explicit NegatedInstruction(Config<T>* configuration) : Instruction<T>(configuration) {}
    bool Execute(FitnessEnvironment<T>& environment) const override {
        // The base has to run first because it writes the register that is negated next: -0.5 +
        // -0.5 leaves -1, which becomes 1. The base's answer is passed on unchanged.
        const bool run = Instruction<T>::Execute(environment);
        const unsigned target = this->DestinationIndex();
        environment.WriteRegister(target, -environment.ReadRegister(target));
        return run;
    }
    Instruction<T>* Clone() const override { return new NegatedInstruction<T>(*this); }
};

/// A random instruction of `config` that prints as `text`.
Instruction<double>* InstructionWithText(Config<double>& config, const std::string& text, bool negated) {
    // Draws until the text fits, so `config` must be able to produce that text or the loop does
    // not end. With two registers, two features and one operation there are eight texts to hit.
    // The caller owns the result.
    for (;;) {
        std::unique_ptr<Instruction<double>> made(negated ? new NegatedInstruction<double>(&config)
                                                          : new Instruction<double>(&config));
        if (made->ToString(false) == text) return made.release();
    }
}

TEST_F(FastEvaluationTest, UserDerivedPartsKeepTheirOverrides) {
    // One case of class 1 with cf[0] = -0.5, cf[1] = 0, two registers, and
    //     if(cf[0] < cf[1])          (in the rows with a conditional)
    //     r[1] = cf[0] + cf[0];
    // The derived parts print like the library's but compute otherwise.
    struct Row {
        const char* name;
        OperationFactory<double> operation;
        ArgumentFactory<double> argument;
        // Null in the rows that have no conditional.
        OperationFactory<double> condition;
        bool negated;
        double expectedRegister;
        // Counts misses, and the larger register decides. The case is of class 1 and nothing
        // writes r[0], which is 0: r[1] = -1 loses and gives 1, while 0.25, 0.5 and 1 win and give
        // 0. When the derived conditional skips the sum, r[1] stays 0, and the tie counts as a
        // miss.
        double expectedFitness;
    };
    const Row rows[] = {
        {"library parts", InstructionOperationPlus<double>::Generate, InstructionArgumentFeature<double>::Generate,
         nullptr, false, -1.0, 1.0},
        {"derived operation", TimesOperation<double>::Generate, InstructionArgumentFeature<double>::Generate, nullptr,
         false, 0.25, 0.0},
        {"derived argument", InstructionOperationPlus<double>::Generate, SquaredFeature<double>::Generate, nullptr,
         false, 0.5, 0.0},
        {"derived instruction", InstructionOperationPlus<double>::Generate,
         InstructionArgumentFeature<double>::Generate, nullptr, true, 1.0, 0.0},
        {"library conditional", InstructionOperationPlus<double>::Generate,
         InstructionArgumentFeature<double>::Generate, InstructionOperationIflt<double>::Generate, false, -1.0, 1.0},
        {"derived conditional", InstructionOperationPlus<double>::Generate,
         InstructionArgumentFeature<double>::Generate, IfGreaterOperation<double>::Generate, false, 0.0, 1.0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // A new configuration per row holds just that row's operation and argument, so no other
        // part can be drawn with the same text.
        Config<double> config;
        config.numRegisters = 2;
        config.numFeatures = 2;
        config.operationFactories->AddElement(row.operation, 1.0);
        config.argumentFactories->AddElement(row.argument, 1.0);
        FitnessEnvironment<double> environment(&config);
        environment.AddCase(MultiClassFitnessCase<double>::Generate("a x y 1 label -0.5 0"));

        MultiClassProgram<double> program(0, &config);
        std::vector<Instruction<double>*>& list = program.RawAccessToTheInternalInstructions();
        // Kept apart from the row's configuration so that a derived argument does not get into the
        // condition, whose operands are the library's features.
        Config<double> conditional;
        conditional.numRegisters = 2;
        conditional.numFeatures = 2;
        if (row.condition != nullptr) {
            conditional.operationFactories->AddElement(row.condition, 1.0);
            conditional.argumentFactories->AddElement(InstructionArgumentFeature<double>::Generate, 1.0);
            list.push_back(InstructionWithText(conditional, "if(cf[0] < cf[1])", false));
        }
        list.push_back(InstructionWithText(config, "r[1] = cf[0] + cf[0];", row.negated));

        program.UpdateFitness(environment);
        // Exact comparison is fine here, because halves, quarters and their sums are exact in
        // binary.
        EXPECT_EQ(program.OutputRegisters().values[1], row.expectedRegister);
        EXPECT_EQ(environment.ReadRegister(1), row.expectedRegister);
        EXPECT_EQ(program.Fitness(), row.expectedFitness);
        EXPECT_TRUE(program.FitnessStatusReference());
    }
}

// The middle one of three cases has one feature, and the program reads cf[1]. The evaluation must
// stop there and leave what the virtual path would: the score and registers of the first case, and
// the short case as the current one.
TEST_F(FastEvaluationTest, AFeatureACaseLacksFailsAsOnTheVirtualPath) {
    Config<double> config;
    config.numRegisters = 2;
    config.numFeatures = 2;
    config.operationFactories->AddElement(InstructionOperationPlus<double>::Generate, 1.0);
    config.argumentFactories->AddElement(InstructionArgumentFeature<double>::Generate, 1.0);
    FitnessEnvironment<double> environment(&config);
    environment.AddCase(MultiClassFitnessCase<double>::Generate("a x y 1 label 1 2"));
    // The pointer is kept for the comparison at the end; the environment holds the case.
    IFitnessCase<double>* shortCase = MultiClassFitnessCase<double>::Generate("b x y 0 label 1");
    environment.AddCase(shortCase);
    environment.AddCase(MultiClassFitnessCase<double>::Generate("c x y 1 label 1 2"));
    MultiClassProgram<double> program(0, &config);
    program.RawAccessToTheInternalInstructions().push_back(InstructionWithText(config, "r[0] = cf[1] + cf[1];", false));

    QuorinTest::ExpectThrowsMessage(
        [&] { program.UpdateFitness(environment); },
        "Quorin::IFitnessCase::F - feature index 1 out of range (the case holds 1 features)");
    // In the first case r[0] = 2 + 2 = 4 beats r[1], but the class is 1, so it is a miss. The
    // third case would be a second miss, so a value of 2 would mean the evaluation had gone on.
    EXPECT_EQ(program.Fitness(), 1.0);  // the first case, scored before the second failed
    EXPECT_FALSE(program.FitnessStatusReference());
    EXPECT_EQ(program.OutputRegisters().values[0], 4.0);
    EXPECT_EQ(environment.CurrentCase(), shortCase);
}

}  // namespace
