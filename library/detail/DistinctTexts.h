#pragma once

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <sstream>
#include <string>
#include <system_error>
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
#include "PackedInstruction.h"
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

/// Whether `DistinctTexts` counts by fingerprints where it can; false, by
/// tokens always, for the tests of the tokens.
inline bool distinctTextsByFingerprints = true;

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
        if (distinctTextsByFingerprints && ByFingerprints(programs, count)) return true;
        if constexpr (!bitsKeyed) {
            return false;
        } else {
            tokens.clear();
            starts.clear();
            numbers = &Numbers();
            // Ids stay for the next count, and are forgotten at once when
            // there are many: constants keep changing over a run.
            // A new global locale may print numbers differently.
            const bool plainly = NumbersPrintPlainly();
            if (numbers->valueIds.size() > maxKnownValues || plainly != numbers->plainly) {
                numbers->Forget();
                numbers->plainly = plainly;
            }
            pending.clear();
            for (const IProgram<T>* program : programs) {
                starts.push_back(tokens.size());
                if (!Tokenise(*program)) return false;
            }
            starts.push_back(tokens.size());
            if (!ResolveNumbers()) return false;
            Set seen(programs.size() * 2 + 1, Hash{this}, Equal{this});
            for (std::size_t i = 0; i + 1 < starts.size(); ++i) seen.insert(i);
            count = static_cast<unsigned>(seen.size());
            return true;
        }
    }

