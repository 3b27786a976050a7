// The covariance rules' inner loops, one template for every vector width:
// one value at a time, the build's own width, and AVX2 inlined whole into a
// function compiled for it by its target attribute. The copies do the same
// IEEE operations in the same order, so the choice never changes a result.

#include "model/CovarianceLanes.h"

#include <limits>
#include <type_traits>
#include <vector>

#include "detail/CompiledEvaluation.h"
#include "detail/Lanes.h"

#if defined(__GNUC__)
// Inlining is forced because a kernel called out of line would be compiled for the build's own
// target rather than for the AVX2 function around it, and would pass wide vectors between
// functions that disagree on how to pass them.
#define QUORIN_LANES_KERNEL [[gnu::always_inline]] inline
#else
#define QUORIN_LANES_KERNEL inline
#endif

#if defined(__GNUC__) && defined(__AVX2__)
// Bytes in one vector of the build's own copy: 32 holds four doubles, 16 holds two, and 0 stands
// for plain doubles where GNU vector types are not available.
#define QUORIN_COVARIANCE_BYTES 32
#elif defined(__GNUC__)
#define QUORIN_COVARIANCE_BYTES 16
#else
#define QUORIN_COVARIANCE_BYTES 0
#endif

#if defined(__GNUC__) && defined(__x86_64__) && !defined(__AVX2__)
// The extra copy is built just for x86-64 without AVX2. A build that already has AVX2 gets 32-byte
// vectors as its own width, so a second copy would be the same code.
#define QUORIN_COVARIANCE_AVX2_COPY 1
#endif

namespace QuorinTool {

namespace {

using Quorin::detail::AtLeast;
using Quorin::detail::Broadcast;
using Quorin::detail::Load;
using Quorin::detail::Ordered;
using Quorin::detail::Select;
using Quorin::detail::Store;

/// Vectors in flight per pass: enough independent sums to hide the latency
/// of each addition.
constexpr unsigned inFlight = 4;
/// Vectors of cases scored together.
constexpr unsigned casesInFlight = 8;

// The loops for one vector width. Members are force-inlined so that they take on the instruction
// set of whichever function calls them, and sizes that matter to the inner loops are template
// arguments so that those loops have fixed trip counts.
template <unsigned Bytes>
struct Kernels {
    typedef Quorin::detail::Lanes<double, Bytes> L;
    typedef typename L::Vector Vector;
    typedef typename L::Mask Mask;
    static constexpr unsigned width = L::width;

    /// The entries of the `Rows` rows from `a` from column `first`, `N`
    /// vectors of each, over every listed case in order: the rows share
    /// the loads of the case's deviations.
    template <unsigned Rows, unsigned N>
    QUORIN_LANES_KERNEL static void AddRowsPart(const double* deviations, std::size_t stride, const std::size_t* cases,
                                                std::size_t numCases, unsigned a, std::size_t first, double* sums) {
        // The sums live in local vectors while the cases go by and touch memory just once before
        // and once after. Rows times N of them are in use at a time, so raising either can spill
        // them out of the processor's registers.
        Vector part[Rows][N];
        for (unsigned q = 0; q < Rows; ++q)
            for (unsigned g = 0; g < N; ++g) Load(part[q][g], sums + (a + q) * stride + first + g * width);
        // Cases form the outer loop so that each sum receives its products in listed order.
        // Floating-point addition is not associative, so swapping cases or adding up partial sums
        // later would change the last bits.
        for (std::size_t k = 0; k < numCases; ++k) {
            const double* deviation = deviations + cases[k] * stride;
            Vector own[Rows];
            for (unsigned q = 0; q < Rows; ++q) Broadcast(own[q], deviation[a + q]);
            for (unsigned g = 0; g < N; ++g) {
                Vector other;
                Load(other, deviation + first + g * width);
                for (unsigned q = 0; q < Rows; ++q) part[q][g] += own[q] * other;
            }
        }
        for (unsigned q = 0; q < Rows; ++q)
            for (unsigned g = 0; g < N; ++g) Store(sums + (a + q) * stride + first + g * width, part[q][g]);
    }

