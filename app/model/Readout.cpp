#include "model/Readout.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <stdexcept>
#include <utility>

#include "FitnessMeasure.h"
#include "model/CovarianceLanes.h"
#include "model/ModelExport.h"
#include "model/ModelFile.h"
#include "threads/ParallelFor.h"

namespace QuorinTool {

namespace {

/// The opening of model.h's Predict for a nearest-class rule: the loop over
/// the classes, in which the rule computes `distance` for class `c` of the
/// values `pointCall` gives.
void ExportNearestOpening(std::ostream& out, const char* pointCall) {
    out << "inline unsigned Predict(const std::vector<double>& features) {\n";
    out << "    const std::vector<double> r = " << pointCall << ";\n";
    out << "    unsigned best = numClasses;\n";
    out << "    double bestDistance = 0.0;\n";
    out << "    for (unsigned c = 0; c < numClasses; ++c) {\n";
}

/// The closing of that Predict: the nearest class, the lowest on a tie, a
/// NaN distance never.
void ExportNearestClosing(std::ostream& out) {
    out << "        if (distance == distance && (best == numClasses || distance < bestDistance)) {\n";
    out << "            best = c;\n";
    out << "            bestDistance = distance;\n";
    out << "        }\n";
    out << "    }\n";
    out << "    return best;\n";
    out << "}\n\n";
}

/// The opening of model.h's Scores: the registers, and a score per class,
/// NaN until the rule computes it.
void ExportScoresOpening(std::ostream& out, const char* pointCall) {
    out << "/// The rule's score of each class for the raw `features`, the largest naming\n";
    out << "/// the class Predict names (a NaN score never does).\n";
    out << "inline std::vector<double> Scores(const std::vector<double>& features) {\n";
    out << "    const std::vector<double> r = " << pointCall << ";\n";
    out << "    std::vector<double> s(numClasses, std::numeric_limits<double>::quiet_NaN());\n";
}

/// model.h's Predict for a nearest-class rule, the nearest of the `distance`
/// that `distance()` writes the computation of, for each class `c`.
void ExportNearestPredict(std::ostream& out, const char* pointCall, const std::function<void()>& distance) {
    ExportNearestOpening(out, pointCall);
    distance();
    ExportNearestClosing(out);
}

/// model.h: `distance`, the squared Mahalanobis distance of the values `r`
/// to the mean of class `c` under the lower Cholesky factor named `factor`,
/// by forward substitution in the order of Solve's arithmetic.
void ExportSquaredDistance(std::ostream& out, const std::string& scores, const char* factor) {
    out << "        double x[" << scores << "], y[" << scores << "];\n";
    out << "        for (unsigned i = 0; i < " << scores << "; ++i) x[i] = r[i] - centroids[c][i];\n";
    out << "        double distance = 0.0;\n";
    out << "        for (unsigned i = 0; i < " << scores << "; ++i) {\n";
    out << "            double sum = x[i];\n";
    out << "            for (unsigned k = 0; k < i; ++k) sum -= " << factor << "[i][k] * y[k];\n";
    out << "            y[i] = sum / " << factor << "[i][i];\n";
    out << "        }\n";
    out << "        for (unsigned i = 0; i < " << scores << "; ++i) distance += y[i] * y[i];\n";
}

/// model.h's Scores for a nearest-class rule: minus the `distance` that
/// `distance()` writes the computation of, for each class `c`.
void ExportNearestScores(std::ostream& out, const char* pointCall, const std::function<void()>& distance) {
    ExportScoresOpening(out, pointCall);
    out << "    for (unsigned c = 0; c < numClasses; ++c) {\n";
    distance();
    out << "        s[c] = -distance;\n";
    out << "    }\n";
    out << "    return s;\n}\n\n";
}

using nlohmann::json;

constexpr double infinity = std::numeric_limits<double>::infinity();

/// The first largest of `scores`, NaN counting as minus infinity; 0 when
/// all are NaN.
unsigned FirstLargest(const std::vector<double>& scores) {
    unsigned best = 0;
    for (unsigned c = 1; c < scores.size(); ++c)
        if (scores[c] > scores[best] || (std::isnan(scores[best]) && !std::isnan(scores[c]))) best = c;
    return best;
}

/// A softmax of `scores` at `beta` (1 / temperature) into `out`: NaN and
/// minus infinity weigh nothing; infinite scores share the whole. All
/// weightless gives the uniform distribution.
void Softmax(const double* scores, std::size_t count, double beta, std::vector<double>& out) {
    out.assign(count, 0.0);
    double top = -infinity;
    for (std::size_t c = 0; c < count; ++c)
        if (scores[c] > top) top = scores[c];
    double total = 0;
    for (std::size_t c = 0; c < count; ++c) {
        const double s = scores[c];
        if (std::isnan(s) || s == -infinity) continue;
        out[c] = top == infinity ? (s == infinity ? 1.0 : 0.0) : std::exp(beta * (s - top));
        total += out[c];
    }
    if (!(total > 0)) {
        out.assign(count, 1.0 / static_cast<double>(count));
        return;
    }
    for (double& p : out) p /= total;
}

void Softmax(const std::vector<double>& scores, double beta, std::vector<double>& out) {
    Softmax(scores.data(), scores.size(), beta, out);
}

/// A largest-register rule: the class is the first output register holding
/// the largest value; its scores are the class registers. Scored by the
/// count of misses, or with --fitness margin the misses plus a margin loss.
class LargestReadout : public IReadout {
public:
    explicit LargestReadout(bool marginFitness) : margin(marginFitness) {}

    const char* Name() const override { return "largest"; }
    std::unique_ptr<IReadout> Clone() const override { return std::make_unique<LargestReadout>(*this); }

    void Configure(Quorin::Config<double>& config, double marginWeight, double numCases) const override {
        // The margin loss of all cases together adds at most marginWeight.
        if (margin) config.marginWeight = marginWeight / numCases;
    }
    bool FitnessCountsMisses() const override { return !margin; }
    const char* OneProcessOnly() const override {
        return margin ? "its sum of fractions depends on the order of the cases" : nullptr;
    }

    // Predict names the largest register already.
    void Classify(Predictions&) const override {}

    std::vector<double> Scores(const std::vector<double>& registers) const override {
        std::vector<double> scores(numClasses, std::numeric_limits<double>::quiet_NaN());
        for (unsigned c = 0; c < numClasses && c < registers.size(); ++c) scores[c] = registers[c];
        return scores;
    }

    void Save(nlohmann::ordered_json&) const override {}

    const char* ExportRegistersRole() const override { return ", the largest of which names the class. Throws\n"; }
    bool PredictsRegisterIndex() const override { return true; }
    const char* ListingRule() const override { return "the largest names the class"; }
    void ExportData(std::ostream&, const std::string&, unsigned) const override {}
    void ExportScores(std::ostream& out, const std::string& scores) const override {
        ExportScoresOpening(out, PointCall());
        out << "    for (unsigned c = 0; c < numClasses && c < " << scores << "; ++c) s[c] = r[c];\n";
        out << "    return s;\n}\n\n";
    }
    void ExportPredict(std::ostream& out, const std::string& scores) const override {
        out << "/// The class predicted for the raw `features`: the first register holding\n";
        out << "/// the largest value. Throws std::invalid_argument unless `features` holds\n";
        out << "/// numFeatures values.\n";
        out << "inline unsigned Predict(const std::vector<double>& features) {\n";
        out << "    const std::vector<double> r = " << PointCall() << ";\n";
        out << "    unsigned best = 0;\n";
        out << "    for (unsigned i = 1; i < " << scores << "; ++i)\n";
        out << "        if (r[i] > r[best]) best = i;\n";
        out << "    return best;\n";
        out << "}\n\n";
    }

protected:
    void FitRule(const Predictions&, const std::vector<unsigned>&, const std::vector<double>&) override {}
    void LoadRule(const json&, unsigned) override {}

private:
    bool margin = false;
};

/// A centroid coordinate: a number, or "nan", "inf" or "-inf", which JSON
/// numbers cannot hold.
json CentroidValue(double value) {
    if (std::isnan(value)) return "nan";
    if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
    return ExactNumber(value);
}

double ReadCentroidValue(const json& value, const std::string& where) {
    if (value == "nan") return std::numeric_limits<double>::quiet_NaN();
    if (value == "inf") return infinity;
    if (value == "-inf") return -infinity;
    if (!value.is_number()) throw std::invalid_argument(where + " is neither a number nor \"nan\", \"inf\", \"-inf\"");
    return value.get<double>();
}

/// `value` as a C++ expression of the same bits, NaN and infinities too.
std::string ValueLiteral(double value) {
    if (std::isnan(value)) return "std::numeric_limits<double>::quiet_NaN()";
    if (std::isinf(value)) return std::string(value < 0 ? "-" : "") + "std::numeric_limits<double>::infinity()";
    return DoubleLiteral(value);
}

/// model.h: `constexpr double name[rowsName][columnsName]` holding
/// `values` row by row, NaN past their end.
void ExportMatrix(std::ostream& out, const std::string& name, const std::string& rowsName,
                  const std::string& columnsName, const std::vector<double>& values, std::size_t rows,
                  std::size_t columns) {
    out << "constexpr double " << name << "[" << rowsName << "][" << columnsName << "] = {\n";
    for (std::size_t c = 0; c < rows; ++c) {
        out << "    {";
        for (std::size_t r = 0; r < columns; ++r)
            out << (r ? ", " : "")
                << ValueLiteral(c * columns + r < values.size() ? values[c * columns + r]
                                                                : std::numeric_limits<double>::quiet_NaN());
        out << "},\n";
    }
    out << "};\n\n";
}

/// The registers of `predictions`, flat, and their width.
std::vector<double> Flat(const Predictions& predictions, unsigned& dimensions) {
    dimensions = predictions.registers.empty() ? 0 : static_cast<unsigned>(predictions.registers[0].size());
    std::vector<double> points;
    for (const std::vector<double>& point : predictions.registers)
        points.insert(points.end(), point.begin(), point.end());
    return points;
}

/// The class centroids of the output registers of `training`, a row per
/// class, case `i` being of class `classes[i]`, summed in case order as
/// CentroidFitnessMeasure sums them.
std::vector<double> TrainingCentroids(const Predictions& training, const std::vector<unsigned>& classes) {
    unsigned dimensions = 0;
    const std::vector<double> points = Flat(training, dimensions);
    return Quorin::CentroidFitnessMeasure<double>::Centroids(points, classes, dimensions);
}

/// Every prediction becomes the class of the nearest of `centroids` (a row
/// per class), or the number of classes for a case without a finite
/// distance to any ("other").
void ClassifyByCentroids(Predictions& predictions, const std::vector<double>& centroids) {
    using Measure = Quorin::CentroidFitnessMeasure<double>;
    for (std::size_t i = 0; i < predictions.classes.size(); ++i) {
        const std::vector<double>& point = predictions.registers[i];
        const unsigned dimensions = static_cast<unsigned>(point.size());
        const unsigned nearest = Measure::Nearest(point.data(), centroids, dimensions);
        predictions.classes[i] = nearest != Measure::noClass || dimensions == 0
                                     ? nearest
                                     : static_cast<unsigned>(centroids.size() / dimensions);
    }
}

/// A nearest-centroid rule over the output registers: each class's centroid
/// is the mean of its training cases' registers, as the library's
/// CentroidFitnessMeasure finds it while scoring, and a case goes to the
/// nearest (squared Euclidean distance, the lowest class on a tie, NaN never
/// nearest; none: "other"). Its scores are the distances, negated.
class CentroidReadout : public IReadout {
public:
    const char* Name() const override { return "centroid"; }
    std::unique_ptr<IReadout> Clone() const override { return std::make_unique<CentroidReadout>(*this); }

    void Configure(Quorin::Config<double>& config, double, double) const override { config.centroidFitness = true; }
    bool FitnessCountsMisses() const override { return true; }
    const char* OneProcessOnly() const override { return "the class centroids are means over every case"; }

    void Classify(Predictions& predictions) const override { ClassifyByCentroids(predictions, centroids); }

