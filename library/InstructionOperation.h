#pragma once

#include <cmath>
#include <string>

#include "Config.h"
#include "FitnessEnvironment.h"
#include "InstructionArgument.h"
#include "detail/SmallBlocks.h"

namespace Quorin {

/// The verb of an instruction. Stateless; owned by one instruction and
/// deleted through this interface.
template <class T>
class IInstructionOperation {
public:
    QUORIN_SMALL_BLOCK_ALLOCATION

    virtual ~IInstructionOperation() = default;
    /// Runs the operation; the result tells the program whether the next
    /// instruction runs.
    virtual bool Execute(InstructionArgumentRegister<T>* destination, const IInstructionArgument<T>* first,
                         const IInstructionArgument<T>* second, FitnessEnvironment<T>& environment) const = 0;
    /// A new operation of the same class; the caller owns it.
    virtual IInstructionOperation<T>* Clone() const = 0;
    /// The operator symbol.
    virtual std::string ToString() const = 0;
};

/// Marks an operation as conditional: deriving from it is all a new
/// conditional operation needs.
template <class T>
class IInstructionOperationConditional : public IInstructionOperation<T> {};

/// destination = first + second; always lets the next instruction run.
template <class T>
class InstructionOperationPlus : public IInstructionOperation<T> {
public:
    bool Execute(InstructionArgumentRegister<T>* destination, const IInstructionArgument<T>* first,
                 const IInstructionArgument<T>* second, FitnessEnvironment<T>& environment) const override {
        // Both sources are read before the destination is written.
        T a = first->Value(environment);
        T b = second->Value(environment);
        environment.WriteRegister(destination->Index(), a + b);
        return true;
    }
    IInstructionOperation<T>* Clone() const override { return new InstructionOperationPlus<T>(); }
    std::string ToString() const override { return "+"; }

    /// A new addition; `config` is not read. The caller owns the result.
    static IInstructionOperation<T>* Generate(Config<T>*) { return new InstructionOperationPlus<T>(); }
};

/// destination = first - second; always lets the next instruction run.
template <class T>
class InstructionOperationMinus : public IInstructionOperation<T> {
public:
    bool Execute(InstructionArgumentRegister<T>* destination, const IInstructionArgument<T>* first,
                 const IInstructionArgument<T>* second, FitnessEnvironment<T>& environment) const override {
        T a = first->Value(environment);
        T b = second->Value(environment);
        environment.WriteRegister(destination->Index(), a - b);
        return true;
    }
    IInstructionOperation<T>* Clone() const override { return new InstructionOperationMinus<T>(); }
    std::string ToString() const override { return "-"; }

    /// A new subtraction; `config` is not read. The caller owns the result.
    static IInstructionOperation<T>* Generate(Config<T>*) { return new InstructionOperationMinus<T>(); }
};

/// destination = first * second; always lets the next instruction run.
template <class T>
class InstructionOperationTimes : public IInstructionOperation<T> {
public:
    bool Execute(InstructionArgumentRegister<T>* destination, const IInstructionArgument<T>* first,
                 const IInstructionArgument<T>* second, FitnessEnvironment<T>& environment) const override {
        T a = first->Value(environment);
        T b = second->Value(environment);
        environment.WriteRegister(destination->Index(), a * b);
        return true;
    }
    IInstructionOperation<T>* Clone() const override { return new InstructionOperationTimes<T>(); }
    std::string ToString() const override { return "*"; }

    /// A new multiplication; `config` is not read. The caller owns the result.
    static IInstructionOperation<T>* Generate(Config<T>*) { return new InstructionOperationTimes<T>(); }
};

/// Protected division: destination = first / second when second is finite
/// and not zero, and destination = first otherwise (a zero, infinite or NaN
/// divisor), so that no divisor makes an infinity out of finite values. A
/// NaN or infinite first operand still passes through. Always lets the next
/// instruction run.
template <class T>
class InstructionOperationDivide : public IInstructionOperation<T> {
public:
    /// The result for operands `a` and `b`, as every evaluation path and the
    /// exported model compute it.
    static T Quotient(T a, T b) { return b != T(0) && std::isfinite(b) ? a / b : a; }

    bool Execute(InstructionArgumentRegister<T>* destination, const IInstructionArgument<T>* first,
                 const IInstructionArgument<T>* second, FitnessEnvironment<T>& environment) const override {
        T a = first->Value(environment);
        T b = second->Value(environment);
        environment.WriteRegister(destination->Index(), Quotient(a, b));
        return true;
    }
    IInstructionOperation<T>* Clone() const override { return new InstructionOperationDivide<T>(); }
    std::string ToString() const override { return "/"; }

    /// A new protected division; `config` is not read. The caller owns the
    /// result.
    static IInstructionOperation<T>* Generate(Config<T>*) { return new InstructionOperationDivide<T>(); }
};

/// Lets the next instruction run exactly when first < second; writes nothing.
template <class T>
class InstructionOperationIflt : public IInstructionOperationConditional<T> {
public:
    bool Execute(InstructionArgumentRegister<T>*, const IInstructionArgument<T>* first,
                 const IInstructionArgument<T>* second, FitnessEnvironment<T>& environment) const override {
        T a = first->Value(environment);
        T b = second->Value(environment);
        return a < b;
    }
    IInstructionOperation<T>* Clone() const override { return new InstructionOperationIflt<T>(); }
    std::string ToString() const override { return "<"; }

    /// A new if-less-than; `config` is not read. The caller owns the result.
    static IInstructionOperation<T>* Generate(Config<T>*) { return new InstructionOperationIflt<T>(); }
};

}  // namespace Quorin
