#pragma once

#include <cstddef>
#include <vector>

namespace Quorin {

template <class T>
class IProgram;
template <class T>
class Instruction;
template <class T>
class IFitnessMeasure;
template <class T>
class RegisterCollection;
template <class T>
class FitnessEnvironment;

namespace detail {

template <class T>
struct PackedInstruction;

/// How far the compiled path took an evaluation.
enum class CompiledOutcome {
    declined,  ///< nothing done: the virtual path does it all
    marked,  ///< the intron flags are set, as `IProgram::MarkIntrons` sets them; the cases are left to the virtual path
    evaluated,  ///< done: fitness, registers and cursor as the virtual path leaves them
};

/// The copies of the compiled block loop: the widest the processor runs (an
/// AVX2 copy where there is one), the build's own vector width, and one value
/// at a time. All give the same results; tests pick each in turn.
enum class BlockLoop { widest, baseline, scalar };
inline BlockLoop compiledBlockLoop = BlockLoop::widest;

/// Whether the compiled path takes the result of an evaluation of the same
/// effective instructions on the same cases instead of evaluating again. The
/// results are the same either way; tests compare the two.
inline bool evaluationCacheEnabled = true;

/// The least work, cases times effective instructions, whose result the
/// cache keeps and looks up: below it, making, hashing and storing the key
/// costs more than evaluating again (the whole Iris run of the benchmarks
/// is 1.25x faster without, the 10,000-case one 1.2x faster with).
inline std::size_t evaluationCacheMinimumWork = 16384;

/// The order in which the compiled path runs the cases when it counts
/// misses: as the environment holds them, or grouped by class, which makes
/// checking a case's predicted class cheaper. Automatic groups them when
/// that adds few blocks. The misses and the registers left are the same
/// either way; tests compare the orders.
enum class CaseOrder { automatic, asGiven, byClass };
inline CaseOrder compiledCaseOrder = CaseOrder::automatic;

/// The compiled evaluation path of `IProgram::UpdateFitness`, after the
/// fitness was zeroed. It applies only to a MultiClassProgram<double> whose
/// instructions, parts, measure, environment and cases are exactly the
/// library's classes, so that no override is bypassed; it marks the introns
/// whenever the instructions qualify, and evaluates when everything else
/// does too and the environment holds a case. Other value types are always
/// declined.
template <class T>
CompiledOutcome EvaluateCompiled(const IProgram<T>&, const std::vector<Instruction<T>*>&, unsigned, unsigned,
                                 IFitnessMeasure<T>*, RegisterCollection<T>&, FitnessEnvironment<T>&) {
    return CompiledOutcome::declined;
}

/// The same for a program holding its instructions packed, whose intron
/// flags it sets in `packed`; declined when a packed instruction has no
/// compiled loop.
template <class T>
CompiledOutcome EvaluateCompiledPacked(const IProgram<T>&, std::vector<PackedInstruction<T>>&, unsigned, unsigned,
                                       IFitnessMeasure<T>*, RegisterCollection<T>&, FitnessEnvironment<T>&) {
    return CompiledOutcome::declined;
}

/// Compiled once, in the library.
template <>
CompiledOutcome EvaluateCompiled<double>(const IProgram<double>& program,
                                         const std::vector<Instruction<double>*>& instructions, unsigned numRegisters,
                                         unsigned numOutputs, IFitnessMeasure<double>* measure,
                                         RegisterCollection<double>& outputRegisters,
                                         FitnessEnvironment<double>& environment);

template <>
CompiledOutcome EvaluateCompiledPacked<double>(const IProgram<double>& program,
                                               std::vector<PackedInstruction<double>>& packed, unsigned numRegisters,
                                               unsigned numOutputs, IFitnessMeasure<double>* measure,
                                               RegisterCollection<double>& outputRegisters,
                                               FitnessEnvironment<double>& environment);

}  // namespace detail
}  // namespace Quorin
