#pragma once

#include <memory>
#include <string>
#include <typeinfo>
#include <vector>

#include "Config.h"
#include "Instruction.h"
#include "InstructionArgument.h"
#include "InstructionOperation.h"
#include "Program.h"

namespace Quorin {

/// One source of an instruction as plain data.
template <class T>
struct ArgumentDescription {
    int type = 2;        ///< as IInstructionArgument::ArgumentType: 0 constant, 1 feature, 2 register
    unsigned index = 0;  ///< the feature or register; 0 for a constant
    T value = T(0);      ///< the constant, exactly; 0 for a feature or register

    bool operator==(const ArgumentDescription& other) const {
        return type == other.type && index == other.index && value == other.value;
    }
    bool operator!=(const ArgumentDescription& other) const { return !(*this == other); }
};

/// One instruction as plain data.
template <class T>
struct InstructionDescription {
    std::string operation = "+";  ///< the operation's symbol: "+" (addition) or "<" (if-less-than)
    unsigned destination = 0;     ///< the register written; kept for a conditional too, which writes nothing
    ArgumentDescription<T> first;
    ArgumentDescription<T> second;
    bool isIntron = false;

    bool operator==(const InstructionDescription& other) const {
        return operation == other.operation && destination == other.destination && first == other.first &&
               second == other.second && isIntron == other.isIntron;
    }
    bool operator!=(const InstructionDescription& other) const { return !(*this == other); }
};

/// A MultiClassProgram as plain data: enough to build the very same program
/// again, with the same results, intron flags and fitness, without a draw.
template <class T>
struct ProgramDescription {
    std::vector<InstructionDescription<T>> instructions;
    T fitness = T(0);
    bool fitnessCurrent = false;  ///< the program's fitness status

    bool operator==(const ProgramDescription& other) const {
        return instructions == other.instructions && fitness == other.fitness && fitnessCurrent == other.fitnessCurrent;
    }
    bool operator!=(const ProgramDescription& other) const { return !(*this == other); }
};

namespace detail {

template <class T>
ArgumentDescription<T> DescribeArgument(const IInstructionArgument<T>& argument) {
    ArgumentDescription<T> description;
    if (typeid(argument) == typeid(InstructionArgumentConstant<T>)) {
        description.type = 0;
        description.value = static_cast<const InstructionArgumentConstant<T>&>(argument).ConstantValue();
    } else if (typeid(argument) == typeid(InstructionArgumentFeature<T>)) {
        description.type = 1;
        description.index = argument.ArgumentIndex();
    } else if (typeid(argument) == typeid(InstructionArgumentRegister<T>)) {
        description.type = 2;
        description.index = argument.ArgumentIndex();
    } else {
        throw std::string("Quorin::DescribeProgram - an argument of a class of the caller's own (") +
            argument.ToString() + ")";
    }
    return description;
}

template <class T>
IInstructionArgument<T>* ReadArgument(const ArgumentDescription<T>& description, Config<T>* config,
                                      const std::string& where) {
    switch (description.type) {
        case 0:
            return new InstructionArgumentConstant<T>(config, description.value);
        case 1:
            if (description.index >= config->numFeatures)
                throw where + "feature cf[" + std::to_string(description.index) + "] beyond the " +
                    std::to_string(config->numFeatures) + " features";
            return new InstructionArgumentFeature<T>(config, description.index);
        case 2:
            if (description.index >= config->numRegisters)
                throw where + "register r[" + std::to_string(description.index) + "] beyond the " +
                    std::to_string(config->numRegisters) + " registers";
            return new InstructionArgumentRegister<T>(config, description.index);
        default:
            throw where + "argument type " + std::to_string(description.type) + " (0 constant, 1 feature, 2 register)";
    }
}

}  // namespace detail

/// The description of `program`, which must be made of the library's own
/// instructions, arguments and operations: anything else throws a
/// std::string. Reads the intron flags as they stand (they are whatever the
/// latest marking or edit left). Draws nothing.
template <class T>
ProgramDescription<T> DescribeProgram(const IProgram<T>& program) {
    ProgramDescription<T> description;
    for (const Instruction<T>* instruction : program.ConstRawAccessToTheInternalInstructions()) {
        if (typeid(*instruction) != typeid(Instruction<T>))
            throw std::string("Quorin::DescribeProgram - an instruction of a class of the caller's own");
        InstructionDescription<T> made;
        const IInstructionOperation<T>& operation = *instruction->Operation();
        if (typeid(operation) == typeid(InstructionOperationPlus<T>))
            made.operation = "+";
        else if (typeid(operation) == typeid(InstructionOperationIflt<T>))
            made.operation = "<";
        else
            throw std::string("Quorin::DescribeProgram - an operation of a class of the caller's own (") +
                operation.ToString() + ")";
        if (typeid(*instruction->Destination()) != typeid(InstructionArgumentRegister<T>))
            throw std::string("Quorin::DescribeProgram - a destination of a class of the caller's own");
        made.destination = instruction->DestinationIndex();
        made.first = detail::DescribeArgument(*instruction->FirstArgument());
        made.second = detail::DescribeArgument(*instruction->SecondArgument());
        made.isIntron = instruction->isIntron;
        description.instructions.push_back(made);
    }
    description.fitness = program.Fitness();
    description.fitnessCurrent = program.FitnessIsCurrent();
    return description;
}

/// A new program built exactly from `description` over `config`, with its
/// intron flags and fitness; the caller owns it. Draws nothing. Throws a
/// std::string naming the instruction for an unknown operation or argument
/// type, or a feature or register index that `config` does not have.
template <class T>
MultiClassProgram<T>* ReadProgram(const ProgramDescription<T>& description, Config<T>* config) {
    std::unique_ptr<MultiClassProgram<T>> program(new MultiClassProgram<T>(0, config));
    std::vector<Instruction<T>*>& instructions = program->RawAccessToTheInternalInstructions();
    instructions.reserve(description.instructions.size());
    for (std::size_t i = 0; i < description.instructions.size(); ++i) {
        const InstructionDescription<T>& made = description.instructions[i];
        const std::string where = "Quorin::ReadProgram - instruction " + std::to_string(i + 1) + ": ";
        std::unique_ptr<IInstructionOperation<T>> operation;
        if (made.operation == "+")
            operation.reset(new InstructionOperationPlus<T>());
        else if (made.operation == "<")
            operation.reset(new InstructionOperationIflt<T>());
        else
            throw where + "unknown operation \"" + made.operation + "\" (+ or <)";
        if (made.destination >= config->numRegisters)
            throw where + "destination r[" + std::to_string(made.destination) + "] beyond the " +
                std::to_string(config->numRegisters) + " registers";
        std::unique_ptr<InstructionArgumentRegister<T>> destination(
            new InstructionArgumentRegister<T>(config, made.destination));
        std::unique_ptr<IInstructionArgument<T>> first(detail::ReadArgument(made.first, config, where));
        std::unique_ptr<IInstructionArgument<T>> second(detail::ReadArgument(made.second, config, where));
        // The instruction owns its parts from here, also when it throws.
        std::unique_ptr<Instruction<T>> instruction(
            new Instruction<T>(config, operation.release(), destination.release(), first.release(), second.release()));
        instruction->isIntron = made.isIntron;
        instructions.push_back(instruction.get());
        instruction.release();
    }
    program->RestoreFitness(description.fitness, description.fitnessCurrent);
    return program.release();
}

}  // namespace Quorin
