#pragma once

// The block loop of the compiled evaluation path and what it reads. Each of
// its copies (one value at a time, the build's vector width, AVX2) is
// compiled in a file of its own, so that they build in parallel; the steps
// are made in CompiledEvaluation.cpp.

#include <cstddef>
#include <cstdint>
#include <limits>

#include "../FitnessMeasure.h"
#include "../OperationTable.h"
#include "Lanes.h"

// Sanitized builds are for finding faults, not for speed: forced inline,
// unrolled and instrumented, the block loops take minutes to compile (over
// three with clang's address sanitizer and debug information, against half
// a minute left to the compiler's own inlining).
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QUORIN_FAST_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define QUORIN_FAST_SANITIZED 1
#endif
#endif

#if defined(__GNUC__) && !defined(QUORIN_FAST_SANITIZED)
#define QUORIN_FAST_INLINE [[gnu::always_inline]] inline
#else
#define QUORIN_FAST_INLINE inline
#endif

#if defined(__GNUC__) && !defined(QUORIN_FAST_SANITIZED)
// GCC leaves these short loops rolled; four vectors per turn keep the
// load and store units busy.
#define QUORIN_FAST_UNROLL _Pragma("GCC unroll 4")
#else
#define QUORIN_FAST_UNROLL
#endif

// Vector width of the block loop as built, in bytes (0: one value at a time).
#if defined(__GNUC__) && defined(__AVX2__)
#define QUORIN_FAST_BYTES 32
#elif defined(__GNUC__)
#define QUORIN_FAST_BYTES 16
#else
#define QUORIN_FAST_BYTES 0
#endif

// On x86-64 built without AVX2, a second copy of the block loop is compiled
// for AVX2 and chosen at run time. Both copies do the same IEEE arithmetic
// and comparisons, so the choice never changes a result.
#if defined(__GNUC__) && defined(__x86_64__) && !defined(__AVX2__)
#define QUORIN_FAST_AVX2_COPY 1
#endif

namespace Quorin {
namespace detail {

/// The codes the steps are made of, shared by the step compiler and the
/// block loop.
struct StepCodes {
    typedef std::int64_t Lane;

    /// Which sources of a pair are constants: 2 for the first, 1 for the
    /// second.
    enum : unsigned char { columnColumn = 0, columnConstant = 1, constantColumn = 2, constantConstant = 3 };
    /// What a step does, added to its form. A guarded add carries its one
    /// condition: guardedAdd + 4 * condition form + sum form.
    enum : unsigned char { add = 0, maskedAdd = 4, test = 8, andTest = 12, guardedAdd = 16 };

