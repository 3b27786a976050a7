#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <typeinfo>
#include <vector>

#include "Config.h"
#include "FitnessEnvironment.h"
#include "FitnessMeasure.h"
#include "Instruction.h"
#include "Rand.h"
#include "RegisterCollection.h"
#include "detail/CompiledEvaluation.h"
#include "detail/ExactType.h"
#include "detail/IntronMarking.h"
#include "detail/PackedInstruction.h"
#include "detail/SmallBlocks.h"

namespace Quorin {

namespace detail {
/// Asks for the packed copy of a program: see `MultiClassProgram`.
struct PackedCopy {};
/// Asks for a packed program with another's output registers, measure and
/// configuration and no instructions yet, which the library's breeding
/// fills before anything else sees it.
struct PackedShell {};
struct PackedAccess;
}  // namespace detail

/// A linear register-machine program. Owns its instructions and its fitness
/// measure; the configuration is shared and must outlive it, and its
/// `numRegisters` and `numOutputRegisters` must not change while the program
/// exists.
template <class T>
class IProgram {
public:
    QUORIN_SMALL_BLOCK_ALLOCATION

    /// No instructions, zeroed output registers (one per class output of the
    /// configuration), fitness stale. Takes
    /// ownership of `measure` (also when construction fails).
    IProgram(Config<T>* configuration, IFitnessMeasure<T>* measure) try
        : outputRegisters(configuration->NumberOfOutputs()),
          fitnessMeasure(measure),
          fitnessStatus(false),
          config(configuration),
          isPacked(false) {
    } catch (...) {
        delete measure;
    }

    /// The base half of a copy: the output registers, fitness status and
    /// configuration, and a clone of every instruction. The derived class
    /// supplies the copied fitness measure. A failing clone leaves nothing
    /// behind.
    IProgram(const IProgram& source)
        : outputRegisters(source.outputRegisters),
          fitnessMeasure(nullptr),
          fitnessStatus(source.fitnessStatus),
          config(source.config),
          isPacked(false) {
        if (source.isPacked.load(std::memory_order_acquire))
            UnpackInto(instructions, source.packed);
        else
            CloneInto(instructions, source.instructions);
    }

    /// The same copy, holding the instructions packed when the source's are
    /// all the library's own classes made for its configuration.
    IProgram(const IProgram& source, detail::PackedCopy)
        : outputRegisters(source.outputRegisters),
          fitnessMeasure(nullptr),
          fitnessStatus(source.fitnessStatus),
          config(source.config),
          isPacked(false) {
        if (source.isPacked.load(std::memory_order_acquire)) {
            packed = source.packed;
            summary = source.summary;
            summaryKnown = source.summaryKnown;
            isPacked.store(true, std::memory_order_relaxed);
        } else if (PackList(source.instructions, config, packed)) {
            isPacked.store(true, std::memory_order_relaxed);
        } else {
            packed.clear();
            CloneInto(instructions, source.instructions);
        }
    }

    /// The shell of a packed copy, its fitness stale; the derived class
    /// supplies the copied fitness measure.
    IProgram(const IProgram& source, detail::PackedShell)
        : outputRegisters(source.outputRegisters),
          fitnessMeasure(nullptr),
          fitnessStatus(false),
          config(source.config),
          isPacked(true) {}

    IProgram& operator=(const IProgram&) = delete;

    /// Deletes the instructions in order, then the fitness measure.
    virtual ~IProgram() {
        for (std::size_t k = 0; k < instructions.size(); ++k) {
            detail::PrefetchAhead(instructions, k);
            delete instructions[k];
        }
        delete fitnessMeasure;
        detail::RecordArrays<T>::Give(packed);
    }

