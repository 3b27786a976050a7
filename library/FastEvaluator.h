#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <type_traits>
#include <typeinfo>
#include <vector>

#include "FitnessCase.h"
#include "FitnessEnvironment.h"
#include "FitnessMeasure.h"
#include "Instruction.h"
#include "InstructionArgument.h"
#include "InstructionOperation.h"
#include "RegisterCollection.h"

namespace Quorin {
namespace detail {

/// A few values of T handled by one machine operation, and the integer lanes
/// of the same width that hold comparison results (all bits set for true).
template <class T>
struct Lanes;

#if defined(__GNUC__)
// Unaligned, aliasing vector types, as the compilers' own intrinsic headers
// declare them; without AVX the compiler splits them into SSE2 halves.
template <>
struct Lanes<double> {
    typedef double Vector __attribute__((vector_size(32), may_alias, aligned(alignof(double))));
    typedef std::int64_t Mask __attribute__((vector_size(32), may_alias, aligned(alignof(std::int64_t))));
    typedef std::int64_t Lane;
    static constexpr unsigned width = 4;
};

template <>
struct Lanes<float> {
    typedef float Vector __attribute__((vector_size(32), may_alias, aligned(alignof(float))));
    typedef std::int32_t Mask __attribute__((vector_size(32), may_alias, aligned(alignof(std::int32_t))));
    typedef std::int32_t Lane;
    static constexpr unsigned width = 8;
};

// Vectors travel by reference only: passing them by value would change the
// calling convention between builds with and without AVX.
template <class V, class E>
inline void Load(V& v, const E* p) {
    v = *reinterpret_cast<const V*>(p);
}
template <class V, class E>
inline void Store(E* p, const V& v) {
    *reinterpret_cast<V*>(p) = v;
}
template <class V, class E>
inline void Broadcast(V& v, E x) {
    for (unsigned i = 0; i < sizeof(V) / sizeof(E); ++i) v[i] = x;
}
template <class M, class V>
inline void Less(M& m, const V& a, const V& b) {
    m = a < b;
}
template <class M, class V>
inline void Greater(M& m, const V& a, const V& b) {
    m = a > b;
}
/// `target` takes `source` in the lanes where `m` is set, bit for bit.
template <class V, class M>
inline void Select(V& target, const M& m, const V& source) {
    target = (V)(((M)source & m) | ((M)target & ~m));
}
#else
template <>
struct Lanes<double> {
    typedef double Vector;
    typedef std::int64_t Mask;
    typedef std::int64_t Lane;
    static constexpr unsigned width = 1;
};

template <>
struct Lanes<float> {
    typedef float Vector;
    typedef std::int32_t Mask;
    typedef std::int32_t Lane;
    static constexpr unsigned width = 1;
};

template <class V, class E>
inline void Load(V& v, const E* p) {
    v = *p;
}
template <class V, class E>
inline void Store(E* p, const V& v) {
    *p = v;
}
template <class V, class E>
inline void Broadcast(V& v, E x) {
    v = x;
}
template <class M, class V>
inline void Less(M& m, const V& a, const V& b) {
    m = a < b ? M(-1) : M(0);
}
template <class M, class V>
inline void Greater(M& m, const V& a, const V& b) {
    m = a > b ? M(-1) : M(0);
}
template <class V, class M>
inline void Select(V& target, const M& m, const V& source) {
    if (m) target = source;
}
#endif

/// The compiled evaluation path of `IProgram::UpdateFitness`. It takes over
/// only when the program's parts are exactly the library's own classes, so
/// that no override can be bypassed, and it ends with every piece of state as
/// the instruction-by-instruction run leaves it: the fitness, the output
/// registers, the environment's registers (those of the last case) and its
/// cursor (past the last case).
///
/// The effective instructions become a flat list of steps over a block of
/// cases at a time, every register held as a column of the block. A chain of
/// conditionals becomes a per-case mask that guards the instruction after it:
/// that instruction runs exactly when every condition of the chain holds,
/// which is the skip rule, since an effective conditional is always followed
/// by an effective instruction. Sums and comparisons are the same operations
/// on the same values, so every result is identical bit for bit.
template <class T>
class FastEvaluator {
public:
    /// Called after `MarkIntrons` and a successful `LoadFirstCase`. Returns
    /// false, having changed nothing, when any part is not exactly one of the
    /// library's classes or an effective instruction reads a register or a
    /// feature that may not exist (the caller then runs the virtual path,
    /// which reports such reads); otherwise evaluates every case and returns
    /// true. The fitness status is the caller's.
    static bool Evaluate(const std::vector<Instruction<T>*>& instructions, unsigned numRegisters,
                         IFitnessMeasure<T>* measure, RegisterCollection<T>& outputRegisters,
                         FitnessEnvironment<T>& environment) {
        if constexpr (std::is_same<T, double>::value || std::is_same<T, float>::value) {
            return Run(instructions, numRegisters, measure, outputRegisters, environment);
        } else {
            return false;
        }
    }

private:
    /// Which sources of a step are constants.
    enum : unsigned char { columnColumn = 0, columnConstant = 1, constantColumn = 2, constantConstant = 3 };
    /// What a step does; added to its source form.
    enum : unsigned char { add = 0, guardedAdd = 4, test = 8, andTest = 12 };

