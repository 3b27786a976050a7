#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <functional>
#include <memory>
#include <type_traits>
#include <typeinfo>
#include <vector>

#include "../Config.h"
#include "../FitnessCase.h"
#include "../FitnessEnvironment.h"
#include "../Instruction.h"
#include "../InstructionArgument.h"
#include "../InstructionOperation.h"
#include "../OperationTable.h"
#include "../Population.h"
#include "../Program.h"
#include "ParallelFor.h"

namespace Quorin {

namespace detail {

template <class P, class T>
T PopulationValueType(const IPopulation<P, T>*);
template <class P, class T>
P* PopulationProgramType(const IPopulation<P, T>*);

/// True when `program` and every part of it are exactly the library's own
/// classes and every register and feature it names exists (registers below
/// `numRegisters`, features below `fewestFeatures`). Evaluating such a
/// program on an environment of the library's own cases then reads only the
/// program, its configuration and the cases, writes only the program and the
/// environment, draws no random number and throws nothing short of running
/// out of memory.
template <class T>
bool LibraryEvaluation(const IProgram<T>& program, unsigned numRegisters, unsigned fewestFeatures) {
    // Working registers after the outputs are the program's own as well.
    if (typeid(program) != typeid(MultiClassProgram<T>) || program.NumberOfRegisters() != numRegisters ||
        program.OutputRegisters().Size() > numRegisters)
        return false;
    if (PackedAccess::IsPacked(program)) {
        // Packed instructions are the library's own classes.
        const auto exists = [&](const DecodedOperand<T>& operand) {
            return operand.kind == 0 || operand.index < (operand.kind == 1 ? fewestFeatures : numRegisters);
        };
        for (const PackedInstruction<T>& instruction : PackedAccess::Packed(program))
            if (instruction.parts.destination >= numRegisters || !exists(instruction.parts.first) ||
                !exists(instruction.parts.second))
                return false;
        return true;
    }
    auto source = [&](const IInstructionArgument<T>* argument) {
        if (argument == nullptr) return false;
        const std::type_info& type = typeid(*argument);
        if (type == typeid(InstructionArgumentConstant<T>)) return true;
        if (type == typeid(InstructionArgumentFeature<T>)) return argument->ArgumentIndex() < fewestFeatures;
        if (type == typeid(InstructionArgumentRegister<T>)) return argument->ArgumentIndex() < numRegisters;
        return false;
    };
    for (const Instruction<T>* instruction : program.ConstRawAccessToTheInternalInstructions()) {
        if (instruction == nullptr || typeid(*instruction) != typeid(Instruction<T>)) return false;
        const IInstructionOperation<T>* operation = instruction->Operation();
        if (operation == nullptr || OperationTable<T>::Of(*operation) == nullptr) return false;
        const InstructionArgumentRegister<T>* destination = instruction->Destination();
        if (destination == nullptr || typeid(*destination) != typeid(InstructionArgumentRegister<T>) ||
            destination->ArgumentIndex() >= numRegisters)
            return false;
        if (!source(instruction->FirstArgument()) || !source(instruction->SecondArgument())) return false;
    }
    return true;
}

}  // namespace detail

/// `Base`, a population class (IPopulation or derived from it), whose
/// `EvaluateFlaggedPrograms` evaluates the stale programs of a generation on
/// several threads. Every result is the same, bit for bit, as evaluating
/// them one after another on the one environment, for any thread count:
/// each program's fitness, intron flags and output registers, and the
/// environment's end state (its registers and cursor are those the last
/// stale program leaves, since that program is evaluated on it; the others
/// run on views of its cases and their column-wise copy with registers of
/// their own, one per thread, kept while it holds the same cases).
/// Evaluation draws no random number, so the random sequence, the breeding
/// and every log are unchanged. (Should an evaluation throw all the same,
/// say for want of memory, the exception of the first program in order is
/// rethrown after the batch; programs after it may have been evaluated.)
///
/// Threads are used only when that is safe and pays:
/// - every stale program, its instructions and their parts, the environment
///   and its cases are exactly the library's own classes, and every register
///   and feature the programs name exists (see `SetCallerClassesThreadSafe`
///   for classes of your own);
/// - the batch holds at least `MinimumWorkPerThread()` instruction runs (an
///   instruction on a case) per thread; smaller batches use fewer threads,
///   down to one.
/// Otherwise the base class's evaluation runs, unchanged. Built without a
/// thread engine (`ThreadEngine()` is "none"), everything runs on one thread.
///
/// `Base` must not override `EvaluateFlaggedPrograms` itself. Construct it as
/// `Base` is constructed; the thread count starts at `AvailableCores()`.
template <class Base>
class ThreadedPopulation : public Base {
public:
    typedef decltype(detail::PopulationValueType(static_cast<const Base*>(nullptr))) Value;
    typedef
        typename std::remove_pointer<decltype(detail::PopulationProgramType(static_cast<const Base*>(nullptr)))>::type
            ProgramType;

