#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <sstream>
#include <string>
#include <type_traits>
#include <vector>

#include "Config.h"
#include "FitnessCase.h"
#include "Rand.h"
#include "RegisterCollection.h"
#include "detail/Lanes.h"
#include "detail/PlainNumbers.h"
#include "detail/SmallBlocks.h"

namespace Quorin {

/// Holds one program's fitness (smaller is better) and accumulates it over
/// the fitness cases of an evaluation. Owned by its program.
template <class T>
class IFitnessMeasure {
public:
    QUORIN_SMALL_BLOCK_ALLOCATION

    /// Fitness 0 until it is zeroed, randomised or evaluated.
    explicit IFitnessMeasure(Config<T>* configuration) : fitness(0), config(configuration) {}
    IFitnessMeasure(const IFitnessMeasure&) = default;
    IFitnessMeasure& operator=(const IFitnessMeasure&) = default;
    virtual ~IFitnessMeasure() = default;

    /// Scores one case from the registers a program left on it.
    virtual void UpdateError(const RegisterCollection<T>& registers, const IFitnessCase<T>* fitnessCase) = 0;
    /// The fitness in default stream formatting.
    virtual std::string ToString() const = 0;
    /// Called before the first case of an evaluation and after its last;
    /// a measure that scores the cases together scores them at the end.
    virtual void StartCases() {}
    virtual void FinishCases() {}
    /// A copy of the same class, owned by the caller, for a measure a
    /// program copies through its configuration's measureFactory; null
    /// (the default) for the library's measures, which programs copy by
    /// their exact class.
    virtual IFitnessMeasure* Clone() const { return nullptr; }

    void ZeroFitness() { fitness = T(0); }
    /// One `Rand::Uniform()` draw, unscaled.
    void RandomiseFitness() { fitness = Rand::Uniform(); }
    T OverallFitness() const { return fitness; }
    /// The fitness becomes `value`, as a saved program had it. Draws nothing.
    void RestoreFitness(T value) { fitness = value; }

protected:
    T fitness;
    Config<T>* config;
};

namespace detail {

/// Whether `weight` counts as that many copies of a case: a whole number
/// from 0 up to where T still holds every whole number.
template <class T>
bool IsWholeWeight(T weight) {
    if constexpr (std::is_floating_point<T>::value) {
        constexpr int digits = std::numeric_limits<T>::digits < 63 ? std::numeric_limits<T>::digits : 63;
        return weight >= T(0) && weight <= static_cast<T>(std::uint64_t(1) << digits) &&
               static_cast<T>(static_cast<std::uint64_t>(weight)) == weight;
    } else {
        return weight >= T(0);
    }
}

/// The weight of the case an evaluation scores `index`-th: its entry of
/// `weights`, or 1 past the end.
template <class T>
T CaseWeight(const std::vector<T>& weights, std::size_t index) {
    return index < weights.size() ? weights[index] : T(1);
}

/// The largest whole weight a fit takes as that many copies of its case:
/// each copy costs as much as a case.
constexpr std::uint64_t maxWeightedCopies = 100;

/// Calls `take(i, factor)` for the first `count` cases of an evaluation as
/// a fit that counts case i `weights[i]` times (see CaseWeight) takes them:
/// a case of whole weight w up to maxWeightedCopies w times over, one after
/// another, with the factor 1 (so sums of factor times value are the sums
/// of w copies of the case in its place, bit for bit); a case of any other
/// weight above 0 once, with its weight; a case of weight 0 (or below, or
/// NaN) never.
template <class T, class Take>
void ForWeightedCopies(const std::vector<T>& weights, std::size_t count, Take take) {
    for (std::size_t i = 0; i < count; ++i) {
        const T weight = CaseWeight(weights, i);
        if (IsWholeWeight(weight) && weight <= static_cast<T>(maxWeightedCopies)) {
            for (std::uint64_t copy = 0; copy < static_cast<std::uint64_t>(weight); ++copy) take(i, T(1));
        } else if (weight > T(0)) {
            take(i, weight);
        }
    }
}

/// The rows of a fit on weighted cases: one for each class of a case of
/// weight above 0 (see CaseWeight), in ascending order (`present` holds
/// their numbers); `rows[i]` is the row of case i's class `classes[i]`
/// (that of a case of no weight unspecified).
template <class T>
void WeighedClassRows(const unsigned* classes, std::size_t count, const std::vector<T>& weights,
                      std::vector<unsigned>& present, std::vector<std::size_t>& rows) {
    present.clear();
    for (std::size_t i = 0; i < count; ++i)
        if (CaseWeight(weights, i) > T(0)) present.push_back(classes[i]);
    std::sort(present.begin(), present.end());
    present.erase(std::unique(present.begin(), present.end()), present.end());
    rows.resize(count);
    for (std::size_t i = 0; i < count; ++i)
        rows[i] =
            static_cast<std::size_t>(std::lower_bound(present.begin(), present.end(), classes[i]) - present.begin());
}

}  // namespace detail

/// Counts misclassified cases: one point whenever the index of the largest
/// register differs from the case's class number.
template <class T>
class MultiClassFitnessMeasure : public IFitnessMeasure<T> {
public:
    explicit MultiClassFitnessMeasure(Config<T>* configuration) : IFitnessMeasure<T>(configuration) {}
    MultiClassFitnessMeasure(const MultiClassFitnessMeasure&) = default;
    ~MultiClassFitnessMeasure() override = default;

