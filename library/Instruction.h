#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <typeinfo>

#include "Config.h"
#include "FitnessEnvironment.h"
#include "InstructionArgument.h"
#include "InstructionOperation.h"
#include "OperationTable.h"
#include "Rand.h"
#include "detail/DecodedInstruction.h"
#include "detail/ExactType.h"
#include "detail/SmallBlocks.h"

namespace Quorin {

namespace detail {

/// An instruction's text from the texts of its parts: "r[d] = a op b;" or,
/// for a conditional, "if(a op b)", prefixed by "//" when `commented`.
inline std::string StatementText(bool commented, bool conditional, const std::string& destination,
                                 const std::string& first, const std::string& operation, const std::string& second) {
    const std::string expression = first + " " + operation + " " + second;
    return (commented ? "//" : "") + (conditional ? "if(" + expression + ")" : destination + " = " + expression + ";");
}

}  // namespace detail

/// One statement of a linear program: an operation over two source
/// arguments, with a destination register. Owns its operation and its three
/// arguments; the configuration is shared and must outlive it.
template <class T>
class Instruction {
public:
    QUORIN_SMALL_BLOCK_ALLOCATION

    /// Upper bound on the redraws of one `Mutate` when only factories of the
    /// caller's own could make a different text: whether they ever will
    /// cannot be decided in advance. Whenever one of the library's own
    /// factories can make a different text, the redraws go on until one
    /// does, however many that takes.
    static constexpr unsigned maxMutationAttempts = 100000;

    /// A random instruction. Draws, in this order: the operation, the
    /// destination, the first source, the second source (each factory makes
    /// its own draws). Throws a std::string if a factory returns null.
    explicit Instruction(Config<T>* configuration)
        : isIntron(false),
          operation(nullptr),
          destination(nullptr),
          firstArgument(nullptr),
          secondArgument(nullptr),
          config(configuration) {
        std::unique_ptr<IInstructionOperation<T>> newOperation(NewOperation("Instruction"));
        std::unique_ptr<InstructionArgumentRegister<T>> newDestination(NewDestination("Instruction"));
        std::unique_ptr<IInstructionArgument<T>> newFirst(NewSource("Instruction"));
        std::unique_ptr<IInstructionArgument<T>> newSecond(NewSource("Instruction"));
        operation = newOperation.release();
        destination = newDestination.release();
        firstArgument = newFirst.release();
        secondArgument = newSecond.release();
    }

    /// An instruction of the given parts, which it owns from the start (also
    /// when construction fails). Throws a std::string when a part is null.
    /// Draws nothing.
    Instruction(Config<T>* configuration, IInstructionOperation<T>* newOperation,
                InstructionArgumentRegister<T>* newDestination, IInstructionArgument<T>* newFirst,
                IInstructionArgument<T>* newSecond)
        : isIntron(false),
          operation(newOperation),
          destination(newDestination),
          firstArgument(newFirst),
          secondArgument(newSecond),
          config(configuration) {
        if (operation == nullptr || destination == nullptr || firstArgument == nullptr || secondArgument == nullptr) {
            delete operation;
            delete destination;
            delete firstArgument;
            delete secondArgument;
            throw std::string("Quorin::Instruction::Instruction - a part is null");
        }
    }

    /// Deep copy: clones of the operation, destination, first and second
    /// source, in that order, and the same intron flag. Draws nothing.
    Instruction(const Instruction& source)
        : isIntron(source.isIntron),
          operation(nullptr),
          destination(nullptr),
          firstArgument(nullptr),
          secondArgument(nullptr),
          config(source.config) {
        // The clones of the library's own parts read as the originals did;
        // a derived source may have changed its parts since it was read.
        if (detail::IsExactly(typeid(source), typeid(Instruction<T>))) decoded = source.decoded;
        std::unique_ptr<IInstructionOperation<T>> newOperation(source.operation->Clone());
        std::unique_ptr<IInstructionArgument<T>> clonedDestination(source.destination->Clone());
        // The library's own register class needs no search of the hierarchy.
        auto* asRegister = detail::IsExactly(typeid(*clonedDestination), typeid(InstructionArgumentRegister<T>))
                               ? static_cast<InstructionArgumentRegister<T>*>(clonedDestination.get())
                               : dynamic_cast<InstructionArgumentRegister<T>*>(clonedDestination.get());
        if (asRegister == nullptr)
            throw std::string("Quorin::Instruction::Instruction - destination clone is not a register argument");
        clonedDestination.release();
        std::unique_ptr<InstructionArgumentRegister<T>> newDestination(asRegister);
        std::unique_ptr<IInstructionArgument<T>> newFirst(source.firstArgument->Clone());
        std::unique_ptr<IInstructionArgument<T>> newSecond(source.secondArgument->Clone());
        operation = newOperation.release();
        destination = newDestination.release();
        firstArgument = newFirst.release();
        secondArgument = newSecond.release();
    }

