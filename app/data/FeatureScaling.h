#pragma once

#include <vector>

#include "data/DataLoader.h"

namespace QuorinTool {

/// A linear map of every feature onto [-1, 1] by the training set's minimum
/// and maximum: x becomes 2 * ((x - minimum) / width) - 1 with width =
/// maximum - minimum, and a feature that is constant in the training set
/// becomes 0. Values outside the training range map outside [-1, 1]. The
/// identity map leaves every value as it is. The exported model repeats this
/// very expression, so both compute the same bits.
class FeatureScaling {
public:
    /// The identity map.
    FeatureScaling() = default;

    /// The map fitted to `training`. Throws DataError naming the file when a
    /// feature's range is too large to represent.
    static FeatureScaling Fit(const Dataset& training);
    /// The map fitted to a training set read with a share (see CaseShare)
    /// by every process of a run: each process's minima and maxima, of the
    /// cases it holds, combined over all of them (a collective call).
    /// Throws as Fit does.
    static FeatureScaling FitShared(const Dataset& training);

    /// The map of the given minima and widths, as a saved model holds them;
    /// both empty give the identity. Throws std::invalid_argument unless
    /// both have one entry per feature.
    static FeatureScaling FromRanges(const std::vector<double>& minimum, const std::vector<double>& width);

    bool IsIdentity() const { return minimum.empty(); }
    const std::vector<double>& Minimum() const { return minimum; }
    /// Maximum - minimum of each feature; 0 for a constant feature.
    const std::vector<double>& Width() const { return width; }

    /// The scaled value of feature `i`.
    double Apply(unsigned i, double x) const;

    /// The scaled features of `c`, a case of `data`. Throws DataError naming
    /// the file and the line when a value lies so far outside the training
    /// range that its scaled value is not finite.
    std::vector<double> Apply(const Dataset& data, const DataCase& c) const;

    /// The scaled features of every case of `data`, in its order. Throws
    /// DataError at the first case that cannot be scaled, as above.
    std::vector<std::vector<double>> Apply(const Dataset& data) const;

private:
    std::vector<double> minimum;
    std::vector<double> width;
};

}  // namespace QuorinTool
