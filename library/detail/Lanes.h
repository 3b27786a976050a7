#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#if defined(__GNUC__)
#define QUORIN_LANES_INLINE [[gnu::always_inline]] inline
#else
#define QUORIN_LANES_INLINE inline
#endif

namespace Quorin {
namespace detail {

/// `Bytes` bytes of T handled by one machine operation, with the integer
/// vector of the same shape that holds comparison results (all bits set for
/// true). Bytes 0 is the plain scalar form.
template <class T, unsigned Bytes>
struct Lanes {
    typedef T Vector;
    typedef std::int64_t Lane;
    typedef Lane Mask;
    static constexpr unsigned width = 1;
};

#if defined(__GNUC__)
// Spelt out per width: a vector typedef must not depend on a template
// parameter for every compiler to lay it out the same way.
template <>
struct Lanes<double, 16> {
    typedef double Vector __attribute__((vector_size(16)));
    typedef std::int64_t Lane;
    typedef std::int64_t Mask __attribute__((vector_size(16)));
    static constexpr unsigned width = 2;
};
template <>
struct Lanes<double, 32> {
    typedef double Vector __attribute__((vector_size(32)));
    typedef std::int64_t Lane;
    typedef std::int64_t Mask __attribute__((vector_size(32)));
    static constexpr unsigned width = 4;
};
#endif

// Vectors are passed by reference only: by value, their calling convention
// would differ between copies of a loop built for different instruction sets.
template <class V, class E>
QUORIN_LANES_INLINE void Load(V& v, const E* p) {
    std::memcpy(&v, p, sizeof v);
}
template <class V, class E>
QUORIN_LANES_INLINE void Store(E* p, const V& v) {
    std::memcpy(p, &v, sizeof v);
}
template <class V, class E>
QUORIN_LANES_INLINE void Broadcast(V& v, E x) {
    if constexpr (std::is_arithmetic<V>::value) {
        v = x;
    } else {
        // Through an array: element by element, the compilers build the
        // vector with inserts instead of one broadcast.
        E lanes[sizeof(V) / sizeof(E)];
        for (E& lane : lanes) lane = x;
        std::memcpy(&v, lanes, sizeof v);
    }
}
template <class M, class V>
QUORIN_LANES_INLINE void Less(M& m, const V& a, const V& b) {
    if constexpr (std::is_arithmetic<V>::value)
        m = a < b ? M(-1) : M(0);
    else
        m = (M)(a < b);
}
template <class M, class V>
QUORIN_LANES_INLINE void Greater(M& m, const V& a, const V& b) {
    if constexpr (std::is_arithmetic<V>::value)
        m = a > b ? M(-1) : M(0);
    else
        m = (M)(a > b);
}
/// Set where `a >= b` (never where either is a NaN).
template <class M, class V>
QUORIN_LANES_INLINE void AtLeast(M& m, const V& a, const V& b) {
    if constexpr (std::is_arithmetic<V>::value)
        m = a >= b ? M(-1) : M(0);
    else
        m = (M)(a >= b);
}
/// Set where `a` is not a NaN.
template <class M, class V>
QUORIN_LANES_INLINE void Ordered(M& m, const V& a) {
    if constexpr (std::is_arithmetic<V>::value)
        m = a == a ? M(-1) : M(0);
    else
        m = (M)(a == a);
}
/// `target` takes `source`, bit for bit, where `m` is set.
template <class V, class M>
QUORIN_LANES_INLINE void Select(V& target, const M& m, const V& source) {
    if constexpr (std::is_arithmetic<V>::value) {
        if (m) target = source;
    } else {
        target = (V)(((M)source & m) | ((M)target & ~m));
    }
}

/// `top` takes `value` where `value > top` (never where either is a NaN):
/// one maximum instruction, whose operand order is this test's.
template <class V>
QUORIN_LANES_INLINE void Larger(V& top, const V& value) {
    top = value > top ? value : top;
}

/// The index of the first register holding the largest value, per lane:
/// register r of the lanes starts at `registers + r * stride`. A NaN never
/// wins a comparison. With V a plain number, this is one bank's search.
template <class V, class M, class E>
QUORIN_LANES_INLINE void FirstLargest(M& index, const E* registers, std::size_t stride, unsigned numRegisters) {
    M one, candidate;
    V top;
    Broadcast(one, std::int64_t(1));
    Broadcast(index, std::int64_t(0));
    candidate = index;
    Load(top, registers);
    for (unsigned r = 1; r < numRegisters; ++r) {
        V value;
        M greater;
        candidate += one;
        Load(value, registers + r * stride);
        Greater(greater, value, top);
        Select(top, greater, value);
        Select(index, greater, candidate);
    }
}

}  // namespace detail
}  // namespace Quorin

#undef QUORIN_LANES_INLINE
