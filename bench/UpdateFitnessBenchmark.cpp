#include <benchmark/benchmark.h>

#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "BenchmarkSupport.h"
#include "Quorin.h"
#include "ReferenceInterpreter.h"

// UpdateFitness on random programs, side by side: the virtual path, the
// compiled path (on programs evaluated before, never evaluated, or bred from
// evaluated ones, and with reused results), and two hand-written reference
// interpreters; bred offspring of many distinct programs beside the
// reference on the same programs. The counter
// `evaluations` is effective (non-intron) instructions times cases per second.
// Setting up a workload checks that all four give the same fitness and
// throws otherwise.

namespace {

using namespace Quorin;
using namespace QuorinBench;

constexpr unsigned numFeatures = 8;
constexpr unsigned programsPerWorkload = 8;

/// A synthetic data set with the library's parts, as an environment and as
/// the references read it.
struct SyntheticCases {
    Config<double> config;
    std::vector<std::string> lines;
    FitnessEnvironment<double> environment;
    ReferenceData data;

    SyntheticCases(unsigned numCases, unsigned numRegisters)
        : lines(SyntheticPatterns(numCases, numRegisters, numFeatures)),
          environment(&(UseLibraryParts(config, numRegisters, numFeatures), config)),
          data(lines, numFeatures) {
        AddCases(environment, lines);
    }
};

/// Programs of one length over one synthetic data set, made once per
/// argument set and kept for every benchmark that uses it.
struct Workload : SyntheticCases {
    std::vector<std::unique_ptr<MultiClassProgram<double>>> programs;
    std::vector<std::unique_ptr<VirtualPathProgram>> virtualPrograms;
    std::vector<std::unique_ptr<ReferenceInterpreter>> references;
    std::vector<double> evaluations;  ///< per program: effective size times cases