    /// Throws a std::string, leaving the fitness as it was, when the case is
    /// null or not a MultiClassFitnessCase.
    void UpdateError(const RegisterCollection<T>& registers, const IFitnessCase<T>* fitnessCase) override {
        AddMisses(registers.LargestRegisterIndex() != ClassOf(fitnessCase) ? 1 : 0);
    }

    /// Adds one point per miss, with the result of that many additions of 1.
    void AddMisses(std::uint64_t misses) {
        if (misses == 0) return;
        if constexpr (std::is_floating_point<T>::value) {
            // One addition gives the same while every partial sum is an
            // integer that T holds exactly.
            constexpr int digits = std::numeric_limits<T>::digits < 63 ? std::numeric_limits<T>::digits : 63;
            const T exact = static_cast<T>(std::uint64_t(1) << digits);
            if (this->fitness >= T(0) && this->fitness <= exact &&
                static_cast<T>(static_cast<std::uint64_t>(this->fitness)) == this->fitness &&
                misses <= (std::uint64_t(1) << digits) && this->fitness + static_cast<T>(misses) <= exact) {
                this->fitness += static_cast<T>(misses);
                return;
            }
            for (std::uint64_t i = 0; i < misses; ++i) this->fitness += T(1);
        } else {
            this->fitness += static_cast<T>(misses);
        }
    }

    std::string ToString() const override {
        char text[64];
        if (const char* end =
                detail::NumbersPrintPlainly() ? detail::PrintConstantPlainly(text, this->OverallFitness()) : nullptr)
            return std::string(text, static_cast<std::size_t>(end - text));
        std::ostringstream out;
        out << this->OverallFitness();
        return out.str();
    }

protected:
    /// Adds a miss of a case of weight `weight`: a whole weight w as w
    /// copies of the case would add it (the same bits as AddMisses(w)),
    /// any other weight itself.
    void AddWeightedMiss(T weight) {
        if (detail::IsWholeWeight(weight))
            AddMisses(static_cast<std::uint64_t>(weight));
        else
            this->fitness += weight;
    }