    Instruction& operator=(const Instruction&) = delete;

    virtual ~Instruction() {
        delete operation;
        delete destination;
        delete firstArgument;
        delete secondArgument;
    }

    /// Runs the operation; true lets the next instruction run. Ignores
    /// `isIntron`: skipping introns is the program's business.
    virtual bool Execute(FitnessEnvironment<T>& environment) const {
        return operation->Execute(destination, firstArgument, secondArgument, environment);
    }

    /// A deep copy; the caller owns it.
    virtual Instruction<T>* Clone() const { return new Instruction<T>(*this); }

    /// Replaces one part, chosen by `Rand::Int(4)` (operation, destination,
    /// first, second source), by a new random one whose text differs,
    /// redrawing until it does. When the configuration cannot make a
    /// different text for that part (one register, only additions, only
    /// register arguments over one register, ...), the part is kept and no
    /// replacement is drawn. When only factories of the caller's own could,
    /// the part is kept after `maxMutationAttempts` redraws without one. Throws a std::string if a
    /// factory returns null; the instruction is then unchanged.
    virtual void Mutate() {
        decoded = detail::DecodedInstruction<T>();
        switch (Rand::Int(4)) {
            case 0:
                ReplaceWithDifferent(operation, &Instruction::NewOperation, &Instruction::OperationCanDiffer);
                break;
            case 1:
                ReplaceWithDifferent(destination, &Instruction::NewDestination, &Instruction::DestinationCanDiffer);
                break;
            case 2:
                ReplaceWithDifferent(firstArgument, &Instruction::NewSource, &Instruction::SourceCanDiffer);
                break;
            default:
                ReplaceWithDifferent(secondArgument, &Instruction::NewSource, &Instruction::SourceCanDiffer);
                break;
        }
    }

    /// "r[d] = a op b;" or, for a conditional, "if(a op b)"; with
    /// `commentIntrons`, an intron is prefixed by "//". No line end.
    virtual std::string ToString(bool commentIntrons) const {
        return detail::StatementText(commentIntrons && isIntron, IsConditional(), destination->ToString(),
                                     firstArgument->ToString(), operation->ToString(), secondArgument->ToString());
    }

    /// True when the operation derives from IInstructionOperationConditional.
    bool IsConditional() const {
        return dynamic_cast<const IInstructionOperationConditional<T>*>(operation) != nullptr;
    }

    unsigned DestinationIndex() const { return destination->ArgumentIndex(); }
    int FirstArgumentType() const { return firstArgument->ArgumentType(); }
    /// Throws a std::string for a constant.
    unsigned FirstArgumentIndex() const { return firstArgument->ArgumentIndex(); }
    int SecondArgumentType() const { return secondArgument->ArgumentType(); }
    /// Throws a std::string for a constant.
    unsigned SecondArgumentIndex() const { return secondArgument->ArgumentIndex(); }

    /// Read-only views of the parts; the instruction keeps ownership.
    const IInstructionOperation<T>* Operation() const { return operation; }
    const InstructionArgumentRegister<T>* Destination() const { return destination; }
    const IInstructionArgument<T>* FirstArgument() const { return firstArgument; }
    const IInstructionArgument<T>* SecondArgument() const { return secondArgument; }

    /// True when the instruction cannot affect the program's result; kept by
    /// the program's intron marking.
    bool isIntron;

protected:
    IInstructionOperation<T>* operation;
    InstructionArgumentRegister<T>* destination;
    IInstructionArgument<T>* firstArgument;
    IInstructionArgument<T>* secondArgument;
    Config<T>* config;

private:
    friend struct detail::DecodedInstructionAccess;

    /// The parts as the compiled path last read them.
    detail::DecodedInstruction<T> decoded;

    template <class Made>
    static Made* Checked(Made* made, const char* method) {
        if (made == nullptr) throw std::string("Quorin::Instruction::") + method + " - a factory returned no object";
        return made;
    }

    IInstructionOperation<T>* NewOperation(const char* method) const {
        return Checked(config->operationFactories->GetRandomElement()(config), method);
    }

