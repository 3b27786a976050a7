#pragma once

#include <cstdint>
#include <limits>
#include <sstream>
#include <string>
#include <type_traits>

#include "Config.h"
#include "FitnessCase.h"
#include "Rand.h"
#include "RegisterCollection.h"

namespace Quorin {

/// Holds one program's fitness (smaller is better) and accumulates it over
/// the fitness cases of an evaluation. Owned by its program.
template <class T>
class IFitnessMeasure {
public:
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

}  // namespace Quorin
