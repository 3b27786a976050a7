#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "Quorin.h"

// Inlined into both versions of the block loop.
#if defined(__GNUC__)
#define QUORIN_REFERENCE_INLINE [[gnu::always_inline]] inline
#else
#define QUORIN_REFERENCE_INLINE inline
#endif

namespace QuorinBench {

/// The cases of a data set in the two layouts the reference interpreters
/// read: row by row and column by column (columns padded to whole blocks).
struct ReferenceData {
    static constexpr unsigned blockSize = 256;

    unsigned numCases = 0;
    unsigned numFeatures = 0;
    std::size_t stride = 0;
    std::vector<double> rows;     ///< feature f of case c at c * numFeatures + f
    std::vector<double> columns;  ///< feature f of case c at f * stride + c
    std::vector<unsigned> classes;

    ReferenceData(const std::vector<std::string>& lines, unsigned features) : numFeatures(features) {
        numCases = static_cast<unsigned>(lines.size());
        stride = (numCases + blockSize - 1) / blockSize * blockSize;
        rows.resize(std::size_t(numCases) * numFeatures);
        columns.assign(stride * numFeatures, 0.0);
        for (unsigned c = 0; c < numCases; ++c) {
            std::unique_ptr<Quorin::MultiClassFitnessCase<double>> parsed(
                Quorin::MultiClassFitnessCase<double>::Generate(lines[c]));
            for (unsigned f = 0; f < numFeatures; ++f) {
                rows[std::size_t(c) * numFeatures + f] = parsed->F(f);
                columns[f * stride + c] = parsed->F(f);
            }
            classes.push_back(parsed->ClassNumber());
        }
    }
};

/// Hand-written interpreters of one program's effective instructions, with
/// the library's meaning (the skip rule, the first largest register wins)
/// but none of its generality: built once, outside any timing, from a
/// program whose introns are marked and whose parts are the library's own.
/// They are the yardstick for what one core can do.
class ReferenceInterpreter {
public:
    ReferenceInterpreter(const Quorin::IProgram<double>& program, unsigned registers, unsigned features)
        : numRegisters(registers), numFeatures(features) {
        using namespace Quorin;
        for (const Instruction<double>* instruction : program.ConstRawAccessToTheInternalInstructions()) {
            if (instruction->isIntron) continue;
            Step step;
            step.conditional = instruction->IsConditional();
            step.destination = step.conditional ? 0 : instruction->DestinationIndex();
            step.first = MakeOperand(instruction->FirstArgument());
            step.second = MakeOperand(instruction->SecondArgument());
            steps.push_back(step);
        }
        registerColumns.resize(std::size_t(numRegisters) * ReferenceData::blockSize);
    }

    /// One case at a time over one array of registers, features and
    /// constants, with the run flag of the skip rule.
    unsigned ScalarMisses(const ReferenceData& data) const {
        std::vector<double> memory(numRegisters + numFeatures + constants.size());
        for (std::size_t k = 0; k < constants.size(); ++k) memory[numRegisters + numFeatures + k] = constants[k];
        std::vector<SlotStep> slots;
        for (const Step& step : steps)
            slots.push_back({step.conditional, step.destination, Slot(step.first), Slot(step.second)});
        double* m = memory.data();
        unsigned misses = 0;
        for (unsigned c = 0; c < data.numCases; ++c) {
            for (unsigned r = 0; r < numRegisters; ++r) m[r] = 0.0;
            const double* row = data.rows.data() + std::size_t(c) * numFeatures;
            for (unsigned f = 0; f < numFeatures; ++f) m[numRegisters + f] = row[f];
            bool run = true;
            for (const SlotStep& step : slots) {
                if (!run) {
                    run = !step.conditional;
                    continue;
                }
                const double a = m[step.first];
                const double b = m[step.second];
                if (step.conditional)
                    run = a < b;
                else
                    m[step.destination] = a + b;
            }
            unsigned winner = 0;
            for (unsigned r = 1; r < numRegisters; ++r)
                if (m[r] > m[winner]) winner = r;
            misses += winner != data.classes[c];
        }
        return misses;
    }

    /// A block of cases at a time, registers column by column, a chain of
    /// conditionals as a mask over the block; plain loops that the compiler
    /// vectorises, also for AVX2 where the processor has it, as the
    /// library's block loop is.
#if defined(__GNUC__) && defined(__x86_64__) && !defined(__AVX2__)
    __attribute__((target_clones("avx2", "default")))
#endif
    unsigned
    BlockMisses(const ReferenceData& data) {
        constexpr unsigned n = ReferenceData::blockSize;
        double* registers = registerColumns.data();
        std::int64_t* __restrict mask = maskColumn;
        double* __restrict top = topColumn;
        std::int64_t* __restrict best = bestColumn;
        unsigned misses = 0;
        for (std::size_t start = 0; start < data.numCases; start += n) {
            for (std::size_t i = 0; i < std::size_t(numRegisters) * n; ++i) registers[i] = 0.0;
            bool chained = false;
            for (const Step& step : steps) {
                const double* a = Column(step.first, data, start);
                const double* b = Column(step.second, data, start);
                if (step.conditional) {
                    if (chained)
                        Test<true>(mask, a, step.first.value, b, step.second.value);
                    else
                        Test<false>(mask, a, step.first.value, b, step.second.value);
                    chained = true;
                } else {
                    double* d = registers + std::size_t(step.destination) * n;
                    if (chained)
                        Add<true>(d, mask, a, step.first.value, b, step.second.value);
                    else
                        Add<false>(d, mask, a, step.first.value, b, step.second.value);
                    chained = false;
                }
            }
            for (unsigned i = 0; i < n; ++i) {
                top[i] = registers[i];
                best[i] = 0;
            }
            for (unsigned r = 1; r < numRegisters; ++r) {
                const double* __restrict column = registers + std::size_t(r) * n;
                const std::int64_t index = r;
                for (unsigned i = 0; i < n; ++i) {
                    const std::int64_t greater = column[i] > top[i] ? -1 : 0;
                    top[i] = Blend(top[i], column[i], greater);
                    best[i] = (index & greater) | (best[i] & ~greater);
                }
            }
            const std::size_t valid = data.numCases - start < n ? data.numCases - start : n;
            for (std::size_t i = 0; i < valid; ++i) misses += best[i] != std::int64_t(data.classes[start + i]);
        }
        return misses;
    }

private:
    enum Kind { constant, feature, reg };
    struct Operand {
        Kind kind;
        unsigned index;  ///< feature or register index, or constant number
        double value;
    };
    struct Step {
        bool conditional;
        unsigned destination;
        Operand first;
        Operand second;
    };
    struct SlotStep {
        bool conditional;
        unsigned destination;
        unsigned first;
        unsigned second;
    };

