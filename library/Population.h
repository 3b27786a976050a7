#pragma once

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

#include "Config.h"
#include "FitnessEnvironment.h"
#include "Instruction.h"
#include "Program.h"
#include "Rand.h"
#include "detail/DistinctTexts.h"
#include "detail/OffspringPlan.h"

namespace Quorin {

/// What the statistics log reports of one generation.
template <class T>
struct GenerationStatistics {
    unsigned size = 0;       ///< programs in the population
    unsigned diversity = 0;  ///< distinct program texts, fitness comment included
    T meanFitness = T(0);    ///< 0 for an empty population
    T meanSize = T(0);       ///< mean number of instructions; 0 for an empty population
};

/// A population of programs of class P (derived from IProgram<T>) with the
/// evolution loop, the seven variation operators and the logs. Owns its
/// programs; the configuration is shared, read at every use, and must
/// outlive it. Derived classes decide how a generation is bred and how a
/// parent is picked.
template <class P, class T>
class IPopulation {
public:
    /// Builds the first generation: `populationSize` programs whose lengths
    /// ramp up from `minInitialSize`, one step every
    /// populationSize / (maxInitialSize - minInitialSize + 1) programs, with
    /// no clamp at `maxInitialSize`. Two cases the ramp cannot express are
    /// defined here: `maxInitialSize` below `minInitialSize` counts as the
    /// single length `minInitialSize`, and a step of 0 (fewer programs than
    /// lengths) counts as 1.
    explicit IPopulation(Config<T>* configuration) : config(configuration) {
        const unsigned count = config->populationSize;
        const std::uint64_t lengths = config->maxInitialSize < config->minInitialSize
                                          ? 1
                                          : std::uint64_t(config->maxInitialSize) - config->minInitialSize + 1;
        std::uint64_t step = count / lengths;
        if (step == 0) step = 1;
        programs.reserve(count);
        try {
            unsigned length = config->minInitialSize;
            for (unsigned i = 0; i < count; ++i) {
                programs.push_back(new P(length, config));
                if (i != 0 && i % step == 0) ++length;
            }
        } catch (...) {
            DeletePrograms();
            throw;
        }
    }

    IPopulation(const IPopulation&) = delete;
    IPopulation& operator=(const IPopulation&) = delete;

    /// Deletes every program, front to back.
    virtual ~IPopulation() { DeletePrograms(); }

    /// Evaluates, logs "initial", then breeds, evaluates and logs generation
    /// after generation. Returns 0 when the first population holds a
    /// solution, the first generation that holds one, or numGenerations + 1
    /// (keep numGenerations below UINT_MAX, or that last result wraps to 0).
    virtual unsigned Evolve(FitnessEnvironment<T>& environment) {
        EvaluateFlaggedPrograms(environment);
        Log(std::string("initial"));
        if (SolutionExists()) return 0;
        for (unsigned generation = 1; generation <= config->numGenerations; ++generation) {
            IteratePopulation();
            EvaluateFlaggedPrograms(environment);
            Log(generation);
            if (SolutionExists()) return generation;
            if (generation == ~0u) break;  // the counter must not wrap
        }
        return config->numGenerations + 1;
    }

    /// Evaluates exactly the programs whose fitness is stale, front to back.
    virtual void EvaluateFlaggedPrograms(FitnessEnvironment<T>& environment) {
        for (IProgram<T>* program : programs)
            if (!program->FitnessStatusReference()) program->UpdateFitness(environment);
    }

    /// True when some program's fitness is at or below `solutionThreshold`.
    virtual bool SolutionExists() const {
        for (const IProgram<T>* program : programs)
            if (program->Fitness() <= config->solutionThreshold) return true;
        return false;
    }

    /// Replaces the whole population by the next generation.
    virtual void IteratePopulation() = 0;
    /// Picks a parent; the population keeps ownership.
    virtual P* SelectProgByFitness() const = 0;

    /// Appends a statistics block titled `title` and writes its dump.
    virtual void Log(std::string title) {
        LogStatistics(config->statisticsLogName + ".txt", title);
        LogPopulation(config->populationLogPrefix + "." + title + ".txt");
    }

    /// Appends a statistics block titled with the generation; writes a dump
    /// when the generation is a multiple of `populationLogInterval` (never
    /// when the interval is 0).
    virtual void Log(unsigned generation) {
        const std::string title = std::to_string(generation);
        LogStatistics(config->statisticsLogName + ".txt", title);
        const unsigned interval = config->populationLogInterval;
        if (interval != 0 && generation % interval == 0)
            LogPopulation(config->populationLogPrefix + "." + title + ".txt");
    }

