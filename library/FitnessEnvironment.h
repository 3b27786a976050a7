#pragma once

#include <cstddef>
#include <limits>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "CaseColumns.h"
#include "Config.h"
#include "FitnessCase.h"
#include "RegisterCollection.h"

namespace Quorin {

namespace detail {
template <class T>
struct EnvironmentView;
}

/// The machine a program runs in: a register bank, the fitness cases (owned)
/// and a cursor marking the current case. Not copyable.
template <class T>
class FitnessEnvironment {
public:
    /// A bank of `configuration->numRegisters` zeroed registers, no cases.
    /// The configuration is not owned and must outlive the environment.
    explicit FitnessEnvironment(Config<T>* configuration)
        : registers(configuration->numRegisters), config(configuration), currentCaseIndex(0) {}

    FitnessEnvironment(const FitnessEnvironment&) = delete;
    FitnessEnvironment& operator=(const FitnessEnvironment&) = delete;

    /// Deletes every case.
    virtual ~FitnessEnvironment() {
        for (std::size_t i = borrowedCases; i < cases.size(); ++i) delete cases[i];
    }

    /// Appends `c` and takes ownership of it; the cursor does not move.
    void AddCase(IFitnessCase<T>* c) {
        std::unique_ptr<IFitnessCase<T>> owner(c);
        cases.push_back(c);
        owner.release();
        columns.reset();
    }

    unsigned NumberOfCases() const { return static_cast<unsigned>(cases.size()); }

    /// Rewinds the cursor; true when there is a case.
    bool LoadFirstCase() {
        currentCaseIndex = 0;
        return !cases.empty();
    }

    /// Advances the cursor by one on every call, also past the end (it stops
    /// only at the largest unsigned value, so it never wraps); true while it
    /// names a case.
    bool LoadNextCase() {
        if (currentCaseIndex != std::numeric_limits<unsigned>::max()) ++currentCaseIndex;
        return currentCaseIndex < cases.size();
    }

    /// Moves the cursor to case `i` (past the end included); true when it
    /// names a case.
    bool LoadCase(unsigned i) {
        currentCaseIndex = i;
        return currentCaseIndex < cases.size();
    }

    /// The current case (still owned by the environment), or null when the
    /// cursor names no case.
    IFitnessCase<T>* CurrentCase() const { return currentCaseIndex < cases.size() ? cases[currentCaseIndex] : nullptr; }

    /// Feature `i` of the current case. Throws a std::string when there is no
    /// current case or it holds no feature `i`.
    T ReadFeature(unsigned i) const {
        const IFitnessCase<T>* current = CurrentCase();
        if (current == nullptr) throw std::string("Quorin::FitnessEnvironment::ReadFeature - no current fitness case");
        return current->F(i);
    }

    /// The cases column by column, copied on first use after a change.
    const CaseColumns<T>& Columns() {
        if (source != nullptr && cases.size() == borrowedCases) return source->Columns();
        if (!columns) columns.reset(new CaseColumns<T>(cases));
        return *columns;
    }

    /// Frees the column-wise copy (and what evaluators keep with it); the
    /// next use copies the cases again.
    void ForgetColumns() { columns.reset(); }

    unsigned NumberOfRegisters() const { return registers.Size(); }
    T ReadRegister(unsigned i) const { return registers.Read(i); }
    void WriteRegister(unsigned i, T v) { registers.Write(i, v); }
    void ZeroRegisters() { registers.ZeroRegisters(); }

    /// "R: " and the registers, "F: " and the current case's features, then
    /// the number of cases. Registers and features that do not exist (the
    /// configuration grew, or there is no current case) are left out.
    std::string ToString() const {
        std::ostringstream out;
        out << "R: ";
        for (unsigned i = 0; i < config->numRegisters && i < registers.Size(); ++i) out << ReadRegister(i) << " ";
        out << "\n";
        out << "F: ";
        const IFitnessCase<T>* current = CurrentCase();
        if (current != nullptr)
            for (unsigned i = 0; i < config->numFeatures && i < current->NumberOfFeatures(); ++i)
                out << current->F(i) << " ";
        out << "\n";
        out << "Number of cases loaded: " << NumberOfCases();
        return out.str();
    }

protected:
    RegisterCollection<T> registers;
    Config<T>* config;
    std::vector<IFitnessCase<T>*> cases;
    unsigned currentCaseIndex;

private:
    template <class>
    friend struct detail::EnvironmentView;

    std::unique_ptr<CaseColumns<T>> columns;
    /// For a view (see `detail::EnvironmentView`): the environment whose
    /// first `borrowedCases` cases this one holds without owning them, and
    /// whose columns it reads while it holds no case of its own.
    FitnessEnvironment* source = nullptr;
    std::size_t borrowedCases = 0;
};

namespace detail {

/// Environments that evaluate on another environment's cases with registers
/// and a cursor of their own, for evaluating several programs on one set of
/// cases at once: the cases and their column-wise copy stay where they are.
template <class T>
struct EnvironmentView {
    /// A new environment (the caller owns it) over the cases `environment`
    /// holds now, which must outlive it and keep those cases. Its columns are
    /// those of `environment`, which must exist before threads read them.
    static FitnessEnvironment<T>* New(FitnessEnvironment<T>& environment, Config<T>* config) {
        std::unique_ptr<FitnessEnvironment<T>> view(new FitnessEnvironment<T>(config));
        view->cases = environment.cases;
        view->source = &environment;
        view->borrowedCases = view->cases.size();
        return view.release();
    }

    /// Whether `view` still holds exactly the cases `environment` holds (a
    /// case of the library's class never changes).
    static bool Current(const FitnessEnvironment<T>& view, const FitnessEnvironment<T>& environment) {
        return view.source == &environment && view.cases.size() == view.borrowedCases &&
               view.cases == environment.cases;
    }
};

}  // namespace detail

}  // namespace Quorin