    /// One run over the environment's current registers. A false condition
    /// skips the next non-conditional instruction and every conditional
    /// before it; introns are skipped without affecting that rule. Copies
    /// the final output registers into `outputRegisters`.
    virtual void Execute(FitnessEnvironment<T>& environment) {
        Unpacked();
        bool run = true;
        for (const Instruction<T>* instruction : instructions) {
            if (run) {
                if (!instruction->isIntron) run = instruction->Execute(environment);
            } else if (!instruction->IsConditional()) {
                run = true;
            }
        }
        const unsigned outputs = config->NumberOfOutputs();
        for (unsigned i = 0; i < outputs; ++i) outputRegisters.Write(i, environment.ReadRegister(i));
    }

    /// Marks as introns, by one backward pass, the instructions whose results
    /// cannot reach the final output registers (`Config::NumberOfOutputs`). A
    /// conditional is effective exactly when the instruction after it is,
    /// and adds nothing to the effective set.
    virtual void MarkIntrons() {
        if (isPacked.load(std::memory_order_acquire)) {
            MarkPackedIntrons();
            summaryKnown = false;
            return;
        }
        struct Parts {
            std::vector<Instruction<T>*>& list;
            bool Conditional(std::size_t k) const { return list[k]->IsConditional(); }
            unsigned Destination(std::size_t k) const { return list[k]->DestinationIndex(); }
            bool FirstIsRegister(std::size_t k) const { return list[k]->FirstArgumentType() == 2; }
            unsigned FirstIndex(std::size_t k) const { return list[k]->FirstArgumentIndex(); }
            bool SecondIsRegister(std::size_t k) const { return list[k]->SecondArgumentType() == 2; }
            unsigned SecondIndex(std::size_t k) const { return list[k]->SecondArgumentIndex(); }
            void SetEffective(std::size_t k, bool effective) { list[k]->isIntron = !effective; }
        } parts{instructions};
        std::vector<unsigned char> live;
        detail::MarkEffective(parts, instructions.size(), config->numRegisters, config->NumberOfOutputs(), live);
    }

    /// Evaluates the program on every case of `environment`: fitness zeroed,
    /// introns marked, then per case registers zeroed, one run and one score.
    /// Throws a std::string when the environment holds no case; an error from
    /// the measure passes through with the fitness status left false.
    void UpdateFitness(FitnessEnvironment<T>& environment) {
        ZeroFitness();
        fitnessMeasure->StartCases();
        const bool wasPacked = isPacked.load(std::memory_order_acquire);
        const detail::CompiledOutcome compiled =
            wasPacked
                ? detail::EvaluateCompiledPacked<T>(*this, packed, config->numRegisters, config->NumberOfOutputs(),
                                                    fitnessMeasure, outputRegisters, environment)
                : detail::EvaluateCompiled<T>(*this, instructions, config->numRegisters, config->NumberOfOutputs(),
                                              fitnessMeasure, outputRegisters, environment);
        if (compiled == detail::CompiledOutcome::evaluated) {
            fitnessMeasure->FinishCases();
            fitnessStatus = true;
            // The marks are new. Summed while the instructions are still in
            // the cache, and on the evaluating thread.
            if (wasPacked) {
                summaryKnown = false;
                PackedSummary();
            }
            return;
        }
        // The instruction-by-instruction run needs the objects; marks the
        // compiled path set go with them.
        Unpacked();
        if (compiled == detail::CompiledOutcome::declined) MarkIntrons();
        if (!environment.LoadFirstCase()) throw std::string("No fitness cases in fe to evaluate against");
        do {
            environment.ZeroRegisters();
            Execute(environment);
            fitnessMeasure->UpdateError(outputRegisters, environment.CurrentCase());
        } while (environment.LoadNextCase());
        fitnessMeasure->FinishCases();
        fitnessStatus = true;
    }

    /// Removes and deletes the instruction at `Rand::Int(Size())`. An empty
    /// program is left as it is, with no draw.
    void RemoveRandomInstruction() {
        if (isPacked.load(std::memory_order_acquire)) {
            if (packed.empty()) return;
            packed.erase(packed.begin() + Rand::Int(Size()));
            summaryKnown = false;
            fitnessStatus = false;
            return;
        }
        if (instructions.empty()) return;
        auto position = instructions.begin() + Rand::Int(Size());
        delete *position;
        instructions.erase(position);
        fitnessStatus = false;
    }