    Workload(unsigned length, unsigned numCases, unsigned numRegisters) : SyntheticCases(numCases, numRegisters) {
        Rand::Init(1000u * length + numRegisters);
        for (unsigned k = 0; k < programsPerWorkload; ++k) {
            programs.emplace_back(new MultiClassProgram<double>(length, &config));
            virtualPrograms.emplace_back(new VirtualPathProgram(*programs.back()));
            programs.back()->UpdateFitness(environment);
            virtualPrograms.back()->UpdateFitness(environment);
            references.emplace_back(new ReferenceInterpreter(*programs.back(), numRegisters, numFeatures));
            evaluations.push_back(double(EffectiveSize(*programs.back())) * numCases);
            const double fitness = programs.back()->Fitness();
            if (virtualPrograms.back()->Fitness() != fitness || references.back()->ScalarMisses(data) != fitness ||
                references.back()->BlockMisses(data) != fitness)
                throw std::logic_error("the evaluations disagree on program " + std::to_string(k));
        }
    }
};

Workload& WorkloadFor(const benchmark::State& state) {
    static std::map<std::tuple<long, long, long>, std::unique_ptr<Workload>> workloads;
    auto key = std::make_tuple(state.range(0), state.range(1), state.range(2));
    std::unique_ptr<Workload>& workload = workloads[key];
    if (!workload)
        workload.reset(new Workload(unsigned(state.range(0)), unsigned(state.range(1)), unsigned(state.range(2))));
    return *workload;
}

/// Runs `evaluate(k)` on the programs in turn.
template <class Evaluate>
void Measure(benchmark::State& state, Workload& workload, Evaluate evaluate) {
    double evaluations = 0;
    unsigned k = 0;
    for (auto _ : state) {
        evaluate(k);
        evaluations += workload.evaluations[k];
        k = (k + 1) % programsPerWorkload;
    }
    state.counters["evaluations"] = benchmark::Counter(evaluations, benchmark::Counter::kIsRate);
}

void UpdateFitnessVirtual(benchmark::State& state) {
    Workload& workload = WorkloadFor(state);
    Measure(state, workload, [&](unsigned k) { workload.virtualPrograms[k]->UpdateFitness(workload.environment); });
}

// The same programs are evaluated again and again here, which reused
// results would answer at once: the compiled path is measured without them,
// as for programs it has not seen, and with them as a separate entry.
void UpdateFitnessCompiled(benchmark::State& state) {
    Workload& workload = WorkloadFor(state);
    detail::evaluationCacheEnabled = false;
    Measure(state, workload, [&](unsigned k) { workload.programs[k]->UpdateFitness(workload.environment); });
    detail::evaluationCacheEnabled = true;
}

/// A copy of `source` whose instructions are new, made from clones of the
/// parts: nothing of them has been read, as for a program never evaluated.
std::unique_ptr<MultiClassProgram<double>> Unread(const MultiClassProgram<double>& source, Config<double>& config) {
    std::unique_ptr<MultiClassProgram<double>> copy(new MultiClassProgram<double>(0, &config));
    for (const Instruction<double>* instruction : source.ConstRawAccessToTheInternalInstructions())
        copy->RawAccessToTheInternalInstructions().push_back(
            new Instruction<double>(&config, instruction->Operation()->Clone(),
                                    new InstructionArgumentRegister<double>(*instruction->Destination()),
                                    instruction->FirstArgument()->Clone(), instruction->SecondArgument()->Clone()));
    return copy;
}

/// Evaluates, without reused results, programs made by `copy` from the
/// workload's in small batches outside the timing, so that they are in the
/// caches as the workload's programs are.
template <class Copy>
void MeasureCopies(benchmark::State& state, Copy copy) {
    Workload& workload = WorkloadFor(state);
    detail::evaluationCacheEnabled = false;
    std::vector<std::unique_ptr<MultiClassProgram<double>>> batch;
    std::size_t next = 0;
    Measure(state, workload, [&](unsigned k) {
        if (next == batch.size()) {
            state.PauseTiming();
            batch.clear();
            for (unsigned i = 0; i < 2 * programsPerWorkload; ++i)
                batch.push_back(copy(*workload.programs[i % programsPerWorkload], workload.config));
            next = 0;
            state.ResumeTiming();
        }
        // batch[i] copies program i % programsPerWorkload, in step with k.
        (void)k;
        batch[next++]->UpdateFitness(workload.environment);
    });
    detail::evaluationCacheEnabled = true;
}

// Programs evaluated here for the first time: the compiled path also reads
// every instruction's parts, which it does once per instruction.
void UpdateFitnessUnread(benchmark::State& state) { MeasureCopies(state, Unread); }

/// A copy of `source` as breeding makes one: packed, holding what an
/// evaluation of the parent read.
std::unique_ptr<MultiClassProgram<double>> Bred(const MultiClassProgram<double>& source, Config<double>&) {
    return std::unique_ptr<MultiClassProgram<double>>(new MultiClassProgram<double>(source, detail::PackedCopy()));
}

// Offspring before their first evaluation: copies of evaluated programs, as
// breeding makes them.
void UpdateFitnessBred(benchmark::State& state) { MeasureCopies(state, Bred); }

void UpdateFitnessReused(benchmark::State& state) {
    Workload& workload = WorkloadFor(state);
    Measure(state, workload, [&](unsigned k) { workload.programs[k]->UpdateFitness(workload.environment); });
}

void ReferenceBlock(benchmark::State& state) {
    Workload& workload = WorkloadFor(state);
    Measure(state, workload,
            [&](unsigned k) { benchmark::DoNotOptimize(workload.references[k]->BlockMisses(workload.data)); });
}

void ReferenceScalar(benchmark::State& state) {
    Workload& workload = WorkloadFor(state);
    Measure(state, workload,
            [&](unsigned k) { benchmark::DoNotOptimize(workload.references[k]->ScalarMisses(workload.data)); });
}

/// Many distinct programs of one length, bred from evaluated ones, on one
/// synthetic data set: a few programs evaluated over and over are learnt by
/// the branch predictor, which a generation's thousand never are.
struct DistinctWorkload : SyntheticCases {
    static constexpr unsigned count = 4096;
    std::vector<std::unique_ptr<MultiClassProgram<double>>> parents;
    std::vector<std::unique_ptr<ReferenceInterpreter>> references;
    std::vector<double> evaluations;

