#pragma once

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <locale>
#include <memory>
#include <string>
#include <system_error>
#include <type_traits>
#include <typeinfo>
#include <vector>

#include "../Config.h"
#include "../Instruction.h"
#include "../InstructionArgument.h"
#include "../InstructionOperation.h"
#include "../OperationTable.h"
#include "DecodedInstruction.h"
#include "ExactType.h"
#include "PlainNumbers.h"

// Reading the parts is a few tests per instruction, run for every
// instruction of a program at its first evaluation: worth inlining.
#if defined(__GNUC__)
#define QUORIN_DECODE_INLINE [[gnu::always_inline]] inline
#else
#define QUORIN_DECODE_INLINE inline
#endif

namespace Quorin {
namespace detail {

/// Whether the library's breeding copies its own programs packed. The runs
/// are the same either way; tests compare the two.
inline bool packedBreedingEnabled = true;

/// An instruction of the library's own classes held by value: its parts as
/// read, and its intron flag. A program the library breeds keeps its
/// instructions in this form until something asks for the instruction
/// objects, so that copying a program is copying one array.
template <class T>
struct PackedInstruction {
    DecodedInstruction<T> parts;
    bool isIntron = false;
    /// A hash of the instruction's text as the classic locale prints it,
    /// made once with the record: equal texts have equal keys. Kept in the
    /// record's padding.
    std::uint32_t textKey = 0;
};

template <class T>
std::uint32_t TextKeyOf(const DecodedInstruction<T>& parts);

/// The record arrays of deleted packed programs, kept per thread for the
/// programs bred next: a generation's programs are about as long as the
/// last one's, and an array taken back spares the allocator and the
/// zeroing of new records. At most `maxKept` arrays a thread; the rest, and
/// all when the thread ends, go back to the allocator.
template <class T>
class RecordArrays {
public:
    typedef std::vector<PackedInstruction<T>> Array;
    static constexpr std::size_t maxKept = 4096;

    /// Keeps the storage of `records`, which is left empty.
    static void Give(Array& records) noexcept {
        State& state = Local();
        if (state.ended || records.capacity() == 0) return;
        if (state.kept == nullptr) {
            // Reserved whole, so that keeping an array never allocates.
            try {
                state.kept = new std::vector<Array>();
                state.kept->reserve(maxKept);
                thread_local Ender ender;
                (void)ender;
            } catch (...) {
                delete state.kept;
                state.kept = nullptr;
                return;
            }
        }
        if (state.kept->size() < maxKept) state.kept->push_back(std::move(records));
    }

