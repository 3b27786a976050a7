#pragma once

#include <memory>
#include <optional>
#include <type_traits>
#include <vector>

#include "Config.h"
#include "Population.h"
#include "Program.h"
#include "Rand.h"
#include "WeightedCollection.h"
#include "detail/DistinctTexts.h"

namespace Quorin {

/// Generational breeding: the fittest quarter is copied unchanged, the rest
/// of the next generation is bred by seven weighted variation operators from
/// parents picked by tournament.
template <class P, class T>
class GenerationalTournamentPopulation : public IPopulation<P, T> {
public:
    /// Share of each generation copied unchanged into the next, for every
    /// population that has no share of its own.
    static double proportionElitism;
    /// Contestants per tournament, the first included, for every population
    /// that has no size of its own.
    static unsigned tournamentSize;

    /// This population's share of elites: its own once set, else
    /// `proportionElitism` as it stands at each use.
    double ProportionElitism() const { return ownElitism ? *ownElitism : proportionElitism; }
    void SetProportionElitism(double share) { ownElitism = share; }
    /// This population's tournament size: its own once set, else
    /// `tournamentSize` as it stands at each use.
    unsigned TournamentSize() const { return ownTournamentSize ? *ownTournamentSize : tournamentSize; }
    void SetTournamentSize(unsigned size) { ownTournamentSize = size; }

    explicit GenerationalTournamentPopulation(Config<T>* configuration) : IPopulation<P, T>(configuration) {}
    ~GenerationalTournamentPopulation() override = default;

    /// Sorts the population fittest first and appends copies of its first
    /// `count` programs (at most all of them) to `next`, which owns them.
    void AddElite(unsigned count, std::vector<P*>& next) {
        this->SortFittestFirst();
        CopyElites(count, next);
    }

    /// Replaces the generation: elites first, then offspring bred from the
    /// old generation only; every new program is culled to `maxProgramSize`
    /// after all are bred. The size of the generation never changes.
    void IteratePopulation() override {
        std::vector<P*> next;
        // Elites that are wholly the library's own classes are moved into
        // the next generation rather than copied: a copy would equal them
        // in every respect, and they are deleted right after. Until then the
        // old generation still owns them.
        std::size_t moved = 0;
        try {
            next.reserve(this->config->populationSize > this->Size() ? this->config->populationSize : this->Size());
            const unsigned eliteCount = EliteCount();
            this->SortFittestFirst();
            if (ElitesCanMove(eliteCount)) {
                for (unsigned i = 0; i < eliteCount; ++i) next.push_back(this->ProgramAt(i));
                moved = eliteCount;
            } else {
                CopyElites(eliteCount, next);
            }

            WeightedCollection<Breeder> operators;
            operators.AddElement(&GenerationalTournamentPopulation::BreedMacroMutation, 10);
            operators.AddElement(&GenerationalTournamentPopulation::BreedMicroMutation, 10);
            operators.AddElement(&GenerationalTournamentPopulation::BreedCrossoverFree, 20);
            operators.AddElement(&GenerationalTournamentPopulation::BreedCrossoverGA, 20);
            operators.AddElement(&GenerationalTournamentPopulation::BreedCrossoverHomologous, 20);
            operators.AddElement(&GenerationalTournamentPopulation::BreedAddRandomInstruction, 10);
            operators.AddElement(&GenerationalTournamentPopulation::BreedRemoveRandomInstruction, 10);

            // Every draw of the breeding, in order; the offspring planned
            // from packed parents are built afterwards, from the parents
            // as they are.
            std::vector<Draft> drafts(this->Size() - next.size());
            {
                const ParentFitness standing(*this);
                for (Draft& draft : drafts) {
                    Breeder breed = operators.GetRandomElement();
                    (this->*breed)(draft);
                }
            }
            double records = 0;
            for (const Draft& draft : drafts) records += this->Length(draft);
            this->RunIndependently(drafts.size(), records, [&drafts](std::size_t i) { drafts[i].Build(); });
            for (Draft& draft : drafts) {
                P* offspring = draft.Release();
                offspring->FitnessStatusReference() = false;
                next.push_back(offspring);
            }
            drafts.clear();

            std::vector<IProgram<T>*> generation;
            generation.reserve(next.size());
            DeleteOldGeneration(moved);
            moved = 0;
            for (P* program : next) {
                program->RandomlyCullToSize(this->config->maxProgramSize);
                generation.push_back(program);
            }
            next.clear();
            this->programs.swap(generation);
        } catch (...) {
            for (std::size_t i = moved; i < next.size(); ++i) delete next[i];
            throw;
        }
    }

