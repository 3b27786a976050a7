#pragma once

#include <cstddef>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "Rand.h"

namespace Quorin {

/// Elements with non-negative weights and one weighted random draw
/// (roulette-wheel selection). Elements are stored and returned by value; a
/// pointer element's target is not owned.
template <class E>
class WeightedCollection {
public:
    WeightedCollection() : totalWeight(0) {}
    ~WeightedCollection() = default;

    /// Appends `element` with `weight`. Throws a std::string for a negative
    /// weight and then leaves the collection unchanged.
    void AddElement(E element, double weight) {
        if (weight < 0) throw std::string("Quorin::WeightedCollection::AddElement - negative weight not allowed");
        elements.push_back(std::make_pair(weight, element));
        totalWeight += weight;
        FindDrawable();
    }

    /// One weighted draw: exactly one `Rand::Uniform()`. The first entry whose
    /// running sum of weights exceeds u * totalWeight wins; when none does
    /// (u == 1, or all weights zero) the last entry is returned. Throws a
    /// std::string, without drawing, when the collection is empty.
    E GetRandomElement() const {
        if (elements.empty()) throw std::string("Quorin::WeightedCollection::GetRandomElement - empty collection");
        return elements[Select(Rand::Uniform())].second;
    }

    /// The sum of all weights, accumulated in the order of addition.
    double TotalWeight() const { return totalWeight; }
    /// The number of entries.
    std::size_t Size() const { return elements.size(); }
    /// The entries in the order of addition, weight first.
    const std::vector<std::pair<double, E>>& Elements() const { return elements; }
    /// Whether some raw draw of the generator returns entry `i`. Decided
    /// exactly, rounding included: the last entry is reached by a draw of
    /// 1.0 whatever its weight, and a positive weight too small to move the
    /// running sum is never reached.
    bool CanDraw(std::size_t i) const { return i < drawable.size() && drawable[i]; }

private:
    /// The entry a draw of `u` selects.
    std::size_t Select(float u) const {
        const double target = u * totalWeight;
        double cumulative = 0;
        for (std::size_t i = 0; i < elements.size(); ++i) {
            cumulative += elements[i].first;
            if (cumulative > target) return i;
        }
        return elements.size() - 1;
    }

    /// The entry selected by a raw draw never decreases as the raw draw
    /// grows, so each entry is selected by one interval of raw draws, found
    /// by bisection.
    void FindDrawable() {
        drawable.assign(elements.size(), false);
        for (std::size_t i = 0; i < elements.size(); ++i) {
            long low = 0, high = RAND_MAX;  // the first raw draw selecting i or a later entry
            if (Select(detail::UniformFromRaw(static_cast<int>(high))) < i) continue;
            while (low < high) {
                const long middle = low + (high - low) / 2;
                if (Select(detail::UniformFromRaw(static_cast<int>(middle))) >= i)
                    high = middle;
                else
                    low = middle + 1;
            }
            drawable[i] = Select(detail::UniformFromRaw(static_cast<int>(low))) == i;
        }
    }

    std::vector<std::pair<double, E>> elements;
    double totalWeight;
    std::vector<bool> drawable;  ///< per entry: some raw draw returns it
};

}  // namespace Quorin
