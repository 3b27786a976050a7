#pragma once

#include <cstddef>
#include <typeinfo>

namespace Quorin {
namespace detail {

/// Whether `type` is exactly `known`. The addresses settle the usual case at
/// once; the names, compared character by character, only when they differ
/// (the same type seen from another shared object, or another type).
inline bool IsExactly(const std::type_info& type, const std::type_info& known) {
    return &type == &known || type == known;
}

/// The position of `type` in `known`, or -1: every address first, so that
/// a type of the list never waits for the names of the others.
template <std::size_t N>
int ExactIndex(const std::type_info& type, const std::type_info* const (&known)[N]) {
    for (std::size_t i = 0; i < N; ++i)
        if (&type == known[i]) return static_cast<int>(i);
    for (std::size_t i = 0; i < N; ++i)
        if (type == *known[i]) return static_cast<int>(i);
    return -1;
}

}  // namespace detail
}  // namespace Quorin
