#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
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
    /// MultiClassFitnessCase<T>. Holds the features every case has. The
    /// features are copied on the first call of `Column`: an evaluator that
    /// reads only the copy grouped by class never holds them twice over.
    /// `cases` and the cases it points to must stay as they are while the
    /// columns are used (an environment makes new columns when a case is
    /// added).
    explicit CaseColumns(const std::vector<IFitnessCase<T>*>& cases) {
        for (const IFitnessCase<T>* fitnessCase : cases)
            if (fitnessCase == nullptr || typeid(*fitnessCase) != typeid(MultiClassFitnessCase<T>)) return;
        unsigned features = std::numeric_limits<unsigned>::max();
        for (const IFitnessCase<T>* fitnessCase : cases)
            if (fitnessCase->NumberOfFeatures() < features) features = fitnessCase->NumberOfFeatures();
        if (cases.empty()) features = 0;
        classNumbers.resize(cases.size());
        for (std::size_t c = 0; c < cases.size(); ++c)
            classNumbers[c] = static_cast<const MultiClassFitnessCase<T>*>(cases[c])->ClassNumber();
        WidenClassNumbers();
        numFeatures = features;
        source = &cases;
        usable = true;
    }

    CaseColumns(const CaseColumns&) = delete;
    CaseColumns& operator=(const CaseColumns&) = delete;

    bool Usable() const { return usable; }
    /// The number of features every case holds.
    unsigned NumberOfFeatures() const { return numFeatures; }
    std::size_t NumberOfCases() const { return classNumbers.size(); }
    /// Feature `f` of every case, then padding. Safe to call from several
    /// threads at once.
    const T* Column(unsigned f) const {
        if (source != nullptr) std::call_once(copied, [this] { CopyFeatures(); });
        return storage.data() + offset + std::size_t(f) * stride;
    }
    /// The class number of every case.
    const unsigned* ClassNumbers() const { return classNumbers.data(); }
    /// The same, each as wide as a 64-bit vector lane, so that a vector
    /// of them is one load.
    const std::int64_t* ClassLanes() const { return classLanes.data(); }

    /// The same cases grouped by class, in increasing class number, each
    /// class's cases in their order here; padded by a further 16 cases, so
    /// that a vector starting anywhere in a class stays inside.
    CaseColumns ByClass() const { return CaseColumns(*this, GroupedByClass()); }

    /// Storage that an evaluator may keep with these columns: it goes when
    /// they go, that is when a case is added.
    std::shared_ptr<void>& EvaluatorStore() const { return evaluatorStore; }

private:
    struct GroupedByClass {};

    /// `given`'s cases grouped by class, copied from its cases, so that
    /// `given` need not hold its features.
    CaseColumns(const CaseColumns& given, GroupedByClass) : usable(given.usable), numFeatures(given.numFeatures) {
        const std::size_t numCases = given.NumberOfCases();
        std::vector<std::size_t> order(numCases);
        for (std::size_t c = 0; c < numCases; ++c) order[c] = c;
        std::stable_sort(order.begin(), order.end(), [&given](std::size_t a, std::size_t b) {
            return given.classNumbers[a] < given.classNumbers[b];
        });
        T* start = Allocate(numFeatures, Padded(numCases) + 16);
        classNumbers.resize(numCases);
        for (std::size_t c = 0; c < numCases; ++c) {
            for (unsigned f = 0; f < numFeatures; ++f) start[f * stride + c] = given.Feature(order[c], f);
            classNumbers[c] = given.classNumbers[order[c]];
        }
        WidenClassNumbers();
    }

    /// Room for `numCases`, padded so that the last, partly used vector of
    /// a block stays inside.
    static std::size_t Padded(std::size_t numCases) { return (numCases + 15) / 16 * 16; }

    /// Feature `f` of case `c`, read where it is held from the start.
    T Feature(std::size_t c, unsigned f) const {
        if (source != nullptr) return static_cast<const MultiClassFitnessCase<T>*>((*source)[c])->F(f);
        return Column(f)[c];
    }

    void CopyFeatures() const {
        const std::vector<IFitnessCase<T>*>& cases = *source;
        T* start = Allocate(numFeatures, Padded(cases.size()));
        for (std::size_t c = 0; c < cases.size(); ++c) {
            const auto* fitnessCase = static_cast<const MultiClassFitnessCase<T>*>(cases[c]);
            for (unsigned f = 0; f < numFeatures; ++f) start[f * stride + c] = fitnessCase->F(f);
        }
    }

    /// Zeroed, aligned room for `features` columns `columnStride` values
    /// apart; returns the first column.
    T* Allocate(unsigned features, std::size_t columnStride) const {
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
    /// The cases whose features `storage` copies once asked for; null when
    /// it holds them from the start.
    const std::vector<IFitnessCase<T>*>* source = nullptr;
    mutable std::once_flag copied;
    mutable std::size_t stride = 0;
    mutable std::size_t offset = 0;
    mutable std::vector<T> storage;
    std::vector<unsigned> classNumbers;
    std::vector<std::int64_t> classLanes;
};

}  // namespace Quorin