    // Adds to Rows neighbouring rows, in groups of up to four vectors of columns. With a = 4, Rows
    // = 2 and four lanes, vectors is (4 + 2 - 1 + 4) / 4 = 2, so columns 0 to 7 are covered and
    // the last diagonal, column 5, is among them. Rounding up stays inside the row because the
    // stride is a multiple of 4 no smaller than d.
    template <unsigned Rows>
    QUORIN_LANES_KERNEL static void AddRows(const double* deviations, std::size_t stride, const std::size_t* cases,
                                            std::size_t numCases, unsigned a, double* sums) {
        // To the diagonal of the last row; the first row's entries past its
        // own are scratch.
        const std::size_t vectors = (a + Rows - 1 + width) / width;
        for (std::size_t v = 0; v < vectors; v += inFlight) {
            const std::size_t first = v * width;
            // Turns the number of vectors left into a template argument. Six vectors make one pass
            // of four and then one of two. The cases listed here must cover every count below
            // inFlight, since the default writes a full group.
            switch (vectors - v < inFlight ? vectors - v : inFlight) {
                case 1:
                    AddRowsPart<Rows, 1>(deviations, stride, cases, numCases, a, first, sums);
                    break;
                case 2:
                    AddRowsPart<Rows, 2>(deviations, stride, cases, numCases, a, first, sums);
                    break;
                case 3:
                    AddRowsPart<Rows, 3>(deviations, stride, cases, numCases, a, first, sums);
                    break;
                default:
                    AddRowsPart<Rows, inFlight>(deviations, stride, cases, numCases, a, first, sums);
                    break;
            }
        }
    }

    QUORIN_LANES_KERNEL static void AddOuterProducts(const double* deviations, std::size_t stride,
                                                     const std::size_t* cases, std::size_t numCases, unsigned d,
                                                     double* sums) {
        // A few dozen cases at a time, which stay in the first-level cache
        // through every pass over them; each sum still takes them in order.
        const std::size_t chunk = stride * sizeof(double) * 64 <= 16384 ? 64 : 16;
        // A stride of 32 gives 32 * 8 * 64 = 16384 bytes, which still takes 64 cases a chunk; a
        // stride of 36 gives 18432 and drops to 16. Running totals are kept in `sums` between
        // chunks, so the chunk size has no effect on the result.
        for (std::size_t start = 0; start < numCases; start += chunk) {
            const std::size_t n = numCases - start < chunk ? numCases - start : chunk;
            unsigned a = 0;
            // Rows go in pairs, and an odd d leaves one over: d = 5 takes rows 0 and 1, then 2 and
            // 3, then row 4 alone.
            for (; a + 2 <= d; a += 2) AddRows<2>(deviations, stride, cases + start, n, a, sums);
            if (a < d) AddRows<1>(deviations, stride, cases + start, n, a, sums);
        }
    }

    /// Set where a == b.
    template <class M>
    QUORIN_LANES_KERNEL static void Equal(M& m, const M& a, const M& b) {
        // A plain comparison yields 1 for true, so it is turned into -1, all bits set, to match
        // what a vector comparison leaves in a lane. The vector branch casts because the
        // comparison's own element type may be another integer type of the same size.
        if constexpr (std::is_arithmetic<M>::value)
            m = a == b ? M(-1) : M(0);
        else
            m = (M)(a == b);
    }