    /// The class number of `fitnessCase`; throws a std::string when it is
    /// null or not a MultiClassFitnessCase.
    static unsigned ClassOf(const IFitnessCase<T>* fitnessCase) {
        const auto* multiClassCase = dynamic_cast<const MultiClassFitnessCase<T>*>(fitnessCase);
        if (multiClassCase == nullptr)
            throw std::string("Error: tried to pass a non-multi class fitness case to UpdateError");
        return multiClassCase->ClassNumber();
    }
};

#if defined(__GNUC__)
#define QUORIN_MEASURE_NOINLINE [[gnu::noinline]]
#else
#define QUORIN_MEASURE_NOINLINE
#endif

/// The misses, as MultiClassFitnessMeasure counts them, plus a finer signal
/// that tells apart programs of equal misses: per case, `config->marginWeight`
/// times a loss in [0, 1] of the margin m, the case's class register less the
/// largest other output register. The loss is (1 - m) / 2 clamped to [0, 1]:
/// 0 from a margin of 1 up, 1 from a margin of -1 down, and 1 for a NaN
/// margin or a class number without a register. While marginWeight times the
/// number of cases is below 1, a program with fewer misses is always fitter;
/// a fitness at or below a threshold of 0 needs every margin at 1 or more.
/// MultiClassProgram scores with it when the configuration's marginWeight is
/// above 0.
template <class T>
class MarginFitnessMeasure : public MultiClassFitnessMeasure<T> {
public:
    explicit MarginFitnessMeasure(Config<T>* configuration) : MultiClassFitnessMeasure<T>(configuration) {}
    MarginFitnessMeasure(const MarginFitnessMeasure&) = default;
    ~MarginFitnessMeasure() override = default;

    /// Throws a std::string, leaving the fitness as it was, when the case is
    /// null or not a MultiClassFitnessCase.
    void UpdateError(const RegisterCollection<T>& registers, const IFitnessCase<T>* fitnessCase) override {
        AddCase(this->ClassOf(fitnessCase), registers.values.data(), 1, registers.Size());
    }

    /// Scores one case of class `classNumber` from its `numOutputs` output
    /// registers, register r at `registers[r * stride]`. Every evaluation
    /// path calls this one copy (never inlined, so that no caller's build
    /// options fuse its arithmetic differently).
    QUORIN_MEASURE_NOINLINE void AddCase(unsigned classNumber, const T* registers, std::size_t stride,
                                         unsigned numOutputs) {
        std::int64_t best = 0;
        if (numOutputs > 0) detail::FirstLargest<T>(best, registers, stride, numOutputs);
        this->AddMisses(numOutputs == 0 || static_cast<std::uint64_t>(best) != classNumber ? 1 : 0);
        T loss = T(1);
        if (classNumber < numOutputs) {
            const T own = registers[std::size_t(classNumber) * stride];
            T margin = T(1);  // a lone register: nothing to beat
            bool undefined = false;
            bool first = true;
            for (unsigned r = 0; r < numOutputs; ++r) {
                if (r == classNumber) continue;
                const T difference = own - registers[std::size_t(r) * stride];
                if (difference != difference) undefined = true;
                if (first || difference < margin) margin = difference;
                first = false;
            }
            if (!undefined) {
                const T half = (T(1) - margin) / T(2);
                loss = half < T(0) ? T(0) : half > T(1) ? T(1) : half;
            }
        }
        const T contribution = this->config->marginWeight * loss;
        this->fitness += contribution;
    }
};

/// The misses, as MultiClassFitnessMeasure counts them, with case i of an
/// evaluation counted `config->caseWeights[i]` times. A whole weight w adds
/// the miss as w copies of the case in its place would, so the fitness is
/// the same, bit for bit; any other weight adds itself for a miss. Cases
/// are told apart by their order in the evaluation, so the environment must
/// hold them in the order of the weights. MultiClassProgram scores with it
/// when the configuration has case weights and no margin or centroid
/// fitness.
template <class T>
class WeightedFitnessMeasure : public MultiClassFitnessMeasure<T> {
public:
    explicit WeightedFitnessMeasure(Config<T>* configuration) : MultiClassFitnessMeasure<T>(configuration) {}
    WeightedFitnessMeasure(const WeightedFitnessMeasure&) = default;
    ~WeightedFitnessMeasure() override = default;
    IFitnessMeasure<T>* Clone() const override { return new WeightedFitnessMeasure(*this); }