    /// "Program i:\n", the program's text and "\n\n" for every program.
    virtual std::string ToString(bool showFitness, bool commentIntrons) const {
        std::string text;
        for (std::size_t i = 0; i < programs.size(); ++i) AppendProgramEntry(text, i, showFitness, commentIntrons);
        return text;
    }

    /// Appends program `i`'s part of IPopulation's ToString: "Program i:\n",
    /// its text and "\n\n".
    void AppendProgramEntry(std::string& text, std::size_t i, bool showFitness, bool commentIntrons) const {
        char number[24];
        text += "Program ";
        text.append(number, std::to_chars(number, number + sizeof number, i).ptr);
        text += ":\n";
        AppendProgramText(text, *programs[i], showFitness, commentIntrons);
        text += "\n\n";
    }

    /// Appends `program.ToString(showFitness, commentIntrons)`; a program
    /// of the library's own class is written in place.
    static void AppendProgramText(std::string& text, const IProgram<T>& program, bool showFitness,
                                  bool commentIntrons) {
        if (detail::IsExactly(typeid(program), typeid(MultiClassProgram<T>)))
            program.AppendText(text, showFitness, commentIntrons);
        else
            text += program.ToString(showFitness, commentIntrons);
    }

    /// Appends one statistics block to `fileName` (skipped silently when the
    /// file cannot be opened) and leaves the population sorted fittest first.
    /// An empty population gets zero means and no best program.
    /// The statistics block also keeps what it reported: see
    /// `LatestStatistics`.
    virtual void LogStatistics(std::string fileName, std::string title) {
        std::ofstream out(fileName, std::ios::app);
        out << StatisticsBlock(title);
    }

    /// The block LogStatistics appends, for a caller that writes the log
    /// itself; keeps its statistics as LogStatistics does and leaves the
    /// population sorted fittest first.
    std::string StatisticsBlock(const std::string& title) {
        latestStatistics = Statistics();
        const GenerationStatistics<T>& statistics = latestStatistics;
        // The numbers as a stream of the global locale prints them.
        const bool plainly = detail::NumbersPrintPlainly();
        std::string block;
        const auto count = [&block, plainly](unsigned value) {
            if (plainly) {
                char digits[16];
                block.append(digits, std::to_chars(digits, digits + sizeof digits, value).ptr);
            } else {
                std::ostringstream out;
                out << value;
                block += out.str();
            }
        };
        block += "############################## ";
        block += title;
        block += " ##############################\n";
        block += "Diversity:       ";
        count(statistics.diversity);
        block += " / ";
        count(statistics.size);
        block += "\nAverage Fitness: ";
        detail::AppendConstantText(block, statistics.meanFitness, plainly);
        block += "\nAverage Size:    ";
        detail::AppendConstantText(block, statistics.meanSize, plainly);
        block += "\n\nCurrent Best Program:\n";
        if (P* best = GetFittestProgram()) AppendProgramText(block, *best, true, true);
        block += "\n\n\n\n\n";
        return block;
    }

    /// The population's statistics as they stand, programs summed front to
    /// back. Draws nothing and changes nothing.
    GenerationStatistics<T> Statistics() const {
        T fitnessSum = T(0);
        T lengthSum = T(0);
        for (const IProgram<T>* program : programs) {
            fitnessSum += program->Fitness();
            lengthSum += T(program->Size());
        }
        const T count = programs.empty() ? T(1) : T(programs.size());
        GenerationStatistics<T> statistics;
        statistics.size = Size();
        statistics.diversity = DistinctTextCount(programs);
        statistics.meanFitness = fitnessSum / count;
        statistics.meanSize = lengthSum / count;
        return statistics;
    }

    /// The number of distinct texts `ToString(true, false)` gives for
    /// `list`: counted from the programs' parts when all are the library's
    /// own classes, else from the texts themselves.
    static unsigned DistinctTextCount(const std::vector<IProgram<T>*>& list) {
        unsigned count = 0;
        detail::DistinctTexts<T> distinct;
        if (distinct.Count(list, count)) return count;
        std::set<std::string> texts;
        for (const IProgram<T>* program : list) texts.insert(program->ToString(true, false));
        return static_cast<unsigned>(texts.size());
    }

    /// What the latest statistics block reported (all zero before the first).
    const GenerationStatistics<T>& LatestStatistics() const { return latestStatistics; }

    /// Writes the population text and a line feed to `fileName`, replacing
    /// it; skipped silently when the file cannot be opened.
    virtual void LogPopulation(std::string fileName) const {
        std::ofstream out(fileName);
        out << ToString(true, true) << "\n";
    }

