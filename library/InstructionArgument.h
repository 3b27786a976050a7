#pragma once

#include <sstream>
#include <string>

#include "Config.h"
#include "FitnessEnvironment.h"
#include "Rand.h"
#include "detail/SmallBlocks.h"

namespace Quorin {

/// A source or destination of an instruction: a constant, a feature of the
/// current case or a register. Owned by whoever holds the pointer (an
/// instruction owns its three), deleted through this interface.
template <class T>
class IInstructionArgument {
public:
    QUORIN_SMALL_BLOCK_ALLOCATION

    virtual ~IInstructionArgument() = default;
    /// The argument's value in `environment`.
    virtual T Value(const FitnessEnvironment<T>& environment) const = 0;
    /// A new independent copy; the caller owns it. Draws nothing.
    virtual IInstructionArgument<T>* Clone() const = 0;
    /// The text form: a constant's value, "cf[i]" or "r[i]".
    virtual std::string ToString() const = 0;
    /// 0 constant, 1 feature, 2 register.
    virtual int ArgumentType() const = 0;
    /// The feature or register index; a constant throws a std::string.
    virtual unsigned ArgumentIndex() const = 0;
};

/// A constant drawn once, when the argument is made.
template <class T>
class InstructionArgumentConstant : public IInstructionArgument<T> {
public:
    /// One draw: `Rand::GenerateRandomConstant<T>()`.
    explicit InstructionArgumentConstant(Config<T>* configuration)
        : value(Rand::GenerateRandomConstant<T>()), config(configuration) {}
    /// The constant `constant`; draws nothing.
    InstructionArgumentConstant(Config<T>* configuration, T constant) : value(constant), config(configuration) {}
    InstructionArgumentConstant(const InstructionArgumentConstant&) = default;
    ~InstructionArgumentConstant() override = default;

    T Value(const FitnessEnvironment<T>&) const override { return value; }
    IInstructionArgument<T>* Clone() const override { return new InstructionArgumentConstant<T>(*this); }
    std::string ToString() const override { return Text(value); }
    int ArgumentType() const override { return 0; }
    unsigned ArgumentIndex() const override { throw std::string("ArgumentConstant has no index."); }

    /// The constant itself, without an environment.
    T ConstantValue() const { return value; }

    /// The text of a constant of value `constant`.
    static std::string Text(T constant) {
        std::ostringstream out;
        out << constant;
        return out.str();
    }

    /// A new random constant; the caller owns it.
    static IInstructionArgument<T>* Generate(Config<T>* configuration) {
        return new InstructionArgumentConstant<T>(configuration);
    }

protected:
    T value;
    Config<T>* config;
};

/// A feature of the current fitness case.
template <class T>
class InstructionArgumentFeature : public IInstructionArgument<T> {
public:
    /// One draw: `Rand::Int(numFeatures)`.
    explicit InstructionArgumentFeature(Config<T>* configuration)
        : index(Rand::Int(configuration->numFeatures)), config(configuration) {}
    /// Feature `feature`; draws nothing.
    InstructionArgumentFeature(Config<T>* configuration, unsigned feature) : index(feature), config(configuration) {}
    InstructionArgumentFeature(const InstructionArgumentFeature&) = default;
    ~InstructionArgumentFeature() override = default;

    T Value(const FitnessEnvironment<T>& environment) const override { return environment.ReadFeature(index); }
    IInstructionArgument<T>* Clone() const override { return new InstructionArgumentFeature<T>(*this); }
    std::string ToString() const override { return Text(index); }
    int ArgumentType() const override { return 1; }
    unsigned ArgumentIndex() const override { return index; }

    unsigned Index() const { return index; }

    /// The text of feature `feature`.
    static std::string Text(unsigned feature) { return "cf[" + std::to_string(feature) + "]"; }

    /// A new random feature argument; the caller owns it.
    static IInstructionArgument<T>* Generate(Config<T>* configuration) {
        return new InstructionArgumentFeature<T>(configuration);
    }

protected:
    unsigned index;
    Config<T>* config;
};

/// A register of the environment's bank; also every instruction's destination.
template <class T>
class InstructionArgumentRegister : public IInstructionArgument<T> {
public:
    /// One draw: `Rand::Int(numRegisters)`.
    explicit InstructionArgumentRegister(Config<T>* configuration)
        : index(Rand::Int(configuration->numRegisters)), config(configuration) {}
    /// Register `reg`; draws nothing.
    InstructionArgumentRegister(Config<T>* configuration, unsigned reg) : index(reg), config(configuration) {}
    InstructionArgumentRegister(const InstructionArgumentRegister&) = default;
    ~InstructionArgumentRegister() override = default;

    T Value(const FitnessEnvironment<T>& environment) const override { return environment.ReadRegister(index); }
    IInstructionArgument<T>* Clone() const override { return new InstructionArgumentRegister<T>(*this); }
    std::string ToString() const override { return Text(index); }
    int ArgumentType() const override { return 2; }
    unsigned ArgumentIndex() const override { return index; }

    /// The register written when this argument is a destination.
    unsigned Index() const { return index; }

    /// The text of register `reg`.
    static std::string Text(unsigned reg) { return "r[" + std::to_string(reg) + "]"; }

    /// A new random register argument; the caller owns it.
    static IInstructionArgument<T>* Generate(Config<T>* configuration) {
        return new InstructionArgumentRegister<T>(configuration);
    }

protected:
    unsigned index;
    Config<T>* config;
};

}  // namespace Quorin
