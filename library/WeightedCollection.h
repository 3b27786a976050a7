#pragma once

#include <cstddef>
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
    }

    /// One weighted draw: exactly one `Rand::Uniform()`. The first entry whose
    /// running sum of weights exceeds u * totalWeight wins; when none does
    /// (u == 1, or all weights zero) the last entry is returned. Throws a
    /// std::string, without drawing, when the collection is empty.
    E GetRandomElement() const {
        if (elements.empty()) throw std::string("Quorin::WeightedCollection::GetRandomElement - empty collection");
        double target = Rand::Uniform() * totalWeight;
        double cumulative = 0;
        for (const auto& entry : elements) {
            cumulative += entry.first;
            if (cumulative > target) return entry.second;
        }
        return elements.back().second;
    }

    /// The sum of all weights, accumulated in the order of addition.
    double TotalWeight() const { return totalWeight; }
    /// The number of entries.
    std::size_t Size() const { return elements.size(); }
    /// The entries in the order of addition, weight first.
    const std::vector<std::pair<double, E>>& Elements() const { return elements; }
    /// Whether entry `i` can ever be returned: a positive weight, or the last
    /// entry (the fallback of a draw).
    bool CanDraw(std::size_t i) const {
        return i < elements.size() && (elements[i].first > 0 || i + 1 == elements.size());
    }

private:
    std::vector<std::pair<double, E>> elements;
    double totalWeight;
};

}  // namespace Quorin