    unsigned Size() const { return static_cast<unsigned>(programs.size()); }

    /// Gives every program a random fitness (one draw each, front to back).
    void RandomiseFitness() {
        for (IProgram<T>* program : programs) program->RandomiseFitness();
    }

    /// Sorts the programs fittest first (unstable).
    void SortFittestFirst() {
        // The same comparisons in the same order give the same order as
        // sorting the programs by `IProgramAscendingSort`: each fitness is
        // read once, beside its program.
        std::vector<std::pair<T, IProgram<T>*>>& keyed = sortScratch;
        keyed.clear();
        keyed.reserve(programs.size());
        for (IProgram<T>* program : programs) keyed.emplace_back(program->Fitness(), program);
        std::sort(
            keyed.begin(), keyed.end(),
            [](const std::pair<T, IProgram<T>*>& a, const std::pair<T, IProgram<T>*>& b) { return a.first < b.first; });
        for (std::size_t i = 0; i < keyed.size(); ++i) programs[i] = keyed[i].second;
    }

    /// Sorts, then returns the program at the front (still owned by the
    /// population), or null for an empty population.
    P* GetFittestProgram() {
        if (programs.empty()) return nullptr;
        SortFittestFirst();
        return dynamic_cast<P*>(programs.front());
    }

    /// Variation operators: each returns a new program that the caller owns,
    /// with its fitness status cleared. Parents come from
    /// `SelectProgByFitness()` and are never changed. An empty parent has no
    /// instruction to replace or mutate and is copied as it is.

    /// One instruction replaced by a new random instruction.
    P* MacroMutation() const { return Bred(&IPopulation::BreedMacroMutation); }
    /// One instruction mutated in place.
    P* MicroMutation() const { return Bred(&IPopulation::BreedMicroMutation); }
    /// A segment of the first parent replaced by a segment of the second,
    /// inserted in reverse order; culled to `maxProgramSize`. An empty parent
    /// contributes an empty segment without drawing.
    P* CrossoverFree() const { return Bred(&IPopulation::BreedCrossoverFree); }
    /// An equally long segment of the second parent, from an independent
    /// position, copied over a segment of the first; parents of different
    /// lengths fall back to `CrossoverFree()`.
    P* CrossoverGA() const { return Bred(&IPopulation::BreedCrossoverGA); }
    /// The second parent's instructions copied over the same positions of the
    /// first; parents of different lengths fall back to `CrossoverFree()`.
    P* CrossoverHomologous() const { return Bred(&IPopulation::BreedCrossoverHomologous); }
    /// A new random instruction inserted at a random position (the end
    /// included); culled to `maxProgramSize`.
    P* AddRandomInstruction() const { return Bred(&IPopulation::BreedAddRandomInstruction); }
    /// One random instruction removed; a one-instruction parent falls back
    /// to `MacroMutation()`, so no program loses its last instruction here.
    P* RemoveRandomInstruction() const { return Bred(&IPopulation::BreedRemoveRandomInstruction); }

protected:
    std::vector<IProgram<T>*> programs;
    Config<T>* config;

    /// An offspring while it is bred. From a packed parent wholly of the
    /// library's classes it starts as a plan of where its instructions come
    /// from, which `Build` turns into the program once the generation's
    /// draws are made; an edit the plan cannot take, or any other parent,
    /// makes the program at once and the edits go on there. Either way the
    /// program is the same.
    class Draft {
    public:
        /// The program, made from the plan if need be; the draft keeps it.
        P& Program() {
            if (!program) Build();
            return *program;
        }
        /// Builds a planned program; draws nothing and touches nothing but
        /// the draft, so drafts may be built at the same time.
        void Build() {
            if (program || parent == nullptr) return;
            if constexpr (plannable) {
                std::unique_ptr<P> made(new P(*parent, detail::PackedShell()));
                std::vector<detail::PackedInstruction<T>>& records = detail::PackedAccess::ShellRecords<T>(*made);
                detail::RecordArrays<T>::Take(records, plan.Length());
                plan.Build(records.data());
                program = std::move(made);
            }
        }
        /// The program, which the caller owns from here.
        P* Release() {
            Program();
            return program.release();
        }

    private:
        friend class IPopulation;
        static constexpr bool plannable =
            std::is_same<P, MultiClassProgram<T>>::value && std::is_same<T, double>::value;
        std::unique_ptr<P> program;
        const P* parent = nullptr;  ///< of the plan, while there is no program
        detail::OffspringPlan<T> plan;
    };