    /// The misses among the `N` vectors of cases from `points`, V being
    /// a vector or one value, and the row chosen for each into `chosen`
    /// when set. `y` holds d * N vectors.
    template <class V, class M, unsigned N, CovarianceLanes::Choice Choice>
    QUORIN_LANES_KERNEL static std::uint64_t GroupMisses(const CovarianceLanes::Rule& rule, const double* points,
                                                         std::size_t stride, const std::int64_t* rows, double* y,
                                                         std::int64_t* chosen) {
        // Cases per V: one for a double, four for a 32-byte vector.
        constexpr unsigned w = sizeof(V) / sizeof(double);
        const unsigned d = rule.d;
        // The best score starts as NaN, with which no number compares as greater or equal, so the
        // first score that is a number is taken whatever its size. The row starts at numRows,
        // which remains when no class gives a number.
        V best[N];
        M row[N];
        for (unsigned n = 0; n < N; ++n) {
            Broadcast(best[n], std::numeric_limits<double>::quiet_NaN());
            Broadcast(row[n], static_cast<std::int64_t>(rule.numRows));
        }
        // Classes are tried in rising order and replace the best just when strictly better, so a
        // tie stays with the lower row. Scores 3, 5, 5 under a rule that takes the largest choose
        // row 1.
        for (std::size_t c = 0; c < rule.numRows; ++c) {
            V score[N];
            if constexpr (Choice == CovarianceLanes::Choice::linear) {
                const double* const weights = rule.weights + c * d;
                // The sum starts at zero, takes the registers in order and adds the bias last.
                // Starting from the bias would round differently.
                for (unsigned n = 0; n < N; ++n) Broadcast(score[n], 0.0);
                for (unsigned r = 0; r < d; ++r) {
                    V weight;
                    Broadcast(weight, weights[r]);
                    for (unsigned n = 0; n < N; ++n) {
                        V point;
                        // One register's values for neighbouring cases lie side by side in
                        // `points`, so a single load fills the lanes with different cases of the
                        // same register.
                        Load(point, points + r * stride + n * w);
                        score[n] += weight * point;
                    }
                }
                V bias;
                Broadcast(bias, rule.biases[c]);
                for (unsigned n = 0; n < N; ++n) score[n] = score[n] + bias;
            } else {
                // Forward substitution, register by register, each case's
                // squared length summed as it goes.
                const double* const factor =
                    rule.factors + (Choice == CovarianceLanes::Choice::quadratic ? c * d * d : 0);
                const double* const mean = rule.means + c * d;
                V distance[N];
                for (unsigned n = 0; n < N; ++n) Broadcast(distance[n], 0.0);
                // Solves factor * solved = point - mean from the top row down. With rows (2, 0)
                // and (1, 3) and a deviation of (4, 5), the first value is 4 / 2 = 2, the second
                // (5 - 1 * 2) / 3 = 1, and the squared distance 4 + 1 = 5.
                for (unsigned a = 0; a < d; ++a) {
                    V centre, sum[N];
                    Broadcast(centre, mean[a]);
                    for (unsigned n = 0; n < N; ++n) {
                        V point;
                        Load(point, points + a * stride + n * w);
                        sum[n] = point - centre;
                    }
                    const double* const factorRow = factor + std::size_t(a) * d;
                    // Reads just the entries left of the diagonal, so whatever the factor holds
                    // above it has no effect. The values loaded from `y` were stored by earlier
                    // turns of the loop over a, which is why the rows must be solved in order.
                    for (unsigned k = 0; k < a; ++k) {
                        V entry;
                        Broadcast(entry, factorRow[k]);
                        for (unsigned n = 0; n < N; ++n) {
                            V solved;
                            Load(solved, y + (k * N + n) * w);
                            sum[n] -= entry * solved;
                        }
                    }
                    V pivot;
                    Broadcast(pivot, factorRow[a]);
                    for (unsigned n = 0; n < N; ++n) {
                        // Divides instead of multiplying by a reciprocal, which would round twice.
                        // Where 0 / 0 arises, the NaN carries through into the distance and this
                        // class is not taken for that case.
                        const V solved = sum[n] / pivot;
                        Store(y + (a * N + n) * w, solved);
                        distance[n] += solved * solved;
                    }
                }
                if constexpr (Choice == CovarianceLanes::Choice::quadratic) {
                    V bias, half;
                    Broadcast(bias, rule.biases[c]);
                    Broadcast(half, 0.5);
                    // A bias of -1 and a squared distance of 5 score -1 - 0.5 * 5 = -3.5.
                    for (unsigned n = 0; n < N; ++n) score[n] = bias - half * distance[n];
                } else {
                    for (unsigned n = 0; n < N; ++n) score[n] = distance[n];
                }
            }
            // The class number is held in the integer type of the masks, as wide as a double, so
            // one mask can select both the score and the row in a lane.
            M number;
            Broadcast(number, static_cast<std::int64_t>(c));
            for (unsigned n = 0; n < N; ++n) {
                // Not NaN, and beyond the best so far (or the first).
                M ordered, notBeyond;
                // The two masks do different work: this one rejects a NaN score, while the
                // comparison below comes out false for NaN on either side and so cannot tell a NaN
                // score from a best that is still unset.
                Ordered(ordered, score[n]);
                // The smallest distance wins for nearest and the largest score otherwise, so the
                // operands trade places. Equality counts as not beyond in both, which keeps the
                // earlier row on a tie.
                if constexpr (Choice == CovarianceLanes::Choice::nearest)
                    AtLeast(notBeyond, score[n], best[n]);
                else
                    AtLeast(notBeyond, best[n], score[n]);
                const M take = ordered & ~notBeyond;
                // Score and row must change under the same mask, or a lane would pair the best
                // score with another class's number.
                Select(best[n], take, score[n]);
                Select(row[n], take, number);
            }
        }
        // Choose passes one buffer as both `chosen` and `rows`. This store comes before the load
        // below, so those cases compare equal to themselves.
        if (chosen != nullptr)
            for (unsigned n = 0; n < N; ++n) Store(chosen + n * w, row[n]);
        std::uint64_t hits = 0;
        for (unsigned n = 0; n < N; ++n) {
            M own, hit;
            Load(own, rows + n * w);
            Equal(hit, row[n], own);
            if constexpr (std::is_arithmetic<M>::value) {
                // A match is -1, so its negative adds one hit.
                hits += static_cast<std::uint64_t>(-hit);
            } else {
                for (unsigned lane = 0; lane < w; ++lane) hits += static_cast<std::uint64_t>(-hit[lane]);
            }
        }
        // Eight vectors of four lanes are 32 cases, so 30 hits leave 2 misses. A case for which no
        // class was chosen holds numRows and counts as a miss unless its own row has that number.
        return std::uint64_t(N) * w - hits;
    }

