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
        for (IFitnessCase<T>* fitnessCase : cases) delete fitnessCase;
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
    std::unique_ptr<CaseColumns<T>> columns;
};

}  // namespace Quorin