    /// Removes random instructions until at most `size` remain.
    virtual void RandomlyCullToSize(unsigned size) {
        while (Size() > size) RemoveRandomInstruction();
    }

    virtual unsigned Size() const {
        return static_cast<unsigned>(isPacked.load(std::memory_order_acquire) ? packed.size() : instructions.size());
    }

    /// The number of instructions not marked as introns.
    unsigned EffectiveSize() const {
        unsigned count = 0;
        if (isPacked.load(std::memory_order_acquire)) {
            count = PackedSummary().effective;
        } else {
            for (const Instruction<T>* instruction : instructions) count += !instruction->isIntron;
        }
        return count;
    }

    /// The program as the source of a function over registers `r` and
    /// features `cf`: an optional fitness comment line, the header, one
    /// tab-indented line per instruction (introns prefixed by "//" when
    /// `commentIntrons`), and "}" with no line end.
    virtual std::string ToString(bool showFitness, bool commentIntrons) const {
        std::string text;
        AppendText(text, showFitness, commentIntrons);
        return text;
    }

    /// Appends the text IProgram's ToString gives (a derived class that
    /// overrides ToString is not asked), without a string of its own.
    void AppendText(std::string& text, bool showFitness, bool commentIntrons) const {
        if (showFitness) {
            text += "// Fitness Information: ";
            text += fitnessMeasure->ToString();
            text += "\n";
        }
        text += "template <class T>\n";
        text += "void Quorin::Program::Execute(std::vector<T>& r, const std::vector<T>& cf) {\n";
        const bool plainly = detail::NumbersPrintPlainly();
        if (isPacked.load(std::memory_order_acquire)) {
            if (detail::PartsTextWritable<T>(plainly)) {
                // Written in place: room for the longest lines, cut to the written length.
                const std::size_t start = text.size();
                text.resize(start + packed.size() * (detail::maxPartsText + 2) + 1);
                char* const begin = &text[0];
                char* out = begin + start;
                for (const detail::PackedInstruction<T>& instruction : packed) {
                    *out++ = '\t';
                    out = detail::WritePartsText(out, instruction.parts, commentIntrons && instruction.isIntron);
                    *out++ = '\n';
                }
                *out++ = '}';
                text.resize(static_cast<std::size_t>(out - begin));
                return;
            }
            for (const detail::PackedInstruction<T>& instruction : packed) {
                text += '\t';
                detail::AppendPackedText(text, instruction, commentIntrons, plainly);
                text += '\n';
            }
            text += "}";
            return;
        }
        for (const Instruction<T>* instruction : instructions) {
            text += '\t';
            // What an evaluation read of the library's own parts, unchanged
            // since, spares the virtual calls and their temporary texts.
            const detail::DecodedInstruction<T>& record = detail::DecodedInstructionAccess::Of(*instruction);
            if (record.state == detail::DecodedInstruction<T>::read &&
                detail::IsExactly(typeid(*instruction), typeid(Instruction<T>)))
                detail::AppendPartsText(text, record, commentIntrons && instruction->isIntron, plainly);
            else
                text += instruction->ToString(commentIntrons);
            text += '\n';
        }
        text += "}";
    }

    /// Exists only to keep this class abstract.
    virtual void MakeAbstract() const = 0;

    T Fitness() const { return fitnessMeasure->OverallFitness(); }

    /// The measure that scores this program (owned by it).
    const IFitnessMeasure<T>& GetFitnessMeasure() const { return *fitnessMeasure; }

    void ZeroFitness() {
        fitnessStatus = false;
        fitnessMeasure->ZeroFitness();
    }

    /// One `Rand::Uniform()` draw becomes the fitness; the status goes stale.
    void RandomiseFitness() {
        fitnessStatus = false;
        fitnessMeasure->RandomiseFitness();
    }

