#pragma once

#include <cstddef>
#include <string>
#include <type_traits>
#include <typeinfo>

#include "Config.h"
#include "InstructionOperation.h"
#include "detail/Lanes.h"

namespace Quorin {

#if defined(__GNUC__)
// Inlined into every copy of the block loop, whatever its instruction set.
#define QUORIN_KERNEL_INLINE [[gnu::always_inline]] inline
#else
#define QUORIN_KERNEL_INLINE inline
#endif

/// What an operation computes, as one of the kernels below: the compiled
/// evaluation path runs a kernel's `Apply` over blocks of cases and the
/// model export writes its `text`, so the two cannot disagree.
enum class OperationKernel : unsigned char { add, lessThan, subtract, multiply, divide };

/// The kernels that write a destination, as X(kernel): the compiled path's
/// dispatch has one line per entry, made from this list. A new arithmetic
/// kernel is an enumerator, a `Kernel` specialisation and an entry here.
#define QUORIN_ARITHMETIC_KERNELS(X) X(add) X(subtract) X(multiply) X(divide)

/// Kernel K: `Apply(result, a, b)` on plain values and on vectors of lanes
/// (detail/Lanes.h), the same IEEE operations as the operation's `Execute`;
/// `text` is the C++ statement of the export, $d the destination, $a and $b
/// the sources. The test kernel (lessThan) has only its text: the compiled
/// path turns it into a mask.
template <OperationKernel K>
struct Kernel;

template <>
struct Kernel<OperationKernel::add> {
    static constexpr const char* text = "$d = $a + $b;";
    template <class V>
    QUORIN_KERNEL_INLINE static void Apply(V& result, const V& a, const V& b) {
        result = a + b;
    }
};

template <>
struct Kernel<OperationKernel::lessThan> {
    static constexpr const char* text = "if ($a < $b)";
};

template <>
struct Kernel<OperationKernel::subtract> {
    static constexpr const char* text = "$d = $a - $b;";
    template <class V>
    QUORIN_KERNEL_INLINE static void Apply(V& result, const V& a, const V& b) {
        result = a - b;
    }
};

template <>
struct Kernel<OperationKernel::multiply> {
    static constexpr const char* text = "$d = $a * $b;";
    template <class V>
    QUORIN_KERNEL_INLINE static void Apply(V& result, const V& a, const V& b) {
        result = a * b;
    }
};

/// `InstructionOperationDivide::Quotient`: `b - b == 0` holds exactly where
/// b is finite, and needs no <cmath> in the export. Every lane divides; the
/// quotient is kept only where the divisor is usable.
template <>
struct Kernel<OperationKernel::divide> {
    static constexpr const char* text = "$d = ($b != 0.0 && $b - $b == 0.0) ? $a / $b : $a;";
    template <class V>
    QUORIN_KERNEL_INLINE static void Apply(V& result, const V& a, const V& b) {
        if constexpr (std::is_arithmetic<V>::value) {
            result = b != V(0) && b - b == V(0) ? a / b : a;
        } else {
            V zero;
            detail::Broadcast(zero, 0.0);
            const auto usable = (b != zero) & (b - b == zero);
            const V quotient = a / b;
            result = a;
            detail::Select(result, usable, quotient);
        }
    }
};

/// Whether the compiled path has a loop for `kernel` in an instruction that
/// is `conditional` or not: an arithmetic kernel that writes, or the test.
constexpr bool KernelCompiles(OperationKernel kernel, bool conditional) {
    if (conditional) return kernel == OperationKernel::lessThan;
    switch (kernel) {
#define QUORIN_KERNEL_CASE(K) case OperationKernel::K:
        QUORIN_ARITHMETIC_KERNELS(QUORIN_KERNEL_CASE)
#undef QUORIN_KERNEL_CASE
        return true;
        default:
            return false;
    }
}

/// The export statement of `kernel`, "" for none.
constexpr const char* KernelText(OperationKernel kernel) {
    switch (kernel) {
#define QUORIN_KERNEL_CASE(K) \
    case OperationKernel::K:  \
        return Kernel<OperationKernel::K>::text;
        QUORIN_ARITHMETIC_KERNELS(QUORIN_KERNEL_CASE)
#undef QUORIN_KERNEL_CASE
        case OperationKernel::lessThan:
            return Kernel<OperationKernel::lessThan>::text;
    }
    return "";
}

/// Everything the library, the exporter and the tool know of one operation.
/// Adding an operation is its class and one row of `OperationTable`.
template <class T>
struct OperationRow {
    const std::type_info* type;     ///< the exact class
    OperationFactory<T> factory;    ///< its `Generate`, which draws nothing
    const char* symbol;             ///< what its `ToString` prints
    bool conditional;               ///< derives from IInstructionOperationConditional
    OperationKernel kernel;         ///< its arithmetic, on the compiled path and in the export
    const char* optionName;         ///< the tool's --NAME-weight
    const char* optionDescription;  ///< the help text of that option
    double defaultWeight;           ///< the tool's default weight
};

/// The library's operations, in the order the tool adds their factories.
template <class T>
struct OperationTable {
    static constexpr std::size_t size = 5;