    std::vector<double> Scores(const std::vector<double>& registers) const override {
        const std::size_t size = registers.size();
        std::vector<double> scores(numClasses, std::numeric_limits<double>::quiet_NaN());
        for (std::size_t c = 0; c < numClasses && size > 0 && (c + 1) * size <= centroids.size(); ++c) {
            // The distance as Nearest sums it.
            double distance = 0;
            for (std::size_t r = 0; r < size; ++r) {
                const double difference = registers[r] - centroids[c * size + r];
                distance += difference * difference;
            }
            scores[c] = -distance;
        }
        return scores;
    }

    void Save(nlohmann::ordered_json& model) const override {
        json rows = json::array();
        for (std::size_t c = 0; dimensions > 0 && c * dimensions < centroids.size(); ++c) {
            json row = json::array();
            for (std::size_t r = 0; r < dimensions; ++r) row.push_back(CentroidValue(centroids[c * dimensions + r]));
            rows.push_back(row);
        }
        model["centroids"] = rows;
    }

    std::string ExportIncludes() const override { return "#include <limits>\n"; }
    const char* ExportRegistersRole() const override {
        return ", a point whose nearest centroid names the class. Throws\n";
    }
    bool PredictsRegisterIndex() const override { return false; }
    const char* ListingRule() const override { return "the class is that of the nearest training centroid"; }

    void ExportData(std::ostream& out, const std::string& scores, unsigned numOutputs) const override {
        out << "/// The mean of Registers over each class's training cases, a row per class.\n";
        ExportMatrix(out, "centroids", "numClasses", scores, centroids, numClasses, numOutputs);
    }

    void ExportScores(std::ostream& out, const std::string& scores) const override {
        ExportNearestScores(out, PointCall(), [&] { ExportDistance(out, scores); });
    }

    void ExportPredict(std::ostream& out, const std::string& scores) const override {
        out << "/// The class predicted for the raw `features`: the class of the centroid\n";
        out << "/// nearest to Registers (squared Euclidean distance, the lowest class on a\n";
        out << "/// tie, a NaN distance never nearest), or numClasses when no distance is\n";
        out << "/// a number. Throws std::invalid_argument unless `features` holds\n";
        out << "/// numFeatures values.\n";
        ExportNearestPredict(out, PointCall(), [&] { ExportDistance(out, scores); });
    }

private:
    /// model.h: `distance`, the squared distance of the registers `r` to the
    /// centroid of class `c`, summed as Scores sums it.
    void ExportDistance(std::ostream& out, const std::string& scores) const {
        out << "        double distance = 0.0;\n";
        out << "        for (unsigned i = 0; i < " << scores << "; ++i) {\n";
        out << "            const double difference = r[i] - centroids[c][i];\n";
        out << "            distance += difference * difference;\n";
        out << "        }\n";
    }

protected:
    void FitRule(const Predictions& training, const std::vector<unsigned>& classes,
                 const std::vector<double>& caseWeights) override {
        dimensions = training.registers.empty() ? 0 : static_cast<unsigned>(training.registers[0].size());
        if (caseWeights.empty()) {
            centroids = TrainingCentroids(training, classes);
            return;
        }
        unsigned d = 0;
        const std::vector<double> points = Flat(training, d);
        centroids = Quorin::WeightedCentroidFitnessMeasure<double>::Centroids(points, classes, caseWeights, d);
    }

    void LoadRule(const json& root, unsigned numOutputs) override {
        dimensions = numOutputs;
        centroids.clear();
        const json rows = root.value("centroids", json());
        if (!rows.is_array() || rows.size() != numClasses)
            throw std::invalid_argument("\"centroids\" must hold a row per class");
        for (std::size_t c = 0; c < rows.size(); ++c) {
            const std::string where = "\"centroids\"[" + std::to_string(c) + "]";
            if (!rows[c].is_array() || rows[c].size() != numOutputs)
                throw std::invalid_argument(where + " must hold a value per output register");
            for (std::size_t r = 0; r < rows[c].size(); ++r)
                centroids.push_back(ReadCentroidValue(rows[c][r], where + "[" + std::to_string(r) + "]"));
        }
    }

private:
    std::vector<double> centroids;
    unsigned dimensions = 0;
};

/// The weight of the scaled identity in a pooled covariance: with it, the
/// smallest eigenvalue is at least a tenth of the mean variance and the
/// largest at most d times that, so the matrix of d registers has a
/// condition number below 9d + 1 and always factors.
constexpr double shrinkage = 0.1;

/// The weight of the scaled identity in a covariance under
/// `Shrinkage::ledoitWolf`: at least this, so that it always inverts.
constexpr double leastShrinkage = 1e-6;

/// Shrinks `covariance` (d x d, the lower triangle holding the sums of the
/// products of `used` cases' deviations) into that covariance, moved
/// towards its mean variance times the identity by `shrink`'s weight, and
/// returns its lower Cholesky factor. `fourth` is the sum over the cases of
/// the squared length of each deviation, squared (for the Ledoit-Wolf
/// weight). With no case at all the covariance is the identity's shrunk
/// part alone.
/// A shrinkage's weight of the scaled identity, and the scale.
struct ShrinkTarget {
    double weight = 0;
    double scale = 1;
};

std::vector<double> ShrunkFactor(std::vector<double>& covariance, std::size_t d, double used, double fourth,
                                 Shrinkage shrink, const std::vector<bool>* constant = nullptr,
                                 ShrinkTarget* chosen = nullptr, const ShrinkTarget* given = nullptr) {
    double trace = 0;
    for (std::size_t a = 0; a < d; ++a) {
        for (std::size_t b = 0; b <= a && used > 0; ++b) covariance[a * d + b] /= used;
        trace += covariance[a * d + a];
    }
    // Registers constant over every training case have no deviations: they
    // count in none of the means below, and get a variance of 1.
    std::size_t varying = d;
    if (constant != nullptr) varying -= static_cast<std::size_t>(std::count(constant->begin(), constant->end(), true));
    double scale = varying > 0 && trace > 0 && std::isfinite(trace) ? trace / static_cast<double>(varying) : 1.0;
    double weight = shrinkage;
    if (shrink != Shrinkage::tenth && varying > 0 && used > 0) {
        // The weight that minimises the expected squared error of the shrunk
        // covariance, as Ledoit and Wolf estimate it from the cases.
        double squares = 0;
        for (std::size_t a = 0; a < d; ++a)
            for (std::size_t b = 0; b <= a; ++b)
                squares += (a == b ? 1.0 : 2.0) * covariance[a * d + b] * covariance[a * d + b];
        const double n = static_cast<double>(varying);
        const double mean = trace / n;
        const double distance = (squares - 2 * mean * trace + n * mean * mean) / n;
        const double noise = std::min(distance, (fourth / used - squares) / (n * used));
        // A variance that overflowed keeps the fixed weight, under which it
        // weighs nothing.
        if (std::isfinite(squares) && std::isfinite(fourth)) {
            weight = distance > 0 ? noise / distance : 1.0;
            weight = std::isfinite(weight) ? std::min(1.0, std::max(leastShrinkage, weight)) : shrinkage;
        }
    }
    if (chosen != nullptr) {
        chosen->weight = weight;
        chosen->scale = scale;
        return {};
    }
    if (given != nullptr) {
        weight = given->weight;
        scale = given->scale;
    }
    for (std::size_t a = 0; a < d; ++a) {
        for (std::size_t b = 0; b <= a; ++b) covariance[a * d + b] *= 1 - weight;
        covariance[a * d + a] = constant != nullptr && (*constant)[a] ? 1.0 : covariance[a * d + a] + weight * scale;
    }
    // Cholesky, row by row. A register whose variance overflowed gets
    // an infinite pivot and weighs nothing; a pivot that is NaN or not
    // above 0 leaves every distance NaN.
    std::vector<double> factor(d * d, 0.0);
    for (std::size_t a = 0; a < d; ++a)
        for (std::size_t b = 0; b <= a; ++b) {
            double sum = covariance[a * d + b];
            for (std::size_t k = 0; k < b; ++k) sum -= factor[a * d + k] * factor[b * d + k];
            if (a == b)
                factor[a * d + a] = sum > 0 ? std::sqrt(sum) : std::numeric_limits<double>::quiet_NaN();
            else
                factor[a * d + b] = sum / factor[b * d + b];
        }
    return factor;
}

/// The output registers of the cases a rule is fitted on: register r of
/// case i at `values[i * caseStep + r * registerStep]`, case by case (a
/// prediction's registers one after another) or column by column (as the
/// compiled evaluation keeps them).
struct PointView {
    const double* values;
    std::size_t caseStep;
    std::size_t registerStep;
    double At(std::size_t i, std::size_t r) const { return values[i * caseStep + r * registerStep]; }
};

/// The class means of `count` points, case i of class `classes[i]` (a case
/// of no class below `numClasses` left out), a row per class, NaN for a
/// class without cases: sums in case order, as CentroidFitnessMeasure
/// finds its centroids.
void ClassMeans(const PointView& points, const unsigned* classes, std::size_t count, unsigned numClasses, unsigned d,
                std::vector<double>& means) {
    means.assign(std::size_t(numClasses) * d, 0.0);
    std::vector<std::size_t> counts(numClasses, 0);
    for (std::size_t i = 0; i < count; ++i)
        if (classes[i] < numClasses) ++counts[classes[i]];
    // Case by case: each register's sums stay in case order, and the sums
    // of one case do not wait on each other.
    for (std::size_t i = 0; i < count; ++i) {
        if (classes[i] >= numClasses) continue;
        double* sum = &means[classes[i] * d];
        for (std::size_t r = 0; r < d; ++r) sum[r] += points.At(i, r);
    }
    Quorin::CentroidFitnessMeasure<double>::Means(means.data(), counts.data(), numClasses, d);
}

/// The cases of a weighted fit as the copies Quorin::detail::ForWeightedCopies
/// makes of them: the k-th is case `cases[k]`, taken with the factor
/// `factors[k]`. A fit that sums factor times value over them in order sums
/// what it would over w copies of a case of whole weight w in its place, bit
/// for bit (a factor of 1 changes nothing), up to maxWeightedCopies; a case
/// of another weight counts its weight times over, and one of weight 0 not
/// at all.
struct WeightedCopies {
    std::vector<std::size_t> cases;
    std::vector<double> factors;

    /// The copies of `count` cases, case i of weight `weights[i]`.
    WeightedCopies(const std::vector<double>& weights, std::size_t count) {
        Quorin::detail::ForWeightedCopies(weights, count, [this](std::size_t i, double factor) {
            cases.push_back(i);
            factors.push_back(factor);
        });
    }
};

/// `rule.Fit` on points held row by row in one vector (`numDimensions`
/// values a case), over the weighted copies of `weights` when given.
template <class Rule>
void FitRows(Rule& rule, const std::vector<double>& points, const std::vector<unsigned>& classes, unsigned numClasses,
             unsigned numDimensions, Shrinkage shrink, const std::vector<double>& weights) {
    const PointView view{points.data(), numDimensions, 1};
    if (weights.empty()) {
        rule.Fit(view, classes.data(), classes.size(), numClasses, numDimensions, shrink);
        return;
    }
    const WeightedCopies copies(weights, classes.size());
    rule.Fit(view, classes.data(), classes.size(), numClasses, numDimensions, shrink, &copies);
}

/// ClassMeans over `copies`: the weighted means, and each class's total
/// weight into `totals`.
void WeightedClassMeans(const PointView& points, const unsigned* classes, const WeightedCopies& copies,
                        unsigned numClasses, unsigned d, std::vector<double>& means, std::vector<double>& totals) {
    means.assign(std::size_t(numClasses) * d, 0.0);
    totals.assign(numClasses, 0.0);
    for (std::size_t k = 0; k < copies.cases.size(); ++k) {
        const std::size_t i = copies.cases[k];
        if (classes[i] >= numClasses) continue;
        const double factor = copies.factors[k];
        double* sum = &means[classes[i] * d];
        for (std::size_t r = 0; r < d; ++r) sum[r] += factor * points.At(i, r);
        totals[classes[i]] += factor;
    }
    for (std::size_t c = 0; c < numClasses; ++c)
        for (std::size_t r = 0; r < d; ++r) {
            double& value = means[c * d + r];
            value = totals[c] > 0 ? value / totals[c] : std::numeric_limits<double>::quiet_NaN();
        }
}

/// Calls `take(i, factor)` for each of the `count` cases, with the factor 1,
/// or for each of `copies` when set.
template <class Take>
void ForCases(const WeightedCopies* copies, std::size_t count, Take take) {
    if (copies == nullptr) {
        for (std::size_t i = 0; i < count; ++i) take(i, 1.0);
        return;
    }
    for (std::size_t k = 0; k < copies->cases.size(); ++k) take(copies->cases[k], copies->factors[k]);
}

/// What fitting a covariance works on, kept per thread: each case's
/// deviations from its class mean, `width` apart (zero past the last
/// register), and the cases whose deviations are all finite, in order.
struct DeviationScratch {
    std::size_t width = 0;
    std::vector<double> deviations;
    std::vector<unsigned char> finite;
    std::vector<double> squares;  ///< per case, the squared length of its deviation
    std::vector<double> sums;     ///< d rows of `width`: the lower triangle of a covariance

