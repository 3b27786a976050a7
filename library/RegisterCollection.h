#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "detail/Lanes.h"

namespace Quorin {

/// A bank of registers of a fixed size. Indices are checked: an index outside
/// the bank throws a std::string instead of touching memory.
template <class T>
class RegisterCollection {
public:
    /// `n` registers, each 0.
    explicit RegisterCollection(unsigned n) : values(n, T(0)) {}
    RegisterCollection(const RegisterCollection&) = default;
    RegisterCollection& operator=(const RegisterCollection&) = default;
    ~RegisterCollection() = default;

    /// The value of register `i`.
    T Read(unsigned i) const {
        if (i >= values.size()) OutOfRange("Read", i);
        return values[i];
    }

    /// Register `i` becomes `v`.
    void Write(unsigned i, T v) {
        if (i >= values.size()) OutOfRange("Write", i);
        values[i] = v;
    }

    unsigned Size() const { return static_cast<unsigned>(values.size()); }

    void ZeroRegisters() {
        for (auto& value : values) value = T(0);
    }

    /// The index of the first register holding the largest value; 0 for an
    /// empty bank. A NaN never wins a comparison.
    unsigned LargestRegisterIndex() const {
        if (values.empty()) return 0;
        std::int64_t best;
        detail::FirstLargest<T>(best, values.data(), 1, Size());
        return static_cast<unsigned>(best);
    }

    std::vector<T> values;  ///< register i is values[i]

private:
    [[noreturn]] void OutOfRange(const char* method, unsigned i) const {
        throw std::string("Quorin::RegisterCollection::") + method + " - register index " + std::to_string(i) +
            " out of range (" + std::to_string(values.size()) + " registers)";
    }
};

}  // namespace Quorin