    /// Breeders: the variation operators writing into a draft, which must
    /// be empty.
    typedef void (IPopulation::*Breeder)(Draft&) const;

    static bool Planned(const Draft& draft) { return !draft.program; }
    /// The draft's length as it stands.
    static unsigned Length(const Draft& draft) { return draft.program ? Length(*draft.program) : draft.plan.Length(); }

    void BreedMacroMutation(Draft& draft) const {
        Start(draft, SelectParent("MacroMutation"));
        const unsigned i = Rand::Int(Length(draft));
        if (i < Length(draft)) {
            std::unique_ptr<Instruction<T>> replacement(P::InstructionFactory(config));
            detail::PackedInstruction<T> record;
            if (!(Planned(draft) && detail::Pack(*replacement, config, record) && draft.plan.Replace(i, record)))
                detail::PackedAccess::Replace<T>(draft.Program(), i, replacement);
        }
    }

    void BreedMicroMutation(Draft& draft) const {
        Start(draft, SelectParent("MicroMutation"));
        const unsigned i = Rand::Int(Length(draft));
        if (i >= Length(draft)) return;
        if (!Planned(draft) || !draft.plan.Unedited()) {
            detail::PackedAccess::Mutate<T>(draft.Program(), i);
            return;
        }
        // What the program's own mutation does: the record as an object,
        // mutated, and packed again.
        std::unique_ptr<Instruction<T>> mutated(detail::Unpack(draft.plan.ParentRecord(i), config));
        mutated->Mutate();
        detail::PackedInstruction<T> record;
        if (!(detail::Pack(*mutated, config, record) && draft.plan.Replace(i, record)))
            detail::PackedAccess::Replace<T>(draft.Program(), i, mutated);
    }

    void BreedCrossoverFree(Draft& draft) const {
        Start(draft, SelectParent("CrossoverFree"));
        const P* donor = SelectParent("CrossoverFree");
        const unsigned n = Length(draft);
        const unsigned m = Length(*donor);
        unsigned a = 0, b = 0, c = 0, d = 0;
        if (n > 0) {
            a = Rand::Int(n - 1);
            b = a + 1 + Rand::Int(n - a);
        }
        if (m > 0) {
            c = Rand::Int(m - 1);
            d = c + 1 + Rand::Int(m - c);
        }
        if (!(PlannedWith(draft, *donor) && draft.plan.ReplaceSegment(a, b, DonorRecords(*donor), c, d)))
            detail::PackedAccess::ReplaceSegment<T>(draft.Program(), a, b, *donor, c, d);
        Cull(draft, config->maxProgramSize);
    }

    void BreedCrossoverGA(Draft& draft) const {
        Start(draft, SelectParent("CrossoverGA"));
        const P* donor = SelectParent("CrossoverGA");
        const unsigned n = Length(draft);
        if (n != Length(*donor)) {
            draft = Draft();
            BreedCrossoverFree(draft);
            return;
        }
        const unsigned a = Rand::Int(n);
        const unsigned b = a + Rand::Int(n - a + 1);
        const unsigned length = b - a;
        const unsigned c = Rand::Int(n - length + 1);
        if (length == 0) return;
        if (PlannedWith(draft, *donor) && draft.plan.Overwrite(a, DonorRecords(*donor), c, length)) return;
        for (unsigned k = 0; k < length; ++k) detail::PackedAccess::Overwrite<T>(draft.Program(), a + k, *donor, c + k);
    }

    void BreedCrossoverHomologous(Draft& draft) const {
        Start(draft, SelectParent("CrossoverHomologous"));
        const P* donor = SelectParent("CrossoverHomologous");
        const unsigned n = Length(draft);
        if (n != Length(*donor)) {
            draft = Draft();
            BreedCrossoverFree(draft);
            return;
        }
        const unsigned a = Rand::Int(n);
        const unsigned b = a + Rand::Int(n - a + 1);
        if (a == b) return;
        if (PlannedWith(draft, *donor) && draft.plan.Overwrite(a, DonorRecords(*donor), a, b - a)) return;
        for (unsigned i = a; i < b; ++i) detail::PackedAccess::Overwrite<T>(draft.Program(), i, *donor, i);
    }

    void BreedAddRandomInstruction(Draft& draft) const {
        Start(draft, SelectParent("AddRandomInstruction"));
        const unsigned i = Rand::Int(Length(draft) + 1);
        std::unique_ptr<Instruction<T>> added(P::InstructionFactory(config));
        detail::PackedInstruction<T> record;
        if (!(Planned(draft) && detail::Pack(*added, config, record) && draft.plan.Insert(i, record)))
            detail::PackedAccess::Insert<T>(draft.Program(), i, added);
        Cull(draft, config->maxProgramSize);
    }