    // Works through the cases in large groups, then single vectors, then single values. With four
    // lanes, 70 cases make two groups of 32, one vector of 4 and two single cases. The buffer `y`
    // is reused by every group, as each class's solve stores a value before reading it back.
    template <CovarianceLanes::Choice Choice>
    QUORIN_LANES_KERNEL static std::uint64_t MissesOf(const CovarianceLanes::Rule& rule, const double* points,
                                                      std::size_t stride, const std::int64_t* rows, std::size_t count,
                                                      double* y, std::int64_t* chosen) {
        std::uint64_t misses = 0;
        std::size_t i = 0;
        // Keeps a null `chosen` null for every group, since an offset added to it would defeat the
        // null test in GroupMisses.
        const auto at = [chosen](std::size_t k) { return chosen != nullptr ? chosen + k : nullptr; };
        if constexpr (width > 1) {
            for (; i + casesInFlight * width <= count; i += casesInFlight * width)
                misses +=
                    GroupMisses<Vector, Mask, casesInFlight, Choice>(rule, points + i, stride, rows + i, y, at(i));
            for (; i + width <= count; i += width)
                misses += GroupMisses<Vector, Mask, 1, Choice>(rule, points + i, stride, rows + i, y, at(i));
        }
        for (; i < count; ++i)
            misses += GroupMisses<double, std::int64_t, 1, Choice>(rule, points + i, stride, rows + i, y, at(i));
        return misses;
    }