    void StartCases() override { index = 0; }

    /// Throws a std::string, leaving the fitness as it was, when the case is
    /// null or not a MultiClassFitnessCase.
    void UpdateError(const RegisterCollection<T>& registers, const IFitnessCase<T>* fitnessCase) override {
        const bool miss = registers.LargestRegisterIndex() != this->ClassOf(fitnessCase);
        const T weight = detail::CaseWeight(this->config->caseWeights, index++);
        if (miss) this->AddWeightedMiss(weight);
    }

private:
    std::size_t index = 0;
};

/// MarginFitnessMeasure with case i of an evaluation counted
/// `config->caseWeights[i]` times: a whole weight w scores the case w times
/// over, one after another, as w copies in its place would (so it costs w
/// scorings); any other weight adds that weight times what the case adds
/// alone. Cases are told apart by their order in the evaluation.
/// MultiClassProgram scores with it when the configuration has case weights
/// and a marginWeight above 0.
template <class T>
class WeightedMarginFitnessMeasure : public MarginFitnessMeasure<T> {
public:
    explicit WeightedMarginFitnessMeasure(Config<T>* configuration) : MarginFitnessMeasure<T>(configuration) {}
    WeightedMarginFitnessMeasure(const WeightedMarginFitnessMeasure&) = default;
    ~WeightedMarginFitnessMeasure() override = default;
    IFitnessMeasure<T>* Clone() const override { return new WeightedMarginFitnessMeasure(*this); }

    void StartCases() override { index = 0; }

    /// Throws a std::string, leaving the fitness as it was, when the case is
    /// null or not a MultiClassFitnessCase.
    void UpdateError(const RegisterCollection<T>& registers, const IFitnessCase<T>* fitnessCase) override {
        const unsigned classNumber = this->ClassOf(fitnessCase);
        const T weight = detail::CaseWeight(this->config->caseWeights, index++);
        if (detail::IsWholeWeight(weight)) {
            for (std::uint64_t copy = 0; copy < static_cast<std::uint64_t>(weight); ++copy)
                this->AddCase(classNumber, registers.values.data(), 1, registers.Size());
            return;
        }
        const T before = this->fitness;
        this->fitness = T(0);
        this->AddCase(classNumber, registers.values.data(), 1, registers.Size());
        this->fitness = before + weight * this->fitness;
    }

private:
    std::size_t index = 0;
};

/// The output registers of an evaluation's cases, kept as a point per case
/// until a measure scores them all together.
template <class T>
struct KeptPoints {
    std::vector<T> points;  ///< case by case, `dimensions` values each
    std::vector<unsigned> classes;
    unsigned dimensions = 0;

    /// Keeps one case of class `classNumber`: its `numOutputs` output
    /// registers, register r at `registers[r * stride]`. Throws a
    /// std::string when they are not as many as the first case's.
    void Add(unsigned classNumber, const T* registers, std::size_t stride, unsigned numOutputs) {
        if (classes.empty()) dimensions = numOutputs;
        if (numOutputs != dimensions) throw std::string("Error: cases of one evaluation with unequal output counts");
        for (unsigned r = 0; r < numOutputs; ++r) points.push_back(registers[std::size_t(r) * stride]);
        classes.push_back(classNumber);
    }