    /// `records` holding `length` records: a kept array when there is one,
    /// its records left as they were (to be overwritten).
    static void Take(Array& records, std::size_t length) {
        State& state = Local();
        if (state.kept != nullptr && !state.kept->empty()) {
            records = std::move(state.kept->back());
            state.kept->pop_back();
        }
        records.resize(length);
    }

private:
    /// Trivial, so that reaching it costs no guard.
    struct State {
        std::vector<Array>* kept;
        bool ended;
    };
    struct Ender {
        ~Ender() {
            State& state = Local();
            delete state.kept;
            state.kept = nullptr;
            state.ended = true;
        }
    };
    static State& Local() {
        thread_local State state;
        return state;
    }
};

/// Reads one source argument of exactly a library class; false for any
/// other class.
template <class T>
QUORIN_DECODE_INLINE bool DecodeArgument(const IInstructionArgument<T>* argument, DecodedOperand<T>& operand) {
    if (argument == nullptr) return false;
    static const std::type_info* const kinds[] = {&typeid(InstructionArgumentConstant<T>),
                                                  &typeid(InstructionArgumentFeature<T>),
                                                  &typeid(InstructionArgumentRegister<T>)};
    operand.index = 0;
    operand.value = T(0);
    switch (ExactIndex(typeid(*argument), kinds)) {
        case 0:
            operand.kind = 0;
            operand.value = static_cast<const InstructionArgumentConstant<T>*>(argument)->ConstantValue();
            return true;
        case 1:
            operand.kind = 1;
            operand.index = static_cast<const InstructionArgumentFeature<T>*>(argument)->Index();
            return true;
        case 2:
            operand.kind = 2;
            operand.index = static_cast<const InstructionArgumentRegister<T>*>(argument)->Index();
            return true;
        default:
            return false;
    }
}

/// Reads the parts of an instruction into `d` when every part is exactly one
/// of the library's classes; false otherwise. The instruction's own class is
/// the caller's to check.
template <class T>
QUORIN_DECODE_INLINE bool DecodeParts(const Instruction<T>& instruction, DecodedInstruction<T>& d) {
    static const std::type_info* const registerType[] = {&typeid(InstructionArgumentRegister<T>)};
    const IInstructionOperation<T>* operation = instruction.Operation();
    if (operation == nullptr) return false;
    const OperationRow<T>* row = OperationTable<T>::Of(*operation);
    if (row == nullptr) return false;
    const InstructionArgumentRegister<T>* destination = instruction.Destination();
    if (destination == nullptr || ExactIndex(typeid(*destination), registerType) != 0) return false;
    d.conditional = row->conditional;
    d.kernel = row->kernel;
    d.destination = destination->Index();
    return DecodeArgument(instruction.FirstArgument(), d.first) &&
           DecodeArgument(instruction.SecondArgument(), d.second);
}

/// The packed form of `instruction`, when it is exactly the library's class
/// of the library's parts, made for `config`; false otherwise, with `packed`
/// unspecified. Reads the record an evaluation kept where there is one.
template <class T>
bool Pack(const Instruction<T>& instruction, const Config<T>* config, PackedInstruction<T>& packed) {
    if (!IsExactly(typeid(instruction), typeid(Instruction<T>))) return false;
    if (DecodedInstructionAccess::ConfigOf(instruction) != config) return false;
    const DecodedInstruction<T>& record = DecodedInstructionAccess::Of(instruction);
    if (record.state == DecodedInstruction<T>::read) {
        packed.parts = record;
    } else {
        if (!DecodeParts(instruction, packed.parts)) return false;
        packed.parts.state = DecodedInstruction<T>::read;
    }
    packed.isIntron = instruction.isIntron;
    packed.textKey = TextKeyOf(packed.parts);
    return true;
}

/// Whether every factory of `config` is one of the library's own, so that
/// every instruction it makes can be packed.
template <class T>
bool LibraryFactoriesOnly(const Config<T>& config) {
    if (config.operationFactories == nullptr || config.argumentFactories == nullptr) return false;
    for (const auto& element : config.operationFactories->Elements())
        if (OperationTable<T>::OfFactory(element.second) == nullptr) return false;
    for (const auto& element : config.argumentFactories->Elements()) {
        const ArgumentFactory<T> factory = element.second;
        if (factory != &InstructionArgumentConstant<T>::Generate &&
            factory != &InstructionArgumentFeature<T>::Generate && factory != &InstructionArgumentRegister<T>::Generate)
            return false;
    }
    return true;
}

/// The operation row of a packed instruction's kernel.
template <class T>
const OperationRow<T>& RowOf(const DecodedInstruction<T>& parts) {
    for (const OperationRow<T>& row : OperationTable<T>::Table())
        if (row.kernel == parts.kernel) return row;
    throw std::string("Quorin::detail::RowOf - no operation of this kind");
}

template <class T>
IInstructionArgument<T>* UnpackArgument(const DecodedOperand<T>& operand, Config<T>* config) {
    if (operand.kind == 0) return new InstructionArgumentConstant<T>(config, operand.value);
    if (operand.kind == 1) return new InstructionArgumentFeature<T>(config, operand.index);
    return new InstructionArgumentRegister<T>(config, operand.index);
}

/// The instruction object `packed` stands for, made for `config`; the
/// caller owns it. Draws nothing.
template <class T>
Instruction<T>* Unpack(const PackedInstruction<T>& packed, Config<T>* config) {
    const DecodedInstruction<T>& parts = packed.parts;
    std::unique_ptr<IInstructionOperation<T>> operation(RowOf(parts).factory(config));
    std::unique_ptr<InstructionArgumentRegister<T>> destination(
        new InstructionArgumentRegister<T>(config, parts.destination));
    std::unique_ptr<IInstructionArgument<T>> first(UnpackArgument(parts.first, config));
    std::unique_ptr<IInstructionArgument<T>> second(UnpackArgument(parts.second, config));
    // The instruction owns its parts from here, also when it fails.
    auto* instruction =
        new Instruction<T>(config, operation.release(), destination.release(), first.release(), second.release());
    instruction->isIntron = packed.isIntron;
    DecodedInstructionAccess::Of(*instruction) = parts;
    return instruction;
}

/// Appends what `InstructionArgumentConstant<T>::Text(value)` gives;
/// `plainly` is `NumbersPrintPlainly()`.
template <class T>
void AppendConstantText(std::string& text, T value, bool plainly) {
    char buffer[64];
    if (const char* end = plainly ? PrintConstantPlainly(buffer, value) : nullptr)
        text.append(buffer, static_cast<std::size_t>(end - buffer));
    else
        text += InstructionArgumentConstant<T>::Text(value);
}

/// Appends "r[3]" or "cf[3]".
inline void AppendIndexText(std::string& text, const char* name, unsigned index) {
    char digits[16];
    const std::to_chars_result written = std::to_chars(digits, digits + sizeof digits, index);
    text += name;
    text += '[';
    text.append(digits, written.ptr);
    text += ']';
}

template <class T>
void AppendOperandText(std::string& text, const DecodedOperand<T>& operand, bool plainly) {
    if (operand.kind == 0)
        AppendConstantText(text, operand.value, plainly);
    else
        AppendIndexText(text, operand.kind == 1 ? "cf" : "r", operand.index);
}

/// The most bytes `WritePartsText` writes: "//", "r[4294967295] = ", two
/// operands of at most 14 bytes (a constant prints in at most 13), the
/// symbol between spaces and the closing ";".
constexpr std::size_t maxPartsText = 64;

/// Writes "r[3]" or "cf[3]" (`name` is "r[" or "cf[", of `length` bytes)
/// at `out` and returns its end.
inline char* WriteIndexText(char* out, const char* name, std::size_t length, unsigned index) {
    for (std::size_t i = 0; i < length; ++i) *out++ = name[i];
    if (index < 10) {
        *out++ = static_cast<char>('0' + index);
    } else {
        out = std::to_chars(out, out + 10, index).ptr;
    }
    *out++ = ']';
    return out;
}

template <class T>
char* WriteOperandText(char* out, const DecodedOperand<T>& operand) {
    if (operand.kind == 1) return WriteIndexText(out, "cf[", 3, operand.index);
    if (operand.kind == 2) return WriteIndexText(out, "r[", 2, operand.index);
    char buffer[64];
    const char* end = PrintConstantPlainly(buffer, operand.value);
    for (const char* p = buffer; p != end; ++p) *out++ = *p;
    return out;
}

/// Whether `WritePartsText` can write the instructions of programs over T;
/// `plainly` is `NumbersPrintPlainly()`.
template <class T>
constexpr bool PartsTextWritable(bool plainly) {
    return plainly && printsPlainly<T>;
}

/// Writes what `AppendPartsText(text, parts, commented, true)` appends at
/// `out`, which has room for `maxPartsText` bytes, and returns its end;
/// only where `PartsTextWritable<T>(true)`.
template <class T>
char* WritePartsText(char* out, const DecodedInstruction<T>& parts, bool commented) {
    const char* symbol = RowOf(parts).symbol;
    if (commented) {
        *out++ = '/';
        *out++ = '/';
    }
    if (parts.conditional) {
        *out++ = 'i';
        *out++ = 'f';
        *out++ = '(';
    } else {
        out = WriteIndexText(out, "r[", 2, parts.destination);
        *out++ = ' ';
        *out++ = '=';
        *out++ = ' ';
    }
    out = WriteOperandText(out, parts.first);
    *out++ = ' ';
    while (*symbol != '\0') *out++ = *symbol++;
    *out++ = ' ';
    out = WriteOperandText(out, parts.second);
    *out++ = parts.conditional ? ')' : ';';
    return out;
}

/// Appends the text of an instruction of the library's own classes made of
/// `parts`, commented out when `commented`.
template <class T>
void AppendPartsText(std::string& text, const DecodedInstruction<T>& parts, bool commented, bool plainly) {
    if (PartsTextWritable<T>(plainly)) {
        char buffer[maxPartsText];
        text.append(buffer, WritePartsText(buffer, parts, commented));
        return;
    }
    const char* symbol = RowOf(parts).symbol;
    if (commented) text += "//";
    if (parts.conditional) {
        text += "if(";
    } else {
        AppendIndexText(text, "r", parts.destination);
        text += " = ";
    }
    AppendOperandText(text, parts.first, plainly);
    text += ' ';
    text += symbol;
    text += ' ';
    AppendOperandText(text, parts.second, plainly);
    text += parts.conditional ? ")" : ";";
}

/// A 64-bit hash of `length` bytes.
inline std::uint64_t HashBytes(const char* bytes, std::size_t length, std::uint64_t h = 1469598103934665603ull) {
    for (std::size_t i = 0; i < length; ++i) h = (h ^ static_cast<unsigned char>(bytes[i])) * 1099511628211ull;
    return h ^ (h >> 31);
}

/// The key of the text `AppendPartsText` gives for `parts`, uncommented and
/// printed plainly.
template <class T>
std::uint32_t TextKeyOf(const DecodedInstruction<T>& parts) {
    std::uint64_t h;
    if (PartsTextWritable<T>(true)) {
        char text[maxPartsText];
        const char* end = WritePartsText(text, parts, false);
        h = HashBytes(text, static_cast<std::size_t>(end - text));
    } else {
        thread_local std::string text;
        text.clear();
        AppendPartsText(text, parts, false, true);
        h = HashBytes(text.data(), text.size());
    }
    return static_cast<std::uint32_t>(h ^ (h >> 32));
}

/// A hash of the text keys of `count` instructions in order: programs whose
/// instruction texts are equal have equal fingerprints. Also counts the
/// instructions not marked as introns into `effective`, in the same pass.
/// Four chains of keys, one for each position modulo 4, run side by side.
template <class T>
std::uint64_t FingerprintOf(const PackedInstruction<T>* instructions, std::size_t count, unsigned& effective) {
    constexpr std::uint64_t prime = 0x100000001B3ull;
    std::uint64_t h[4] = {0x84222325CBF29CE4ull ^ count, 0x9E3779B97F4A7C15ull, 0xC2B2AE3D27D4EB4Full,
                          0x165667B19E3779F9ull};
    unsigned introns = 0;
    std::size_t k = 0;
    for (; k + 4 <= count; k += 4) {
        for (unsigned j = 0; j < 4; ++j) {
            h[j] = (h[j] ^ instructions[k + j].textKey) * prime + (h[j] >> 29);
            introns += instructions[k + j].isIntron;
        }
    }
    for (unsigned j = 0; k < count; ++k, ++j) {
        h[j] = (h[j] ^ instructions[k].textKey) * prime + (h[j] >> 29);
        introns += instructions[k].isIntron;
    }
    effective = static_cast<unsigned>(count) - introns;
    std::uint64_t joined = h[0];
    for (unsigned j = 1; j < 4; ++j) joined = (joined ^ h[j]) * prime + (joined >> 29);
    return joined;
}

/// Appends what `Instruction::ToString(commentIntrons)` gives for the
/// instruction `packed` stands for; `plainly` is `NumbersPrintPlainly()`.
template <class T>
void AppendPackedText(std::string& text, const PackedInstruction<T>& packed, bool commentIntrons, bool plainly) {
    AppendPartsText(text, packed.parts, commentIntrons && packed.isIntron, plainly);
}

}  // namespace detail
}  // namespace Quorin

#undef QUORIN_DECODE_INLINE