    static_assert(std::is_same<decltype(&Base::EvaluateFlaggedPrograms),
                               void (IPopulation<ProgramType, Value>::*)(FitnessEnvironment<Value>&)>::value,
                  "ThreadedPopulation replaces EvaluateFlaggedPrograms: the base class must not override it");

    using Base::Base;
    ~ThreadedPopulation() override = default;

    /// Threads a batch may use at most; 0 counts as 1 (one after another).
    void SetThreads(unsigned count) { threads = count == 0 ? 1 : count; }
    unsigned Threads() const { return threads; }

    /// Opts in to evaluating programs, measures, environments or cases of
    /// your own classes on several threads; by default, any of them makes a
    /// batch run on one thread. Set it only when all of these hold:
    /// - `UpdateFitness` of different programs on different environments
    ///   may run at the same time: nothing they reach is written by more
    ///   than one of them (no shared caches or counters without locks), and
    ///   none draws a random number (the draws would change order);
    /// - a program's results depend on the program and the cases only, not
    ///   on what the environment held before (its registers and cursor);
    /// - `NewEnvironmentReplica` gives an environment on which every program
    ///   evaluates exactly as on the original;
    /// - evaluation throws nothing. If it does, the exception of the first
    ///   program in order is rethrown after the batch, but programs after it
    ///   may have been evaluated, unlike one after another.
    void SetCallerClassesThreadSafe(bool safe) { callerClassesSafe = safe; }
    bool CallerClassesThreadSafe() const { return callerClassesSafe; }

    /// Instruction runs (one instruction on one case) a thread must have in
    /// a batch, so that waking it costs less than it saves; breeding's
    /// copies and deletions are counted in the same unit.
    void SetMinimumWorkPerThread(double work) { minimumWork = work; }
    double MinimumWorkPerThread() const { return minimumWork; }

    /// Threads the latest batch ran on (1 when it ran one after another, 0
    /// before the first).
    unsigned ThreadsOfLastBatch() const { return lastThreads; }

    void EvaluateFlaggedPrograms(FitnessEnvironment<Value>& environment) override {
        lastThreads = 1;
        std::vector<IProgram<Value>*> stale;
        stale.reserve(this->programs.size());
        double instructions = 0;
        for (IProgram<Value>* program : this->programs)
            if (!program->FitnessStatusReference()) {
                stale.push_back(program);
                instructions += program->Size();
            }
        const double work = instructions * environment.NumberOfCases();
        unsigned count = threads;
        if (count > stale.size()) count = static_cast<unsigned>(stale.size());
        if (minimumWork > 0 && work / minimumWork < count) count = static_cast<unsigned>(work / minimumWork);
        if (count < 2 || std::strcmp(ThreadEngine(), "none") == 0 || !PrepareReplicas(environment, stale, count)) {
            Base::EvaluateFlaggedPrograms(environment);
            return;
        }

        lastThreads = count;
        // Longest first, so that the batch does not end waiting for a long
        // program started last. The order changes no result: each program
        // is evaluated on its own.
        std::vector<std::size_t> order(stale.size());
        for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
        std::stable_sort(order.begin(), order.end(),
                         [&](std::size_t a, std::size_t b) { return stale[a]->Size() > stale[b]->Size(); });
        const std::size_t last = stale.size() - 1;
        detail::ParallelFor(count, stale.size(), [&](std::size_t k, unsigned slot) {
            const std::size_t i = order[k];
            stale[i]->UpdateFitness(i == last ? environment : *replicas[slot]);
        });
    }

protected:
    /// Runs the tasks on up to `Threads()` threads, as many as the work
    /// pays for by `MinimumWorkPerThread()`: copying or freeing a record
    /// counts as `recordWork` instruction runs.
    void RunIndependently(std::size_t count, double records, const std::function<void(std::size_t)>& task) override {
        unsigned workers = threads;
        if (workers > count) workers = static_cast<unsigned>(count);
        const double work = records * recordWork;
        if (minimumWork > 0 && work / minimumWork < workers) workers = static_cast<unsigned>(work / minimumWork);
        if (workers < 2 || std::strcmp(ThreadEngine(), "none") == 0) {
            Base::RunIndependently(count, records, task);
            return;
        }
        detail::ParallelFor(workers, count, [&task](std::size_t i, unsigned) { task(i); });
    }