    unsigned numRegisters;
    unsigned numFeatures;
    std::vector<Step> steps;
    std::vector<double> constants;
    std::vector<double> registerColumns;
    alignas(64) std::int64_t maskColumn[ReferenceData::blockSize];
    alignas(64) double topColumn[ReferenceData::blockSize];
    alignas(64) std::int64_t bestColumn[ReferenceData::blockSize];

    Operand MakeOperand(const Quorin::IInstructionArgument<double>* argument) {
        using namespace Quorin;
        switch (argument->ArgumentType()) {
            case 0: {
                const double value = static_cast<const InstructionArgumentConstant<double>*>(argument)->ConstantValue();
                constants.push_back(value);
                return {constant, static_cast<unsigned>(constants.size() - 1), value};
            }
            case 1:
                return {feature, argument->ArgumentIndex(), 0.0};
            default:
                return {reg, argument->ArgumentIndex(), 0.0};
        }
    }

    unsigned Slot(const Operand& operand) const {
        switch (operand.kind) {
            case reg:
                return operand.index;
            case feature:
                return numRegisters + operand.index;
            default:
                return numRegisters + numFeatures + operand.index;
        }
    }

    /// The operand's column in this block, or null for a constant.
    const double* Column(const Operand& operand, const ReferenceData& data, std::size_t start) const {
        switch (operand.kind) {
            case reg:
                return registerColumns.data() + std::size_t(operand.index) * ReferenceData::blockSize;
            case feature:
                return data.columns.data() + operand.index * data.stride + start;
            default:
                return nullptr;
        }
    }

    /// `value` where `mask` is all ones, `old` where it is zero, bit for
    /// bit. Spelt with integers because the compiler turns a conditional
    /// expression that may keep `old` into a branch around the store.
    QUORIN_REFERENCE_INLINE static double Blend(double old, double value, std::int64_t mask) {
        std::uint64_t o, v;
        std::memcpy(&o, &old, sizeof o);
        std::memcpy(&v, &value, sizeof v);
        const std::uint64_t bits = (v & std::uint64_t(mask)) | (o & ~std::uint64_t(mask));
        double result;
        std::memcpy(&result, &bits, sizeof result);
        return result;
    }

    // A null column is a constant. The destination may be a source, so it
    // is not restrict; each lane reads before it writes.
    template <bool Guarded>
    QUORIN_REFERENCE_INLINE static void Add(double* d, const std::int64_t* __restrict mask, const double* a, double ka,
                                            const double* b, double kb) {
        if (a && b)
            Add<Guarded>(
                d, mask, [a](unsigned i) { return a[i]; }, [b](unsigned i) { return b[i]; });
        else if (a)
            Add<Guarded>(
                d, mask, [a](unsigned i) { return a[i]; }, [kb](unsigned) { return kb; });
        else if (b)
            Add<Guarded>(
                d, mask, [ka](unsigned) { return ka; }, [b](unsigned i) { return b[i]; });
        else
            Add<Guarded>(
                d, mask, [ka](unsigned) { return ka; }, [kb](unsigned) { return kb; });
    }

    template <bool Guarded, class First, class Second>
    QUORIN_REFERENCE_INLINE static void Add(double* d, const std::int64_t* __restrict mask, First first,
                                            Second second) {
        for (unsigned i = 0; i < ReferenceData::blockSize; ++i) {
            const double sum = first(i) + second(i);
            d[i] = Guarded ? Blend(d[i], sum, mask[i]) : sum;
        }
    }

    template <bool Chained>
    QUORIN_REFERENCE_INLINE static void Test(std::int64_t* __restrict mask, const double* a, double ka, const double* b,
                                             double kb) {
        if (a && b)
            Test<Chained>(
                mask, [a](unsigned i) { return a[i]; }, [b](unsigned i) { return b[i]; });
        else if (a)
            Test<Chained>(
                mask, [a](unsigned i) { return a[i]; }, [kb](unsigned) { return kb; });
        else if (b)
            Test<Chained>(
                mask, [ka](unsigned) { return ka; }, [b](unsigned i) { return b[i]; });
        else
            Test<Chained>(
                mask, [ka](unsigned) { return ka; }, [kb](unsigned) { return kb; });
    }

    template <bool Chained, class First, class Second>
    QUORIN_REFERENCE_INLINE static void Test(std::int64_t* __restrict mask, First first, Second second) {
        for (unsigned i = 0; i < ReferenceData::blockSize; ++i) {
            const std::int64_t holds = first(i) < second(i) ? -1 : 0;
            mask[i] = Chained ? (mask[i] & holds) : holds;
        }
    }
};

}  // namespace QuorinBench