    /// Frees the points: a population keeps a measure per program, so
    /// nothing stays between evaluations.
    void Release() {
        std::vector<T>().swap(points);
        std::vector<unsigned>().swap(classes);
    }
};

/// The misses of a nearest-centroid classifier over a program's output
/// registers, which it treats as a point per case: the centroid of a class
/// is the mean point of its cases (sums in case order, so the same cases
/// always give the same bits), and a case is classified to the centroid of
/// the smallest squared Euclidean distance, the lowest class number on a
/// tie. A distance that is NaN never wins, so a class without cases (its
/// centroid is NaN) or with a non-finite point is never chosen; a case with
/// no finite distance is a miss. The output registers need not number the
/// classes. Scores the cases together, in FinishCases; MultiClassProgram
/// scores with it when the configuration's centroidFitness is set.
template <class T>
class CentroidFitnessMeasure : public MultiClassFitnessMeasure<T> {
public:
    explicit CentroidFitnessMeasure(Config<T>* configuration) : MultiClassFitnessMeasure<T>(configuration) {}
    CentroidFitnessMeasure(const CentroidFitnessMeasure&) = default;
    ~CentroidFitnessMeasure() override = default;

    /// Returned by Nearest when no distance is finite.
    static constexpr unsigned noClass = ~0u;

    void StartCases() override { kept.Release(); }

    /// Throws a std::string, leaving the fitness as it was, when the case is
    /// null or not a MultiClassFitnessCase.
    void UpdateError(const RegisterCollection<T>& registers, const IFitnessCase<T>* fitnessCase) override {
        kept.Add(this->ClassOf(fitnessCase), registers.values.data(), 1, registers.Size());
    }

    /// Adds the misses of the cases kept since StartCases and forgets them.
    void FinishCases() override {
        const std::vector<T>& points = kept.points;
        const std::vector<unsigned>& classes = kept.classes;
        const unsigned dimensions = kept.dimensions;
        std::vector<unsigned> present;
        std::vector<std::size_t> rows;
        ClassRows(classes.data(), classes.size(), present, rows);
        const std::size_t numRows = present.size();
        const std::vector<T> centroids = MeanRows(points, rows, numRows, dimensions);
        // Column by column, all rows at once: per row the operations of
        // Nearest in its order, so the same distances.
        std::vector<T> columns(centroids.size());
        for (std::size_t c = 0; c < numRows; ++c)
            for (unsigned r = 0; r < dimensions; ++r) columns[r * numRows + c] = centroids[c * dimensions + r];
        std::vector<T> distances(numRows);
        std::uint64_t misses = 0;
        for (std::size_t i = 0; i < classes.size(); ++i) {
            const T* point = &points[i * dimensions];
            for (std::size_t c = 0; c < numRows; ++c) distances[c] = T(0);
            for (unsigned r = 0; r < dimensions; ++r) {
                const T value = point[r];
                const T* column = &columns[r * numRows];
                for (std::size_t c = 0; c < numRows; ++c) {
                    const T difference = value - column[c];
                    distances[c] += difference * difference;
                }
            }
            const std::size_t row = NearestOf(distances);
            misses += row == numRows || present[row] != classes[i];
        }
        kept.Release();
        this->AddMisses(misses);
    }

    /// The rows FinishCases gives the classes of `count` cases: one for
    /// each class present, in ascending order (`present` holds their
    /// numbers), so that a class number far beyond the others costs
    /// nothing; `rows[i]` is the row of case i's class `classes[i]`.
    static void ClassRows(const unsigned* classes, std::size_t count, std::vector<unsigned>& present,
                          std::vector<std::size_t>& rows) {
        unsigned largest = 0;
        for (std::size_t i = 0; i < count; ++i)
            if (classes[i] > largest) largest = classes[i];
        present.clear();
        rows.resize(count);
        if (largest / 2 <= count) {
            // Each class's row from a table: no search per case.
            std::vector<std::size_t> rowOf(std::size_t(largest) + 1, 0);
            for (std::size_t i = 0; i < count; ++i) rowOf[classes[i]] = 1;
            for (unsigned c = 0; c <= largest && count != 0; ++c)
                if (rowOf[c]) {
                    rowOf[c] = present.size();
                    present.push_back(c);
                }
            for (std::size_t i = 0; i < count; ++i) rows[i] = rowOf[classes[i]];
            return;
        }
        present.assign(classes, classes + count);
        std::sort(present.begin(), present.end());
        present.erase(std::unique(present.begin(), present.end()), present.end());
        for (std::size_t i = 0; i < count; ++i)
            rows[i] = static_cast<std::size_t>(std::lower_bound(present.begin(), present.end(), classes[i]) -
                                               present.begin());
    }

