#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <sstream>
#include <string>
#include <type_traits>
#include <typeinfo>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "../Instruction.h"
#include "../InstructionArgument.h"
#include "../OperationTable.h"
#include "../Program.h"
#include "DecodedInstruction.h"
#include "ExactType.h"
#include "SmallBlocks.h"

namespace Quorin {
namespace detail {

/// 0 for a constant, 1 for a feature, 2 for a register argument of the
/// library's own classes; -1 for any other class.
template <class T>
int ArgumentKind(const IInstructionArgument<T>& argument) {
    static const std::type_info* const kinds[] = {&typeid(InstructionArgumentConstant<T>),
                                                  &typeid(InstructionArgumentFeature<T>),
                                                  &typeid(InstructionArgumentRegister<T>)};
    return ExactIndex(typeid(argument), kinds);
}

/// True when `program` is exactly a MultiClassProgram<T> whose every
/// instruction, operation and argument is exactly one of the library's
/// classes.
template <class T>
bool LibraryMade(const IProgram<T>& program) {
    if (!IsExactly(typeid(program), typeid(MultiClassProgram<T>)) ||
        !IsExactly(typeid(program.GetFitnessMeasure()), typeid(MultiClassFitnessMeasure<T>)))
        return false;
    const auto isLibraryArgument = [](const IInstructionArgument<T>* argument) {
        return argument != nullptr && ArgumentKind(*argument) >= 0;
    };
    // Packed instructions are the library's own classes.
    if (PackedAccess::IsPacked(program)) return true;
    for (Instruction<T>* instruction : program.ConstRawAccessToTheInternalInstructions()) {
        if (instruction == nullptr || !IsExactly(typeid(*instruction), typeid(Instruction<T>))) return false;
        // Parts an evaluation read were all the library's own.
        if (DecodedInstructionAccess::Of(*instruction).state == DecodedInstruction<T>::read) continue;
        const IInstructionOperation<T>* operation = instruction->Operation();
        const InstructionArgumentRegister<T>* destination = instruction->Destination();
        if (operation == nullptr || OperationTable<T>::Of(*operation) == nullptr || destination == nullptr ||
            !IsExactly(typeid(*destination), typeid(InstructionArgumentRegister<T>)) ||
            !isLibraryArgument(instruction->FirstArgument()) || !isLibraryArgument(instruction->SecondArgument()))
            return false;
    }
    return true;
}

/// Counts the distinct texts `ToString(true, false)` gives for a list of
/// programs without building them, when every program is exactly a
/// MultiClassProgram<T> made of the library's own classes, scored by the
/// MultiClassFitnessMeasure: each program
/// becomes a list of tokens that is equal for two programs exactly when
/// their texts are. A number (a constant, or the fitness) becomes the id of
/// its printed text, printed once per distinct value, so that two values
/// that print alike are equal. Anything else makes `Count` decline.
template <class T>
class DistinctTexts {
public:
    /// The number of distinct texts, or false when some program is not made
    /// of the library's own classes only.
    bool Count(const std::vector<IProgram<T>*>& programs, unsigned& count) {
        if constexpr (!bitsKeyed) {
            return false;
        } else {
            tokens.clear();
            starts.clear();
            numbers = &Numbers();
            // Ids stay for the next count, and are forgotten at once when
            // there are many: constants keep changing over a run.
            if (numbers->valueIds.size() > maxKnownValues) {
                numbers->valueIds.clear();
                numbers->textIds.clear();
            }
            for (const IProgram<T>* program : programs) {
                starts.push_back(tokens.size());
                if (!Tokenise(*program)) return false;
            }
            starts.push_back(tokens.size());
            Set seen(programs.size() * 2 + 1, Hash{this}, Equal{this});
            for (std::size_t i = 0; i + 1 < starts.size(); ++i) seen.insert(i);
            count = static_cast<unsigned>(seen.size());
            return true;
        }
    }

private:
    // Values are told apart by their bits, which only types of at most 64
    // bits without padding allow.
    static constexpr bool bitsKeyed =
        std::is_floating_point<T>::value && (sizeof(T) == 4 || sizeof(T) == 8) && std::is_trivially_copyable<T>::value;

    enum : std::uint32_t { constantKind = 0, featureKind = 1, registerKind = 2 };

    std::vector<std::uint32_t> tokens;
    std::vector<std::size_t> starts;  ///< program i's tokens are [starts[i], starts[i + 1])

    /// The ids of numbers' texts, kept from one count to the next on a
    /// thread: most constants of a generation were in the one before.
    struct NumberTexts {
        std::unordered_map<std::uint64_t, std::uint32_t> valueIds;
        std::unordered_map<std::string, std::uint32_t> textIds;
        std::ostringstream out;  ///< reused: making a stream costs more than printing
    };
    static constexpr std::size_t maxKnownValues = std::size_t(1) << 18;
    NumberTexts* numbers = nullptr;

    static NumberTexts& Numbers() {
        thread_local NumberTexts local;
        return local;
    }

    struct Hash {
        const DistinctTexts* owner;
        std::size_t operator()(std::size_t i) const {
            std::uint64_t h = 1469598103934665603ull;
            for (std::size_t k = owner->starts[i]; k < owner->starts[i + 1]; ++k)
                h = (h ^ owner->tokens[k]) * 1099511628211ull;
            return static_cast<std::size_t>(h ^ (h >> 29));
        }
    };
    struct Equal {
        const DistinctTexts* owner;
        bool operator()(std::size_t a, std::size_t b) const {
            const std::size_t length = owner->starts[a + 1] - owner->starts[a];
            if (length != owner->starts[b + 1] - owner->starts[b]) return false;
            return length == 0 || std::memcmp(&owner->tokens[owner->starts[a]], &owner->tokens[owner->starts[b]],
                                              length * sizeof(std::uint32_t)) == 0;
        }
    };
    typedef std::unordered_set<std::size_t, Hash, Equal> Set;