    /// One compiled instruction. A column source is read at
    /// `column + blockStart * perBlock` (0 for a register, 1 for a feature).
    struct Step {
        unsigned char code;
        T* destination;
        const T* firstColumn;
        std::size_t firstPerBlock;
        T firstValue;
        const T* secondColumn;
        std::size_t secondPerBlock;
        T secondValue;
    };

    template <class Lane>
    struct Scratch {
        std::vector<Step> steps;
        std::vector<T> registers;
        std::vector<Lane> mask;
        std::vector<Lane> best;
    };

    static constexpr std::size_t alignment = 64;

    /// Sizes `storage` for `count` elements plus alignment slack and returns
    /// the aligned start.
    template <class E>
    static E* Aligned(std::vector<E>& storage, std::size_t count) {
        storage.resize(count + alignment / sizeof(E));
        const std::uintptr_t address = reinterpret_cast<std::uintptr_t>(storage.data());
        return storage.data() + (alignment - address % alignment) % alignment / sizeof(E);
    }

    static bool Run(const std::vector<Instruction<T>*>& instructions, unsigned numRegisters,
                    IFitnessMeasure<T>* measure, RegisterCollection<T>& outputRegisters,
                    FitnessEnvironment<T>& environment) {
        typedef typename Lanes<T>::Lane Lane;
        constexpr unsigned width = Lanes<T>::width;

        if (typeid(environment) != typeid(FitnessEnvironment<T>)) return false;
        if (measure == nullptr || typeid(*measure) != typeid(MultiClassFitnessMeasure<T>)) return false;
        if (numRegisters == 0 || environment.registers.Size() != numRegisters ||
            outputRegisters.Size() != numRegisters)
            return false;
        CaseColumns<T>& columns = environment.columns;
        if (!columns.current) BuildColumns(environment);
        if (!columns.usable) return false;

        thread_local Scratch<Lane> scratch;
        // A block's registers stay within the first-level cache.
        std::size_t blockSize = (16384 / sizeof(T)) / numRegisters;
        blockSize -= blockSize % 16;
        if (blockSize < 16) blockSize = 16;
        if (blockSize > 256) blockSize = 256;
        T* registers = Aligned(scratch.registers, blockSize * numRegisters);
        Lane* mask = Aligned(scratch.mask, blockSize);
        Lane* best = Aligned(scratch.best, blockSize);
        const T* features = columns.storage.data() + columns.offset;

        if (!Compile(instructions, numRegisters, columns, registers, blockSize, features, scratch.steps))
            return false;

        const std::size_t numCases = environment.cases.size();
        const unsigned* classNumbers = columns.classNumbers.data();
        std::uint64_t misses = 0;
        std::size_t blockStart = 0;
        for (;; blockStart += blockSize) {
            const std::size_t valid = numCases - blockStart < blockSize ? numCases - blockStart : blockSize;
            const unsigned lanes = static_cast<unsigned>((valid + width - 1) / width * width);
            RunBlock(scratch.steps, registers, numRegisters, blockSize, blockStart, lanes, mask);
            BestRegisters(registers, numRegisters, blockSize, lanes, best);
            for (std::size_t i = 0; i < valid; ++i)
                misses += static_cast<std::uint64_t>(best[i]) != classNumbers[blockStart + i];
            if (blockStart + blockSize >= numCases) break;
        }

        const std::size_t lastLane = numCases - 1 - blockStart;
        for (unsigned r = 0; r < numRegisters; ++r) {
            const T value = registers[r * blockSize + lastLane];
            environment.registers.values[r] = value;
            outputRegisters.values[r] = value;
        }
        environment.currentCaseIndex = static_cast<unsigned>(numCases);
        measure->fitness = CountAsFitness(misses);
        return true;
    }