private:
    /// Programs as fingerprints, where every program is exactly a
    /// MultiClassProgram scored by one of the library's measures, packed or
    /// held as objects that pack, and numbers print plainly: a program's key
    /// joins its instructions' fingerprint (kept with a packed program) and
    /// its fitness text's; only programs of equal keys have their texts
    /// compared, part by part.
    bool ByFingerprints(const std::vector<IProgram<T>*>& programs, unsigned& count) {
        if constexpr (!std::is_same<T, double>::value) {
            (void)programs;
            (void)count;
            return false;
        } else {
            char probe[64];
            if (PrintConstantPlainly(probe, T(0)) == nullptr || !NumbersPrintPlainly()) return false;
            const std::size_t n = programs.size();
            views.resize(n);
            std::size_t copies = 0;
            for (std::size_t i = 0; i < n; ++i) {
                const IProgram<T>& program = *programs[i];
                if (!IsExactly(typeid(program), typeid(MultiClassProgram<T>)) || !LibraryMeasure(program)) return false;
                View& view = views[i];
                view.fitness = program.Fitness();
                std::uint64_t instructions;
                if (PackedAccess::IsPacked(program)) {
                    const std::vector<PackedInstruction<T>>& list = PackedAccess::Packed(program);
                    view.instructions = list.data();
                    view.length = list.size();
                    instructions = PackedAccess::Fingerprint(program);
                } else {
                    // Packed here for the count alone (the program keeps its
                    // objects); anything that does not pack is left to the
                    // tokens.
                    if (packedCopies.size() <= copies) packedCopies.resize(copies + 1);
                    std::vector<PackedInstruction<T>>& list = packedCopies[copies++];
                    const std::vector<Instruction<T>*>& objects = program.ConstRawAccessToTheInternalInstructions();
                    list.resize(objects.size());
                    const Config<T>* config = PackedAccess::ConfigOf(program);
                    for (std::size_t k = 0; k < objects.size(); ++k)
                        if (objects[k] == nullptr || !Pack(*objects[k], config, list[k])) return false;
                    view.instructions = list.data();
                    view.length = list.size();
                    unsigned effective;
                    instructions = FingerprintOf(list.data(), list.size(), effective);
                }
                view.key = (instructions ^ FitnessKey(view.fitness)) * 0x9E3779B97F4A7C15ull;
            }
            // Open addressing by key; programs of one key are chained.
            std::size_t slots = 16;
            while (slots < 2 * n) slots *= 2;
            table.assign(slots, none);
            next.assign(n, none);
            count = 0;
            for (std::size_t i = 0; i < n; ++i) {
                std::size_t slot = static_cast<std::size_t>(views[i].key >> 40) & (slots - 1);
                while (table[slot] != none && views[table[slot]].key != views[i].key) slot = (slot + 1) & (slots - 1);
                if (table[slot] == none) {
                    table[slot] = static_cast<std::uint32_t>(i);
                    ++count;
                    continue;
                }
                std::uint32_t r = table[slot];
                while (!SameText(views[r], views[i])) {
                    if (next[r] == none) {
                        next[r] = static_cast<std::uint32_t>(i);
                        ++count;
                        break;
                    }
                    r = next[r];
                }
            }
            return true;
        }
    }

    static bool LibraryMeasure(const IProgram<T>& program) {
        // These measures share the fitness line: the overall fitness as a
        // stream prints it.
        const std::type_info& measure = typeid(program.GetFitnessMeasure());
        return IsExactly(measure, typeid(MultiClassFitnessMeasure<T>)) ||
               IsExactly(measure, typeid(MarginFitnessMeasure<T>)) ||
               IsExactly(measure, typeid(CentroidFitnessMeasure<T>));
    }

    struct View {
        const PackedInstruction<T>* instructions;
        std::size_t length;
        T fitness;
        std::uint64_t key;
    };
    static constexpr std::uint32_t none = ~std::uint32_t(0);
    std::vector<View> views;
    /// The packed copies of programs held as objects, reused from count to
    /// count; moved whole when this grows, so views into them stay valid.
    std::vector<std::vector<PackedInstruction<T>>> packedCopies;
    std::vector<std::uint32_t> table;
    std::vector<std::uint32_t> next;

    static std::uint64_t FitnessKey(T value) {
        char text[64];
        const char* end = PrintConstantPlainly(text, value);
        return HashBytes(text, static_cast<std::size_t>(end - text));
    }

    static bool SamePrinted(T a, T b) {
        if (Bits(a) == Bits(b)) return true;
        char first[64], second[64];
        const char* firstEnd = PrintConstantPlainly(first, a);
        const char* secondEnd = PrintConstantPlainly(second, b);
        return firstEnd - first == secondEnd - second && std::memcmp(first, second, firstEnd - first) == 0;
    }

    static bool SameOperand(const DecodedOperand<T>& a, const DecodedOperand<T>& b) {
        return a.kind == b.kind && (a.kind == constantKind ? Bits(a.value) == Bits(b.value) : a.index == b.index);
    }

    /// Whether two instructions' texts are equal: alike parts, or else the
    /// texts themselves.
    static bool SameInstruction(const PackedInstruction<T>& a, const PackedInstruction<T>& b) {
        if (a.textKey != b.textKey) return false;
        const DecodedInstruction<T>& x = a.parts;
        const DecodedInstruction<T>& y = b.parts;
        if (x.conditional == y.conditional && x.kernel == y.kernel &&
            (x.conditional || x.destination == y.destination) && SameOperand(x.first, y.first) &&
            SameOperand(x.second, y.second))
            return true;
        std::string first, second;
        AppendPartsText(first, x, false, true);
        AppendPartsText(second, y, false, true);
        return first == second;
    }

    static bool SameText(const View& a, const View& b) {
        if (a.length != b.length || !SamePrinted(a.fitness, b.fitness)) return false;
        for (std::size_t k = 0; k < a.length; ++k)
            if (!SameInstruction(a.instructions[k], b.instructions[k])) return false;
        return true;
    }

    // Values are told apart by their bits, which only types of at most 64
    // bits without padding allow.
    static constexpr bool bitsKeyed =
        std::is_floating_point<T>::value && (sizeof(T) == 4 || sizeof(T) == 8) && std::is_trivially_copyable<T>::value;

    enum : std::uint32_t { constantKind = 0, featureKind = 1, registerKind = 2 };

    std::vector<std::uint32_t> tokens;
    std::vector<std::size_t> starts;  ///< program i's tokens are [starts[i], starts[i + 1])
    /// A number's token, made once all are known.
    struct PendingNumber {
        std::size_t position;
        T value;
    };
    std::vector<PendingNumber> pending;

    /// The ids of numbers' texts, kept from one count to the next on a
    /// thread: most constants of a generation were in the one before.
    /// Text ids of values by their bits: open addressing with linear
    /// probing, a key and its id side by side (one cache miss a lookup).
    class ValueIds {
    public:
        std::size_t size() const { return used; }
        /// Forgets every value and gives the memory back.
        void clear() {
            std::vector<Entry>().swap(entries);
            used = 0;
        }
        void Prefetch(std::uint64_t bits) const {
            if (used != 0) __builtin_prefetch(&entries[Slot(bits)]);
        }
        bool Find(std::uint64_t bits, std::uint32_t& id) const {
            if (used == 0) return false;
            for (std::size_t i = Slot(bits);; i = (i + 1) & (entries.size() - 1)) {
                const Entry& entry = entries[i];
                if (entry.id == none) return false;
                if (entry.bits == bits) {
                    id = entry.id;
                    return true;
                }
            }
        }
        /// Adds `bits`, which `Find` did not find.
        void Add(std::uint64_t bits, std::uint32_t id) {
            if ((used + 1) * 2 > entries.size()) Grow();
            std::size_t i = Slot(bits);
            while (entries[i].id != none) i = (i + 1) & (entries.size() - 1);
            entries[i] = Entry{bits, id};
            ++used;
        }

    private:
        static constexpr std::uint32_t none = ~std::uint32_t(0);
        struct Entry {
            std::uint64_t bits;
            std::uint32_t id;
        };
        std::vector<Entry> entries;
        std::size_t used = 0;
        unsigned shift = 64;

        // The high bits of a multiplicative hash: the low bits of many
        // constants are all zero.
        std::size_t Slot(std::uint64_t bits) const {
            return static_cast<std::size_t>((bits * 0x9E3779B97F4A7C15ull) >> shift);
        }
        void Grow() {
            std::vector<Entry> old(entries.empty() ? 1024 : entries.size() * 2, Entry{0, none});
            old.swap(entries);
            shift = 64;
            for (std::size_t c = entries.size(); c > 1; c >>= 1) --shift;
            used = 0;
            for (const Entry& entry : old)
                if (entry.id != none) Add(entry.bits, entry.id);
        }
    };

    struct NumberTexts {
        ValueIds valueIds;
        /// Text ids by the bits of the value a text reads back as: two texts
        /// of at most six significant digits never read as the same value.
        ValueIds readBackIds;
        std::unordered_map<std::string, std::uint32_t> textIds;  ///< the texts no value reads back from
        std::uint32_t nextId = 0;
        bool plainly = true;     ///< whether numbers were printed by `std::to_chars`
        std::ostringstream out;  ///< reused: making a stream costs more than printing

        void Forget() {
            valueIds.clear();
            readBackIds.clear();
            textIds.clear();
            nextId = 0;
        }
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
        const std::uint64_t bits = Bits(value);
        std::uint32_t known;
        if (numbers->valueIds.Find(bits, known)) return known;
        std::uint32_t id;
        if (!ReadBackId(value, id)) {
            std::ostringstream& out = numbers->out;
            out.str(std::string());
            out.clear();
            out << value;
            const auto text = numbers->textIds.emplace(out.str(), numbers->nextId);
            numbers->nextId += text.second;
            id = text.first->second;
        }
        numbers->valueIds.Add(bits, id);
        return id;
    }

    /// The id of `value`'s text through the value that text reads back as,
    /// where the text is printed by `std::to_chars` (as a stream prints it)
    /// and reads back whole; false otherwise. Which way a value goes depends
    /// on its text alone, so that equal texts get one id.
    bool ReadBackId(T value, std::uint32_t& id) {
#if defined(__cpp_lib_to_chars)
        if (!numbers->plainly) return false;
        char text[64];
        const char* end = PrintConstantPlainly(text, value);
        if (end == nullptr) return false;
        double readBack = 0;
        const std::from_chars_result read = std::from_chars(text, end, readBack);
        if (read.ec != std::errc() || read.ptr != end) return false;
        const std::uint64_t key = Bits(readBack);
        if (!numbers->readBackIds.Find(key, id)) {
            id = numbers->nextId++;
            numbers->readBackIds.Add(key, id);
        }
        return true;
#else
        (void)value;
        (void)id;
        return false;
#endif
    }

    template <class U>
    static std::uint64_t Bits(U value) {
        static_assert(sizeof(U) <= sizeof(std::uint64_t), "a value's bits fit a key");
        std::uint64_t bits = 0;
        std::memcpy(&bits, &value, sizeof(U));
        return bits;
    }

    /// A number's token: a place kept, filled by `ResolveNumbers`.
    void PushNumber(T value) {
        pending.push_back(PendingNumber{tokens.size(), value});
        tokens.push_back(0);
    }

    /// Fills in the numbers' tokens (their ids are looked up some ahead of
    /// use: the table is larger than the caches, and most lookups would
    /// otherwise wait on memory one after the other).
    bool ResolveNumbers() {
        constexpr std::size_t ahead = 16;
        for (std::size_t i = 0; i < pending.size(); ++i) {
            if (i + ahead < pending.size()) numbers->valueIds.Prefetch(Bits(pending[i + ahead].value));
            const std::uint32_t id = NumberId(pending[i].value);
            // An id too large for the token would be told apart wrongly.
            if (id >= (1u << 30)) return false;
            tokens[pending[i].position] = id << 2 | constantKind;
        }
        return true;
    }

    bool PushArgument(const IInstructionArgument<T>* argument) {
        if (argument == nullptr) return false;
        std::uint32_t token = 0;
        switch (ArgumentKind(*argument)) {
            case registerKind:
                token = static_cast<const InstructionArgumentRegister<T>*>(argument)->Index() << 2 | registerKind;
                break;
            case featureKind:
                token = static_cast<const InstructionArgumentFeature<T>*>(argument)->Index() << 2 | featureKind;
                break;
            case constantKind:
                PushNumber(static_cast<const InstructionArgumentConstant<T>*>(argument)->ConstantValue());
                return true;
            default:
                return false;
        }
        tokens.push_back(token);
        // An index too large for the token would be told apart wrongly.
        return (token >> 2) < (1u << 30);
    }

    /// Operations are told apart by their symbols, as the text does.
    static std::uint32_t OperationToken(const OperationRow<T>& row) {
        return Tokens().ofRow[&row - OperationTable<T>::Rows()];
    }

    static constexpr std::uint32_t noToken = ~std::uint32_t(0);

    /// The operation tokens, worked out once: the first row of the same
    /// kind and symbol, by row and by what a record holds.
    struct OperationTokens {
        std::uint32_t ofRow[OperationTable<T>::size];
        std::uint32_t ofRecord[2][256];  ///< by conditional and kernel; noToken for none
    };
    static const OperationTokens& Tokens() {
        static const OperationTokens made = [] {
            OperationTokens t;
            const OperationRow<T>* rows = OperationTable<T>::Rows();
            for (auto& conditional : t.ofRecord) std::fill(std::begin(conditional), std::end(conditional), noToken);
            for (std::size_t i = 0; i < OperationTable<T>::size; ++i) {
                std::size_t named = i;
                for (std::size_t j = 0; j < i; ++j)
                    if (rows[j].conditional == rows[i].conditional &&
                        std::strcmp(rows[j].symbol, rows[i].symbol) == 0) {
                        named = j;
                        break;
                    }
                t.ofRow[i] = static_cast<std::uint32_t>(named);
                std::uint32_t& byRecord = t.ofRecord[rows[i].conditional][static_cast<unsigned char>(rows[i].kernel)];
                if (byRecord == noToken) byRecord = t.ofRow[i];
            }
            return t;
        }();
        return made;
    }

    /// The tokens of an instruction from what was read of its parts, which
    /// were the library's own classes then and are unchanged since.
    bool RecordTokens(const DecodedInstruction<T>& record) {
        const std::uint32_t operation =
            Tokens().ofRecord[record.conditional ? 1 : 0][static_cast<unsigned char>(record.kernel)];
        if (operation == noToken) return false;
        tokens.push_back(operation);
        if (!record.conditional) tokens.push_back(record.destination);
        for (const DecodedOperand<T>* operand : {&record.first, &record.second}) {
            if (operand->kind == constantKind) {
                PushNumber(operand->value);
                continue;
            }
            // An index too large for the token would be told apart wrongly.
            if (operand->index >= (1u << 30)) return false;
            tokens.push_back(operand->index << 2 | operand->kind);
        }
        return true;
    }

    bool Tokenise(const IProgram<T>& program) {
        // The fitness line is the count of misses only for this measure.
        if (!IsExactly(typeid(program), typeid(MultiClassProgram<T>)) ||
            !IsExactly(typeid(program.GetFitnessMeasure()), typeid(MultiClassFitnessMeasure<T>)))
            return false;
        PushNumber(program.Fitness());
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
            if (!PushArgument(instruction->FirstArgument()) || !PushArgument(instruction->SecondArgument()))
                return false;
        }
        return true;
    }
};

}  // namespace detail
}  // namespace Quorin