    QUORIN_LANES_KERNEL static std::uint64_t Misses(const CovarianceLanes::Rule& rule, const double* points,
                                                    std::size_t stride, const std::int64_t* rows, std::size_t count,
                                                    double* y, std::int64_t* chosen) {
        // Turns the rule's choice into a template argument once per call, so the loops over cases
        // hold no test of it. A value that is neither nearest nor quadratic is scored as linear.
        switch (rule.choice) {
            case CovarianceLanes::Choice::nearest:
                return MissesOf<CovarianceLanes::Choice::nearest>(rule, points, stride, rows, count, y, chosen);
            case CovarianceLanes::Choice::quadratic:
                return MissesOf<CovarianceLanes::Choice::quadratic>(rule, points, stride, rows, count, y, chosen);
            default:
                return MissesOf<CovarianceLanes::Choice::linear>(rule, points, stride, rows, count, y, chosen);
        }
    }
};

#if defined(QUORIN_COVARIANCE_AVX2_COPY)

// Call this just when HasAvx2 is true, as its instructions fault on a processor without them. Kept
// out of line so that they stay out of callers compiled for the build's target.
__attribute__((target("avx2"), noinline)) void AddOuterProductsAvx2(const double* deviations, std::size_t stride,
                                                                    const std::size_t* cases, std::size_t numCases,
                                                                    unsigned d, double* sums) {
    Kernels<32>::AddOuterProducts(deviations, stride, cases, numCases, d, sums);
}

// The counterpart for scoring, with the same condition on its caller.
__attribute__((target("avx2"), noinline)) std::uint64_t MissesAvx2(const CovarianceLanes::Rule& rule,
                                                                   const double* points, std::size_t stride,
                                                                   const std::int64_t* rows, std::size_t count,
                                                                   double* y, std::int64_t* chosen) {
    return Kernels<32>::Misses(rule, points, stride, rows, count, y, chosen);
}

// Asks the processor once and keeps the answer; initialization of a local static is thread-safe.
// The comma runs the init before the query that depends on it.
bool HasAvx2() {
    static const bool available = (__builtin_cpu_init(), __builtin_cpu_supports("avx2") != 0);
    return available;
}

#endif

/// The copy to run: 0 one value at a time, 1 the build's width, 2 AVX2.
int Copy() {
    using Quorin::detail::BlockLoop;
    if (Quorin::detail::compiledBlockLoop == BlockLoop::scalar) return 0;
#if defined(QUORIN_COVARIANCE_AVX2_COPY)
    // AVX2 needs both the widest setting and a processor that has it; otherwise the build's own
    // width is used.
    if (Quorin::detail::compiledBlockLoop == BlockLoop::widest && HasAvx2()) return 2;
#endif
    return 1;
}

}  // namespace

void CovarianceLanes::AddOuterProducts(const double* deviations, std::size_t width, const std::size_t* cases,
                                       std::size_t numCases, unsigned d, double* sums) {
    // Case 2 exists under the same condition as the return of 2 in Copy, so the two must change
    // together; otherwise a 2 would land in the default.
    switch (Copy()) {
        case 0:
            Kernels<0>::AddOuterProducts(deviations, width, cases, numCases, d, sums);
            return;
#if defined(QUORIN_COVARIANCE_AVX2_COPY)
        case 2:
            AddOuterProductsAvx2(deviations, width, cases, numCases, d, sums);
            return;
#endif
        default:
            Kernels<QUORIN_COVARIANCE_BYTES>::AddOuterProducts(deviations, width, cases, numCases, d, sums);
            return;
    }
}

namespace {

std::uint64_t MissesChoosing(const CovarianceLanes::Rule& rule, const double* points, std::size_t stride,
                             const std::int64_t* rows, std::size_t count, std::int64_t* chosen) {
    // The solved values of one pass: d vectors of 4 lanes per vector of
    // cases in flight.
    thread_local std::vector<double> solved;
    // Sized for the widest copy, four lanes, so narrower ones use just the front. For d = 10 that
    // is 10 * 8 * 4 = 320 doubles. Being per thread, the buffer is not shared by concurrent calls,
    // and it keeps its capacity from one call to the next.
    solved.resize(std::size_t(rule.d) * casesInFlight * 4);
    switch (Copy()) {
        case 0:
            return Kernels<0>::Misses(rule, points, stride, rows, count, solved.data(), chosen);
#if defined(QUORIN_COVARIANCE_AVX2_COPY)
        case 2:
            return MissesAvx2(rule, points, stride, rows, count, solved.data(), chosen);
#endif
        default:
            return Kernels<QUORIN_COVARIANCE_BYTES>::Misses(rule, points, stride, rows, count, solved.data(), chosen);
    }
}

}  // namespace

std::uint64_t CovarianceLanes::Misses(const Rule& rule, const double* points, std::size_t stride,
                                      const std::int64_t* rows, std::size_t count) {
    // With no `chosen`, the rows picked are compared and then dropped.
    return MissesChoosing(rule, points, stride, rows, count, nullptr);
}

void CovarianceLanes::Choose(const Rule& rule, const double* points, std::size_t stride, std::size_t count,
                             std::vector<std::int64_t>& chosen) {
    // The rows compared with are the choices themselves, and the count of
    // misses is dropped.
    chosen.assign(count, 0);
    // The vector must already have its full size here, because the kernels write through the raw
    // pointer for `count` cases.
    MissesChoosing(rule, points, stride, chosen.data(), count, chosen.data());
}

}  // namespace QuorinTool

#undef QUORIN_LANES_KERNEL
#undef QUORIN_COVARIANCE_BYTES
#undef QUORIN_COVARIANCE_AVX2_COPY