    /// True while the stored fitness is current; editors clear it.
    bool& FitnessStatusReference() { return fitnessStatus; }
    bool FitnessIsCurrent() const { return fitnessStatus; }

    /// The fitness and its status as a saved program had them, so a program
    /// read back ranks as it did without being evaluated again.
    void RestoreFitness(T fitness, bool current) {
        fitnessMeasure->RestoreFitness(fitness);
        fitnessStatus = current;
    }

    /// The instruction list itself. Whoever edits it keeps the ownership
    /// rule and clears the fitness status afterwards. A program the library
    /// bred makes its instruction objects at the first call, once.
    std::vector<Instruction<T>*>& RawAccessToTheInternalInstructions() {
        Unpacked();
        return instructions;
    }
    const std::vector<Instruction<T>*>& ConstRawAccessToTheInternalInstructions() const {
        Unpacked();
        return instructions;
    }

    /// The output registers the latest `Execute` left.
    const RegisterCollection<T>& OutputRegisters() const { return outputRegisters; }

    /// Registers per bank, working registers included.
    unsigned NumberOfRegisters() const { return config->numRegisters; }

protected:
    std::vector<Instruction<T>*> instructions;
    RegisterCollection<T> outputRegisters;
    IFitnessMeasure<T>* fitnessMeasure;
    bool fitnessStatus;
    Config<T>* config;

private:
    friend struct detail::PackedAccess;

    /// A program bred by the library may hold its instructions packed, with
    /// `instructions` empty, until anything asks for the objects: copying it
    /// is then copying one array. Only copies made with `PackedCopy` of
    /// exactly a MultiClassProgram are packed, so no class of a caller's
    /// own ever sees the empty list.
    mutable std::vector<detail::PackedInstruction<T>> packed;
    mutable std::atomic<bool> isPacked;
    /// What the statistics read of packed instructions, made when first asked
    /// for after an edit or a marking; copied with the instructions.
    struct Summary {
        std::uint64_t fingerprint = 0;  ///< of the instructions' text keys in order
        unsigned effective = 0;         ///< instructions not marked as introns
    };
    mutable Summary summary;
    mutable bool summaryKnown = false;

    /// Only while packed.
    const Summary& PackedSummary() const {
        if (!summaryKnown) {
            summary.fingerprint = detail::FingerprintOf(packed.data(), packed.size(), summary.effective);
            summaryKnown = true;
        }
        return summary;
    }

    static void CloneInto(std::vector<Instruction<T>*>& list, const std::vector<Instruction<T>*>& source) {
        list.reserve(source.size());
        // The destructor does not run when a constructor body throws, so the
        // clones made so far are deleted here.
        try {
            for (std::size_t k = 0; k < source.size(); ++k) {
                detail::PrefetchAhead(source, k);
                list.push_back(source[k]->Clone());
            }
        } catch (...) {
            for (Instruction<T>* instruction : list) delete instruction;
            list.clear();
            throw;
        }
    }

    void UnpackInto(std::vector<Instruction<T>*>& list, const std::vector<detail::PackedInstruction<T>>& source) const {
        list.reserve(source.size());
        try {
            for (const detail::PackedInstruction<T>& instruction : source)
                list.push_back(detail::Unpack(instruction, config));
        } catch (...) {
            for (Instruction<T>* instruction : list) delete instruction;
            list.clear();
            throw;
        }
    }

    static bool PackList(const std::vector<Instruction<T>*>& list, const Config<T>* configuration,
                         std::vector<detail::PackedInstruction<T>>& out) {
        out.resize(list.size());
        for (std::size_t k = 0; k < list.size(); ++k) {
            if (k + 4 < list.size()) detail::SmallBlocks::Prefetch(list[k + 4]);
            if (list[k] == nullptr || !detail::Pack(*list[k], configuration, out[k])) return false;
        }
        return true;
    }