    static const OperationRow<T>* Rows() {
        static const OperationRow<T> rows[size] = {
            {&typeid(InstructionOperationPlus<T>), &InstructionOperationPlus<T>::Generate, "+", false,
             OperationKernel::add, "plus", "Weight of the addition", 3},
            // Few conditionals: piecewise rules overfit sooner than sums.
            {&typeid(InstructionOperationIflt<T>), &InstructionOperationIflt<T>::Generate, "<", true,
             OperationKernel::lessThan, "iflt", "Weight of the if-less-than", 0.5},
            {&typeid(InstructionOperationMinus<T>), &InstructionOperationMinus<T>::Generate, "-", false,
             OperationKernel::subtract, "minus", "Weight of the subtraction", 1},
            {&typeid(InstructionOperationTimes<T>), &InstructionOperationTimes<T>::Generate, "*", false,
             OperationKernel::multiply, "times", "Weight of the multiplication", 1},
            // Off unless asked for.
            {&typeid(InstructionOperationDivide<T>), &InstructionOperationDivide<T>::Generate, "/", false,
             OperationKernel::divide, "divide",
             "Weight of the protected division (the first operand where the divisor is 0 or not finite)", 0},
        };
        return rows;
    }

    /// Whether the compiled path runs every row: a row it cannot run would
    /// take every program using it off that path, unseen.
    static bool EveryOperationCompilable() {
        for (const OperationRow<T>& row : Table())
            if (!KernelCompiles(row.kernel, row.conditional)) return false;
        return true;
    }

    /// The row of exactly this class, or null. Addresses settle the usual
    /// case; names are compared only when they differ (a type seen from
    /// another shared object).
    static const OperationRow<T>* OfType(const std::type_info& type) {
        for (const OperationRow<T>& row : Table())
            if (&type == row.type) return &row;
        for (const OperationRow<T>& row : Table())
            if (type == *row.type) return &row;
        return nullptr;
    }

    /// The row of the operation `operation` is exactly, or null.
    static const OperationRow<T>* Of(const IInstructionOperation<T>& operation) { return OfType(typeid(operation)); }

    static const OperationRow<T>* OfFactory(OperationFactory<T> factory) {
        for (const OperationRow<T>& row : Table())
            if (row.factory == factory) return &row;
        return nullptr;
    }

    static const OperationRow<T>* OfSymbol(const std::string& symbol) {
        for (const OperationRow<T>& row : Table())
            if (symbol == row.symbol) return &row;
        return nullptr;
    }

    /// The row of class `Operation`; it must have one.
    template <template <class> class Operation>
    static const OperationRow<T>& Row() {
        return *OfType(typeid(Operation<T>));
    }

    /// `row`'s export text with the destination and sources put in.
    static std::string ExportStatement(const OperationRow<T>& row, const std::string& destination,
                                       const std::string& first, const std::string& second) {
        std::string text;
        for (const char* p = KernelText(row.kernel); *p != '\0'; ++p) {
            if (*p == '$' && (p[1] == 'd' || p[1] == 'a' || p[1] == 'b')) {
                text += p[1] == 'd' ? destination : p[1] == 'a' ? first : second;
                ++p;
            } else {
                text += *p;
            }
        }
        return text;
    }

    /// Every row, for a range-for.
    struct Range {
        const OperationRow<T>* begin() const { return Rows(); }
        const OperationRow<T>* end() const { return Rows() + size; }
    };
    static Range Table() { return Range(); }
};

}  // namespace Quorin

#undef QUORIN_KERNEL_INLINE
