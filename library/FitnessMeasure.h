#pragma once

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
        const auto* multiClassCase = dynamic_cast<const MultiClassFitnessCase<T>*>(fitnessCase);
        if (multiClassCase == nullptr)
            throw std::string("Error: tried to pass a non-multi class fitness case to UpdateError");
        AddMisses(registers.LargestRegisterIndex() != multiClassCase->ClassNumber() ? 1 : 0);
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
        std::ostringstream out;
        out << this->OverallFitness();
        return out.str();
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
        const auto* multiClassCase = dynamic_cast<const MultiClassFitnessCase<T>*>(fitnessCase);
        if (multiClassCase == nullptr)
            throw std::string("Error: tried to pass a non-multi class fitness case to UpdateError");
        AddCase(multiClassCase->ClassNumber(), registers.values.data(), 1, registers.Size());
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

    void StartCases() override { Release(); }

    /// Throws a std::string, leaving the fitness as it was, when the case is
    /// null or not a MultiClassFitnessCase.
    void UpdateError(const RegisterCollection<T>& registers, const IFitnessCase<T>* fitnessCase) override {
        const auto* multiClassCase = dynamic_cast<const MultiClassFitnessCase<T>*>(fitnessCase);
        if (multiClassCase == nullptr)
            throw std::string("Error: tried to pass a non-multi class fitness case to UpdateError");
        AddCase(multiClassCase->ClassNumber(), registers.values.data(), 1, registers.Size());
    }

    /// Keeps one case of class `classNumber`: its `numOutputs` output
    /// registers, register r at `registers[r * stride]`.
    QUORIN_MEASURE_NOINLINE void AddCase(unsigned classNumber, const T* registers, std::size_t stride,
                                         unsigned numOutputs) {
        if (classes.empty()) dimensions = numOutputs;
        if (numOutputs != dimensions) throw std::string("Error: cases of one evaluation with unequal output counts");
        for (unsigned r = 0; r < numOutputs; ++r) points.push_back(registers[std::size_t(r) * stride]);
        classes.push_back(classNumber);
    }

    /// Adds the misses of the cases kept since StartCases and forgets them.
    void FinishCases() override {
        const std::vector<T> centroids = Centroids(points, classes, dimensions);
        std::uint64_t misses = 0;
        for (std::size_t i = 0; i < classes.size(); ++i)
            misses += Nearest(&points[i * dimensions], centroids, dimensions) != classes[i];
        Release();
        this->AddMisses(misses);
    }

    /// The centroid of every class from 0 to the largest in `classes`, row
    /// by row: the mean of the points (`dimensions` values each, one per
    /// entry of `classes`) of that class, NaN for a class without points.
    static std::vector<T> Centroids(const std::vector<T>& points, const std::vector<unsigned>& classes,
                                    unsigned dimensions) {
        unsigned numClasses = 0;
        for (unsigned c : classes)
            if (c + 1 > numClasses) numClasses = c + 1;
        std::vector<T> sums(std::size_t(numClasses) * dimensions, T(0));
        std::vector<std::size_t> counts(numClasses, 0);
        for (std::size_t i = 0; i < classes.size(); ++i) {
            T* sum = &sums[std::size_t(classes[i]) * dimensions];
            for (unsigned r = 0; r < dimensions; ++r) sum[r] += points[i * dimensions + r];
            ++counts[classes[i]];
        }
        for (unsigned c = 0; c < numClasses; ++c)
            for (unsigned r = 0; r < dimensions; ++r)
                sums[std::size_t(c) * dimensions + r] =
                    counts[c] == 0 ? std::numeric_limits<T>::quiet_NaN()
                                   : sums[std::size_t(c) * dimensions + r] / static_cast<T>(counts[c]);
        return sums;
    }

    /// The class of the centroid nearest to `point`, or noClass.
    static unsigned Nearest(const T* point, const std::vector<T>& centroids, unsigned dimensions) {
        if (dimensions == 0) return noClass;
        const std::size_t numClasses = centroids.size() / dimensions;
        unsigned best = noClass;
        T bestDistance = T(0);
        for (std::size_t c = 0; c < numClasses; ++c) {
            T distance = T(0);
            for (unsigned r = 0; r < dimensions; ++r) {
                const T difference = point[r] - centroids[c * dimensions + r];
                distance += difference * difference;
            }
            if (distance == distance && (best == noClass || distance < bestDistance)) {
                best = static_cast<unsigned>(c);
                bestDistance = distance;
            }
        }
        return best;
    }

private:
    void Release() {
        // A population keeps a measure per program: nothing stays between
        // evaluations.
        std::vector<T>().swap(points);
        std::vector<unsigned>().swap(classes);
    }

    std::vector<T> points;
    std::vector<unsigned> classes;
    unsigned dimensions = 0;
};

#undef QUORIN_MEASURE_NOINLINE

}  // namespace Quorin
