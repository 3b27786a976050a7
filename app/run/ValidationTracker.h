#pragma once

#include <memory>

#include "Config.h"
#include "FitnessEnvironment.h"
#include "commands/EvolveCommand.h"
#include "run/ProgressPopulation.h"
#include "run/TrainingFits.h"

namespace QuorinTool {

/// The program a run with validation cases returns: of the best programs of
/// its logged generations, the first that no later one beats on the
/// validation cases (a copy, kept here). Scoring draws nothing.
class ValidationTracker {
public:
    /// `config`, `data` and `training` (the environment that holds the
    /// training cases) are not owned and must outlive the tracker; `data`
    /// has validation cases, which `readout` (copied) classifies.
    /// With `earlyStopping` above 0 the run is stale once that many
    /// generations have passed since the kept one. `fits` (not owned;
    /// null: the tracker keeps its own) are those of `readout` on the
    /// training cases, shared with the run's log.
    ValidationTracker(Quorin::Config<double>& config, const RunData& data, Quorin::FitnessEnvironment<double>& training,
                      const IReadout& readout, unsigned earlyStopping, TrainingFits* fits = nullptr);

    /// Scores a copy of `best`, the best program of `generation`, as the run
    /// assesses programs, and keeps it when it classifies more validation
    /// cases correctly than the one kept. Returns its validation accuracy.
    double Score(const Program& best, unsigned generation);

    /// Takes over `program` (a continued run's kept one, of `generation`,
    /// with `correct` validation cases right).
    void Restore(Program* program, unsigned generation, unsigned correct);

    bool Stale(unsigned generation) const;

    const Program* Kept() const { return kept.get(); }
    unsigned KeptGeneration() const { return keptGeneration; }
    unsigned KeptCorrect() const { return keptCorrect; }
    /// The kept program, which the caller then owns; null before a Score.
    Program* Release() { return kept.release(); }

private:
    const RunData& data;
    unsigned earlyStopping;
    std::unique_ptr<TrainingFits> ownFits;
    TrainingFits* fits;
    std::unique_ptr<Quorin::FitnessEnvironment<double>> validation;  ///< the validation cases, made once
    std::unique_ptr<Program> kept;
    unsigned keptGeneration = 0;
    unsigned keptCorrect = 0;
};

/// Thrown from a generation hook when a run is stale (see
/// ValidationTracker::Stale) before its generation limit.
struct StoppedEarly {
    unsigned generation;
};

}  // namespace QuorinTool