    /// The block loop's switch value of a step.
    static constexpr unsigned Dispatch(OperationKernel kernel, unsigned char code) {
        return static_cast<unsigned>(kernel) << 5 | code;
    }
};

/// What the block loop reads and writes to score the cases as
/// CentroidFitnessMeasure does: each block's output registers are kept and
/// added to their classes' sums, in case order, while they are in the
/// cache; after the last block the sums become the centroids and every case
/// goes to the nearest. Without centroids the points are only kept, for a
/// PointsFitnessMeasure to score.
template <class T>
struct CentroidScoring {
    const StepCodes::Lane* rows;  ///< per case, the row of its class (`CentroidFitnessMeasure::ClassRows`)
    const std::size_t* counts;    ///< cases per row
    std::size_t numRows;
    T* points;                ///< output register r of case i at r * pointStride + i
    std::size_t pointStride;  ///< the number of cases rounded up to a multiple of 8
    T* centroids;             ///< a row of the output registers per class row: the sums, then the means
};

/// A source of a step: a column, read at `column + blockStart *
/// perBlock` (0 for a register, 1 for a feature), or a constant.
template <class T>
struct CompiledSource {
    const T* column;
    std::size_t perBlock;
    T value;
};

/// One step of the block loop: an instruction, or a test of the chain of
/// conditionals guarding one.
template <class T>
struct CompiledStep {
    unsigned char code;
    OperationKernel kernel;  ///< of the instruction run; a test step's is ignored
    T* destination;
    const T* kept;  ///< of a guarded step: the values its destination takes where it does not run
    CompiledSource<T> first;
    CompiledSource<T> second;
    CompiledSource<T> testFirst;
    CompiledSource<T> testSecond;
};

/// Everything the block loop reads.
template <class T>
struct CompiledBlock {
    const CompiledStep<T>* steps;
    std::size_t numSteps;
    std::size_t numZeroedOnce;
    const unsigned* zeroedOnce;  ///< registers never written: zeroed once
    T* registers;                ///< register r of lane i at r * stride + i
    StepCodes::Lane* mask;
    unsigned numRegisters;
    unsigned numOutputs;  ///< the first registers, over which the largest is found
    std::size_t size;     ///< cases per block
    std::size_t stride;   ///< from one register's column to the next
    std::size_t numCases;
    const unsigned* classNumbers;
    const StepCodes::Lane* classLanes;  ///< the same numbers, as wide as a lane
    const std::size_t* groupEnds;       ///< when set, the cases are grouped by class, each ending there
    std::size_t numGroups;
    std::size_t lastPosition;            ///< of the environment's last case among the grouped ones
    T* lastRegisters;                    ///< its registers, kept as its block runs
    MarginFitnessMeasure<T>* margin;     ///< scores each case when set; else the misses are counted
    const CentroidScoring<T>* centroid;  ///< scores the cases by the nearest centroid when set
};

/// The block loop for vectors of `Bytes` bytes. Everything is inlined
/// into `Run`, so that a copy of it compiled for another instruction set
/// is complete.
template <class T, unsigned Bytes>
struct CompiledBlocks : StepCodes {
    typedef CompiledSource<T> Source;
    typedef CompiledStep<T> Step;
    typedef CompiledBlock<T> Block;
    typedef typename Lanes<T, Bytes>::Vector Vector;
    typedef typename Lanes<T, Bytes>::Mask Mask;
    static constexpr unsigned width = Lanes<T, Bytes>::width;

    /// The values of a source for lanes i onwards: its column, or the
    /// constant already broadcast.
    template <bool Constant>
    QUORIN_FAST_INLINE static void Read(Vector& v, const T* column, std::size_t i, const Vector& constant) {
        if constexpr (Constant)
            v = constant;
        else
            Load(v, column + i);
    }

    QUORIN_FAST_INLINE static const T* Column(const Source& source, std::size_t blockStart) {
        return source.column == nullptr ? nullptr : source.column + blockStart * source.perBlock;
    }

    /// destination = first Kernel second, in every lane (TestForm -1),
    /// in the lanes of the mask (-2), or in the lanes where the step's
    /// own condition, of that form, holds.
    template <class Kernel, unsigned char SumForm, int TestForm>
    QUORIN_FAST_INLINE static void Add(const Step& step, std::size_t blockStart, unsigned lanes, const Lane* mask) {
        const T* first = Column(step.first, blockStart);
        const T* second = Column(step.second, blockStart);
        const T* testFirst = Column(step.testFirst, blockStart);
        const T* testSecond = Column(step.testSecond, blockStart);
        T* destination = step.destination;
        const T* kept = step.kept;
        Vector firstValue, secondValue, testFirstValue, testSecondValue;
        Broadcast(firstValue, step.first.value);
        Broadcast(secondValue, step.second.value);
        Broadcast(testFirstValue, step.testFirst.value);
        Broadcast(testSecondValue, step.testSecond.value);
        QUORIN_FAST_UNROLL
        for (std::size_t i = 0; i < lanes; i += width) {
            Vector a, b, sum;
            Read<(SumForm & 2) != 0>(a, first, i, firstValue);
            Read<(SumForm & 1) != 0>(b, second, i, secondValue);
            Kernel::Apply(sum, a, b);
            if constexpr (TestForm == -1) {
                Store(destination + i, sum);
            } else {
                Mask run;
                if constexpr (TestForm == -2) {
                    Load(run, mask + i);
                } else {
                    Vector x, y;
                    Read<(TestForm & 2) != 0>(x, testFirst, i, testFirstValue);
                    Read<(TestForm & 1) != 0>(y, testSecond, i, testSecondValue);
                    Less(run, x, y);
                }
                Vector old;
                Load(old, kept + i);
                Select(old, run, sum);
                Store(destination + i, old);
            }
        }
    }