    DistinctWorkload(unsigned length, unsigned numCases, unsigned numRegisters)
        : SyntheticCases(numCases, numRegisters) {
        Rand::Init(7000u * length + numRegisters);
        detail::evaluationCacheEnabled = false;
        for (unsigned k = 0; k < count; ++k) {
            parents.emplace_back(new MultiClassProgram<double>(length, &config));
            parents.back()->UpdateFitness(environment);
            references.emplace_back(new ReferenceInterpreter(*parents.back(), numRegisters, numFeatures));
            evaluations.push_back(double(EffectiveSize(*parents.back())) * numCases);
            if (references.back()->BlockMisses(data) != parents.back()->Fitness())
                throw std::logic_error("the evaluations disagree on program " + std::to_string(k));
        }
        detail::evaluationCacheEnabled = true;
    }
};

DistinctWorkload& DistinctWorkloadFor(const benchmark::State& state) {
    static std::map<std::tuple<long, long, long>, std::unique_ptr<DistinctWorkload>> workloads;
    std::unique_ptr<DistinctWorkload>& workload =
        workloads[std::make_tuple(state.range(0), state.range(1), state.range(2))];
    if (!workload)
        workload.reset(
            new DistinctWorkload(unsigned(state.range(0)), unsigned(state.range(1)), unsigned(state.range(2))));
    return *workload;
}

// Offspring of many distinct parents, each evaluated once, in order; the
// copies are made a batch at a time outside the timing.
void UpdateFitnessBredDistinct(benchmark::State& state) {
    DistinctWorkload& workload = DistinctWorkloadFor(state);
    detail::evaluationCacheEnabled = false;
    std::vector<std::unique_ptr<MultiClassProgram<double>>> batch;
    constexpr unsigned batchSize = 256;
    unsigned k = 0;
    double evaluations = 0;
    for (auto _ : state) {
        if (k % batchSize == 0) {
            state.PauseTiming();
            batch.clear();
            for (unsigned i = 0; i < batchSize; ++i)
                batch.emplace_back(new MultiClassProgram<double>(*workload.parents[k + i], detail::PackedCopy()));
            state.ResumeTiming();
        }
        batch[k % batchSize]->UpdateFitness(workload.environment);
        evaluations += workload.evaluations[k];
        k = (k + 1) % DistinctWorkload::count;
    }
    detail::evaluationCacheEnabled = true;
    state.counters["evaluations"] = benchmark::Counter(evaluations, benchmark::Counter::kIsRate);
}

// The limit on the same many programs.
void ReferenceBlockDistinct(benchmark::State& state) {
    DistinctWorkload& workload = DistinctWorkloadFor(state);
    unsigned k = 0;
    double evaluations = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(workload.references[k]->BlockMisses(workload.data));
        evaluations += workload.evaluations[k];
        k = (k + 1) % DistinctWorkload::count;
    }
    state.counters["evaluations"] = benchmark::Counter(evaluations, benchmark::Counter::kIsRate);
}

#define QUORIN_DISTINCT_WORKLOADS ArgsProduct({{16, 64}, {150, 1000}, {4}})->ArgNames({"length", "cases", "registers"})

BENCHMARK(UpdateFitnessBredDistinct)->QUORIN_DISTINCT_WORKLOADS;
BENCHMARK(ReferenceBlockDistinct)->QUORIN_DISTINCT_WORKLOADS;

#define QUORIN_WORKLOADS \
    ArgsProduct({{16, 64, 256}, {150, 1000, 10000}, {4, 8}})->ArgNames({"length", "cases", "registers"})

BENCHMARK(UpdateFitnessVirtual)->QUORIN_WORKLOADS;
BENCHMARK(UpdateFitnessCompiled)->QUORIN_WORKLOADS;
BENCHMARK(UpdateFitnessUnread)->QUORIN_WORKLOADS;
BENCHMARK(UpdateFitnessBred)->QUORIN_WORKLOADS;
BENCHMARK(UpdateFitnessReused)->QUORIN_WORKLOADS;
BENCHMARK(ReferenceBlock)->QUORIN_WORKLOADS;
BENCHMARK(ReferenceScalar)->QUORIN_WORKLOADS;

}  // namespace

BENCHMARK_MAIN();
