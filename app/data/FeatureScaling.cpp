/*
 * Fits a linear map to the features of a training set and applies it to single values, cases or
 * whole datasets. Fitting finds each feature's minimum and width, either from cases held in one
 * process or from shares combined over several, and refuses a width that overflows. Applying works
 * in layers: the dataset form calls the case form, which calls the single-value form and checks
 * its result is finite.
 */
#include "data/FeatureScaling.h"

#include "run/Processes.h"

#include <cmath>
#include <stdexcept>
#include <string>

namespace QuorinTool {

FeatureScaling FeatureScaling::Fit(const Dataset& training) {
    FeatureScaling scaling;
    const unsigned n = training.NumFeatures();
    std::vector<double> maximum;
    for (unsigned i = 0; i < n; ++i) {
        // Starting from a real value rather than 0 keeps 0 out of the range of a feature that
        // runs, say, from 5 to 9.
        scaling.minimum.push_back(training.cases.front().features[i]);
        maximum.push_back(training.cases.front().features[i]);
    }
    for (const DataCase& c : training.cases)
        for (unsigned i = 0; i < n; ++i) {
            if (c.features[i] < scaling.minimum[i]) scaling.minimum[i] = c.features[i];
            if (c.features[i] > maximum[i]) maximum[i] = c.features[i];
        }
    for (unsigned i = 0; i < n; ++i) {
        const double w = maximum[i] - scaling.minimum[i];
        // Two finite extremes can still overflow: -1e308 and 1e308 give an infinite width.
        if (!std::isfinite(w))
            throw DataError(training.fileName + ": feature " + training.featureNames[i] +
                            " spans a range too large to scale (run without scaling)");
        scaling.width.push_back(w);
    }
    return scaling;
}

FeatureScaling FeatureScaling::FitShared(const Dataset& training) {
    const unsigned n = training.NumFeatures();
    std::vector<double> minimum(n), maximum(n);
    // -1 marks a feature with no value seen yet, so the initial 0 is not compared as one.
    std::vector<int> minimumCase(n, -1), maximumCase(n, -1);
    for (std::size_t k = 0; k < training.cases.size(); ++k) {
        const DataCase& c = training.cases[k];
        // Its place in the file.
        const int index = static_cast<int>(training.share.part + k * training.share.parts);
        // The first case of the smallest (largest) value, as Fit keeps it.
        for (unsigned i = 0; i < n; ++i) {
            if (minimumCase[i] < 0 || c.features[i] < minimum[i]) {
                minimum[i] = c.features[i];
                minimumCase[i] = index;
            }
            if (maximumCase[i] < 0 || c.features[i] > maximum[i]) {
                maximum[i] = c.features[i];
                maximumCase[i] = index;
            }
        }
    }
    // Widths are taken only after this, as one share may span less than the whole file.
    CombineRanges(minimum, minimumCase, maximum, maximumCase);
    FeatureScaling scaling;
    for (unsigned i = 0; i < n; ++i) {
        const double w = maximum[i] - minimum[i];
        if (!std::isfinite(w))
            throw DataError(training.fileName + ": feature " + training.featureNames[i] +
                            " spans a range too large to scale (run without scaling)");
        scaling.minimum.push_back(minimum[i]);
        scaling.width.push_back(w);
    }
    return scaling;
}

FeatureScaling FeatureScaling::FromRanges(const std::vector<double>& minimum, const std::vector<double>& width) {
    // Apply indexes both vectors with the same i, so unequal lengths would read past the shorter.
    if (minimum.size() != width.size())
        throw std::invalid_argument("FeatureScaling::FromRanges - " + std::to_string(minimum.size()) + " minima but " +
                                    std::to_string(width.size()) + " widths");
    FeatureScaling scaling;
    scaling.minimum = minimum;
    scaling.width = width;
    return scaling;
}

double FeatureScaling::Apply(unsigned i, double x) const {
    // Must come first: the identity has no width to index.
    if (IsIdentity()) return x;
    // Avoids dividing by zero; any x gives 0, even one unlike the training value.
    if (width[i] == 0) return 0.0;
    // With minimum 10 and width 20, 15 becomes -0.5 and 40 becomes 2.
    return 2.0 * ((x - minimum[i]) / width[i]) - 1.0;
}

std::vector<double> FeatureScaling::Apply(const Dataset& data, const DataCase& c) const {
    std::vector<double> scaled;
    scaled.reserve(c.features.size());
    for (unsigned i = 0; i < c.features.size(); ++i) {
        const double value = Apply(i, c.features[i]);
        // A tiny width can overflow the quotient: 1e10 / 1e-300 is infinite.
        if (!std::isfinite(value))
            throw DataError(data.fileName + ":" + std::to_string(c.line) + ": feature " + data.featureNames[i] +
                            " lies too far outside the training range to scale");
        scaled.push_back(value);
    }
    return scaled;
}

std::vector<std::vector<double>> FeatureScaling::Apply(const Dataset& data) const {
    std::vector<std::vector<double>> scaled;
    scaled.reserve(data.cases.size());
    for (const DataCase& c : data.cases) scaled.push_back(Apply(data, c));
    return scaled;
}

}  // namespace QuorinTool
