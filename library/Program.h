#pragma once

#include <cstddef>
#include <memory>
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
#include "detail/SmallBlocks.h"

namespace Quorin {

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
          config(configuration) {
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
          config(source.config) {
        instructions.reserve(source.instructions.size());
        // The destructor does not run when a constructor body throws, so the
        // clones made so far are deleted here.
        try {
            for (std::size_t k = 0; k < source.instructions.size(); ++k) {
                detail::PrefetchAhead(source.instructions, k);
                instructions.push_back(source.instructions[k]->Clone());
            }
        } catch (...) {
            for (Instruction<T>* instruction : instructions) delete instruction;
            throw;
        }
    }

    IProgram& operator=(const IProgram&) = delete;

    /// Deletes the instructions in order, then the fitness measure.
    virtual ~IProgram() {
        for (std::size_t k = 0; k < instructions.size(); ++k) {
            detail::PrefetchAhead(instructions, k);
            delete instructions[k];
        }
        delete fitnessMeasure;
    }

    /// One run over the environment's current registers. A false condition
    /// skips the next non-conditional instruction and every conditional
    /// before it; introns are skipped without affecting that rule. Copies
    /// the final output registers into `outputRegisters`.
    virtual void Execute(FitnessEnvironment<T>& environment) {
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
        struct Parts {
            std::vector<Instruction<T>*>& list;
            bool Conditional(std::size_t k) const { return list[k]->IsConditional(); }
            unsigned Destination(std::size_t k) const { return list[k]->DestinationIndex(); }
            bool FirstIsRegister(std::size_t k) const { return list[k]->FirstArgumentType() == 2; }
            unsigned FirstIndex(std::size_t k) const { return list[k]->FirstArgumentIndex(); }
            bool SecondIsRegister(std::size_t k) const { return list[k]->SecondArgumentType() == 2; }
            unsigned SecondIndex(std::size_t k) const { return list[k]->SecondArgumentIndex(); }
            void SetEffective(std::size_t k, bool effective) { list[k]->isIntron = !effective; }
            bool Effective(std::size_t k) const { return !list[k]->isIntron; }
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
        const detail::CompiledOutcome compiled =
            detail::EvaluateCompiled<T>(*this, instructions, config->numRegisters, config->NumberOfOutputs(),
                                        fitnessMeasure, outputRegisters, environment);
        if (compiled == detail::CompiledOutcome::evaluated) {
            fitnessMeasure->FinishCases();
            fitnessStatus = true;
            return;
        }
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

    virtual unsigned Size() const { return static_cast<unsigned>(instructions.size()); }

    /// The program as the source of a function over registers `r` and
    /// features `cf`: an optional fitness comment line, the header, one
    /// tab-indented line per instruction (introns prefixed by "//" when
    /// `commentIntrons`), and "}" with no line end.
    virtual std::string ToString(bool showFitness, bool commentIntrons) const {
        std::string text;
        if (showFitness) {
            text += "// Fitness Information: ";
            text += fitnessMeasure->ToString();
            text += "\n";
        }
        text += "template <class T>\n";
        text += "void Quorin::Program::Execute(std::vector<T>& r, const std::vector<T>& cf) {\n";
        for (const Instruction<T>* instruction : instructions) {
            text += "\t";
            text += instruction->ToString(commentIntrons);
            text += "\n";
        }
        text += "}";
        return text;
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
    /// rule and clears the fitness status afterwards.
    std::vector<Instruction<T>*>& RawAccessToTheInternalInstructions() { return instructions; }
    const std::vector<Instruction<T>*>& ConstRawAccessToTheInternalInstructions() const { return instructions; }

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
};

/// The program the populations hold: random instructions scored by a
/// MultiClassFitnessMeasure, by a CentroidFitnessMeasure when the
/// configuration's centroidFitness is set, or else by a MarginFitnessMeasure
/// when its marginWeight is above 0.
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
        // The library's own measures are told apart without a search of the
        // hierarchy.
        const IFitnessMeasure<T>& measure = *source.fitnessMeasure;
        if (detail::IsExactly(typeid(measure), typeid(MarginFitnessMeasure<T>)))
            this->fitnessMeasure = new MarginFitnessMeasure<T>(static_cast<const MarginFitnessMeasure<T>&>(measure));
        else if (detail::IsExactly(typeid(measure), typeid(CentroidFitnessMeasure<T>)))
            this->fitnessMeasure =
                new CentroidFitnessMeasure<T>(static_cast<const CentroidFitnessMeasure<T>&>(measure));
        else
            this->fitnessMeasure =
                new MultiClassFitnessMeasure<T>(detail::IsExactly(typeid(measure), typeid(MultiClassFitnessMeasure<T>))
                                                    ? static_cast<const MultiClassFitnessMeasure<T>&>(measure)
                                                    : dynamic_cast<const MultiClassFitnessMeasure<T>&>(measure));
    }

    ~MultiClassProgram() override = default;
    void MakeAbstract() const override {}

    /// The measure a new program of `configuration` is scored by; the caller
    /// owns it.
    static IFitnessMeasure<T>* NewMeasure(Config<T>* configuration) {
        if (configuration->centroidFitness) return new CentroidFitnessMeasure<T>(configuration);
        if (configuration->marginWeight > T(0)) return new MarginFitnessMeasure<T>(configuration);
        return new MultiClassFitnessMeasure<T>(configuration);
    }

    /// A new random instruction; the caller owns it.
    static Instruction<T>* InstructionFactory(Config<T>* configuration) { return new Instruction<T>(configuration); }
};

/// Orders programs fittest (smallest fitness) first.
template <class T>
struct IProgramAscendingSort {
    bool operator()(IProgram<T>* const& a, IProgram<T>* const& b) const { return a->Fitness() < b->Fitness(); }
};

}  // namespace Quorin