    static DeviationScratch& Local() {
        thread_local DeviationScratch local;
        return local;
    }

    /// Deviations of the cases of a class below `numClasses` from `means`.
    void Find(const PointView& points, const unsigned* classes, std::size_t count, unsigned numClasses, unsigned d,
              const std::vector<double>& means) {
        width = (std::size_t(d) + 3) / 4 * 4;
        // Every entry is written below: no clearing first.
        deviations.resize(count * width);
        finite.resize(count);
        squares.resize(count);
        for (std::size_t i = 0; i < count; ++i) {
            double* deviation = &deviations[i * width];
            for (std::size_t r = d; r < width; ++r) deviation[r] = 0;
            if (classes[i] >= numClasses) {
                for (std::size_t r = 0; r < d; ++r) deviation[r] = 0;
                continue;
            }
            const double* mean = &means[classes[i] * d];
            for (std::size_t r = 0; r < d; ++r) deviation[r] = points.At(i, r) - mean[r];
        }
        // Each length in register order, several cases at once.
        constexpr std::size_t together = 8;
        std::size_t i = 0;
        for (; i + together <= count; i += together) {
            double length[together] = {};
            for (std::size_t r = 0; r < d; ++r)
                for (std::size_t k = 0; k < together; ++k) {
                    const double value = deviations[(i + k) * width + r];
                    length[k] += value * value;
                }
            for (std::size_t k = 0; k < together; ++k) squares[i + k] = length[k];
        }
        for (; i < count; ++i) {
            double length = 0;
            for (std::size_t r = 0; r < d; ++r) length += deviations[i * width + r] * deviations[i * width + r];
            squares[i] = length;
        }
        // A finite squared length has finite terms; only the others are
        // looked at one by one.
        for (std::size_t k = 0; k < count; ++k) {
            finite[k] = classes[k] < numClasses;
            if (!finite[k] || std::isfinite(squares[k])) continue;
            const double* deviation = &deviations[k * width];
            for (std::size_t r = 0; r < d && finite[k]; ++r) finite[k] = std::isfinite(deviation[r]);
        }
    }

    /// Multiplies the deviations of each case `copies` takes with a factor
    /// other than 1 by its square root, so that their products carry the
    /// factor (a case of a weight that is not whole is taken once).
    void Weigh(const WeightedCopies& copies) {
        for (std::size_t k = 0; k < copies.cases.size(); ++k) {
            if (copies.factors[k] == 1) continue;
            const double root = std::sqrt(copies.factors[k]);
            double* deviation = &deviations[copies.cases[k] * width];
            for (std::size_t r = 0; r < width; ++r) deviation[r] *= root;
        }
    }

    /// The sums of the products of the deviations of `cases` (in order)
    /// into the lower triangle of `covariance` (d x d).
    void Covariance(const std::vector<std::size_t>& cases, unsigned d, std::vector<double>& covariance) {
        sums.assign(std::size_t(d) * width, 0.0);
        QuorinTool::CovarianceLanes::AddOuterProducts(deviations.data(), width, cases.data(), cases.size(), d,
                                                      sums.data());
        covariance.assign(std::size_t(d) * d, 0.0);
        for (std::size_t a = 0; a < d; ++a)
            for (std::size_t b = 0; b <= a; ++b) covariance[a * d + b] = sums[a * width + b];
    }
};

/// y solving `factor` y = x (d x d, lower), by forward substitution in
/// register order.
void Solve(const double* factor, std::size_t d, const double* x, double* y) {
    for (std::size_t a = 0; a < d; ++a) {
        double sum = x[a];
        for (std::size_t k = 0; k < a; ++k) sum -= factor[a * d + k] * y[k];
        y[a] = sum / factor[a * d + a];
    }
}

/// What the covariance readouts learn from the training cases' registers:
/// the class means and the lower Cholesky factor of the pooled within-class
/// covariance, shrunk towards its mean variance times the identity. All
/// sums run in case order, so the same cases always give the same bits.
struct PooledCovariance {
    unsigned dimensions = 0;
    std::vector<double> means;   ///< a row per class, NaN for a class without cases
    std::vector<double> factor;  ///< dimensions x dimensions, row by row, zero above the diagonal
    std::vector<double> counts;  ///< the training cases of each class

    /// From `points` (`dimensions` values per case, case i of class
    /// `classes[i]` and weight `weights[i]`, empty: each 1) for `numClasses`
    /// classes. A case whose point or class mean is not finite adds nothing
    /// to the covariance; none at all, and the covariance is the identity's
    /// shrunk part alone.
    void Fit(const std::vector<double>& points, const std::vector<unsigned>& classes, unsigned numClasses,
             unsigned numDimensions, Shrinkage shrink = Shrinkage::tenth, const std::vector<double>& weights = {}) {
        FitRows(*this, points, classes, numClasses, numDimensions, shrink, weights);
    }

    /// The same from `count` points as `points` shows them, over `copies`
    /// of them when set (the class means, counts and covariance weighted).
    void Fit(const PointView& points, const unsigned* classes, std::size_t count, unsigned numClasses,
             unsigned numDimensions, Shrinkage shrink, const WeightedCopies* copies = nullptr) {
        dimensions = numDimensions;
        const std::size_t d = dimensions;
        if (copies == nullptr)
            ClassMeans(points, classes, count, numClasses, dimensions, means);
        else
            WeightedClassMeans(points, classes, *copies, numClasses, dimensions, means, counts);
        counts.assign(numClasses, 0.0);
        DeviationScratch& scratch = DeviationScratch::Local();
        scratch.Find(points, classes, count, numClasses, dimensions, means);
        std::vector<std::size_t> used;
        double fourth = 0, usedWeight = 0;
        ForCases(copies, count, [&](std::size_t i, double weight) {
            if (classes[i] >= numClasses) return;
            counts[classes[i]] += weight;
            if (!scratch.finite[i]) return;
            used.push_back(i);
            usedWeight += weight;
            fourth += weight * (scratch.squares[i] * scratch.squares[i]);
        });
        if (copies != nullptr) scratch.Weigh(*copies);
        std::vector<double> covariance;
        scratch.Covariance(used, dimensions, covariance);
        factor = ShrunkFactor(covariance, d, usedWeight, fourth, shrink);
    }

    /// y solving factor y = x, by forward substitution in register order.
    void Whiten(const double* x, double* y) const { Solve(factor.data(), dimensions, x, y); }

    /// The squared Mahalanobis distance of `point` to the mean of class `c`.
    double Distance(const double* point, std::size_t c, std::vector<double>& work) const {
        const std::size_t d = dimensions;
        work.resize(2 * d);
        for (std::size_t r = 0; r < d; ++r) work[r] = point[r] - means[c * d + r];
        Whiten(work.data(), work.data() + d);
        double distance = 0;
        for (std::size_t r = 0; r < d; ++r) distance += work[d + r] * work[d + r];
        return distance;
    }

    /// The linear discriminants: per class, weights (covariance^-1 times its
    /// mean) and a bias (-mean . weights / 2 + the log of its share of the
    /// cases), a row of weights per class.
    void Discriminants(std::vector<double>& weights, std::vector<double>& biases) const {
        const std::size_t d = dimensions, numClasses = counts.size();
        double total = 0;
        for (double n : counts) total += n;
        weights.assign(numClasses * d, 0.0);
        biases.assign(numClasses, 0.0);
        std::vector<double> y(d);
        for (std::size_t c = 0; c < numClasses; ++c) {
            Whiten(&means[c * d], y.data());
            // Back substitution with the transposed factor.
            double* w = &weights[c * d];
            for (std::size_t a = d; a-- > 0;) {
                double sum = y[a];
                for (std::size_t k = a + 1; k < d; ++k) sum -= factor[k * d + a] * w[k];
                w[a] = sum / factor[a * d + a];
            }
            double product = 0;
            for (std::size_t r = 0; r < d; ++r) product += means[c * d + r] * w[r];
            biases[c] =
                -product / 2 + (counts[c] > 0 ? std::log(counts[c] / total) : -std::numeric_limits<double>::infinity());
        }
    }
};

/// The index of the smallest of `distances` that is not NaN, the first on a
/// tie; the size when all are NaN.
std::size_t Smallest(const std::vector<double>& distances) {
    std::size_t best = distances.size();
    for (std::size_t c = 0; c < distances.size(); ++c)
        if (distances[c] == distances[c] && (best == distances.size() || distances[c] < distances[best])) best = c;
    return best;
}

/// The linear scores of `point`: per class, its weights times the point in
/// register order, plus its bias.
void LinearScores(const double* point, const std::vector<double>& weights, const std::vector<double>& biases,
                  unsigned dimensions, std::vector<double>& scores) {
    scores.assign(biases.size(), 0.0);
    for (std::size_t c = 0; c < biases.size(); ++c) {
        double sum = 0;
        for (std::size_t r = 0; r < dimensions; ++r) sum += weights[c * dimensions + r] * point[r];
        scores[c] = sum + biases[c];
    }
}

/// The class of the largest of `scores` that is not NaN, the first on a
/// tie; the size when all are NaN.
std::size_t Largest(const std::vector<double>& scores) {
    std::size_t best = scores.size();
    for (std::size_t c = 0; c < scores.size(); ++c)
        if (scores[c] == scores[c] && (best == scores.size() || scores[c] > scores[best])) best = c;
    return best;
}

/// The rules fitted on covariances: the nearest class mean by Mahalanobis
/// distance or the largest linear discriminant (both under the pooled
/// covariance), or the largest quadratic discriminant (under each class's
/// own).
enum class CovarianceRule { mahalanobis, linear, quadratic };

/// What the quadratic discriminants learn from the training cases'
/// registers: each class's mean, the lower Cholesky factor of its own
/// covariance (shrunk as the pooled one is), and its bias: minus half the
/// log determinant of that covariance plus the log of the class's share of
/// the cases. Sums in case order, as for the pooled covariance.
struct ClassCovariances {
    unsigned dimensions = 0;
    std::vector<double> means;    ///< a row per class, NaN for a class without cases
    std::vector<double> factors;  ///< a dimensions x dimensions factor per class, one after another
    std::vector<double> biases;   ///< one per class

    /// As PooledCovariance::Fit, a covariance per class.
    void Fit(const std::vector<double>& points, const std::vector<unsigned>& classes, unsigned numClasses,
             unsigned numDimensions, Shrinkage shrink, const std::vector<double>& weights = {}) {
        FitRows(*this, points, classes, numClasses, numDimensions, shrink, weights);
    }

