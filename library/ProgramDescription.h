#pragma once

#include <cctype>
#include <memory>
#include <sstream>
#include <string>
#include <typeinfo>
#include <vector>

#include "Config.h"
#include "Instruction.h"
#include "InstructionArgument.h"
#include "InstructionOperation.h"
#include "OperationTable.h"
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
    std::string operation = "+";  ///< the operation's symbol in OperationTable: "+" (addition), "<" (if-less-than)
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

/// The symbols of the library's operations: "+ or <".
template <class T>
std::string Symbols() {
    std::string symbols;
    for (std::size_t i = 0; i < OperationTable<T>::size; ++i) {
        if (i > 0) symbols += i + 1 == OperationTable<T>::size ? " or " : ", ";
        symbols += OperationTable<T>::Rows()[i].symbol;
    }
    return symbols;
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

/// Calls `visit(instruction)` with the description of each instruction of
/// `program` in turn, as DescribeProgram holds it, without holding them
/// all. Throws as DescribeProgram does. Draws nothing.
template <class T, class Visit>
void VisitInstructionDescriptions(const IProgram<T>& program, Visit&& visit) {
    if (detail::PackedAccess::IsPacked(program)) {
        // A bred program's records say it all: describing it does not make
        // its objects, which would stay with it for good.
        const auto operand = [](const detail::DecodedOperand<T>& part) {
            ArgumentDescription<T> made;
            made.type = part.kind;
            if (part.kind == 0)
                made.value = part.value;
            else
                made.index = part.index;
            return made;
        };
        for (const detail::PackedInstruction<T>& record : detail::PackedAccess::Packed(program)) {
            InstructionDescription<T> made;
            made.operation = detail::RowOf(record.parts).symbol;
            made.destination = record.parts.destination;
            made.first = operand(record.parts.first);
            made.second = operand(record.parts.second);
            made.isIntron = record.isIntron;
            visit(static_cast<const InstructionDescription<T>&>(made));
        }
        return;
    }
    for (const Instruction<T>* instruction : program.ConstRawAccessToTheInternalInstructions()) {
        if (typeid(*instruction) != typeid(Instruction<T>))
            throw std::string("Quorin::DescribeProgram - an instruction of a class of the caller's own");
        InstructionDescription<T> made;
        const IInstructionOperation<T>& operation = *instruction->Operation();
        const OperationRow<T>* row = OperationTable<T>::Of(operation);
        if (row == nullptr)
            throw std::string("Quorin::DescribeProgram - an operation of a class of the caller's own (") +
                operation.ToString() + ")";
        made.operation = row->symbol;
        if (typeid(*instruction->Destination()) != typeid(InstructionArgumentRegister<T>))
            throw std::string("Quorin::DescribeProgram - a destination of a class of the caller's own");
        made.destination = instruction->DestinationIndex();
        made.first = detail::DescribeArgument(*instruction->FirstArgument());
        made.second = detail::DescribeArgument(*instruction->SecondArgument());
        made.isIntron = instruction->isIntron;
        visit(static_cast<const InstructionDescription<T>&>(made));
    }
}

/// The description of `program`, which must be made of the library's own
/// instructions, arguments and operations: anything else throws a
/// std::string. Reads the intron flags as they stand (they are whatever the
/// latest marking or edit left). Draws nothing.
template <class T>
ProgramDescription<T> DescribeProgram(const IProgram<T>& program) {
    ProgramDescription<T> description;
    description.instructions.reserve(program.Size());
    VisitInstructionDescriptions(program, [&description](const InstructionDescription<T>& instruction) {
        description.instructions.push_back(instruction);
    });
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
        const OperationRow<T>* row = OperationTable<T>::OfSymbol(made.operation);
        if (row == nullptr) throw where + "unknown operation \"" + made.operation + "\" (" + detail::Symbols<T>() + ")";
        // The table's factories draw nothing.
        std::unique_ptr<IInstructionOperation<T>> operation(row->factory(config));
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

namespace detail {

template <class T>
ArgumentDescription<T> ParseArgumentText(const std::string& text, const std::string& where) {
    ArgumentDescription<T> argument;
    const auto index = [&](std::size_t start, int type) {
        const std::string digits = text.substr(start, text.size() - start - 1);
        if (text.back() != ']' || digits.empty() || digits.size() > 9 ||
            digits.find_first_not_of("0123456789") != std::string::npos)
            throw where + "bad argument \"" + text + "\"";
        argument.type = type;
        argument.index = static_cast<unsigned>(std::stoul(digits));
        return argument;
    };
    if (text.compare(0, 2, "r[") == 0) return index(2, 2);
    if (text.compare(0, 3, "cf[") == 0) return index(3, 1);
    std::istringstream in(text);
    T value = T(0);
    if (!(in >> value) || in.peek() != std::char_traits<char>::eof()) throw where + "bad argument \"" + text + "\"";
    argument.type = 0;
    argument.value = value;
    return argument;
}

}  // namespace detail

/// The description of a program read from its text as IProgram::ToString
/// writes it ("r[1] = cf[0] + 0.5;", "if(r[0] < cf[2])", one a line, "//"
/// before an intron), also with "if (" and with a trailing "// ..."
/// comment. The fitness comment, the function's header and its closing
/// brace are skipped; the fitness is left stale. A conditional gets
/// destination 0. Constants are as exact as the text: ToString's six
/// digits do not give back the bits. Throws a std::string naming the line
/// for any other text. Draws nothing.
template <class T>
ProgramDescription<T> ParseProgramText(const std::string& text) {
    ProgramDescription<T> description;
    std::istringstream lines(text);
    unsigned lineNumber = 0;
    for (std::string line; std::getline(lines, line);) {
        ++lineNumber;
        const std::string where = "Quorin::ParseProgramText - line " + std::to_string(lineNumber) + ": ";
        const std::size_t first = line.find_first_not_of(" \t\r");
        if (first == std::string::npos) continue;
        std::string body = line.substr(first, line.find_last_not_of(" \t\r") - first + 1);
        if (body.compare(0, 2, "//") == 0 && body.find("Fitness Information:") != std::string::npos) continue;
        if (body == "template <class T>" || body == "}" || body.find("Execute(") != std::string::npos) continue;
        InstructionDescription<T> instruction;
        if (body.compare(0, 2, "//") == 0) {
            instruction.isIntron = true;
            body.erase(0, 2);
        }
        // A comment after the statement, as a summary adds feature names.
        for (const char* end : {";", ")"}) {
            const std::size_t at = body.find(end);
            if (at != std::string::npos && body.find("//", at) != std::string::npos) {
                body.erase(at + 1);
                break;
            }
        }
        std::string expression;
        if (body.compare(0, 3, "if(") == 0 || body.compare(0, 4, "if (") == 0) {
            if (body.back() != ')') throw where + "bad instruction \"" + line + "\"";
            expression = body.substr(body.find('(') + 1, body.size() - body.find('(') - 2);
        } else {
            const std::size_t equals = body.find(" = ");
            if (body.back() != ';' || equals == std::string::npos) throw where + "bad instruction \"" + line + "\"";
            const ArgumentDescription<T> destination = detail::ParseArgumentText<T>(body.substr(0, equals), where);
            if (destination.type != 2) throw where + "the destination is not a register in \"" + line + "\"";
            instruction.destination = destination.index;
            expression = body.substr(equals + 3, body.size() - equals - 4);
        }
        std::istringstream parts(expression);
        std::string a, symbol, b, rest;
        const OperationRow<T>* row = nullptr;
        if (parts >> a >> symbol >> b) row = OperationTable<T>::OfSymbol(symbol);
        if (row == nullptr || (parts >> rest) || row->conditional != (body.compare(0, 2, "if") == 0))
            throw where + "bad instruction \"" + line + "\"";
        instruction.operation = symbol;
        instruction.first = detail::ParseArgumentText<T>(a, where);
        instruction.second = detail::ParseArgumentText<T>(b, where);
        description.instructions.push_back(instruction);
    }
    return description;
}

}  // namespace Quorin
