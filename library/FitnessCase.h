#pragma once

#include <string>
#include <utility>
#include <vector>

#include "detail/PatternLine.h"

namespace Quorin {

/// One fitness case: an ordered list of feature values. Abstract.
template <class T>
class IFitnessCase {
public:
    IFitnessCase() = default;
    virtual ~IFitnessCase() = default;
    /// Exists only to keep this class abstract.
    virtual void MakeAbstract() const = 0;

    /// Feature `i`. Throws a std::string when the case holds no feature `i`
    /// (for example a pattern line shorter than the configuration expects).
    T F(unsigned i) const {
        if (i >= features.size())
            throw std::string("Quorin::IFitnessCase::F - feature index ") + std::to_string(i) +
                " out of range (the case holds " + std::to_string(features.size()) + " features)";
        return features[i];
    }

    /// The number of features this case holds.
    unsigned NumberOfFeatures() const { return static_cast<unsigned>(features.size()); }

protected:
    std::vector<T> features;
};

/// A fitness case with a class number, read from a pattern line:
/// "name x y classNumber className f0 f1 ...", whitespace separated. Reading
/// uses formatted stream extraction and stops at the first token that is not
/// a number; malformed input is never an error.
template <class T>
class MultiClassFitnessCase : public IFitnessCase<T> {
public:
    explicit MultiClassFitnessCase(const std::string& line) : classNumber(0) {
        if (!detail::ReadPlainPatternLine(line, classNumber, this->features))
            detail::ReadPatternLineByStream(line, classNumber, this->features);
    }

    /// A case of class `number` with the given features.
    MultiClassFitnessCase(unsigned number, const std::vector<T>& values) : classNumber(number) {
        this->features = values;
    }

    /// The same, taking over `values`.
    MultiClassFitnessCase(unsigned number, std::vector<T>&& values) : classNumber(number) {
        this->features = std::move(values);
    }

    ~MultiClassFitnessCase() override = default;
    void MakeAbstract() const override {}

    /// A new case read from `line`; the caller owns it.
    static MultiClassFitnessCase<T>* Generate(const std::string& line) { return new MultiClassFitnessCase<T>(line); }

    unsigned ClassNumber() const { return classNumber; }

protected:
    unsigned classNumber;
};

}  // namespace Quorin