    /// Turns packed instructions into objects, for good. Packed programs are
    /// always made with new, never const objects, so the objects may be made
    /// from a const view; a lock keeps concurrent readers apart.
    void Unpacked() const {
        if (!isPacked.load(std::memory_order_acquire)) return;
        static std::mutex unpacking;
        std::lock_guard<std::mutex> lock(unpacking);
        if (!isPacked.load(std::memory_order_relaxed)) return;
        auto& list = const_cast<std::vector<Instruction<T>*>&>(instructions);
        UnpackInto(list, packed);
        packed.clear();
        packed.shrink_to_fit();
        summaryKnown = false;
        isPacked.store(false, std::memory_order_release);
    }

    void MarkPackedIntrons() {
        struct Parts {
            std::vector<detail::PackedInstruction<T>>& list;
            bool Conditional(std::size_t k) const { return list[k].parts.conditional; }
            unsigned Destination(std::size_t k) const { return list[k].parts.destination; }
            bool FirstIsRegister(std::size_t k) const { return list[k].parts.first.kind == 2; }
            unsigned FirstIndex(std::size_t k) const { return list[k].parts.first.index; }
            bool SecondIsRegister(std::size_t k) const { return list[k].parts.second.kind == 2; }
            unsigned SecondIndex(std::size_t k) const { return list[k].parts.second.index; }
            void SetEffective(std::size_t k, bool effective) { list[k].isIntron = !effective; }
        } parts{packed};
        std::vector<unsigned char> live;
        detail::MarkEffective(parts, packed.size(), config->numRegisters, config->NumberOfOutputs(), live);
    }
};

/// The program the populations hold: random instructions scored by a
/// MultiClassFitnessMeasure, by a CentroidFitnessMeasure when the
/// configuration's centroidFitness is set, or else by a MarginFitnessMeasure
/// when its marginWeight is above 0, with case weights by the weighted
/// measure of the misses or the margin; by what its measureFactory makes
/// when it has one.
template <class T>
class MultiClassProgram : public IProgram<T> {
public:
    /// `size` random instructions, built one after another.
    MultiClassProgram(unsigned size, Config<T>* configuration) : IProgram<T>(configuration, NewMeasure(configuration)) {
        this->instructions.reserve(size);
        for (unsigned k = 0; k < size; ++k) this->instructions.push_back(InstructionFactory(configuration));
    }

    /// A complete, independent copy, fitness and status included. Draws
    /// nothing.
    MultiClassProgram(const MultiClassProgram& source) : IProgram<T>(source) {
        this->fitnessMeasure = CopyMeasure(*source.fitnessMeasure);
    }

    /// The same copy, which the library's breeding makes of exactly this
    /// class: it may hold the instructions packed (see `IProgram`), which
    /// nothing outside the library sees. Draws nothing.
    MultiClassProgram(const MultiClassProgram& source, detail::PackedCopy tag) : IProgram<T>(source, tag) {
        this->fitnessMeasure = CopyMeasure(*source.fitnessMeasure);
    }

    /// A packed program of the source's registers and measure and no
    /// instructions, which the library's breeding fills. Draws nothing.
    MultiClassProgram(const MultiClassProgram& source, detail::PackedShell tag) : IProgram<T>(source, tag) {
        this->fitnessMeasure = CopyMeasure(*source.fitnessMeasure);
    }

    ~MultiClassProgram() override = default;
    void MakeAbstract() const override {}

    /// The measure a new program of `configuration` is scored by; the caller
    /// owns it.
    static IFitnessMeasure<T>* NewMeasure(Config<T>* configuration) {
        if (configuration->measureFactory != nullptr) return configuration->measureFactory(configuration);
        if (configuration->centroidFitness) {
            if (!configuration->caseWeights.empty()) return new WeightedCentroidFitnessMeasure<T>(configuration);
            return new CentroidFitnessMeasure<T>(configuration);
        }
        if (!configuration->caseWeights.empty()) {
            if (configuration->marginWeight > T(0)) return new WeightedMarginFitnessMeasure<T>(configuration);
            return new WeightedFitnessMeasure<T>(configuration);
        }
        if (configuration->marginWeight > T(0)) return new MarginFitnessMeasure<T>(configuration);
        return new MultiClassFitnessMeasure<T>(configuration);
    }