    /// The same from `count` points as `points` shows them, over `copies`
    /// of them when set.
    void Fit(const PointView& points, const unsigned* classes, std::size_t count, unsigned numClasses,
             unsigned numDimensions, Shrinkage shrink, const WeightedCopies* copies = nullptr) {
        dimensions = numDimensions;
        const std::size_t d = dimensions;
        std::vector<double> counts(numClasses, 0.0), fourth(numClasses, 0.0), usedWeight(numClasses, 0.0);
        if (copies == nullptr)
            ClassMeans(points, classes, count, numClasses, dimensions, means);
        else
            WeightedClassMeans(points, classes, *copies, numClasses, dimensions, means, counts);
        counts.assign(numClasses, 0.0);
        DeviationScratch& scratch = DeviationScratch::Local();
        scratch.Find(points, classes, count, numClasses, dimensions, means);
        std::vector<std::vector<std::size_t>> used(numClasses);
        // Under Shrinkage::ledoitWolfCommon: a register that holds one value
        // on every training case tells no class from another; shrunk towards
        // each class's own mean variance it would add a different log
        // variance to each class's bias (an output register the program
        // never writes favoured the tightest class). It gets a variance of 1
        // in every class instead.
        const bool common = shrink == Shrinkage::ledoitWolfCommon;
        std::vector<bool> constant(d, true);
        std::size_t first = count;
        ForCases(copies, count, [&](std::size_t i, double weight) {
            const unsigned c = classes[i];
            if (c >= numClasses) return;
            counts[c] += weight;
            if (!scratch.finite[i]) return;
            used[c].push_back(i);
            usedWeight[c] += weight;
            fourth[c] += weight * (scratch.squares[i] * scratch.squares[i]);
            if (!common) return;
            if (first == count) first = i;
            for (std::size_t r = 0; r < d; ++r) constant[r] = constant[r] && points.At(i, r) == points.At(first, r);
        });
        if (copies != nullptr) scratch.Weigh(*copies);
        double total = 0;
        for (double n : counts) total += n;
        factors.clear();
        biases.assign(numClasses, 0.0);
        // Under Shrinkage::ledoitWolfCommon, one weight and one scale for
        // every class, each the mean of the classes' own weighed by their
        // cases: a direction in which no class varies (a register copying
        // another, or a feature beside the registers) then gets the same
        // variance in each.
        ShrinkTarget target{0, 0};
        double usedTotal = 0;
        std::vector<double> covariance;
        std::vector<std::vector<double>> kept(common ? numClasses : 0);
        for (std::size_t c = 0; c < numClasses && common; ++c) {
            scratch.Covariance(used[c], dimensions, kept[c]);
            covariance = kept[c];
            const double n = usedWeight[c];
            ShrinkTarget own;
            ShrunkFactor(covariance, d, n, fourth[c], shrink, &constant, &own);
            target.weight += n * own.weight;
            target.scale += n * own.scale;
            usedTotal += n;
        }
        if (usedTotal > 0) {
            target.weight /= usedTotal;
            target.scale /= usedTotal;
        } else {
            target = ShrinkTarget{shrinkage, 1};
        }
        for (std::size_t c = 0; c < numClasses; ++c) {
            if (common)
                covariance.swap(kept[c]);
            else
                scratch.Covariance(used[c], dimensions, covariance);
            const double n = usedWeight[c];
            const std::vector<double> factor =
                common ? ShrunkFactor(covariance, d, n, fourth[c], shrink, &constant, nullptr, &target)
                       : ShrunkFactor(covariance, d, n, fourth[c], shrink);
            factors.insert(factors.end(), factor.begin(), factor.end());
            double halfLogDeterminant = 0;
            for (std::size_t a = 0; a < d; ++a) halfLogDeterminant += std::log(factor[a * d + a]);
            biases[c] = -halfLogDeterminant + (counts[c] > 0 ? std::log(counts[c] / total) : -infinity);
        }
    }

    /// The discriminant of class `c` at `point`: its bias less half the
    /// squared Mahalanobis distance to its mean under its covariance.
    double Score(const double* point, std::size_t c, std::vector<double>& work) const {
        const std::size_t d = dimensions;
        work.resize(2 * d);
        for (std::size_t r = 0; r < d; ++r) work[r] = point[r] - means[c * d + r];
        Solve(&factors[c * d * d], d, work.data(), work.data() + d);
        double distance = 0;
        for (std::size_t r = 0; r < d; ++r) distance += work[d + r] * work[d + r];
        return biases[c] - 0.5 * distance;
    }
};

/// A rule fitted on covariances as the vector lanes score it, and what it
/// was fitted to (which `lanes` points into).
struct FittedRule {
    PooledCovariance pooled;
    ClassCovariances own;
    std::vector<double> weights, biases;
    CovarianceLanes::Rule lanes{CovarianceLanes::Choice::nearest, 0, 0, nullptr, nullptr, nullptr, nullptr};

    /// `rule` fitted with `shrink` on `count` cases of `d` registers (case
    /// i of row `rows[i]` below `numRows`), over `copies` when set.
    void Fit(CovarianceRule rule, Shrinkage shrink, const PointView& view, const unsigned* rows, std::size_t count,
             unsigned numRows, unsigned d, const WeightedCopies* copies = nullptr) {
        lanes = CovarianceLanes::Rule{CovarianceLanes::Choice::nearest, d, numRows, nullptr, nullptr, nullptr, nullptr};
        if (rule == CovarianceRule::quadratic) {
            own.Fit(view, rows, count, numRows, d, shrink, copies);
            lanes.choice = CovarianceLanes::Choice::quadratic;
            lanes.means = own.means.data();
            lanes.factors = own.factors.data();
            lanes.biases = own.biases.data();
            return;
        }
        pooled.Fit(view, rows, count, numRows, d, shrink, copies);
        if (rule == CovarianceRule::linear) {
            pooled.Discriminants(weights, biases);
            lanes.choice = CovarianceLanes::Choice::linear;
            lanes.weights = weights.data();
            lanes.biases = biases.data();
        } else {
            lanes.means = pooled.means.data();
            lanes.factors = pooled.factor.data();
        }
    }
};

/// The misses of `rule` fitted with `shrink` on the `count` cases it
/// classifies (register r of case i at `points[r * stride + i]`, case i of
/// class `classes[i]`), each class present a row of the fit, in ascending
/// order: a class number far beyond the others costs nothing, and a class
/// without cases could never be chosen anyway.
std::uint64_t FittedMisses(CovarianceRule rule, Shrinkage shrink, const double* points, std::size_t stride,
                           const unsigned* classes, std::size_t count, unsigned d) {
    // No register: no distance, and no class for any case.
    if (d == 0) return count;
    std::vector<unsigned> present;
    std::vector<std::size_t> caseRows;
    Quorin::CentroidFitnessMeasure<double>::ClassRows(classes, count, present, caseRows);
    const std::vector<unsigned> rows(caseRows.begin(), caseRows.end());
    const std::vector<std::int64_t> laneRows(caseRows.begin(), caseRows.end());
    FittedRule fitted;
    fitted.Fit(rule, shrink, PointView{points, 1, stride}, rows.data(), count, static_cast<unsigned>(present.size()),
               d);
    return CovarianceLanes::Misses(fitted.lanes, points, stride, laneRows.data(), count);
}

/// Which of the cases FittedMisses takes (each of weight `weights[i]`, see
/// Quorin::detail::CaseWeight) `rule` misclassifies, fitted on their
/// weighted copies: the rows are the classes of the cases of weight, in
/// ascending order, and a case of no weight is never missed. The lanes
/// choose each case's row as they do in FittedMisses, so the copies of a
/// case of whole weight w fitted and classified there miss exactly when it
/// does.
std::vector<bool> WeightedFittedMissed(CovarianceRule rule, Shrinkage shrink, const double* points, std::size_t stride,
                                       const unsigned* classes, std::size_t count, unsigned d,
                                       const std::vector<double>& weights) {
    const auto weighs = [&weights](std::size_t i) { return Quorin::detail::CaseWeight(weights, i) > 0; };
    std::vector<bool> missed(count, false);
    std::vector<unsigned> present;
    std::vector<std::size_t> caseRows;
    Quorin::detail::WeighedClassRows(classes, count, weights, present, caseRows);
    const std::vector<unsigned> rows(caseRows.begin(), caseRows.end());
    // No register: no distance, and no class for any case.
    std::vector<std::int64_t> chosen(count, static_cast<std::int64_t>(present.size()));
    const WeightedCopies copies(weights, count);
    FittedRule fitted;
    if (d > 0) {
        fitted.Fit(rule, shrink, PointView{points, 1, stride}, rows.data(), count,
                   static_cast<unsigned>(present.size()), d, &copies);
        CovarianceLanes::Choose(fitted.lanes, points, stride, count, chosen);
    }
    for (std::size_t i = 0; i < count; ++i) missed[i] = weighs(i) && chosen[i] != static_cast<std::int64_t>(rows[i]);
    return missed;
}

/// The misses of `Rule` fitted on the cases it scores: it keeps each case's
/// output registers and, once all are in, fits the rule on them and counts
/// the cases it misclassifies. Every sum in case order and every case's
/// score in its own order, so the same cases give the same bits on any
/// path and thread.
template <CovarianceRule Rule, Shrinkage Shrink = Shrinkage::tenth>
class CovarianceFitnessMeasure : public Quorin::PointsFitnessMeasure<double> {
public:
    explicit CovarianceFitnessMeasure(Quorin::Config<double>* configuration)
        : Quorin::PointsFitnessMeasure<double>(configuration) {}

    static Quorin::IFitnessMeasure<double>* Make(Quorin::Config<double>* configuration) {
        return new CovarianceFitnessMeasure(configuration);
    }
    Quorin::IFitnessMeasure<double>* Clone() const override { return new CovarianceFitnessMeasure(*this); }

    std::uint64_t PointMisses(const double* points, std::size_t stride, const unsigned* classes, std::size_t count,
                              unsigned dimensions) const override {
        return FittedMisses(Rule, Shrink, points, stride, classes, count, dimensions);
    }
};

/// CovarianceFitnessMeasure with case i of an evaluation counted
/// `config->caseWeights[i]` times, as the weighted copies of
/// WeightedFittedMissed: a miss adds the case's weight as the library's
/// weighted measures add it, so a case of whole weight w scores as w copies
/// of it in its place would, bit for bit. It fits and classifies in the
/// vector lanes as the unweighted one does, but the compiled path never
/// reuses its fitness.
template <CovarianceRule Rule, Shrinkage Shrink = Shrinkage::tenth>
class WeightedCovarianceFitnessMeasure : public Quorin::PointsFitnessMeasure<double> {
public:
    explicit WeightedCovarianceFitnessMeasure(Quorin::Config<double>* configuration)
        : Quorin::PointsFitnessMeasure<double>(configuration) {}

    static Quorin::IFitnessMeasure<double>* Make(Quorin::Config<double>* configuration) {
        return new WeightedCovarianceFitnessMeasure(configuration);
    }
    Quorin::IFitnessMeasure<double>* Clone() const override { return new WeightedCovarianceFitnessMeasure(*this); }

    bool CountsMisses() const override { return false; }

    void AddPoints(const double* points, std::size_t stride, const unsigned* classes, std::size_t count,
                   unsigned dimensions) override {
        const std::vector<double>& weights = config->caseWeights;
        const std::vector<bool> missed =
            WeightedFittedMissed(Rule, Shrink, points, stride, classes, count, dimensions, weights);
        for (std::size_t i = 0; i < count; ++i)
            if (missed[i]) AddWeightedMiss(Quorin::detail::CaseWeight(weights, i));
    }