    /// A tournament of `tournamentSize` contestants (fewer in a smaller
    /// population): a challenger that repeats the current winner's index is
    /// redrawn; a strictly fitter challenger takes over. One program is
    /// returned without a draw; an empty population gives null.
    P* SelectProgByFitness() const override {
        const unsigned size = this->Size();
        if (size == 0) return nullptr;
        if (size == 1) return this->ProgramAt(0);
        // While a generation is bred the fitnesses stand still, and are
        // read from one array.
        const T* fitness = parentFitness.size() == size ? parentFitness.data() : nullptr;
        unsigned winner = Rand::Int(size);
        const unsigned contestants = TournamentSize();
        for (unsigned k = 1; k < contestants && k < size;) {
            const unsigned challenger = Rand::Int(size);
            if (challenger == winner) continue;
            if (fitness ? fitness[challenger] < fitness[winner]
                        : this->programs[challenger]->Fitness() < this->programs[winner]->Fitness())
                winner = challenger;
            ++k;
        }
        return this->ProgramAt(winner);
    }

private:
    using typename IPopulation<P, T>::Breeder;
    using typename IPopulation<P, T>::Draft;

    std::optional<double> ownElitism;
    std::optional<unsigned> ownTournamentSize;
    /// Each program's fitness, while a generation is bred; empty otherwise.
    std::vector<T> parentFitness;

    /// Fills `parentFitness` for its lifetime.
    class ParentFitness {
    public:
        explicit ParentFitness(GenerationalTournamentPopulation& population) : owner(population) {
            owner.parentFitness.reserve(owner.programs.size());
            for (const IProgram<T>* program : owner.programs) owner.parentFitness.push_back(program->Fitness());
        }
        ParentFitness(const ParentFitness&) = delete;
        ParentFitness& operator=(const ParentFitness&) = delete;
        ~ParentFitness() { owner.parentFitness.clear(); }

    private:
        GenerationalTournamentPopulation& owner;
    };

    /// Deletes the old generation after its first `kept` programs. Packed
    /// programs wholly of the library's classes touch nothing else as they
    /// go, and may go at once.
    void DeleteOldGeneration(std::size_t kept) {
        std::vector<IProgram<T>*>& old = this->programs;
        std::vector<IProgram<T>*> independent;
        independent.reserve(old.size());
        double records = 0;
        for (std::size_t i = kept; i < old.size(); ++i) {
            if (detail::IsExactly(typeid(*old[i]), typeid(MultiClassProgram<T>)) &&
                detail::PackedAccess::IsPacked(*old[i]) && detail::LibraryMeasure(old[i]->GetFitnessMeasure())) {
                independent.push_back(old[i]);
                records += this->Length(*old[i]);
            } else {
                delete old[i];
            }
        }
        old.clear();
        this->RunIndependently(independent.size(), records, [&independent](std::size_t i) { delete independent[i]; });
    }

    /// AddElite after its sort.
    void CopyElites(unsigned count, std::vector<P*>& next) {
        const unsigned elites = count < this->Size() ? count : this->Size();
        for (unsigned i = 0; i < elites; ++i) {
            std::unique_ptr<P> copy(this->CopyOf(this->ProgramAt(i)));
            next.push_back(copy.get());
            copy.release();
        }
    }

    /// Whether the first `count` programs are all exactly the library's
    /// programs of the library's parts, whose copies draw nothing and run
    /// no code of a caller's own.
    bool ElitesCanMove(unsigned count) const {
        if constexpr (!std::is_same<P, MultiClassProgram<T>>::value) {
            return false;
        } else {
            if (count > this->Size()) return false;
            for (unsigned i = 0; i < count; ++i)
                if (!detail::LibraryMade(*this->programs[i])) return false;
            return true;
        }
    }

    /// Size() * ProportionElitism() truncated toward zero, kept within the
    /// population.
    unsigned EliteCount() const {
        const double share = this->Size() * ProportionElitism();
        if (!(share >= 1)) return 0;
        if (share >= this->Size()) return this->Size();
        return static_cast<unsigned>(share);
    }
};

template <class P, class T>
double GenerationalTournamentPopulation<P, T>::proportionElitism = 0.25;

template <class P, class T>
unsigned GenerationalTournamentPopulation<P, T>::tournamentSize = 3;

}  // namespace Quorin