    /// The id of `value`'s text as the library prints a number.
    std::uint32_t NumberId(T value) {
        std::uint64_t bits = 0;
        std::memcpy(&bits, &value, sizeof(T));
        auto known = numbers->valueIds.find(bits);
        if (known != numbers->valueIds.end()) return known->second;
        std::ostringstream& out = numbers->out;
        out.str(std::string());
        out.clear();
        out << value;
        std::unordered_map<std::string, std::uint32_t>& textIds = numbers->textIds;
        const std::uint32_t id = textIds.emplace(out.str(), static_cast<std::uint32_t>(textIds.size())).first->second;
        numbers->valueIds.emplace(bits, id);
        return id;
    }

    bool ArgumentToken(const IInstructionArgument<T>* argument, std::uint32_t& token) {
        if (argument == nullptr) return false;
        switch (ArgumentKind(*argument)) {
            case registerKind:
                token = static_cast<const InstructionArgumentRegister<T>*>(argument)->Index() << 2 | registerKind;
                break;
            case featureKind:
                token = static_cast<const InstructionArgumentFeature<T>*>(argument)->Index() << 2 | featureKind;
                break;
            case constantKind:
                token = NumberId(static_cast<const InstructionArgumentConstant<T>*>(argument)->ConstantValue()) << 2 |
                        constantKind;
                break;
            default:
                return false;
        }
        // An index too large for the token would be told apart wrongly.
        return (token >> 2) < (1u << 30);
    }

    /// Operations are told apart by their symbols, as the text does.
    static std::uint32_t OperationToken(const OperationRow<T>& row) {
        const OperationRow<T>* named = &row;
        for (const OperationRow<T>& other : OperationTable<T>::Table())
            if (other.conditional == row.conditional && std::strcmp(other.symbol, row.symbol) == 0) {
                named = &other;
                break;
            }
        return static_cast<std::uint32_t>(named - OperationTable<T>::Rows());
    }

    /// The tokens of an instruction from what was read of its parts, which
    /// were the library's own classes then and are unchanged since.
    bool RecordTokens(const DecodedInstruction<T>& record) {
        const OperationRow<T>* row = nullptr;
        for (const OperationRow<T>& candidate : OperationTable<T>::Table())
            if (candidate.kernel == record.kernel && candidate.conditional == record.conditional) {
                row = &candidate;
                break;
            }
        if (row == nullptr) return false;
        tokens.push_back(OperationToken(*row));
        if (!record.conditional) tokens.push_back(record.destination);
        for (const DecodedOperand<T>* operand : {&record.first, &record.second}) {
            const std::uint32_t id = operand->kind == constantKind ? NumberId(operand->value) : operand->index;
            // An index too large for the token would be told apart wrongly.
            if (id >= (1u << 30)) return false;
            tokens.push_back(id << 2 | operand->kind);
        }
        return true;
    }

    bool Tokenise(const IProgram<T>& program) {
        // The fitness line is the count of misses only for this measure.
        if (!IsExactly(typeid(program), typeid(MultiClassProgram<T>)) ||
            !IsExactly(typeid(program.GetFitnessMeasure()), typeid(MultiClassFitnessMeasure<T>)))
            return false;
        tokens.push_back(NumberId(program.Fitness()));
        if (PackedAccess::IsPacked(program)) {
            for (const PackedInstruction<T>& instruction : PackedAccess::Packed(program))
                if (!RecordTokens(instruction.parts)) return false;
            return true;
        }
        const std::vector<Instruction<T>*>& list = program.ConstRawAccessToTheInternalInstructions();
        for (std::size_t k = 0; k < list.size(); ++k) {
            Instruction<T>* instruction = list[k];
            if (instruction == nullptr || !IsExactly(typeid(*instruction), typeid(Instruction<T>))) return false;
            // What an evaluation read of the parts spares walking them.
            const DecodedInstruction<T>& record = DecodedInstructionAccess::Of(*instruction);
            if (record.state == DecodedInstruction<T>::read) {
                if (k + 4 < list.size()) SmallBlocks::Prefetch(list[k + 4]);
                if (!RecordTokens(record)) return false;
                continue;
            }
            PrefetchAhead(list, k);
            const IInstructionOperation<T>* operation = instruction->Operation();
            const InstructionArgumentRegister<T>* destination = instruction->Destination();
            if (operation == nullptr || destination == nullptr) return false;
            const OperationRow<T>* row = OperationTable<T>::Of(*operation);
            if (row == nullptr || !IsExactly(typeid(*destination), typeid(InstructionArgumentRegister<T>)))
                return false;
            tokens.push_back(OperationToken(*row));
            // A conditional's text leaves its destination out.
            if (!row->conditional) tokens.push_back(destination->Index());
            std::uint32_t first, second;
            if (!ArgumentToken(instruction->FirstArgument(), first) ||
                !ArgumentToken(instruction->SecondArgument(), second))
                return false;
            tokens.push_back(first);
            tokens.push_back(second);
        }
        return true;
    }
};

}  // namespace detail
}  // namespace Quorin