    /// The cases missed, each once.
    std::uint64_t PointMisses(const double* points, std::size_t stride, const unsigned* classes, std::size_t count,
                              unsigned dimensions) const override {
        const std::vector<bool> missed =
            WeightedFittedMissed(Rule, Shrink, points, stride, classes, count, dimensions, config->caseWeights);
        return static_cast<std::uint64_t>(std::count(missed.begin(), missed.end(), true));
    }
};

/// Reads `root[key]` as `rows` rows of `columns` numbers (or "nan", "inf",
/// "-inf"), row by row into `values`.
void ReadMatrix(const json& root, const char* key, std::size_t rows, std::size_t columns, std::vector<double>& values) {
    values.clear();
    const json matrix = root.value(key, json());
    const std::string name = std::string("\"") + key + "\"";
    if (!matrix.is_array() || matrix.size() != rows)
        throw std::invalid_argument(name + " must hold " + std::to_string(rows) + " rows");
    for (std::size_t c = 0; c < rows; ++c) {
        const std::string where = name + "[" + std::to_string(c) + "]";
        if (!matrix[c].is_array() || matrix[c].size() != columns)
            throw std::invalid_argument(where + " must hold " + std::to_string(columns) + " values");
        for (std::size_t r = 0; r < columns; ++r)
            values.push_back(ReadCentroidValue(matrix[c][r], where + "[" + std::to_string(r) + "]"));
    }
}

/// Reads `root`'s "biases", one value per class (or "nan", "inf", "-inf").
void ReadBiases(const json& root, std::size_t numClasses, std::vector<double>& biases) {
    const json saved = root.value("biases", json());
    if (!saved.is_array() || saved.size() != numClasses)
        throw std::invalid_argument("\"biases\" must hold a value per class");
    biases.clear();
    for (std::size_t c = 0; c < saved.size(); ++c)
        biases.push_back(ReadCentroidValue(saved[c], "\"biases\"[" + std::to_string(c) + "]"));
}

json SavedBiases(const std::vector<double>& biases) {
    json saved = json::array();
    for (double b : biases) saved.push_back(CentroidValue(b));
    return saved;
}

json SavedMatrix(const std::vector<double>& values, std::size_t columns) {
    json rows = json::array();
    for (std::size_t c = 0; columns > 0 && c * columns < values.size(); ++c) {
        json row = json::array();
        for (std::size_t r = 0; r < columns; ++r) row.push_back(CentroidValue(values[c * columns + r]));
        rows.push_back(row);
    }
    return rows;
}

/// What the covariance readouts share: their fitness is the misses of the
/// rule `Rule` fitted on the cases being scored, over every case at once.
template <CovarianceRule Rule, class Base = IReadout>
class CovarianceReadout : public Base {
public:
    explicit CovarianceReadout(Shrinkage how) : shrink(how) {}

    /// With case weights in `config`, its measure counts them.
    void Configure(Quorin::Config<double>& config, double, double) const override {
        if (!config.caseWeights.empty()) {
            config.measureFactory = shrink == Shrinkage::ledoitWolfCommon
                                        ? &WeightedCovarianceFitnessMeasure<Rule, Shrinkage::ledoitWolfCommon>::Make
                                    : shrink == Shrinkage::ledoitWolf
                                        ? &WeightedCovarianceFitnessMeasure<Rule, Shrinkage::ledoitWolf>::Make
                                        : &WeightedCovarianceFitnessMeasure<Rule>::Make;
            return;
        }
        config.measureFactory =
            shrink == Shrinkage::ledoitWolfCommon ? &CovarianceFitnessMeasure<Rule, Shrinkage::ledoitWolfCommon>::Make
            : shrink == Shrinkage::ledoitWolf     ? &CovarianceFitnessMeasure<Rule, Shrinkage::ledoitWolf>::Make
                                                  : &CovarianceFitnessMeasure<Rule>::Make;
    }
    bool Shrinks() const override { return true; }
    bool FitnessCountsMisses() const override { return true; }
    const char* OneProcessOnly() const override {
        return "the class means and the covariance are sums over every case";
    }

protected:
    Shrinkage shrink;
};

/// The nearest class mean of the output registers by Mahalanobis distance,
/// under the pooled within-class covariance shrunk towards a multiple of the
/// identity (the lowest class on a tie, NaN never nearest; none: "other").
/// Its scores are the squared distances, negated. Scored by the misses of
/// the rule fitted on the cases being scored.
class MahalanobisReadout : public CovarianceReadout<CovarianceRule::mahalanobis> {
public:
    explicit MahalanobisReadout(Shrinkage how) : CovarianceReadout(how) {}

    std::string ExportIncludes() const override { return "#include <limits>\n"; }
    bool PredictsRegisterIndex() const override { return false; }
    const char* Name() const override { return "mahalanobis"; }
    std::unique_ptr<IReadout> Clone() const override { return std::make_unique<MahalanobisReadout>(*this); }

    void Classify(Predictions& predictions) const override {
        for (std::size_t i = 0; i < predictions.classes.size(); ++i) {
            std::vector<double> distances = Scores(predictions.registers[i]);
            for (double& distance : distances) distance = -distance;
            predictions.classes[i] = static_cast<unsigned>(Smallest(distances));
        }
    }

    std::vector<double> Scores(const std::vector<double>& registers) const override {
        std::vector<double> scores(numClasses, std::numeric_limits<double>::quiet_NaN());
        if (registers.size() != fitted.dimensions || registers.empty()) return scores;
        std::vector<double> work;
        for (std::size_t c = 0; c < numClasses; ++c) scores[c] = -fitted.Distance(registers.data(), c, work);
        return scores;
    }

    void Save(nlohmann::ordered_json& model) const override {
        model["centroids"] = SavedMatrix(fitted.means, fitted.dimensions);
        model["cholesky"] = SavedMatrix(fitted.factor, fitted.dimensions);
    }

    const char* ExportRegistersRole() const override {
        return ", a point whose nearest class mean names the class. Throws\n";
    }
    const char* ListingRule() const override {
        return "the class is that of the nearest training mean by Mahalanobis distance";
    }

    void ExportData(std::ostream& out, const std::string& scores, unsigned numOutputs) const override {
        out << "/// The mean of Registers over each class's training cases, a row per class.\n";
        ExportMatrix(out, "centroids", "numClasses", scores, fitted.means, numClasses, numOutputs);
        out << "/// The lower Cholesky factor of the shrunk pooled covariance of Registers.\n";
        ExportMatrix(out, "cholesky", scores, scores, fitted.factor, numOutputs, numOutputs);
    }

    void ExportScores(std::ostream& out, const std::string& scores) const override {
        ExportNearestScores(out, PointCall(), [&] { ExportDistance(out, scores); });
    }

    void ExportPredict(std::ostream& out, const std::string& scores) const override {
        out << "/// The class predicted for the raw `features`: the class whose mean is\n";
        out << "/// nearest to Registers by Mahalanobis distance (the lowest class on a tie,\n";
        out << "/// a NaN distance never nearest), or numClasses when no distance is a\n";
        out << "/// number. Throws std::invalid_argument unless `features` holds\n";
        out << "/// numFeatures values.\n";
        ExportNearestPredict(out, PointCall(), [&] { ExportDistance(out, scores); });
    }

private:
    /// model.h: `distance`, the squared Mahalanobis distance of the
    /// registers `r` to the mean of class `c`, as Scores computes it.
    void ExportDistance(std::ostream& out, const std::string& scores) const {
        ExportSquaredDistance(out, scores, "cholesky");
    }

protected:
    void FitRule(const Predictions& training, const std::vector<unsigned>& classes,
                 const std::vector<double>& caseWeights) override {
        unsigned d = 0;
        const std::vector<double> points = Flat(training, d);
        fitted.Fit(points, classes, numClasses, d, shrink, caseWeights);
    }

    void LoadRule(const json& root, unsigned numOutputs) override {
        fitted = PooledCovariance();
        fitted.dimensions = numOutputs;
        ReadMatrix(root, "centroids", numClasses, numOutputs, fitted.means);
        ReadMatrix(root, "cholesky", numOutputs, numOutputs, fitted.factor);
        fitted.counts.assign(numClasses, 0.0);
    }

private:
    PooledCovariance fitted;
};

/// The logistic regression's iteration limit and the largest gradient entry
/// at which it counts as converged.
constexpr int maxLogisticIterations = 500;
constexpr double gradientTolerance = 1e-7;

/// A rule that scores each class by a linear function of the output
/// registers, fitted on the training cases: a case goes to the class of the
/// largest score, the first on a tie, NaN never (none: "other"). What the
/// rules of this form share: their scores, model.json's "weights" and
/// "biases", and model.h's Predict.
class LinearRule : public IReadout {
public:
    void Classify(Predictions& predictions) const override {
        for (std::size_t i = 0; i < predictions.classes.size(); ++i) {
            const std::vector<double> scores = Scores(predictions.registers[i]);
            predictions.classes[i] = static_cast<unsigned>(Largest(scores));
        }
    }

    std::vector<double> Scores(const std::vector<double>& registers) const override {
        std::vector<double> scores(numClasses, std::numeric_limits<double>::quiet_NaN());
        if (registers.size() != dimensions || registers.empty() || biases.size() != numClasses) return scores;
        LinearScores(registers.data(), weights, biases, dimensions, scores);
        return scores;
    }

    void Save(nlohmann::ordered_json& model) const override {
        model["weights"] = SavedMatrix(weights, dimensions);
        model["biases"] = SavedBiases(biases);
    }

    std::string ExportIncludes() const override { return "#include <limits>\n"; }
    bool PredictsRegisterIndex() const override { return false; }

    void ExportData(std::ostream& out, const std::string& scores, unsigned numOutputs) const override {
        out << "/// The weights of each class's " << ScoreName() << ", a row per class.\n";
        ExportMatrix(out, "weights", "numClasses", scores, weights, numClasses, numOutputs);
        out << "/// The bias of each class's " << ScoreName() << ".\n";
        ExportMatrix(out, "biases", "1", "numClasses", biases, 1, numClasses);
    }

    void ExportScores(std::ostream& out, const std::string& scores) const override {
        ExportScoresOpening(out, PointCall());
        out << "    for (unsigned c = 0; c < numClasses; ++c) {\n";
        out << "        double sum = 0.0;\n";
        out << "        for (unsigned i = 0; i < " << scores << "; ++i) sum += weights[c][i] * r[i];\n";
        out << "        s[c] = sum + biases[0][c];\n";
        out << "    }\n";
        out << "    return s;\n}\n\n";
    }

    void ExportPredict(std::ostream& out, const std::string& scores) const override {
        out << PredictComment();
        out << "inline unsigned Predict(const std::vector<double>& features) {\n";
        out << "    const std::vector<double> r = " << PointCall() << ";\n";
        out << "    unsigned best = numClasses;\n";
        out << "    double bestScore = 0.0;\n";
        out << "    for (unsigned c = 0; c < numClasses; ++c) {\n";
        out << "        double sum = 0.0;\n";
        out << "        for (unsigned i = 0; i < " << scores << "; ++i) sum += weights[c][i] * r[i];\n";
        out << "        const double score = sum + biases[0][c];\n";
        out << "        if (score == score && (best == numClasses || score > bestScore)) {\n";
        out << "            best = c;\n";
        out << "            bestScore = score;\n";
        out << "        }\n";
        out << "    }\n";
        out << "    return best;\n";
        out << "}\n\n";
    }

protected:
    /// What a class's score is, in model.h's comments.
    virtual const char* ScoreName() const = 0;
    /// model.h's comment on Predict.
    virtual const char* PredictComment() const = 0;

    void LoadRule(const json& root, unsigned numOutputs) override {
        dimensions = numOutputs;
        ReadMatrix(root, "weights", numClasses, numOutputs, weights);
        ReadBiases(root, numClasses, biases);
    }

    std::vector<double> weights, biases;
    unsigned dimensions = 0;
};

/// Linear discriminants of the output registers (shrinkage linear
/// discriminant analysis): fitted from the class means and the shrunk
/// pooled covariance, a case goes to the class of the largest score, the
/// first on a tie, NaN never (none: "other"). Scored by the misses of the
/// discriminants fitted on the cases being scored.
class LinearReadout : public CovarianceReadout<CovarianceRule::linear, LinearRule> {
public:
    explicit LinearReadout(Shrinkage how) : CovarianceReadout(how) {}

    const char* Name() const override { return "lda"; }
    std::unique_ptr<IReadout> Clone() const override { return std::make_unique<LinearReadout>(*this); }

    const char* ExportRegistersRole() const override {
        return ", a point whose largest linear discriminant names the class. Throws\n";
    }
    const char* ListingRule() const override {
        return "the class is that of the largest linear discriminant fitted on the training cases";
    }

protected:
    const char* ScoreName() const override { return "linear discriminant"; }
    const char* PredictComment() const override {
        return "/// The class predicted for the raw `features`: the class of the largest\n"
               "/// linear discriminant of Registers (the first on a tie, a NaN score never\n"
               "/// largest), or numClasses when no score is a number. Throws\n"
               "/// std::invalid_argument unless `features` holds numFeatures values.\n";
    }

