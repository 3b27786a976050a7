#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <typeinfo>
#include <vector>

#include "FitnessCase.h"

namespace Quorin {

/// A column-wise copy of a list of multi-class cases, as evaluators that run
/// many cases at once read them: feature f of case c at `Column(f)[c]`,
/// columns aligned to 64 bytes and padded to a multiple of 16 cases.
template <class T>
class CaseColumns {
public:
    static constexpr std::size_t alignment = 64;

    /// Copies `cases`; usable only when every case is exactly a
    /// MultiClassFitnessCase<T>. Holds the features every case has.
    explicit CaseColumns(const std::vector<IFitnessCase<T>*>& cases) {
        for (const IFitnessCase<T>* fitnessCase : cases)
            if (fitnessCase == nullptr || typeid(*fitnessCase) != typeid(MultiClassFitnessCase<T>)) return;
        unsigned features = std::numeric_limits<unsigned>::max();
        for (const IFitnessCase<T>* fitnessCase : cases)
            if (fitnessCase->NumberOfFeatures() < features) features = fitnessCase->NumberOfFeatures();
        if (cases.empty()) features = 0;
        // Padded so that the last, partly used vector of a block stays inside.
        T* start = Allocate(features, (cases.size() + 15) / 16 * 16);
        classNumbers.resize(cases.size());
        for (std::size_t c = 0; c < cases.size(); ++c) {
            const auto* fitnessCase = static_cast<const MultiClassFitnessCase<T>*>(cases[c]);
            for (unsigned f = 0; f < features; ++f) start[f * stride + c] = fitnessCase->F(f);
            classNumbers[c] = fitnessCase->ClassNumber();
        }
        WidenClassNumbers();
        numFeatures = features;
        usable = true;
    }

    bool Usable() const { return usable; }
    /// The number of features every case holds.
    unsigned NumberOfFeatures() const { return numFeatures; }
    std::size_t NumberOfCases() const { return classNumbers.size(); }
    /// Feature `f` of every case, then padding.
    const T* Column(unsigned f) const { return storage.data() + offset + std::size_t(f) * stride; }
    /// The class number of every case.
    const unsigned* ClassNumbers() const { return classNumbers.data(); }
    /// The same, each as wide as a 64-bit vector lane, so that a vector
    /// of them is one load.
    const std::int64_t* ClassLanes() const { return classLanes.data(); }

    /// The same cases grouped by class, in increasing class number, each
    /// class's cases in their order here; padded by a further 16 cases, so
    /// that a vector starting anywhere in a class stays inside.
    CaseColumns ByClass() const {
        std::vector<std::size_t> order(NumberOfCases());
        for (std::size_t c = 0; c < order.size(); ++c) order[c] = c;
        std::stable_sort(order.begin(), order.end(),
                         [this](std::size_t a, std::size_t b) { return classNumbers[a] < classNumbers[b]; });
        CaseColumns grouped;
        grouped.usable = usable;
        grouped.numFeatures = numFeatures;
        T* start = grouped.Allocate(numFeatures, stride + 16);
        grouped.classNumbers.resize(order.size());
        for (std::size_t c = 0; c < order.size(); ++c) {
            for (unsigned f = 0; f < numFeatures; ++f) start[f * grouped.stride + c] = Column(f)[order[c]];
            grouped.classNumbers[c] = classNumbers[order[c]];
        }
        grouped.WidenClassNumbers();
        return grouped;
    }

    /// Storage that an evaluator may keep with these columns: it goes when
    /// they go, that is when a case is added.
    std::shared_ptr<void>& EvaluatorStore() const { return evaluatorStore; }

private:
    CaseColumns() = default;

    /// Zeroed, aligned room for `features` columns `columnStride` values
    /// apart; returns the first column.
    T* Allocate(unsigned features, std::size_t columnStride) {
        stride = columnStride;
        storage.assign(features * stride + alignment / sizeof(T), T(0));
        const std::uintptr_t address = reinterpret_cast<std::uintptr_t>(storage.data());
        offset = (alignment - address % alignment) % alignment / sizeof(T);
        return storage.data() + offset;
    }

    void WidenClassNumbers() { classLanes.assign(classNumbers.begin(), classNumbers.end()); }

    mutable std::shared_ptr<void> evaluatorStore;
    bool usable = false;
    unsigned numFeatures = 0;
    std::size_t stride = 0;
    std::size_t offset = 0;
    std::vector<T> storage;
    std::vector<unsigned> classNumbers;
    std::vector<std::int64_t> classLanes;
};

}  // namespace Quorin