    /// The fitness that adding 1 once per miss to a zero gives, which is the
    /// count itself as long as T represents every integer up to it.
    static T CountAsFitness(std::uint64_t misses) {
        constexpr int digits = std::numeric_limits<T>::digits < 63 ? std::numeric_limits<T>::digits : 63;
        if (misses <= (std::uint64_t(1) << digits)) return static_cast<T>(misses);
        T fitness = T(0);
        for (std::uint64_t i = 0; i < misses; ++i) fitness += T(1);
        return fitness;
    }

    static void BuildColumns(FitnessEnvironment<T>& environment) {
        CaseColumns<T>& columns = environment.columns;
        const std::vector<IFitnessCase<T>*>& cases = environment.cases;
        columns.current = true;
        columns.usable = false;
        unsigned numFeatures = std::numeric_limits<unsigned>::max();
        for (const IFitnessCase<T>* fitnessCase : cases) {
            if (fitnessCase == nullptr || typeid(*fitnessCase) != typeid(MultiClassFitnessCase<T>)) return;
            if (fitnessCase->NumberOfFeatures() < numFeatures) numFeatures = fitnessCase->NumberOfFeatures();
        }
        if (cases.empty()) numFeatures = 0;
        // Padded so that a block's last, partly used vector stays inside.
        const std::size_t stride = (cases.size() + 15) / 16 * 16;
        columns.storage.assign(numFeatures * stride + alignment / sizeof(T), T(0));
        T* start = Aligned(columns.storage, numFeatures * stride);
        columns.offset = static_cast<std::size_t>(start - columns.storage.data());
        columns.classNumbers.resize(cases.size());
        for (std::size_t c = 0; c < cases.size(); ++c) {
            const auto* fitnessCase = static_cast<const MultiClassFitnessCase<T>*>(cases[c]);
            for (unsigned f = 0; f < numFeatures; ++f) start[f * stride + c] = fitnessCase->F(f);
            columns.classNumbers[c] = fitnessCase->ClassNumber();
        }
        columns.numFeatures = numFeatures;
        columns.stride = stride;
        columns.usable = true;
    }

    /// Fills in one source of a step; false when it is not one of the
    /// library's argument classes or names a register or feature that may
    /// not exist.
    static bool Source(const IInstructionArgument<T>* argument, bool effective, unsigned numRegisters,
                       const CaseColumns<T>& columns, T* registers, std::size_t blockSize, const T* features,
                       const T*& column, std::size_t& perBlock, T& value) {
        if (argument == nullptr) return false;
        const std::type_info& type = typeid(*argument);
        column = nullptr;
        perBlock = 0;
        value = T(0);
        if (type == typeid(InstructionArgumentRegister<T>)) {
            const unsigned index = static_cast<const InstructionArgumentRegister<T>*>(argument)->Index();
            if (effective && index >= numRegisters) return false;
            column = registers + std::size_t(index) * blockSize;
        } else if (type == typeid(InstructionArgumentFeature<T>)) {
            const unsigned index = static_cast<const InstructionArgumentFeature<T>*>(argument)->Index();
            if (effective && index >= columns.numFeatures) return false;
            column = features + std::size_t(index) * columns.stride;
            perBlock = 1;
        } else if (type == typeid(InstructionArgumentConstant<T>)) {
            value = static_cast<const InstructionArgumentConstant<T>*>(argument)->ConstantValue();
        } else {
            return false;
        }
        return true;
    }