    /// The mask becomes first < second, or that and the mask (And).
    template <unsigned char Form, bool And>
    QUORIN_FAST_INLINE static void Test(const Step& step, std::size_t blockStart, unsigned lanes, Lane* mask) {
        const T* first = Column(step.first, blockStart);
        const T* second = Column(step.second, blockStart);
        Vector firstValue, secondValue;
        Broadcast(firstValue, step.first.value);
        Broadcast(secondValue, step.second.value);
        QUORIN_FAST_UNROLL
        for (std::size_t i = 0; i < lanes; i += width) {
            Vector a, b;
            Read<(Form & 2) != 0>(a, first, i, firstValue);
            Read<(Form & 1) != 0>(b, second, i, secondValue);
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

    /// The steps in order. One switch on the kernel and the code
    /// together: one jump a step, where two would be mispredicted twice
    /// as often.
    QUORIN_FAST_INLINE static void Steps(const Block& block, std::size_t blockStart, unsigned lanes) {
        Lane* const mask = block.mask;
        const Step* const steps = block.steps;
        const std::size_t numSteps = block.numSteps;
        for (std::size_t s = 0; s < numSteps; ++s) {
            const Step& step = steps[s];
            // clang-format off
            switch (Dispatch(step.kernel, step.code)) {
// Every step whose instruction has kernel K, with Kernel's arithmetic.
#define QUORIN_FAST_CASE(K, code, call) case Dispatch(OperationKernel::K, code): call; break;
#define QUORIN_FAST_ADDS(K, Kernel, base, test)                                                                        \
QUORIN_FAST_CASE(K, base + columnColumn, (Add<Kernel, columnColumn, test>(step, blockStart, lanes, mask)))         \
QUORIN_FAST_CASE(K, base + columnConstant, (Add<Kernel, columnConstant, test>(step, blockStart, lanes, mask)))     \
QUORIN_FAST_CASE(K, base + constantColumn, (Add<Kernel, constantColumn, test>(step, blockStart, lanes, mask)))     \
QUORIN_FAST_CASE(K, base + constantConstant, (Add<Kernel, constantConstant, test>(step, blockStart, lanes, mask)))
#define QUORIN_FAST_TESTS(K, base, And)                                                                                \
QUORIN_FAST_CASE(K, base + columnColumn, (Test<columnColumn, And>(step, blockStart, lanes, mask)))                 \
QUORIN_FAST_CASE(K, base + columnConstant, (Test<columnConstant, And>(step, blockStart, lanes, mask)))             \
QUORIN_FAST_CASE(K, base + constantColumn, (Test<constantColumn, And>(step, blockStart, lanes, mask)))
#define QUORIN_FAST_KERNEL(K, Kernel)                                                                                  \
QUORIN_FAST_ADDS(K, Kernel, add, -1)                                                                               \
QUORIN_FAST_ADDS(K, Kernel, maskedAdd, -2)                                                                         \
QUORIN_FAST_TESTS(K, test, false)                                                                                  \
QUORIN_FAST_TESTS(K, andTest, true)                                                                                \
QUORIN_FAST_ADDS(K, Kernel, guardedAdd + 4 * columnColumn, columnColumn)                                           \
QUORIN_FAST_ADDS(K, Kernel, guardedAdd + 4 * columnConstant, columnConstant)                                       \
QUORIN_FAST_ADDS(K, Kernel, guardedAdd + 4 * constantColumn, constantColumn)
#define QUORIN_FAST_ROW(K) QUORIN_FAST_KERNEL(K, Kernel<OperationKernel::K>)
                QUORIN_ARITHMETIC_KERNELS(QUORIN_FAST_ROW)
#undef QUORIN_FAST_ROW
#undef QUORIN_FAST_KERNEL
#undef QUORIN_FAST_TESTS
#undef QUORIN_FAST_ADDS
#undef QUORIN_FAST_CASE
                default:
                    break;
            }
            // clang-format on
        }
    }

    /// The number of the block's first `valid` cases whose first largest
    /// output register, as `RegisterCollection::LargestRegisterIndex`
    /// finds it, is not their class.
    QUORIN_FAST_INLINE static std::uint64_t Misses(const Block& block, std::size_t blockStart, std::size_t valid) {
        // Unrolled for the usual numbers of classes.
        switch (block.numOutputs) {
            case 2:
                return MissesOf<2>(block, blockStart, valid);
            case 3:
                return MissesOf<3>(block, blockStart, valid);
            case 4:
                return MissesOf<4>(block, blockStart, valid);
            case 5:
                return MissesOf<5>(block, blockStart, valid);
            case 6:
                return MissesOf<6>(block, blockStart, valid);
            default:
                return MissesOf<0>(block, blockStart, valid);
        }
    }

    /// `Misses` for `Outputs` output registers (0: as many as the block
    /// has).
    template <unsigned Outputs>
    QUORIN_FAST_INLINE static std::uint64_t MissesOf(const Block& block, std::size_t blockStart, std::size_t valid) {
        // Locals throughout: the stores may alias anything reached
        // through the block.
        const T* const registers = block.registers;
        const std::size_t stride = block.stride;
        const unsigned numOutputs = Outputs != 0 ? Outputs : block.numOutputs;
        const unsigned* const classNumbers = block.classNumbers + blockStart;
        std::uint64_t misses = 0;
        std::size_t i = 0;
        if constexpr (width > 1) {
            const Lane* const classLanes = block.classLanes + blockStart;
            Mask counted;  // -1 per hit and lane
            Broadcast(counted, std::int64_t(0));
            // The register numbers, made once.
            Mask numbers[Outputs != 0 ? Outputs : 1];
            for (unsigned r = 0; r < Outputs; ++r) Broadcast(numbers[r], std::int64_t(r));
            QUORIN_FAST_UNROLL
            for (; i + width <= valid; i += width) {
                Mask index;
                if constexpr (Outputs != 0) {
                    // `FirstLargest`, unrolled.
                    Vector top;
                    Load(top, registers + i);
                    index = numbers[0];
                    for (unsigned r = 1; r < Outputs; ++r) {
                        Vector value;
                        Mask greater;
                        Load(value, registers + r * stride + i);
                        Greater(greater, value, top);
                        Larger(top, value);
                        Select(index, greater, numbers[r]);
                    }
                } else {
                    FirstLargest<Vector>(index, registers + i, stride, numOutputs);
                }
                Mask classes;
                Load(classes, classLanes + i);
                counted += (Mask)(index == classes);
            }
            misses = i - Tally(counted);
        }
        for (; i < valid; ++i) {
            Lane index;
            FirstLargest<T>(index, registers + i, stride, numOutputs);
            misses += static_cast<std::uint64_t>(index) != classNumbers[i];
        }
        return misses;
    }

    /// The number of a block's first `valid` cases, all of class
    /// `classNumber`, whose first largest output register is not that
    /// class's. Register c is the first largest exactly when it is
    /// larger than the first largest of the registers before it (as the
    /// search finds it, skipping NaNs after the first register) and no
    /// later register is larger than it.
    QUORIN_FAST_INLINE static std::uint64_t ClassMisses(const Block& block, std::size_t valid, unsigned classNumber) {
        if (classNumber >= block.numOutputs) return valid;
        // Unrolled for the usual numbers of classes.
        switch (block.numOutputs) {
            case 2:
                return ClassMissesOf<2>(block, valid, classNumber);
            case 3:
                return ClassMissesOf<3>(block, valid, classNumber);
            case 4:
                return ClassMissesOf<4>(block, valid, classNumber);
            case 5:
                return ClassMissesOf<5>(block, valid, classNumber);
            case 6:
                return ClassMissesOf<6>(block, valid, classNumber);
            default:
                return ClassMissesOf<0>(block, valid, classNumber);
        }
    }

    /// `ClassMisses` for `Outputs` output registers (0: as many as the
    /// block has).
    template <unsigned Outputs>
    QUORIN_FAST_INLINE static std::uint64_t ClassMissesOf(const Block& block, std::size_t valid, unsigned classNumber) {
        const T* const registers = block.registers;
        const std::size_t stride = block.stride;
        const unsigned numOutputs = Outputs != 0 ? Outputs : block.numOutputs;
        const T* const own = registers + classNumber * stride;
        std::uint64_t hits = 0;
        std::size_t i = 0;
        if constexpr (width > 1) {
            Mask none, every;
            Broadcast(none, std::int64_t(0));
            Broadcast(every, std::int64_t(-1));
            Mask counted = none;  // -1 per hit and lane
            for (; i + width <= valid; i += width) {
                Vector mine, top;
                Load(mine, own + i);
                Load(top, registers + i);
                Mask beaten = none;  // by a later register
                for (unsigned r = 1; r < numOutputs; ++r) {
                    Vector value;
                    Mask greater;
                    Load(value, registers + r * stride + i);
                    if (r < classNumber) {
                        Larger(top, value);
                    } else if (r > classNumber) {
                        Greater(greater, value, mine);
                        beaten |= greater;
                    }
                }
                Mask hit = every;
                if (classNumber != 0) Greater(hit, mine, top);
                counted += hit & ~beaten;
            }
            hits = Tally(counted);
        }
        for (; i < valid; ++i) {
            Lane index;
            FirstLargest<T>(index, registers + i, stride, numOutputs);
            hits += static_cast<std::uint64_t>(index) == classNumber;
        }
        return valid - hits;
    }

    /// Keeps the block's output registers and adds them to the class sums,
    /// case by case in order.
    QUORIN_FAST_INLINE static void KeepPoints(const Block& block, std::size_t blockStart, std::size_t valid) {
        const CentroidScoring<T>& scoring = *block.centroid;
        const T* const registers = block.registers;
        const std::size_t stride = block.stride;
        const unsigned numOutputs = block.numOutputs;
        const std::size_t lanes = Rounded(valid);
        for (unsigned r = 0; r < numOutputs; ++r) {
            const T* const column = registers + r * stride;
            T* const kept = scoring.points + r * scoring.pointStride + blockStart;
            QUORIN_FAST_UNROLL
            for (std::size_t i = 0; i < lanes; i += width) {
                Vector v;
                Load(v, column + i);
                Store(kept + i, v);
            }
        }
        if (scoring.centroids == nullptr) return;
        const Lane* const rows = scoring.rows + blockStart;
        T* const sums = scoring.centroids;
        for (std::size_t i = 0; i < valid; ++i) {
            T* const sum = sums + static_cast<std::size_t>(rows[i]) * numOutputs;
            for (unsigned r = 0; r < numOutputs; ++r) sum[r] += registers[r * stride + i];
        }
    }

    /// The number of cases whose nearest centroid is not their class's,
    /// once every block has been kept. Cases in lanes, each lane with its
    /// case's operations in the order `CentroidFitnessMeasure` does them.
    QUORIN_FAST_INLINE static std::uint64_t CentroidMisses(const Block& block) {
        const CentroidScoring<T>& scoring = *block.centroid;
        CentroidFitnessMeasure<T>::Means(scoring.centroids, scoring.counts, scoring.numRows, block.numOutputs);
        const std::size_t numCases = block.numCases;
        std::uint64_t misses = 0;
        std::size_t i = 0;
        if constexpr (width > 1) {
            Mask counted;  // -1 per hit and lane
            Broadcast(counted, std::int64_t(0));
            for (; i + width <= numCases; i += width) {
                Mask row, own;
                NearestRow<Vector, Mask>(scoring, block.numOutputs, i, row);
                Load(own, scoring.rows + i);
                counted += (Mask)(row == own);
            }
            misses = i - Tally(counted);
        }
        for (; i < numCases; ++i) {
            Lane row;
            NearestRow<T, Lane>(scoring, block.numOutputs, i, row);
            misses += row != scoring.rows[i];
        }
        return misses;
    }

    /// The row of the centroid nearest to the kept cases from `i`, one
    /// per lane of V: the smallest distance that is not NaN, the first on
    /// a tie; the number of rows where every distance is NaN.
    template <class V, class M>
    QUORIN_FAST_INLINE static void NearestRow(const CentroidScoring<T>& scoring, unsigned numOutputs, std::size_t i,
                                              M& row) {
        // NaN until a distance is found.
        V best;
        Broadcast(best, std::numeric_limits<T>::quiet_NaN());
        Broadcast(row, static_cast<std::int64_t>(scoring.numRows));
        // A few rows at a time, their distances held in registers.
        std::size_t first = 0;
        for (; first + 4 <= scoring.numRows; first += 4)
            NearestAmong<V, M, 4>(scoring, numOutputs, i, first, best, row);
        switch (scoring.numRows - first) {
            case 3:
                NearestAmong<V, M, 3>(scoring, numOutputs, i, first, best, row);
                break;
            case 2:
                NearestAmong<V, M, 2>(scoring, numOutputs, i, first, best, row);
                break;
            case 1:
                NearestAmong<V, M, 1>(scoring, numOutputs, i, first, best, row);
                break;
            default:
                break;
        }
    }

    /// `NearestRow` over the `Rows` rows from `first`, after the rows before.
    template <class V, class M, unsigned Rows>
    QUORIN_FAST_INLINE static void NearestAmong(const CentroidScoring<T>& scoring, unsigned numOutputs, std::size_t i,
                                                std::size_t first, V& best, M& row) {
        const T* const points = scoring.points + i;
        const T* const centroids = scoring.centroids + first * numOutputs;
        V distances[Rows];
        // 0 + x is x for every square, so the sum starts at the first.
        V point;
        Load(point, points);
        for (unsigned k = 0; k < Rows; ++k) {
            V centre;
            Broadcast(centre, centroids[k * numOutputs]);
            const V difference = point - centre;
            distances[k] = difference * difference;
        }
        for (unsigned r = 1; r < numOutputs; ++r) {
            Load(point, points + r * scoring.pointStride);
            for (unsigned k = 0; k < Rows; ++k) {
                V centre;
                Broadcast(centre, centroids[k * numOutputs + r]);
                const V difference = point - centre;
                distances[k] += difference * difference;
            }
        }
        for (unsigned k = 0; k < Rows; ++k) {
            // A distance that is not NaN and not at least the best: smaller,
            // or the first found.
            M atLeast, ordered, number;
            AtLeast(atLeast, distances[k], best);
            Ordered(ordered, distances[k]);
            const M take = ordered & ~atLeast;
            Select(best, take, distances[k]);
            Broadcast(number, static_cast<std::int64_t>(first + k));
            Select(row, take, number);
        }
    }

    /// The number of counts in `counted`, which holds -1 per count and
    /// lane.
    QUORIN_FAST_INLINE static std::uint64_t Tally(const Mask& counted) {
        std::uint64_t total = 0;
        for (unsigned lane = 0; lane < width; ++lane) total += static_cast<std::uint64_t>(-counted[lane]);
        return total;
    }

    /// `cases` rounded up to whole vectors.
    static constexpr std::size_t Rounded(std::size_t cases) { return (cases + width - 1) / width * width; }

    /// Zeroes the first `count` lanes of a register column.
    QUORIN_FAST_INLINE static void Zero(T* column, std::size_t count) {
        Vector zero;
        Broadcast(zero, T(0));
        // Hidden from the optimiser, which would make the loop a call to
        // memset: slower for a block's few hundred bytes. GCC takes the
        // register form where the loop is forced inline into a function
        // of the vector's instruction set; clang checks the register's
        // size before inlining, and takes the vector through memory.
#if defined(__clang__)
        if constexpr (width > 1) __asm__("" : "+m"(zero));
#elif defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__)) && !defined(QUORIN_FAST_SANITIZED)
        if constexpr (width > 1) __asm__("" : "+x"(zero));
#endif
        QUORIN_FAST_UNROLL
        for (std::size_t i = 0; i < count; i += width) Store(column + i, zero);
    }

    /// Runs the steps on the `valid` cases from `blockStart`.
    QUORIN_FAST_INLINE static void RunBlock(const Block& block, std::size_t blockStart, std::size_t valid) {
        Steps(block, blockStart, static_cast<unsigned>(Rounded(valid)));
    }

    /// `Run` for cases grouped by class: the blocks of each class in
    /// turn, so that every block holds one class.
    QUORIN_FAST_INLINE static std::uint64_t RunGrouped(const Block& block) {
        T* const registers = block.registers;
        const std::size_t size = block.size;
        const std::size_t stride = block.stride;
        std::uint64_t misses = 0;
        std::size_t groupStart = 0;
        for (std::size_t g = 0; g < block.numGroups; ++g) {
            const std::size_t groupEnd = block.groupEnds[g];
            const unsigned classNumber = block.classNumbers[groupStart];
            for (std::size_t blockStart = groupStart; blockStart < groupEnd; blockStart += size) {
                const std::size_t valid = groupEnd - blockStart < size ? groupEnd - blockStart : size;
                RunBlock(block, blockStart, valid);
                if (block.lastPosition >= blockStart && block.lastPosition < blockStart + valid) {
                    const std::size_t lane = block.lastPosition - blockStart;
                    for (unsigned r = 0; r < block.numRegisters; ++r)
                        block.lastRegisters[r] = registers[r * stride + lane];
                }
                misses += ClassMisses(block, valid, classNumber);
            }
            groupStart = groupEnd;
        }
        return misses;
    }

    /// Runs every block and returns the number of misclassified cases;
    /// the registers of the last block stay in place.
    QUORIN_FAST_INLINE static std::uint64_t Run(const Block& block) {
        T* const registers = block.registers;
        const std::size_t size = block.size;
        const std::size_t stride = block.stride;
        const std::size_t numCases = block.numCases;
        const unsigned* const classNumbers = block.classNumbers;
        std::uint64_t misses = 0;
        // As far as any block reaches: fewer cases than a block need
        // fewer zeros.
        const std::size_t reach = numCases < size ? Rounded(numCases) : size;
        for (std::size_t z = 0; z < block.numZeroedOnce; ++z) Zero(registers + block.zeroedOnce[z] * stride, reach);
        if (block.groupEnds != nullptr) return RunGrouped(block);
        if (block.centroid != nullptr && block.centroid->centroids != nullptr)
            for (std::size_t k = 0; k < block.centroid->numRows * block.numOutputs; ++k)
                block.centroid->centroids[k] = T(0);
        for (std::size_t blockStart = 0; blockStart < numCases; blockStart += size) {
            const std::size_t valid = numCases - blockStart < size ? numCases - blockStart : size;
            RunBlock(block, blockStart, valid);
            if (block.margin != nullptr) {
                // Case by case, in order, as the virtual path adds them.
                for (std::size_t i = 0; i < valid; ++i)
                    block.margin->AddCase(classNumbers[blockStart + i], registers + i, stride, block.numOutputs);
                continue;
            }
            if (block.centroid != nullptr) {
                KeepPoints(block, blockStart, valid);
                continue;
            }
            misses += Misses(block, blockStart, valid);
        }
        if (block.centroid == nullptr) return misses;
        return block.centroid->centroids != nullptr ? CentroidMisses(block) : 0;
    }
};

/// Runs every block of `block`, one value at a time, and returns the number
/// of misclassified cases; the registers of the last block stay in place.
std::uint64_t RunScalarBlocks(const CompiledBlock<double>& block);

/// `RunScalarBlocks` with the vectors of the build's instruction set.
std::uint64_t RunBaselineBlocks(const CompiledBlock<double>& block);

/// `RunScalarBlocks` with AVX2 vectors, where the build has such a copy and
/// the processor runs it; null otherwise.
std::uint64_t (*Avx2Blocks())(const CompiledBlock<double>& block);

}  // namespace detail
}  // namespace Quorin

#undef QUORIN_FAST_INLINE
#undef QUORIN_FAST_UNROLL
#undef QUORIN_FAST_SANITIZED