    void BreedRemoveRandomInstruction(Draft& draft) const {
        Start(draft, SelectParent("RemoveRandomInstruction"));
        if (Planned(draft) ? Length(draft) == 1 : draft.Program().Size() == 1) {
            draft = Draft();
            BreedMacroMutation(draft);
            return;
        }
        if (!Planned(draft)) {
            draft.Program().RemoveRandomInstruction();
        } else if (Length(draft) > 0) {
            draft.plan.Remove(Rand::Int(Length(draft)));
        }
    }

    /// What `RandomlyCullToSize(size)` does to the draft's program.
    void Cull(Draft& draft, unsigned size) const {
        if (!Planned(draft)) {
            draft.Program().RandomlyCullToSize(size);
            return;
        }
        while (Length(draft) > size) draft.plan.Remove(Rand::Int(Length(draft)));
    }

    /// Calls `task(i)` for every i below `count`, one after another; a
    /// population with threads may run them at once. The library hands it
    /// only tasks that draw nothing and touch nothing but their own
    /// programs; `records` is about how many instruction records they copy
    /// or free in all.
    virtual void RunIndependently(std::size_t count, double records, const std::function<void(std::size_t)>& task) {
        (void)records;
        for (std::size_t i = 0; i < count; ++i) task(i);
    }

    /// Program `i` as a P (every entry is one).
    P* ProgramAt(std::size_t i) const {
        IProgram<T>* program = programs[i];
        if (detail::IsExactly(typeid(*program), typeid(P))) return static_cast<P*>(program);
        return dynamic_cast<P*>(program);
    }

    /// A copy of `parent`. The library's own programs of the library's
    /// own parts are copied packed (see `IProgram`), which spares copying
    /// every instruction object; nothing of a caller's own ever sees the
    /// difference.
    P* CopyOf(const P* parent) const {
        if constexpr (std::is_same<P, MultiClassProgram<T>>::value && std::is_same<T, double>::value) {
            if (CopiesPacked(*parent)) return new P(*parent, detail::PackedCopy());
        }
        return new P(*parent);
    }

    /// A program's length whichever form it holds; the packed form leaves
    /// the objects unmade.
    static unsigned Length(const IProgram<T>& program) { return detail::PackedAccess::Length(program); }

private:
    GenerationStatistics<T> latestStatistics;
    std::vector<std::pair<T, IProgram<T>*>> sortScratch;

    void DeletePrograms() {
        for (IProgram<T>* program : programs) delete program;
        programs.clear();
    }

    // A selection that finds no program (an empty population) is reported
    // under the operator's name.
    const P* SelectParent(const char* method) const {
        const P* parent = SelectProgByFitness();
        if (parent == nullptr)
            throw std::string("Quorin::IPopulation::") + method + " - no program to select a parent from";
        return parent;
    }

    P* Bred(Breeder breed) const {
        Draft draft;
        (this->*breed)(draft);
        P* offspring = draft.Release();
        offspring->FitnessStatusReference() = false;
        return offspring;
    }

    /// Whether `CopyOf` copies `parent` packed.
    bool CopiesPacked(const P& parent) const {
        return detail::packedBreedingEnabled && detail::IsExactly(typeid(parent), typeid(MultiClassProgram<T>)) &&
               detail::PackedAccess::ConfigOf<T>(parent) == config && detail::LibraryFactoriesOnly(*config);
    }

    /// A draft of a copy of `parent`: a plan when the copy would be packed
    /// from a packed parent scored by one of the library's measures, else
    /// the copy.
    void Start(Draft& draft, const P* parent) const {
        if constexpr (Draft::plannable) {
            if (detail::plannedBreedingEnabled && CopiesPacked(*parent) && detail::PackedAccess::IsPacked<T>(*parent) &&
                detail::LibraryMeasure(parent->GetFitnessMeasure())) {
                draft.parent = parent;
                draft.plan.Start(detail::PackedAccess::Packed<T>(*parent));
                return;
            }
        }
        draft.program.reset(CopyOf(parent));
    }

    /// Whether a planned draft can take the donor's records as they are.
    bool PlannedWith(const Draft& draft, const P& donor) const {
        return Planned(draft) && detail::PackedAccess::IsPacked<T>(donor) &&
               detail::PackedAccess::ConfigOf<T>(donor) == config;
    }

    static const std::vector<detail::PackedInstruction<T>>& DonorRecords(const P& donor) {
        return detail::PackedAccess::Packed<T>(donor);
    }
};

}  // namespace Quorin