    /// A new random instruction; the caller owns it.
    static Instruction<T>* InstructionFactory(Config<T>* configuration) { return new Instruction<T>(configuration); }

private:
    // The library's own measures are told apart without a search of the
    // hierarchy.
    static IFitnessMeasure<T>* CopyMeasure(const IFitnessMeasure<T>& measure) {
        if (detail::IsExactly(typeid(measure), typeid(MarginFitnessMeasure<T>)))
            return new MarginFitnessMeasure<T>(static_cast<const MarginFitnessMeasure<T>&>(measure));
        if (detail::IsExactly(typeid(measure), typeid(CentroidFitnessMeasure<T>)))
            return new CentroidFitnessMeasure<T>(static_cast<const CentroidFitnessMeasure<T>&>(measure));
        if (IFitnessMeasure<T>* copy = measure.Clone()) return copy;
        return new MultiClassFitnessMeasure<T>(detail::IsExactly(typeid(measure), typeid(MultiClassFitnessMeasure<T>))
                                                   ? static_cast<const MultiClassFitnessMeasure<T>&>(measure)
                                                   : dynamic_cast<const MultiClassFitnessMeasure<T>&>(measure));
    }
};

namespace detail {

/// Whether `measure` is exactly one of the library's measures, whose copies
/// and deletions touch nothing else.
template <class T>
bool LibraryMeasure(const IFitnessMeasure<T>& measure) {
    static const std::type_info* const measures[] = {
        &typeid(MultiClassFitnessMeasure<T>),     &typeid(MarginFitnessMeasure<T>),
        &typeid(CentroidFitnessMeasure<T>),       &typeid(WeightedFitnessMeasure<T>),
        &typeid(WeightedMarginFitnessMeasure<T>), &typeid(WeightedCentroidFitnessMeasure<T>)};
    return ExactIndex(typeid(measure), measures) >= 0;
}

/// The library's access to a program's packed instructions, and the edits
/// its breeding makes on either form. An edit that cannot keep the packed
/// form (an instruction of another class or configuration) turns the
/// program into objects first, and gives the same program either way.
struct PackedAccess {
    template <class T>
    static bool IsPacked(const IProgram<T>& program) {
        return program.isPacked.load(std::memory_order_acquire);
    }

    /// The packed instructions; only while `IsPacked`.
    template <class T>
    static const std::vector<PackedInstruction<T>>& Packed(const IProgram<T>& program) {
        return program.packed;
    }

    template <class T>
    static const Config<T>* ConfigOf(const IProgram<T>& program) {
        return program.config;
    }

    /// The fingerprint of a packed program's instructions; only while
    /// `IsPacked`.
    template <class T>
    static std::uint64_t Fingerprint(const IProgram<T>& program) {
        return program.PackedSummary().fingerprint;
    }

    /// The records of a program made with `PackedShell`, for its breeding
    /// to fill.
    template <class T>
    static std::vector<PackedInstruction<T>>& ShellRecords(IProgram<T>& program) {
        return program.packed;
    }

    /// The number of instructions, whichever the form.
    template <class T>
    static unsigned Length(const IProgram<T>& program) {
        return static_cast<unsigned>(IsPacked(program) ? program.packed.size() : program.instructions.size());
    }

    /// Replaces instruction `i` by `made`, which it takes.
    template <class T>
    static void Replace(IProgram<T>& program, unsigned i, std::unique_ptr<Instruction<T>>& made) {
        program.summaryKnown = false;
        PackedInstruction<T> record;
        if (Fits(program, *made, record)) {
            program.packed[i] = record;
            made.reset();
            return;
        }
        delete program.instructions[i];
        program.instructions[i] = made.release();
    }