    void FitRule(const Predictions& training, const std::vector<unsigned>& classes,
                 const std::vector<double>& caseWeights) override {
        const std::vector<double> points = Flat(training, dimensions);
        PooledCovariance fitted;
        fitted.Fit(points, classes, numClasses, dimensions, shrink, caseWeights);
        fitted.Discriminants(weights, biases);
    }
};

/// Quadratic discriminants of the output registers: each class's mean and
/// its own covariance, shrunk towards its mean variance times the identity,
/// score a case by the class's bias less half its squared Mahalanobis
/// distance; a case goes to the class of the largest score, the first on a
/// tie, NaN never (none: "other"). Scored by the misses of the
/// discriminants fitted on the cases being scored.
class QuadraticReadout : public CovarianceReadout<CovarianceRule::quadratic> {
public:
    explicit QuadraticReadout(Shrinkage how) : CovarianceReadout(how) {}

    const char* Name() const override { return "qda"; }
    std::unique_ptr<IReadout> Clone() const override { return std::make_unique<QuadraticReadout>(*this); }
    std::string ExportIncludes() const override { return "#include <limits>\n"; }
    bool PredictsRegisterIndex() const override { return false; }

    void Classify(Predictions& predictions) const override {
        for (std::size_t i = 0; i < predictions.classes.size(); ++i)
            predictions.classes[i] = static_cast<unsigned>(Largest(Scores(predictions.registers[i])));
    }

    std::vector<double> Scores(const std::vector<double>& registers) const override {
        std::vector<double> scores(numClasses, std::numeric_limits<double>::quiet_NaN());
        if (registers.size() != fitted.dimensions || registers.empty() || fitted.biases.size() != numClasses)
            return scores;
        std::vector<double> work;
        for (std::size_t c = 0; c < numClasses; ++c) scores[c] = fitted.Score(registers.data(), c, work);
        return scores;
    }

    void Save(nlohmann::ordered_json& model) const override {
        model["centroids"] = SavedMatrix(fitted.means, fitted.dimensions);
        model["cholesky"] = SavedMatrix(fitted.factors, fitted.dimensions);
        model["biases"] = SavedBiases(fitted.biases);
    }

    const char* ExportRegistersRole() const override {
        return ", a point whose largest quadratic discriminant names the class. Throws\n";
    }
    const char* ListingRule() const override {
        return "the class is that of the largest quadratic discriminant fitted on the training cases";
    }

    void ExportData(std::ostream& out, const std::string& scores, unsigned numOutputs) const override {
        out << "/// The mean of Registers over each class's training cases, a row per class.\n";
        ExportMatrix(out, "centroids", "numClasses", scores, fitted.means, numClasses, numOutputs);
        out << "/// The lower Cholesky factor of each class's shrunk covariance of Registers,\n";
        out << "/// " << scores << " rows per class.\n";
        ExportMatrix(out, "cholesky", "numClasses * " + scores, scores, fitted.factors,
                     std::size_t(numClasses) * numOutputs, numOutputs);
        out << "/// Each class's bias: minus half the log determinant of its covariance\n";
        out << "/// plus the log of its share of the training cases.\n";
        ExportMatrix(out, "biases", "1", "numClasses", fitted.biases, 1, numClasses);
    }

    void ExportPredict(std::ostream& out, const std::string& scores) const override {
        out << "/// The class predicted for the raw `features`: the class of the largest\n";
        out << "/// quadratic discriminant of Registers, its bias less half the squared\n";
        out << "/// Mahalanobis distance to its mean (the first on a tie, a NaN score never\n";
        out << "/// largest), or numClasses when no score is a number. Throws\n";
        out << "/// std::invalid_argument unless `features` holds numFeatures values.\n";
        out << "inline unsigned Predict(const std::vector<double>& features) {\n";
        out << "    const std::vector<double> r = " << PointCall() << ";\n";
        out << "    unsigned best = numClasses;\n";
        out << "    double bestScore = 0.0;\n";
        out << "    for (unsigned c = 0; c < numClasses; ++c) {\n";
        ExportDiscriminant(out, scores);
        out << "        if (score == score && (best == numClasses || score > bestScore)) {\n";
        out << "            best = c;\n";
        out << "            bestScore = score;\n";
        out << "        }\n";
        out << "    }\n";
        out << "    return best;\n";
        out << "}\n\n";
    }

    void ExportScores(std::ostream& out, const std::string& scores) const override {
        ExportScoresOpening(out, PointCall());
        out << "    for (unsigned c = 0; c < numClasses; ++c) {\n";
        ExportDiscriminant(out, scores);
        out << "        s[c] = score;\n";
        out << "    }\n";
        out << "    return s;\n}\n\n";
    }

protected:
    void FitRule(const Predictions& training, const std::vector<unsigned>& classes,
                 const std::vector<double>& caseWeights) override {
        unsigned d = 0;
        const std::vector<double> points = Flat(training, d);
        fitted.Fit(points, classes, numClasses, d, shrink, caseWeights);
    }

    void LoadRule(const json& root, unsigned numOutputs) override {
        fitted = ClassCovariances();
        fitted.dimensions = numOutputs;
        ReadMatrix(root, "centroids", numClasses, numOutputs, fitted.means);
        ReadMatrix(root, "cholesky", std::size_t(numClasses) * numOutputs, numOutputs, fitted.factors);
        ReadBiases(root, numClasses, fitted.biases);
    }

private:
    /// model.h's `score` of class `c` of the values in `r`, in the order of
    /// ClassCovariances::Score's arithmetic, so Predict and Scores agree
    /// with quorin predict bit for bit.
    static void ExportDiscriminant(std::ostream& out, const std::string& scores) {
        out << "        const double(*factor)[" << scores << "] = &cholesky[c * " << scores << "];\n";
        ExportSquaredDistance(out, scores, "factor");
        out << "        const double score = biases[0][c] - 0.5 * distance;\n";
    }

    ClassCovariances fitted;
};

/// The weights, then the bias, of each class's score of a multinomial
/// logistic regression on `points` (`dimensions` values per case, case i
/// of row `rows[i]` below `numRows` and weight `factors[i]`, empty: each
/// 1, the weights summing to `totalWeight`), minimising the weighted mean
/// negative log likelihood plus `penalty` / 2 times the squared weights. Limited-memory
/// BFGS from zero with a backtracking line search: no random start, and
/// every sum in case order, so the same cases give the same bits, on any
/// number of `threads`.
std::vector<double> LogisticWeights(const std::vector<double>& points, const std::vector<unsigned>& rows,
                                    const std::vector<double>& factors, double totalWeight, std::size_t numRows,
                                    std::size_t dimensions, double penalty, unsigned threads) {
    const std::size_t n = rows.size(), d = dimensions, k = numRows, width = d + 1, size = k * width;
    // Below this much work an objective runs on the calling thread alone.
    constexpr double workPerThread = 2e5;
    threads = static_cast<unsigned>(
        std::max(1.0, std::min<double>(threads, std::floor(double(n) * double(k) * double(width) / workPerThread))));
    // Each case's scores are its own, and each gradient entry sums its
    // cases in order: the cases are split into blocks for the scores, the
    // entries into blocks of classes and registers for the gradient, and
    // neither split changes a bit.
    constexpr std::size_t casesPerBlock = 256;
    const std::size_t caseBlocks = (n + casesPerBlock - 1) / casesPerBlock;
    const std::size_t classBlocks = std::max<std::size_t>(1, std::min<std::size_t>(k, threads));
    const std::size_t registerBlocks = std::min<std::size_t>(width, (threads + classBlocks - 1) / classBlocks);
    std::vector<double> residuals(n * k), terms(n), weights(d * k), biases(k);
    std::vector<std::vector<double>> scratch(threads, std::vector<double>(2 * k));
    // The objective at `theta` and its gradient into `gradient`.
    const auto objective = [&](const std::vector<double>& theta, std::vector<double>& gradient) {
        // The weights register by register, a class in each lane.
        for (std::size_t c = 0; c < k; ++c) {
            for (std::size_t r = 0; r < d; ++r) weights[r * k + c] = theta[c * width + r];
            biases[c] = theta[c * width + d];
        }
        Quorin::detail::ParallelFor(threads, caseBlocks, [&](std::size_t block, unsigned slot) {
            double* scores = scratch[slot].data();
            double* p = scores + k;
            const std::size_t last = std::min(n, (block + 1) * casesPerBlock);
            for (std::size_t i = block * casesPerBlock; i < last; ++i) {
                const double* x = &points[i * d];
                for (std::size_t c = 0; c < k; ++c) scores[c] = biases[c];
                for (std::size_t r = 0; r < d; ++r) {
                    const double value = x[r];
                    const double* w = &weights[r * k];
                    for (std::size_t c = 0; c < k; ++c) scores[c] += w[c] * value;
                }
                double top = -infinity;
                for (std::size_t c = 0; c < k; ++c) top = std::max(top, scores[c]);
                double total = 0;
                for (std::size_t c = 0; c < k; ++c) total += p[c] = std::exp(scores[c] - top);
                terms[i] = top + std::log(total) - scores[rows[i]];
                double* residual = &residuals[i * k];
                for (std::size_t c = 0; c < k; ++c) residual[c] = p[c] / total - (c == rows[i] ? 1.0 : 0.0);
                if (factors.empty()) continue;
                terms[i] *= factors[i];
                for (std::size_t c = 0; c < k; ++c) residual[c] *= factors[i];
            }
        });
        gradient.assign(size, 0.0);
        Quorin::detail::ParallelFor(threads, classBlocks * registerBlocks, [&](std::size_t task, unsigned) {
            const std::size_t cb = task / registerBlocks, rb = task % registerBlocks;
            const std::size_t c0 = cb * k / classBlocks, c1 = (cb + 1) * k / classBlocks;
            const std::size_t r0 = rb * width / registerBlocks, r1 = (rb + 1) * width / registerBlocks;
            const std::size_t w1 = std::min(r1, d);  // the bias, entry d, sums the residuals alone
            for (std::size_t i = 0; i < n; ++i) {
                const double* x = &points[i * d];
                const double* residual = &residuals[i * k];
                for (std::size_t c = c0; c < c1; ++c) {
                    double* g = &gradient[c * width];
                    const double rc = residual[c];
                    for (std::size_t r = r0; r < w1; ++r) g[r] += rc * x[r];
                    if (r1 == width) g[d] += rc;
                }
            }
        });
        double loss = 0;
        for (std::size_t i = 0; i < n; ++i) loss += terms[i];
        const double scale = n > 0 ? 1.0 / totalWeight : 0.0;
        double squares = 0;
        for (std::size_t c = 0; c < k; ++c)
            for (std::size_t r = 0; r < width; ++r) {
                double& g = gradient[c * width + r];
                g *= scale;
                if (r < d) {
                    const double w = theta[c * width + r];
                    squares += w * w;
                    g += penalty * w;
                }
            }
        return loss * scale + penalty / 2 * squares;
    };
    const auto dot = [](const std::vector<double>& a, const std::vector<double>& b) {
        double sum = 0;
        for (std::size_t i = 0; i < a.size(); ++i) sum += a[i] * b[i];
        return sum;
    };
    std::vector<double> theta(size, 0.0), gradient, next(size), nextGradient, direction(size);
    double value = objective(theta, gradient);
    // The last `memory` steps and gradient changes, oldest first.
    constexpr std::size_t memory = 10;
    std::vector<std::vector<double>> steps, changes;
    std::vector<double> alpha(memory);
    for (int iteration = 0; iteration < maxLogisticIterations; ++iteration) {
        double largest = 0;
        for (double g : gradient) largest = std::max(largest, std::fabs(g));
        if (!(largest > gradientTolerance)) break;
        // The two-loop recursion: direction = -H gradient.
        for (std::size_t i = 0; i < size; ++i) direction[i] = -gradient[i];
        for (std::size_t m = steps.size(); m-- > 0;) {
            alpha[m] = dot(steps[m], direction) / dot(steps[m], changes[m]);
            for (std::size_t i = 0; i < size; ++i) direction[i] -= alpha[m] * changes[m][i];
        }
        const double gamma = steps.empty() ? 1.0 / std::max(1.0, largest)
                                           : dot(steps.back(), changes.back()) / dot(changes.back(), changes.back());
        for (double& v : direction) v *= gamma;
        for (std::size_t m = 0; m < steps.size(); ++m) {
            const double beta = dot(changes[m], direction) / dot(steps[m], changes[m]);
            for (std::size_t i = 0; i < size; ++i) direction[i] += (alpha[m] - beta) * steps[m][i];
        }
        double slope = dot(gradient, direction);
        if (!(slope < 0)) {
            // Not downhill, by rounding: start the memory afresh.
            steps.clear();
            changes.clear();
            for (std::size_t i = 0; i < size; ++i) direction[i] = -gradient[i] / std::max(1.0, largest);
            slope = dot(gradient, direction);
        }
        double step = 1, nextValue = value;
        bool accepted = false;
        for (int halving = 0; halving < 60 && !accepted; ++halving, step /= 2) {
            for (std::size_t i = 0; i < size; ++i) next[i] = theta[i] + step * direction[i];
            nextValue = objective(next, nextGradient);
            accepted = nextValue <= value + 1e-4 * step * slope;
        }
        if (!accepted) break;
        std::vector<double> s(size), y(size);
        for (std::size_t i = 0; i < size; ++i) {
            s[i] = next[i] - theta[i];
            y[i] = nextGradient[i] - gradient[i];
        }
        if (dot(s, y) > 0) {
            if (steps.size() == memory) {
                steps.erase(steps.begin());
                changes.erase(changes.begin());
            }
            steps.push_back(std::move(s));
            changes.push_back(std::move(y));
        }
        const bool settled = value - nextValue <= 1e-12 * std::max(1.0, std::fabs(value));
        theta.swap(next);
        gradient.swap(nextGradient);
        value = nextValue;
        if (settled) break;
    }
    return theta;
}

/// A multinomial logistic regression on the output registers, each
/// standardised by its training mean and spread, with an L2 penalty on the
/// weights of one over the number of cases (as a cost of 1 per case would
/// weigh it). The standardisation is folded into the saved weights and
/// biases, so the scores are a linear function of the registers; its
/// probabilities are their softmax, at temperature 1. Fitted only after
/// evolution: no fitness scores with it.
class LogisticReadout : public LinearRule {
public:
    const char* Name() const override { return "logistic"; }
    std::unique_ptr<IReadout> Clone() const override { return std::make_unique<LogisticReadout>(*this); }