    /// Makes `sums` (`dimensions` values a row, row c the sum of
    /// `counts[c]` points) the mean points, NaN for a row without points.
    static void Means(T* sums, const std::size_t* counts, std::size_t numRows, unsigned dimensions) {
        for (std::size_t c = 0; c < numRows; ++c)
            for (unsigned r = 0; r < dimensions; ++r) {
                T& value = sums[c * dimensions + r];
                value = counts[c] == 0 ? std::numeric_limits<T>::quiet_NaN() : value / static_cast<T>(counts[c]);
            }
    }

    /// The centroid of every class from 0 to the largest in `classes`, row
    /// by row: the mean of the points (`dimensions` values each, one per
    /// entry of `classes`) of that class, NaN for a class without points.
    /// The same bits as the centroids FinishCases finds for the same cases.
    static std::vector<T> Centroids(const std::vector<T>& points, const std::vector<unsigned>& classes,
                                    unsigned dimensions) {
        std::size_t numClasses = 0;
        for (unsigned c : classes)
            if (std::size_t(c) + 1 > numClasses) numClasses = std::size_t(c) + 1;
        return MeanRows(points, std::vector<std::size_t>(classes.begin(), classes.end()), numClasses, dimensions);
    }

    /// The row of the centroid nearest to `point` (a class number, for
    /// Centroids' rows), or noClass.
    static unsigned Nearest(const T* point, const std::vector<T>& centroids, unsigned dimensions) {
        if (dimensions == 0) return noClass;
        std::vector<T> distances(centroids.size() / dimensions);
        for (std::size_t c = 0; c < distances.size(); ++c) {
            T distance = T(0);
            for (unsigned r = 0; r < dimensions; ++r) {
                const T difference = point[r] - centroids[c * dimensions + r];
                distance += difference * difference;
            }
            distances[c] = distance;
        }
        const std::size_t row = NearestOf(distances);
        return row == distances.size() ? noClass : static_cast<unsigned>(row);
    }

    /// The index of the smallest distance that is not NaN, the first on a
    /// tie; the size when all are NaN.
    static std::size_t NearestOf(const std::vector<T>& distances) {
        std::size_t best = distances.size();
        for (std::size_t c = 0; c < distances.size(); ++c)
            if (distances[c] == distances[c] && (best == distances.size() || distances[c] < distances[best])) best = c;
        return best;
    }

private:
    /// Row `rows[i]` of the result is the mean of the points i of that row,
    /// summed in case order; NaN for a row without points.
    static std::vector<T> MeanRows(const std::vector<T>& points, const std::vector<std::size_t>& rows,
                                   std::size_t numRows, unsigned dimensions) {
        std::vector<T> sums(numRows * dimensions, T(0));
        std::vector<std::size_t> counts(numRows, 0);
        for (std::size_t i = 0; i < rows.size(); ++i) {
            T* sum = &sums[rows[i] * dimensions];
            for (unsigned r = 0; r < dimensions; ++r) sum[r] += points[i * dimensions + r];
            ++counts[rows[i]];
        }
        Means(sums.data(), counts.data(), numRows, dimensions);
        return sums;
    }

    KeptPoints<T> kept;
};

/// A measure that keeps each case's output registers as a point and scores
/// the points of all the cases together, once the last is in: a fitness of
/// misses, counted by `PointMisses`, or, for a measure that weighs its
/// cases, whatever `AddPoints` adds. The compiled evaluation path hands it
/// the points as its block loop leaves them, column by column, instead of
/// one UpdateError per case, and keeps the misses in its reuse cache by the
/// measure's class (never those of a measure that weighs its cases); the
/// same points give the same fitness either way.
template <class T>
class PointsFitnessMeasure : public MultiClassFitnessMeasure<T> {
public:
    explicit PointsFitnessMeasure(Config<T>* configuration) : MultiClassFitnessMeasure<T>(configuration) {}
    PointsFitnessMeasure(const PointsFitnessMeasure&) = default;
    ~PointsFitnessMeasure() override = default;

