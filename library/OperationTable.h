#pragma once

#include <cstddef>
#include <string>
#include <typeinfo>

#include "Config.h"
#include "InstructionOperation.h"

namespace Quorin {

/// The loops of the compiled evaluation path; a row whose kernel that path
/// lacks is evaluated through the virtual calls.
enum class OperationKernel : unsigned char { add, lessThan, subtract, multiply, divide };

/// Everything the library, the exporter and the tool know of one operation.
/// Adding an operation is its class and one row of `OperationTable`.
template <class T>
struct OperationRow {
    const std::type_info* type;     ///< the exact class
    OperationFactory<T> factory;    ///< its `Generate`, which draws nothing
    const char* symbol;             ///< what its `ToString` prints
    bool conditional;               ///< derives from IInstructionOperationConditional
    OperationKernel kernel;         ///< its loop on the compiled path
    const char* exportText;         ///< C++ statement: $d destination, $a and $b sources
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
             OperationKernel::add, "$d = $a + $b;", "plus", "Weight of the addition", 3},
            {&typeid(InstructionOperationIflt<T>), &InstructionOperationIflt<T>::Generate, "<", true,
             OperationKernel::lessThan, "if ($a < $b)", "iflt", "Weight of the if-less-than", 0.5},
            // Off (weight 0) unless asked for: the core instruction
            // set is the addition and the if-less-than.
            {&typeid(InstructionOperationMinus<T>), &InstructionOperationMinus<T>::Generate, "-", false,
             OperationKernel::subtract, "$d = $a - $b;", "minus", "Weight of the subtraction", 0},
            {&typeid(InstructionOperationTimes<T>), &InstructionOperationTimes<T>::Generate, "*", false,
             OperationKernel::multiply, "$d = $a * $b;", "times", "Weight of the multiplication", 0},
            // `b - b == 0.0` holds exactly for a finite b, and needs no <cmath>.
            {&typeid(InstructionOperationDivide<T>), &InstructionOperationDivide<T>::Generate, "/", false,
             OperationKernel::divide, "$d = ($b != 0.0 && $b - $b == 0.0) ? $a / $b : $a;", "divide",
             "Weight of the protected division (the first operand where the divisor is 0 or not finite)", 0},
        };
        return rows;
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
        for (const char* p = row.exportText; *p != '\0'; ++p) {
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
