#pragma once

#include <sstream>
#include <string>

#include "Config.h"
#include "FitnessCase.h"
#include "Rand.h"
#include "RegisterCollection.h"

namespace Quorin {

namespace detail {
template <class T>
class FastEvaluator;
}  // namespace detail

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

private:
    friend class detail::FastEvaluator<T>;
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
        if (registers.LargestRegisterIndex() != multiClassCase->ClassNumber()) this->fitness += T(1);
    }

    std::string ToString() const override {
        std::ostringstream out;
        out << this->OverallFitness();
        return out.str();
    }
};

}  // namespace Quorin