    /// Inserts `made`, which it takes, before position `i`.
    template <class T>
    static void Insert(IProgram<T>& program, unsigned i, std::unique_ptr<Instruction<T>>& made) {
        program.summaryKnown = false;
        PackedInstruction<T> record;
        if (Fits(program, *made, record)) {
            program.packed.insert(program.packed.begin() + i, record);
            made.reset();
            return;
        }
        program.instructions.insert(program.instructions.begin() + i, made.get());
        made.release();
    }

    /// Mutates instruction `i`.
    template <class T>
    static void Mutate(IProgram<T>& program, unsigned i) {
        if (!IsPacked(program)) {
            program.instructions[i]->Mutate();
            return;
        }
        std::unique_ptr<Instruction<T>> mutated(Unpack(program.packed[i], program.config));
        mutated->Mutate();
        Replace(program, i, mutated);
    }

    /// Replaces instruction `i` by a copy of the donor's instruction `j`.
    template <class T>
    static void Overwrite(IProgram<T>& program, unsigned i, const IProgram<T>& donor, unsigned j) {
        program.summaryKnown = false;
        PackedInstruction<T> record;
        if (IsPacked(program) && DonorRecord(program, donor, j, record)) {
            program.packed[i] = record;
            return;
        }
        program.Unpacked();
        // The copy is made before the old instruction goes, so a failed
        // copy leaves the list intact.
        Instruction<T>* copy = DonorCopy(donor, j);
        delete program.instructions[i];
        program.instructions[i] = copy;
    }

    /// Replaces instructions [a, b) by copies of the donor's [c, d) in
    /// reverse order.
    template <class T>
    static void ReplaceSegment(IProgram<T>& program, unsigned a, unsigned b, const IProgram<T>& donor, unsigned c,
                               unsigned d) {
        program.summaryKnown = false;
        if (IsPacked(program)) {
            std::vector<PackedInstruction<T>> records(d - c);
            bool packable = true;
            for (unsigned j = d; packable && j-- > c;) packable = DonorRecord(program, donor, j, records[d - 1 - j]);
            if (packable) {
                std::vector<PackedInstruction<T>>& list = program.packed;
                list.erase(list.begin() + a, list.begin() + b);
                list.insert(list.begin() + a, records.begin(), records.end());
                return;
            }
            program.Unpacked();
        }
        std::vector<Instruction<T>*>& list = program.instructions;
        std::vector<std::unique_ptr<Instruction<T>>> copies;
        copies.reserve(d - c);
        for (unsigned j = d; j-- > c;) copies.emplace_back(DonorCopy(donor, j));
        for (unsigned k = a; k < b; ++k) delete list[k];
        list.erase(list.begin() + a, list.begin() + b);
        list.reserve(list.size() + copies.size());
        auto at = list.begin() + a;
        for (auto& copy : copies) at = list.insert(at, copy.release()) + 1;
    }

private:
    /// Whether `made` can join the program packed, as `record`; when it
    /// cannot, the program holds objects afterwards.
    template <class T>
    static bool Fits(IProgram<T>& program, const Instruction<T>& made, PackedInstruction<T>& record) {
        if (IsPacked(program) && Pack(made, program.config, record)) return true;
        program.Unpacked();
        return false;
    }

    template <class T>
    static bool DonorRecord(const IProgram<T>& program, const IProgram<T>& donor, unsigned j,
                            PackedInstruction<T>& record) {
        if (IsPacked(donor)) {
            record = donor.packed[j];
            return donor.config == program.config;
        }
        return donor.instructions[j] != nullptr && Pack(*donor.instructions[j], program.config, record);
    }

    template <class T>
    static Instruction<T>* DonorCopy(const IProgram<T>& donor, unsigned j) {
        if (IsPacked(donor)) return Unpack(donor.packed[j], donor.config);
        return donor.instructions[j]->Clone();
    }
};

}  // namespace detail

/// Orders programs fittest (smallest fitness) first.
template <class T>
struct IProgramAscendingSort {
    bool operator()(IProgram<T>* const& a, IProgram<T>* const& b) const { return a->Fitness() < b->Fitness(); }
};

}  // namespace Quorin