    void StartCases() final { kept.Release(); }

    /// Keeps the case's output registers. Throws a std::string, leaving the
    /// fitness as it was, when the case is null or not a
    /// MultiClassFitnessCase, or when its registers are not as many as the
    /// first case's.
    void UpdateError(const RegisterCollection<T>& registers, const IFitnessCase<T>* fitnessCase) final {
        kept.Add(this->ClassOf(fitnessCase), registers.values.data(), 1, registers.Size());
    }

    /// Adds the fitness of the points kept since StartCases and forgets
    /// them; adds nothing when none is kept (the compiled path scored them).
    void FinishCases() final {
        if (kept.classes.empty()) return;
        const std::size_t count = kept.classes.size();
        const unsigned d = kept.dimensions;
        std::vector<T> columns(count * d);
        for (std::size_t i = 0; i < count; ++i)
            for (unsigned r = 0; r < d; ++r) columns[r * count + i] = kept.points[i * d + r];
        AddPoints(columns.data(), count, kept.classes.data(), count, d);
        kept.Release();
    }

    /// Whether the fitness is the count of PointMisses, which the compiled
    /// path may keep and reuse; false for a measure that weighs its cases.
    virtual bool CountsMisses() const { return true; }

    /// Adds the fitness of the points (as PointMisses takes them): by
    /// default their misses, as AddMisses adds them. A measure that weighs
    /// its cases adds its own, and may read its configuration.
    virtual void AddPoints(const T* points, std::size_t stride, const unsigned* classes, std::size_t count,
                           unsigned dimensions) {
        this->AddMisses(PointMisses(points, stride, classes, count, dimensions));
    }

    /// The misses of the `count` cases of an evaluation, case i of class
    /// `classes[i]` with output register r at `points[r * stride + i]`
    /// (`dimensions` of them). Called on the thread that evaluates, it may
    /// read nothing but its arguments: the reuse cache takes the misses of
    /// one measure class for those of any other object of it.
    virtual std::uint64_t PointMisses(const T* points, std::size_t stride, const unsigned* classes, std::size_t count,
                                      unsigned dimensions) const = 0;

private:
    KeptPoints<T> kept;
};

/// CentroidFitnessMeasure with case i of an evaluation counted
/// `config->caseWeights[i]` times: the centroids are the weighted means of
/// the classes' points, and a miss adds the case's weight as
/// WeightedFitnessMeasure adds it. A case of whole weight w counts as w
/// copies of it in its place, so the fitness is that of the copies, bit for
/// bit; a case of weight 0 is left out (its class, without another case,
/// has no centroid). Cases are told apart by their order in the evaluation.
/// The compiled path scores it, but never reuses its fitness.
/// MultiClassProgram scores with it when the configuration has case weights
/// and centroidFitness.
template <class T>
class WeightedCentroidFitnessMeasure : public PointsFitnessMeasure<T> {
public:
    explicit WeightedCentroidFitnessMeasure(Config<T>* configuration) : PointsFitnessMeasure<T>(configuration) {}
    WeightedCentroidFitnessMeasure(const WeightedCentroidFitnessMeasure&) = default;
    ~WeightedCentroidFitnessMeasure() override = default;
    IFitnessMeasure<T>* Clone() const override { return new WeightedCentroidFitnessMeasure(*this); }

    bool CountsMisses() const override { return false; }

    void AddPoints(const T* points, std::size_t stride, const unsigned* classes, std::size_t count,
                   unsigned dimensions) override {
        const std::vector<T>& weights = this->config->caseWeights;
        const std::vector<bool> missed = Missed(points, stride, classes, count, dimensions, weights);
        for (std::size_t i = 0; i < count; ++i)
            if (missed[i]) this->AddWeightedMiss(detail::CaseWeight(weights, i));
    }