    // Takes the method name like the other makers, so Mutate can treat all
    // four parts alike; the register factory never returns null.
    InstructionArgumentRegister<T>* NewDestination(const char*) const {
        return static_cast<InstructionArgumentRegister<T>*>(InstructionArgumentRegister<T>::Generate(config));
    }

    IInstructionArgument<T>* NewSource(const char* method) const {
        return Checked(config->argumentFactories->GetRandomElement()(config), method);
    }

    /// Whether a replacement can print other than the saved text: surely,
    /// through one of the library's own factories; perhaps, through a
    /// factory of the caller's own; or not at all.
    enum class Difference { none, possible, certain };

    static Difference Combine(Difference a, Difference b) { return a > b ? a : b; }

    Difference OperationCanDiffer(const std::string& saved) const {
        const auto& factories = *config->operationFactories;
        Difference result = Difference::none;
        for (std::size_t i = 0; i < factories.Size(); ++i) {
            if (!factories.CanDraw(i)) continue;
            OperationFactory<T> factory = factories.Elements()[i].second;
            if (const OperationRow<T>* row = OperationTable<T>::OfFactory(factory))
                result = Combine(result, saved != row->symbol ? Difference::certain : Difference::none);
            else
                result = Combine(result, Difference::possible);
        }
        return result;
    }

    Difference DestinationCanDiffer(const std::string& saved) const {
        return config->numRegisters > 1 || saved != "r[0]" ? Difference::certain : Difference::none;
    }

    Difference SourceCanDiffer(const std::string& saved) const {
        const auto& factories = *config->argumentFactories;
        Difference result = Difference::none;
        for (std::size_t i = 0; i < factories.Size(); ++i) {
            if (!factories.CanDraw(i)) continue;
            ArgumentFactory<T> factory = factories.Elements()[i].second;
            bool differs;
            if (factory == &InstructionArgumentConstant<T>::Generate)
                differs = true;  // a constant can always print another value
            else if (factory == &InstructionArgumentRegister<T>::Generate)
                differs = config->numRegisters > 1 || saved != "r[0]";
            else if (factory == &InstructionArgumentFeature<T>::Generate)
                differs = config->numFeatures > 1 || saved != "cf[0]";
            else {
                result = Combine(result, Difference::possible);
                continue;
            }
            result = Combine(result, differs ? Difference::certain : Difference::none);
        }
        return result;
    }

    template <class Part, class Made>
    void ReplaceWithDifferent(Part*& part, Made* (Instruction::*make)(const char*) const,
                              Difference (Instruction::*canDiffer)(const std::string&) const) {
        const std::string saved = part->ToString();
        const Difference difference = (this->*canDiffer)(saved);
        if (difference == Difference::none) return;
        // Only factories of the caller's own can leave a different text
        // undecidable; for them the redraws are bounded.
        const bool bounded = difference == Difference::possible;
        for (unsigned attempt = 0; !bounded || attempt < maxMutationAttempts; ++attempt) {
            std::unique_ptr<Made> replacement((this->*make)("Mutate"));
            if (replacement->ToString() != saved) {
                delete part;
                part = replacement.release();
                return;
            }
        }
    }
};

namespace detail {

struct DecodedInstructionAccess {
    template <class T>
    static DecodedInstruction<T>& Of(Instruction<T>& instruction) {
        return instruction.decoded;
    }
    template <class T>
    static const DecodedInstruction<T>& Of(const Instruction<T>& instruction) {
        return instruction.decoded;
    }
    template <class T>
    static const Config<T>* ConfigOf(const Instruction<T>& instruction) {
        return instruction.config;
    }
};

/// Asks for the instructions after position `k` of `list` ahead of their
/// use: the one after next, and the parts of the next one. A walk over the
/// parts of a large population otherwise waits on the memory at every step.
template <class T>
inline void PrefetchAhead(const std::vector<Instruction<T>*>& list, std::size_t k) {
    if (k + 2 < list.size()) SmallBlocks::Prefetch(list[k + 2]);
    if (k + 1 < list.size()) {
        const Instruction<T>* next = list[k + 1];
        SmallBlocks::Prefetch(next->Operation());
        SmallBlocks::Prefetch(next->Destination());
        SmallBlocks::Prefetch(next->FirstArgument());
        SmallBlocks::Prefetch(next->SecondArgument());
    }
}

}  // namespace detail

}  // namespace Quorin