    /// A new environment that evaluates every program exactly as
    /// `environment` does, holding copies of its cases `cases` (in order);
    /// the population owns it. Null when that cannot be made: then the batch
    /// runs on one thread. Called, on the calling thread and anew for every
    /// batch, only for an environment or cases of classes of your own (see
    /// `SetCallerClassesThreadSafe`); this one returns null. The library's
    /// environment holding the library's cases needs no copy: each thread
    /// evaluates on a view of its cases with registers of its own.
    virtual FitnessEnvironment<Value>* NewEnvironmentReplica(const FitnessEnvironment<Value>& environment,
                                                             const std::vector<const IFitnessCase<Value>*>& cases) {
        (void)environment;
        (void)cases;
        return nullptr;
    }

private:
    unsigned threads = AvailableCores();
    bool callerClassesSafe = false;
    double minimumWork = 1 << 22;
    unsigned lastThreads = 0;
    /// A record copied costs about as much as this many instruction runs.
    static constexpr double recordWork = 8;

    /// One environment per thread slot: views of the environment's cases,
    /// kept while it holds the same cases, or the caller's replicas, made
    /// for every batch.
    std::vector<std::unique_ptr<FitnessEnvironment<Value>>> replicas;

    /// What was found of the cases the views hold.
    unsigned viewedFewestFeatures = 0;

    static bool LibraryCases(const std::vector<IFitnessCase<Value>*>& cases) {
        for (const IFitnessCase<Value>* c : cases)
            if (c == nullptr || typeid(*c) != typeid(MultiClassFitnessCase<Value>)) return false;
        return true;
    }

    /// Reads an environment's cases without moving its cursor.
    struct CaseList : FitnessEnvironment<Value> {
        static const std::vector<IFitnessCase<Value>*>& Of(const FitnessEnvironment<Value>& environment) {
            return environment.*(&CaseList::cases);
        }
    };

    /// Whether `LibraryEvaluation` holds for every program, checked in
    /// `count` parts at once.
    static bool LibraryPrograms(const std::vector<IProgram<Value>*>& stale, unsigned count, unsigned numRegisters,
                                unsigned fewestFeatures) {
        std::vector<char> library(count, 1);
        detail::ParallelFor(count, count, [&](std::size_t part, unsigned) {
            const std::size_t end = (part + 1) * stale.size() / count;
            for (std::size_t i = part * stale.size() / count; i < end; ++i)
                if (!detail::LibraryEvaluation(*stale[i], numRegisters, fewestFeatures)) {
                    library[part] = 0;
                    return;
                }
        });
        return std::find(library.begin(), library.end(), 0) == library.end();
    }

    /// Decides whether the batch may run on `count` threads and makes the
    /// environments it needs.
    bool PrepareReplicas(FitnessEnvironment<Value>& environment, const std::vector<IProgram<Value>*>& stale,
                         unsigned count) {
        typedef detail::EnvironmentView<Value> View;
        const unsigned numRegisters = this->config->numRegisters;
        // Views are made only of the library's environment and cases, all
        // from the cases the first holds, and stay while the environment
        // holds them.
        if (!replicas.empty() && !(replicas[0] && View::Current(*replicas[0], environment) &&
                                   replicas[0]->NumberOfRegisters() == numRegisters))
            replicas.clear();
        bool library = !replicas.empty();
        unsigned fewestFeatures = viewedFewestFeatures;
        if (!library) {
            const std::vector<IFitnessCase<Value>*>& cases = CaseList::Of(environment);
            if (cases.empty()) return false;
            fewestFeatures = ~0u;
            for (const IFitnessCase<Value>* c : cases)
                if (c != nullptr && c->NumberOfFeatures() < fewestFeatures) fewestFeatures = c->NumberOfFeatures();
            library = typeid(environment) == typeid(FitnessEnvironment<Value>) && LibraryCases(cases) &&
                      environment.NumberOfRegisters() == numRegisters;
        }
        if (!(library && LibraryPrograms(stale, count, numRegisters, fewestFeatures)) && !callerClassesSafe)
            return false;

        if (!library) {
            const std::vector<IFitnessCase<Value>*>& owned = CaseList::Of(environment);
            const std::vector<const IFitnessCase<Value>*> cases(owned.begin(), owned.end());
            replicas.resize(count);
            for (std::size_t slot = 0; slot < count; ++slot) {
                replicas[slot].reset(NewEnvironmentReplica(environment, cases));
                if (!replicas[slot]) {
                    replicas.clear();
                    return false;
                }
            }
            return true;
        }
        viewedFewestFeatures = fewestFeatures;
        if (replicas.size() < count) replicas.resize(count);
        for (std::size_t slot = 0; slot < count; ++slot)
            if (!replicas[slot]) replicas[slot].reset(View::New(environment, this->config));
        // The views read the environment's columns, so they are made here,
        // before the threads read them.
        if (std::is_same<Value, double>::value) environment.Columns();
        return true;
    }
};

}  // namespace Quorin
