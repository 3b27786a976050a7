#pragma once

#include <mpi.h>

#include <cstdint>
#include <limits>
#include <string>
#include <type_traits>
#include <typeinfo>
#include <vector>

#include "../FitnessEnvironment.h"
#include "../FitnessMeasure.h"
#include "../Population.h"
#include "../Program.h"
#include "MpiReduction.h"

namespace Quorin {

namespace detail {

template <class P, class T>
T DistributedValueType(const IPopulation<P, T>*);
template <class P, class T>
P* DistributedProgramType(const IPopulation<P, T>*);

}  // namespace detail

/// `Base`, a population class (IPopulation or derived from it, such as a
/// ThreadedPopulation), run by every process of an MPI communicator at
/// once, each holding a share of the fitness cases in its environment.
/// Every process evaluates the stale programs of a generation on its share
/// (with `Base`'s own evaluation), and the misses of each program are
/// summed over the processes, so every process ends with the fitness one
/// process holding all cases would have, bit for bit, and breeds the same
/// next generation from the same seed. Nothing but the counts is sent.
///
/// The shares may be of any sizes, empty ones included, as long as they
/// are taken in order: the fitness does not depend on how the cases are
/// split. Only exactly MultiClassFitnessMeasure counts are summed: a
/// program scored by any other measure (a MarginFitnessMeasure, whose sum
/// of fractions depends on the order of the cases) makes the evaluation
/// throw a std::string on every process when there is more than one. What
/// an evaluation leaves besides the fitness and the intron flags (the
/// environment's registers and cursor, a program's output registers) is
/// that of the process's own share.
///
/// The statistics log and the population dumps are written by the process
/// of rank 0 only; the others build the statistics block all the same,
/// since that sorts the population, which breeding depends on.
///
/// MPI must be initialised while the population is used. Every process
/// must make the same calls in the same order, since each evaluation is a
/// collective operation. When the evaluation throws on one process, every
/// process throws (the others a std::string saying so), so none is left
/// waiting.
template <class Base>
class DistributedPopulation : public Base {
public:
    typedef decltype(detail::DistributedValueType(static_cast<const Base*>(nullptr))) Value;
    typedef
        typename std::remove_pointer<decltype(detail::DistributedProgramType(static_cast<const Base*>(nullptr)))>::type
            ProgramType;

    using Base::Base;
    ~DistributedPopulation() override = default;

    /// The processes sharing the cases; MPI_COMM_WORLD until set. Every
    /// process of it must run the same population.
    void SetCommunicator(MPI_Comm processes) { communicator = processes; }
    MPI_Comm Communicator() const { return communicator; }

    /// This process's rank and the number of processes.
    int Rank() const { return detail::RankIn(communicator); }
    int Processes() const { return detail::SizeOf(communicator); }

    void EvaluateFlaggedPrograms(FitnessEnvironment<Value>& environment) override {
        if (Processes() == 1) {
            Base::EvaluateFlaggedPrograms(environment);
            return;
        }
        std::vector<IProgram<Value>*> stale;
        for (IProgram<Value>* program : this->programs)
            if (!program->FitnessStatusReference()) {
                // The same programs on every process: all throw alike.
                if (typeid(program->GetFitnessMeasure()) != typeid(MultiClassFitnessMeasure<Value>))
                    throw std::string(
                        "Quorin::DistributedPopulation - only counts of misses (MultiClassFitnessMeasure) can be "
                        "summed over processes; the margin fitness and other measures need one process");
                stale.push_back(program);
            }

        // Each program's misses, then whether this process failed, then its
        // number of cases.
        std::vector<std::uint64_t> counts(stale.size() + 2, 0);
        std::string failure;
        const unsigned cases = environment.NumberOfCases();
        counts[stale.size() + 1] = cases;
        try {
            if (cases > 0) {
                Base::EvaluateFlaggedPrograms(environment);
                for (std::size_t i = 0; i < stale.size(); ++i) counts[i] = MissesOf(*stale[i]);
            } else {
                // No case to evaluate on, but the intron flags are the
                // program's own and must be what the others set.
                for (IProgram<Value>* program : stale) program->MarkIntrons();
            }
        } catch (const std::string& e) {
            failure = e;
        } catch (const std::exception& e) {
            failure = e.what();
        } catch (...) {
            failure = "Quorin::DistributedPopulation - evaluation failed";
        }
        counts[stale.size()] = failure.empty() ? 0 : 1;
        detail::SumCounts(communicator, counts);
        if (!failure.empty()) throw failure;
        if (counts[stale.size()] != 0)
            throw std::string("Quorin::DistributedPopulation - the evaluation failed on another process");
        if (counts[stale.size() + 1] == 0) throw std::string("No fitness cases in fe to evaluate against");

        for (std::size_t i = 0; i < stale.size(); ++i) {
            // That many additions of 1, as one process scores them.
            MultiClassFitnessMeasure<Value> total(this->config);
            total.ZeroFitness();
            total.AddMisses(counts[i]);
            stale[i]->RestoreFitness(total.OverallFitness(), true);
        }
    }

    void LogStatistics(std::string fileName, std::string title) override {
        if (Rank() == 0)
            Base::LogStatistics(fileName, title);
        else
            this->StatisticsBlock(title);
    }

    void LogPopulation(std::string fileName) const override {
        if (Rank() == 0) Base::LogPopulation(fileName);
    }

private:
    MPI_Comm communicator = MPI_COMM_WORLD;

    /// The misses of a program evaluated on this process's share: its
    /// fitness, a count of additions of 1 that Value holds exactly.
    static std::uint64_t MissesOf(const IProgram<Value>& program) {
        const Value fitness = program.Fitness();
        constexpr int digits = std::numeric_limits<Value>::digits < 63 ? std::numeric_limits<Value>::digits : 63;
        const Value exact = static_cast<Value>(std::uint64_t(1) << digits);
        if (!(fitness >= Value(0) && fitness < exact) ||
            static_cast<Value>(static_cast<std::uint64_t>(fitness)) != fitness)
            throw std::string("Quorin::DistributedPopulation - a count of misses too large to sum exactly");
        return static_cast<std::uint64_t>(fitness);
    }
};

}  // namespace Quorin