    /// The cases missed, each once.
    std::uint64_t PointMisses(const T* points, std::size_t stride, const unsigned* classes, std::size_t count,
                              unsigned dimensions) const override {
        const std::vector<bool> missed = Missed(points, stride, classes, count, dimensions, this->config->caseWeights);
        return static_cast<std::uint64_t>(std::count(missed.begin(), missed.end(), true));
    }

    /// The weighted centroids of `points` (`dimensions` values per case,
    /// case i of class `classes[i]` and weight `weights[i]`, see
    /// CaseWeight), summed as the copies of ForWeightedCopies in case order:
    /// a row per class from 0 to the largest, NaN for a class of no weight.
    static std::vector<T> Centroids(const std::vector<T>& points, const std::vector<unsigned>& classes,
                                    const std::vector<T>& weights, unsigned dimensions) {
        std::vector<std::size_t> rows(classes.begin(), classes.end());
        std::size_t numRows = 0;
        for (unsigned c : classes)
            if (std::size_t(c) + 1 > numRows) numRows = std::size_t(c) + 1;
        return Means(points.data(), dimensions, 1, rows, numRows, weights, dimensions);
    }

private:
    /// Which cases (register r of case i at `points[r * stride + i]`) the
    /// nearest weighted centroid misclassifies, a centroid per class of
    /// cases of weight; a case of no weight never.
    static std::vector<bool> Missed(const T* points, std::size_t stride, const unsigned* classes, std::size_t count,
                                    unsigned d, const std::vector<T>& weights) {
        std::vector<unsigned> present;
        std::vector<std::size_t> rows;
        detail::WeighedClassRows(classes, count, weights, present, rows);
        const std::vector<T> centroids = Means(points, 1, stride, rows, present.size(), weights, d);
        std::vector<T> distances(present.size());
        std::vector<bool> missed(count, false);
        for (std::size_t i = 0; i < count; ++i) {
            if (!(detail::CaseWeight(weights, i) > T(0))) continue;
            // The distances as CentroidFitnessMeasure::Nearest sums them.
            for (std::size_t c = 0; c < present.size(); ++c) {
                T distance = T(0);
                for (unsigned r = 0; r < d; ++r) {
                    const T difference = points[r * stride + i] - centroids[c * d + r];
                    distance += difference * difference;
                }
                distances[c] = distance;
            }
            const std::size_t row = CentroidFitnessMeasure<T>::NearestOf(distances);
            missed[i] = row == present.size() || present[row] != classes[i];
        }
        return missed;
    }

    /// Row `rows[i]` of the result is the weighted mean of the points of that
    /// row (register r of case i at `points[i * caseStep + r * registerStep]`),
    /// NaN for a row of no weight.
    static std::vector<T> Means(const T* points, std::size_t caseStep, std::size_t registerStep,
                                const std::vector<std::size_t>& rows, std::size_t numRows,
                                const std::vector<T>& weights, unsigned dimensions) {
        std::vector<T> sums(numRows * dimensions, T(0));
        std::vector<T> totals(numRows, T(0));
        detail::ForWeightedCopies(weights, rows.size(), [&](std::size_t i, T factor) {
            T* sum = &sums[rows[i] * dimensions];
            for (unsigned r = 0; r < dimensions; ++r) sum[r] += factor * points[i * caseStep + r * registerStep];
            totals[rows[i]] += factor;
        });
        for (std::size_t c = 0; c < numRows; ++c)
            for (unsigned r = 0; r < dimensions; ++r) {
                T& value = sums[c * dimensions + r];
                value = totals[c] > T(0) ? value / totals[c] : std::numeric_limits<T>::quiet_NaN();
            }
        return sums;
    }
};

#undef QUORIN_MEASURE_NOINLINE

}  // namespace Quorin