    static bool Compile(const std::vector<Instruction<T>*>& instructions, unsigned numRegisters,
                        const CaseColumns<T>& columns, T* registers, std::size_t blockSize, const T* features,
                        std::vector<Step>& steps) {
        steps.clear();
        std::size_t chainStart = 0;  // first test of the pending chain of conditionals
        bool chainFails = false;     // a condition of the chain between constants is false
        for (std::size_t k = 0; k < instructions.size(); ++k) {
            const Instruction<T>* instruction = instructions[k];
            if (instruction == nullptr || typeid(*instruction) != typeid(Instruction<T>)) return false;
            const IInstructionOperation<T>* operation = instruction->Operation();
            if (operation == nullptr) return false;
            bool conditional;
            if (typeid(*operation) == typeid(InstructionOperationPlus<T>))
                conditional = false;
            else if (typeid(*operation) == typeid(InstructionOperationIflt<T>))
                conditional = true;
            else
                return false;
            const InstructionArgumentRegister<T>* destination = instruction->Destination();
            if (destination == nullptr || typeid(*destination) != typeid(InstructionArgumentRegister<T>))
                return false;
            const bool effective = !instruction->isIntron;
            Step step;
            if (!Source(instruction->FirstArgument(), effective, numRegisters, columns, registers, blockSize,
                        features, step.firstColumn, step.firstPerBlock, step.firstValue) ||
                !Source(instruction->SecondArgument(), effective, numRegisters, columns, registers, blockSize,
                        features, step.secondColumn, step.secondPerBlock, step.secondValue))
                return false;
            if (!effective) continue;

            const unsigned char form = static_cast<unsigned char>((step.firstColumn == nullptr ? 2 : 0) +
                                                                  (step.secondColumn == nullptr ? 1 : 0));
            if (conditional) {
                // The mask form rests on this, which intron marking ensures.
                if (k + 1 >= instructions.size() || instructions[k + 1] == nullptr || instructions[k + 1]->isIntron)
                    return false;
                if (form == constantConstant) {
                    if (!(step.firstValue < step.secondValue)) chainFails = true;
                    continue;
                }
                step.code = static_cast<unsigned char>((steps.size() == chainStart ? test : andTest) + form);
                step.destination = nullptr;
                steps.push_back(step);
                continue;
            }
            const unsigned target = destination->Index();
            if (target >= numRegisters) return false;
            if (chainFails) {
                steps.resize(chainStart);  // never runs
            } else {
                step.code = static_cast<unsigned char>((steps.size() == chainStart ? add : guardedAdd) + form);
                step.destination = registers + std::size_t(target) * blockSize;
                steps.push_back(step);
            }
            chainStart = steps.size();
            chainFails = false;
        }
        return true;
    }

    template <unsigned char Form, bool Guarded>
    static void Add(const Step& step, std::size_t blockStart, unsigned lanes, const typename Lanes<T>::Lane* mask) {
        typedef typename Lanes<T>::Vector Vector;
        typedef typename Lanes<T>::Mask Mask;
        constexpr unsigned width = Lanes<T>::width;
        const T* first = (Form & 2) ? nullptr : step.firstColumn + blockStart * step.firstPerBlock;
        const T* second = (Form & 1) ? nullptr : step.secondColumn + blockStart * step.secondPerBlock;
        T* destination = step.destination;
        Vector firstConstant, secondConstant;
        Broadcast(firstConstant, step.firstValue);
        Broadcast(secondConstant, step.secondValue);
        for (unsigned i = 0; i < lanes; i += width) {
            Vector a, b;
            if constexpr ((Form & 2) != 0) a = firstConstant; else Load(a, first + i);
            if constexpr ((Form & 1) != 0) b = secondConstant; else Load(b, second + i);
            Vector sum = a + b;
            if constexpr (Guarded) {
                Vector old;
                Mask run;
                Load(old, destination + i);
                Load(run, mask + i);
                Select(old, run, sum);
                Store(destination + i, old);
            } else {
                Store(destination + i, sum);
            }
        }
    }