    // Never a fitness: the table lists none for it.
    void Configure(Quorin::Config<double>&, double, double) const override {}
    bool FitnessCountsMisses() const override { return false; }
    const char* OneProcessOnly() const override { return "the regression is fitted on every case"; }
    bool FitIterates() const override { return true; }

    const char* ExportRegistersRole() const override {
        return ", a point whose largest logistic score names the class. Throws\n";
    }
    const char* ListingRule() const override {
        return "the class is that of the largest score of a logistic regression fitted on the training cases";
    }

    bool ScoresAreLogOdds() const override { return true; }

protected:
    const char* ScoreName() const override { return "logistic score"; }
    const char* PredictComment() const override {
        return "/// The class predicted for the raw `features`: the class of the largest\n"
               "/// logistic score of Registers (the first on a tie, a NaN score never\n"
               "/// largest), or numClasses when no score is a number. Throws\n"
               "/// std::invalid_argument unless `features` holds numFeatures values.\n";
    }

    void FitRule(const Predictions& training, const std::vector<unsigned>& classes,
                 const std::vector<double>& caseWeights) override {
        const std::vector<double> points = Flat(training, dimensions);
        const std::size_t d = dimensions;
        // The cases of a class whose registers are all finite take part,
        // weighted as their copies (see WeightedCopies).
        const std::size_t count = std::min(classes.size(), training.registers.size());
        const bool weighed = !caseWeights.empty();
        const std::unique_ptr<WeightedCopies> copies(weighed ? new WeightedCopies(caseWeights, count) : nullptr);
        std::vector<std::size_t> used;
        std::vector<double> factors;  // per entry of `used`; empty: each 1
        std::vector<unsigned> present;
        double total = 0;
        ForCases(copies.get(), count, [&](std::size_t i, double factor) {
            bool finite = classes[i] < numClasses;
            for (std::size_t r = 0; r < d && finite; ++r) finite = std::isfinite(points[i * d + r]);
            if (!finite) return;
            used.push_back(i);
            if (weighed) factors.push_back(factor);
            total += factor;
            present.push_back(classes[i]);
        });
        std::sort(present.begin(), present.end());
        present.erase(std::unique(present.begin(), present.end()), present.end());
        const auto factorOf = [&](std::size_t u) { return weighed ? factors[u] : 1.0; };
        const double divisor = total > 0 ? total : 1.0;
        // Mean and spread of each register; a register that is constant or
        // overflows gets no weight.
        std::vector<double> mean(d, 0.0), spread(d, 0.0);
        for (std::size_t r = 0; r < d; ++r) {
            for (std::size_t u = 0; u < used.size(); ++u) mean[r] += factorOf(u) * points[used[u] * d + r];
            mean[r] /= divisor;
            for (std::size_t u = 0; u < used.size(); ++u) {
                const double deviation = points[used[u] * d + r] - mean[r];
                spread[r] += factorOf(u) * (deviation * deviation);
            }
            spread[r] = std::sqrt(spread[r] / divisor);
            if (!std::isfinite(mean[r]) || !(spread[r] > 0) || !std::isfinite(spread[r])) spread[r] = 0;
        }
        std::vector<double> standard(used.size() * d, 0.0);
        std::vector<unsigned> rows(used.size());
        for (std::size_t u = 0; u < used.size(); ++u) {
            const std::size_t i = used[u];
            rows[u] =
                static_cast<unsigned>(std::lower_bound(present.begin(), present.end(), classes[i]) - present.begin());
            for (std::size_t r = 0; r < d; ++r)
                if (spread[r] > 0) standard[u * d + r] = (points[i * d + r] - mean[r]) / spread[r];
        }
        const double penalty = used.empty() ? 0.0 : 1.0 / total;
        const std::vector<double> theta =
            LogisticWeights(standard, rows, factors, total, present.size(), d, penalty, fitThreads);
        // A class without a case never wins.
        weights.assign(std::size_t(numClasses) * d, 0.0);
        biases.assign(numClasses, -infinity);
        for (std::size_t row = 0; row < present.size(); ++row) {
            const std::size_t c = present[row];
            double bias = theta[row * (d + 1) + d];
            for (std::size_t r = 0; r < d; ++r) {
                if (!(spread[r] > 0)) continue;
                const double w = theta[row * (d + 1) + r] / spread[r];
                weights[c * d + r] = w;
                bias -= w * mean[r];
            }
            biases[c] = bias;
        }
    }
};

}  // namespace

Predictions IReadout::Predict(Quorin::MultiClassProgram<double>& program,
                              Quorin::FitnessEnvironment<double>& cases) const {
    return QuorinTool::Predict(program, cases, besideFeatures);
}

void IReadout::Fit(const Predictions& training, const std::vector<unsigned>& classes, unsigned classCount,
                   const std::vector<double>& weights, const TemperatureTermsFn& share) {
    FitClassifier(training, classes, classCount, weights);
    if (ScoresAreLogOdds())
        temperature = 1;
    else
        FitTemperature(training, classes, weights, share);
}

void IReadout::FitClassifier(const Predictions& training, const std::vector<unsigned>& classes, unsigned classCount,
                             const std::vector<double>& weights) {
    numClasses = classCount;
    FitRule(training, classes, weights);
}

void IReadout::Load(const json& root, unsigned classes, unsigned numOutputs) {
    numClasses = classes;
    LoadRule(root, numOutputs);
    temperature = 1;
    if (root.contains("temperature")) {
        const json& value = root["temperature"];
        if (!value.is_number() || !(value.get<double>() > 0) || !std::isfinite(value.get<double>()))
            throw std::invalid_argument("\"temperature\" must be a number above 0");
        temperature = value.get<double>();
    }
}

std::vector<double> IReadout::Probabilities(const std::vector<double>& registers, unsigned predicted) const {
    const std::vector<double> scores = Scores(registers);
    std::vector<double> p;
    if (scores.empty()) return p;
    Softmax(scores, 1 / temperature, p);
    const unsigned target = predicted < scores.size() ? predicted : FirstLargest(scores);
    // Rounding may tie or, for a rule whose choice is not its largest score,
    // reverse what the rule chose: the chosen class is made the first
    // largest, at the cost of an ulp or a swap.
    const unsigned top = FirstLargest(p);
    if (p[top] > p[target]) std::swap(p[top], p[target]);
    for (unsigned c = 0; c < target; ++c)
        if (p[c] >= p[target]) p[c] = std::nextafter(p[target], 0.0);
    return p;
}

void TemperatureCases::Shift() {
    tops.resize(Size());
    for (std::size_t i = 0; i < Size(); ++i) {
        const double* own = scores.data() + i * width;
        double top = -infinity;
        for (std::size_t c = 0; c < width; ++c)
            if (own[c] > top) top = own[c];
        tops[i] = top;
    }
}

void TemperatureCases::Terms(double beta, std::size_t first, std::size_t last, double* terms) const {
    // Softmax's arithmetic for finite scores, in its order, less what does
    // not depend on `beta`. The largest score's term is exp(0), exactly 1,
    // and makes every total at least 1. A chunk of cases at a time, first
    // their powers, then their terms: the cases' chains of operations, each
    // waiting on the last, then overlap.
    constexpr std::size_t chunk = 128;
    std::vector<double> powers(chunk * width), sums(chunk);
    for (std::size_t from = first; from < last; from += chunk) {
        const std::size_t to = std::min(last, from + chunk);
        for (std::size_t i = from; i < to; ++i) {
            const double* own = scores.data() + i * width;
            const double top = tops[i];
            double* power = powers.data() + (i - from) * width;
            double sum = 0;
            for (std::size_t c = 0; c < width; ++c) {
                const double raised = own[c] - top;
                power[c] = raised == 0 ? 1.0 : std::exp(beta * raised);
                sum += power[c];
            }
            sums[i - from] = sum;
        }
        for (std::size_t i = from; i < to; ++i) {
            const double* own = scores.data() + i * width;
            const double* power = powers.data() + (i - from) * width;
            const double sum = sums[i - from];
            double expected = 0;
            for (std::size_t c = 0; c < width; ++c) expected += power[c] / sum * own[c];
            terms[i - first] = expected - own[classes[i]];
        }
    }
}

namespace {

/// exp of each of the `count` values (each at most 0 and above -1e6, as
/// the fit's are) within a few units of the last place, or at most 2^-1021
/// where exp is below 2^-1022: a polynomial, for the estimate.
void NearExps(double* values, std::size_t count) {
    // x = n ln 2 + r, |r| <= ln 2 / 2, the high part of ln 2 exact in n
    // times it; n rounded by the shift into the low bits, where 2^n's
    // exponent is then made, 2^-1022 for any n below. Branch-free, so that
    // the loop takes a vector of values at a time.
    constexpr double log2e = 1.4426950408889634, ln2High = 6.93147180369123816490e-01,
                     ln2Low = 1.90821492927058770002e-10, shift = 6755399441055744.0;
    for (std::size_t j = 0; j < count; ++j) {
        const double x = values[j];
        const double n = (x * log2e + shift) - shift;
        const double r = (x - n * ln2High) - n * ln2Low;
        // Taylor's series to r^13 / 13! (the rest below 5e-18) in pairs of
        // terms, so that the chain of operations is short.
        const double r2 = r * r, r4 = r2 * r2, r8 = r4 * r4;
        const double p01 = 1 + r, p23 = 1.0 / 2 + r * (1.0 / 6), p45 = 1.0 / 24 + r * (1.0 / 120),
                     p67 = 1.0 / 720 + r * (1.0 / 5040), p89 = 1.0 / 40320 + r * (1.0 / 362880),
                     p1011 = 1.0 / 3628800 + r * (1.0 / 39916800), p1213 = 1.0 / 479001600 + r * (1.0 / 6227020800);
        const double p03 = p01 + r2 * p23, p47 = p45 + r2 * p67, p811 = p89 + r2 * p1011;
        const double p = (p03 + r4 * p47) + r8 * (p811 + r4 * p1213);
        const double above = n + 1022;
        const double kept = (above + std::fabs(above)) / 2 - 1022 + shift;
        std::uint64_t bits;
        std::memcpy(&bits, &kept, sizeof bits);
        bits = (bits + 1023) << 52;
        double scale;
        std::memcpy(&scale, &bits, sizeof scale);
        values[j] = p * scale;
    }
}

}  // namespace

double TemperatureCases::Estimate(double beta, const std::vector<double>& weights, double& bound, double& rise) const {
    double total = 0, size = 0, additions = 0;
    rise = 0;
    constexpr std::size_t chunk = 256;
    std::vector<double> powers(chunk * width);
    for (std::size_t from = 0; from < Size(); from += chunk) {
        const std::size_t to = std::min(Size(), from + chunk);
        const double* block = scores.data() + from * width;
        const std::size_t values = (to - from) * width;
        for (std::size_t i = from; i < to; ++i)
            for (std::size_t c = 0; c < width; ++c) {
                const std::size_t j = (i - from) * width + c;
                powers[j] = beta * (block[j] - tops[i]);
            }
        NearExps(powers.data(), values);
        for (std::size_t i = from; i < to; ++i) {
            const double* own = scores.data() + i * width;
            const double* power = powers.data() + (i - from) * width;
            double sum = 0, expected = 0, magnitude = std::fabs(own[classes[i]]);
            for (std::size_t c = 0; c < width; ++c) {
                sum += power[c];
                expected += power[c] * own[c];
                magnitude += std::fabs(own[c]);
            }
            expected /= sum;
            double variance = 0;
            for (std::size_t c = 0; c < width; ++c) variance += power[c] * (own[c] - expected) * (own[c] - expected);
            const double weight = weights.empty() ? 1 : weights[i];
            total += weight * (expected - own[classes[i]]);
            rise += weight * variance / sum;
            size += weight * magnitude;
            additions += Quorin::detail::IsWholeWeight(weight) ? weight : 1;
        }
    }
    // Each term, exact or estimated, is within 3 width + 12 roundings of its
    // magnitude (the unit roundoff times the sizes of its scores): the
    // argument of each exp and the exp (two, or NearExps's error, below
    // 1e-14), the sums and the division, as each probability is at most 1.
    // Each addition of the sum adds a rounding of the whole. The slope of
    // the scores as held, which rises with beta, is the exact one within 8
    // more (the shift's roundings). Twice that for the two sums, and a
    // factor of 16 to spare.
    const double unit = std::numeric_limits<double>::epsilon() / 2;
    bound = 32 * ((additions + 3 * static_cast<double>(width) + 20) * unit + 2e-14) * size;
    return total;
}

void IReadout::FitTemperature(const Predictions& training, const std::vector<unsigned>& classes,
                              const std::vector<double>& weights, const TemperatureTermsFn& share) {
    // The likelihood of a softmax at 1 / temperature is concave in 1 /
    // temperature, so its slope, which rises with it, is bisected. Cases
    // with a score that is not finite do not take part.
    TemperatureCases cases;
    cases.width = numClasses;
    cases.scores.reserve(std::min(training.registers.size(), classes.size()) * cases.width);
    std::vector<double> caseWeights;  // one per case, or empty: each 1
    double spread = 0;                // the largest of max - min over the cases
    for (std::size_t i = 0; i < training.registers.size() && i < classes.size(); ++i) {
        if (classes[i] >= numClasses) continue;
        std::vector<double> scores = Scores(training.registers[i]);
        double low = infinity, high = -infinity;
        bool finite = true;
        for (double s : scores) {
            finite = finite && std::isfinite(s);
            low = std::min(low, s);
            high = std::max(high, s);
        }
        // Every rule scores each class.
        if (!finite || scores.size() != cases.width) continue;
        spread = std::max(spread, high - low);
        cases.scores.insert(cases.scores.end(), scores.begin(), scores.end());
        cases.classes.push_back(classes[i]);
        if (!weights.empty()) caseWeights.push_back(weights[i]);
    }
    temperature = 1;
    if (cases.classes.empty() || !(spread > 0) || !std::isfinite(spread)) return;
    cases.Shift();
    // Shared terms come all at once; this process's own a few thousand at
    // a time, so that they never take a block the size of the scores'.
    constexpr std::size_t termChunk = 4096;
    std::vector<double> terms(share ? cases.Size() : std::min(cases.Size(), termChunk));
    // The slope of the negative log likelihood at `beta`, summed here in
    // case order whoever computed the terms.
    const auto slope = [&](double beta) {
        double total = 0;
        const auto add = [&](std::size_t first, std::size_t last) {
            if (caseWeights.empty()) {
                // Each case once, as a whole weight of 1 counts it.
                double sum = total;
                for (std::size_t i = first; i < last; ++i) sum += terms[i - first];
                total = sum;
                return;
            }
            for (std::size_t i = first; i < last; ++i) {
                const double weight = caseWeights.empty() ? 1 : caseWeights[i], term = terms[i - first];
                if (!Quorin::detail::IsWholeWeight(weight))
                    total += weight * term;
                else
                    // As that many copies of the case, one after another.
                    for (double copy = 0; copy < weight; ++copy) total += term;
            }
        };
        if (share) {
            share(cases, beta, terms);
            add(0, cases.Size());
        } else {
            for (std::size_t from = 0; from < cases.Size(); from += termChunk) {
                const std::size_t to = std::min(cases.Size(), from + termChunk);
                cases.Terms(beta, from, to, terms.data());
                add(from, to);
            }
        }
        return total;
    };
    // Whether that slope is negative. Estimates first narrow the betas
    // where that is not yet certain (Newton's steps, then a step either
    // side), so that most passes need no sum at all. Shared terms are
    // cheaper than an estimate of every case on one process. A negative
    // weight would let the slope fall somewhere as beta rises.
    const bool estimates = temperatureEstimates && !share &&
                           std::all_of(caseWeights.begin(), caseWeights.end(), [](double w) { return w >= 0; });
    double fallsUpTo = 0, risesFrom = infinity;
    const auto settle = [&](double beta, double& estimate, double& rise) {
        double bound;
        estimate = cases.Estimate(beta, caseWeights, bound, rise);
        if (estimate < -bound) fallsUpTo = std::max(fallsUpTo, beta);
        if (estimate > bound) risesFrom = std::min(risesFrom, beta);
        return bound;
    };
    const auto falls = [&](double beta) {
        if (beta <= fallsUpTo) return true;
        if (beta >= risesFrom) return false;
        return slope(beta) < 0;
    };
    // Between a hundred-thousandth of the spread and a hundred-thousand
    // times it: beyond, the probabilities are uniform or certain anyway.
    const double lowest = 1e-5 / spread, highest = 1e5 / spread;
    if (estimates) {
        double beta = 1 / spread, estimate, rise;
        double bound = settle(beta, estimate, rise);
        for (int step = 0; step < 12 && std::fabs(estimate) > bound && rise > 0; ++step) {
            if (fallsUpTo >= highest || risesFrom <= lowest) break;
            beta = std::min(std::max(beta - estimate / rise, lowest), highest);
            if (!(beta > fallsUpTo && beta < risesFrom))
                beta = risesFrom < infinity ? (fallsUpTo + risesFrom) / 2 : 2 * fallsUpTo;
            bound = settle(beta, estimate, rise);
        }
        // Where the estimate is within its bound: a little way either side,
        // as far as the bound reaches at that rise, then further; never
        // beyond the betas the passes try, where NearExps's arguments stay
        // in its range.
        for (const double side : {-1.0, 1.0}) {
            double offset = 4 * bound / rise;
            for (int k = 0; k < 3 && rise > 0; ++k, offset *= 8) {
                const double next = std::min(std::max(beta + side * offset, lowest), highest);
                if (next <= fallsUpTo || next >= risesFrom) break;
                double nextEstimate, nextRise;
                const double nextBound = settle(next, nextEstimate, nextRise);
                if (side * nextEstimate > nextBound) break;
            }
        }
    }
    double low = lowest, high = 1 / spread;
    if (!falls(low)) {
        temperature = 1 / low;
        return;
    }
    while (falls(high) && high < highest) {
        low = high;
        high *= 2;
    }
    if (high >= highest) high = highest;
    for (int i = 0; i < 60 && high - low > 1e-12 * high; ++i) {
        const double middle = (low + high) / 2;
        (falls(middle) ? low : high) = middle;
    }
    temperature = 1 / ((low + high) / 2);
}

const std::vector<ReadoutRow>& ReadoutTable::Rows() {
    static const std::vector<ReadoutRow> rows = {
        {"largest", "misses margin",
         [](const std::string& fitness, Shrinkage) {
             return std::unique_ptr<IReadout>(new LargestReadout(fitness == "margin"));
         }},
        {"centroid", "centroid",
         [](const std::string&, Shrinkage) { return std::unique_ptr<IReadout>(new CentroidReadout); }},
        {"mahalanobis", "mahalanobis",
         [](const std::string&, Shrinkage how) { return std::unique_ptr<IReadout>(new MahalanobisReadout(how)); }},
        {"lda", "lda",
         [](const std::string&, Shrinkage how) { return std::unique_ptr<IReadout>(new LinearReadout(how)); }},
        {"qda", "qda",
         [](const std::string&, Shrinkage how) { return std::unique_ptr<IReadout>(new QuadraticReadout(how)); }},
        {"logistic", "", [](const std::string&, Shrinkage) { return std::unique_ptr<IReadout>(new LogisticReadout); }},
    };
    return rows;
}

std::unique_ptr<IReadout> ReadoutTable::Named(const std::string& name, Shrinkage shrink) {
    for (const ReadoutRow& row : Rows())
        if (name == row.name) return row.make("", shrink);
    throw std::invalid_argument("\"readout\" is \"" + name + "\", which this tool does not know");
}

namespace {

std::vector<std::string> Words(const char* text) {
    std::vector<std::string> words;
    std::string word;
    for (const char* p = text;; ++p) {
        if (*p == ' ' || *p == '\0') {
            if (!word.empty()) words.push_back(word);
            word.clear();
            if (*p == '\0') break;
        } else {
            word += *p;
        }
    }
    return words;
}

}  // namespace

std::unique_ptr<IReadout> ReadoutTable::ForFitness(const std::string& fitness, Shrinkage shrink) {
    for (const ReadoutRow& row : Rows())
        for (const std::string& word : Words(row.fitnesses))
            if (word == fitness) return row.make(fitness, shrink);
    return nullptr;
}

namespace {

std::string Listed(const std::vector<std::string>& names) {
    std::string text;
    for (std::size_t i = 0; i < names.size(); ++i)
        text += (i == 0 ? "" : i + 1 == names.size() ? " or " : ", ") + names[i];
    return text;
}

}  // namespace

std::string ReadoutTable::FitnessNames() {
    std::vector<std::string> names;
    for (const ReadoutRow& row : Rows())
        for (const std::string& word : Words(row.fitnesses)) names.push_back(word);
    return Listed(names);
}

Shrinkage ReadoutTable::ShrinkageNamed(const std::string& name) {
    if (name == "fixed") return Shrinkage::tenth;
    if (name == "ledoit-wolf") return Shrinkage::ledoitWolf;
    if (name == "ledoit-wolf-common") return Shrinkage::ledoitWolfCommon;
    throw std::invalid_argument("--shrinkage must be fixed, ledoit-wolf or ledoit-wolf-common, not " + name);
}

std::string ReadoutTable::Names() {
    std::vector<std::string> names;
    for (const ReadoutRow& row : Rows()) names.push_back(row.name);
    return Listed(names);
}

}  // namespace QuorinTool
