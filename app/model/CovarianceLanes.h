#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace QuorinTool {

/// The inner loops of the rules fitted on covariances, in vector lanes (with
/// AVX2 where the processor has it, or as `Quorin::detail::compiledBlockLoop`
/// picks). Every sum keeps the order of operations of the plain per-case
/// code, so the results are the same bits on every copy.
struct CovarianceLanes {
    /// Adds, for each of the `numCases` cases listed in `cases` in that
    /// order, the products of its deviations (case u's `d` values at
    /// `deviations + u * width`) to the lower triangle of `sums`: entry
    /// (a, b), b <= a, at `sums[a * width + b]`. `width` is a multiple of 4
    /// at least `d`; the entries of a row past its diagonal are scratch.
    static void AddOuterProducts(const double* deviations, std::size_t width, const std::size_t* cases,
                                 std::size_t numCases, unsigned d, double* sums);

    /// How a rule fitted on the cases chooses a class row for a point.
    enum class Choice {
        nearest,    ///< the smallest squared Mahalanobis distance under `factors` (one, pooled)
        quadratic,  ///< the largest bias less half that distance, each row with its own factor
        linear,     ///< the largest `weights` times the point, plus the bias
    };

    /// A fitted rule: `numRows` rows of `d` values each.
    struct Rule {
        Choice choice;
        unsigned d;
        std::size_t numRows;
        const double* means;    ///< a row per class row (nearest, quadratic)
        const double* factors;  ///< lower Cholesky factors, d x d row by row (nearest: one; quadratic: one per row)
        const double* weights;  ///< a row per class row (linear)
        const double* biases;   ///< one per class row (quadratic, linear)
    };

    /// The number of the `count` cases (register r of case i at `points[r *
    /// stride + i]`, case i of row `rows[i]`) for which `rule` chooses
    /// another row, or none: the first on a tie, a NaN score never.
    static std::uint64_t Misses(const Rule& rule, const double* points, std::size_t stride, const std::int64_t* rows,
                                std::size_t count);

    /// The row `rule` chooses for each of the `count` cases, as Misses
    /// chooses it (`rule.numRows` for none), into `chosen`.
    static void Choose(const Rule& rule, const double* points, std::size_t stride, std::size_t count,
                       std::vector<std::int64_t>& chosen);
};

}  // namespace QuorinTool