    template <unsigned char Form, bool And>
    static void Test(const Step& step, std::size_t blockStart, unsigned lanes, typename Lanes<T>::Lane* mask) {
        typedef typename Lanes<T>::Vector Vector;
        typedef typename Lanes<T>::Mask Mask;
        constexpr unsigned width = Lanes<T>::width;
        const T* first = (Form & 2) ? nullptr : step.firstColumn + blockStart * step.firstPerBlock;
        const T* second = (Form & 1) ? nullptr : step.secondColumn + blockStart * step.secondPerBlock;
        Vector firstConstant, secondConstant;
        Broadcast(firstConstant, step.firstValue);
        Broadcast(secondConstant, step.secondValue);
        for (unsigned i = 0; i < lanes; i += width) {
            Vector a, b;
            if constexpr ((Form & 2) != 0) a = firstConstant; else Load(a, first + i);
            if constexpr ((Form & 1) != 0) b = secondConstant; else Load(b, second + i);
            Mask holds;
            Less(holds, a, b);
            if constexpr (And) {
                Mask before;
                Load(before, mask + i);
                holds &= before;
            }
            Store(mask + i, holds);
        }
    }

    static void RunBlock(const std::vector<Step>& steps, T* registers, unsigned numRegisters, std::size_t blockSize,
                         std::size_t blockStart, unsigned lanes, typename Lanes<T>::Lane* mask) {
        typedef typename Lanes<T>::Vector Vector;
        constexpr unsigned width = Lanes<T>::width;
        Vector zero;
        Broadcast(zero, T(0));
        for (unsigned r = 0; r < numRegisters; ++r)
            for (unsigned i = 0; i < lanes; i += width) Store(registers + r * blockSize + i, zero);
        for (const Step& step : steps) {
            switch (step.code) {
                case add + columnColumn: Add<columnColumn, false>(step, blockStart, lanes, mask); break;
                case add + columnConstant: Add<columnConstant, false>(step, blockStart, lanes, mask); break;
                case add + constantColumn: Add<constantColumn, false>(step, blockStart, lanes, mask); break;
                case add + constantConstant: Add<constantConstant, false>(step, blockStart, lanes, mask); break;
                case guardedAdd + columnColumn: Add<columnColumn, true>(step, blockStart, lanes, mask); break;
                case guardedAdd + columnConstant: Add<columnConstant, true>(step, blockStart, lanes, mask); break;
                case guardedAdd + constantColumn: Add<constantColumn, true>(step, blockStart, lanes, mask); break;
                case guardedAdd + constantConstant: Add<constantConstant, true>(step, blockStart, lanes, mask); break;
                case test + columnColumn: Test<columnColumn, false>(step, blockStart, lanes, mask); break;
                case test + columnConstant: Test<columnConstant, false>(step, blockStart, lanes, mask); break;
                case test + constantColumn: Test<constantColumn, false>(step, blockStart, lanes, mask); break;
                case andTest + columnColumn: Test<columnColumn, true>(step, blockStart, lanes, mask); break;
                case andTest + columnConstant: Test<columnConstant, true>(step, blockStart, lanes, mask); break;
                case andTest + constantColumn: Test<constantColumn, true>(step, blockStart, lanes, mask); break;
                default: break;
            }
        }
    }

    /// The index of the first largest register of every lane, as
    /// `RegisterCollection::LargestRegisterIndex` finds it.
    static void BestRegisters(const T* registers, unsigned numRegisters, std::size_t blockSize, unsigned lanes,
                              typename Lanes<T>::Lane* best) {
        typedef typename Lanes<T>::Vector Vector;
        typedef typename Lanes<T>::Mask Mask;
        typedef typename Lanes<T>::Lane Lane;
        constexpr unsigned width = Lanes<T>::width;
        for (unsigned i = 0; i < lanes; i += width) {
            Vector top;
            Mask index;
            Load(top, registers + i);
            Broadcast(index, Lane(0));
            for (unsigned r = 1; r < numRegisters; ++r) {
                Vector value;
                Mask greater, candidate;
                Load(value, registers + r * blockSize + i);
                Greater(greater, value, top);
                Select(top, greater, value);
                Broadcast(candidate, static_cast<Lane>(r));
                Select(index, greater, candidate);
            }
            Store(best + i, index);
        }
    }
};

}  // namespace detail
}  // namespace Quorin
