#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <sstream>
#include <string>
#include <type_traits>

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

#undef QUORIN_MEASURE_NOINLINE

}  // namespace Quorin
