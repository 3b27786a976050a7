#pragma once

#include <ostream>

#include "settings/EvolveSettings.h"

namespace QuorinTool {

/// The --seed value of member `member` (counted from 1) of an ensemble run with
/// --seed `seed`: member 1 takes `seed` itself, member k the low 32 bits of
/// the first splitmix64 output of the state (seed << 32 | k), so that the
/// members of nearby seeds share no seed.
unsigned MemberSeed(unsigned seed, unsigned member);

/// Runs `quorin evolve --ensemble K` (K above 1): checks the settings and
/// the data, claims the run folder, runs each member as a whole run of its
/// own seed in members/k, one after another, then writes the ensemble's
/// model.json, model.h and summaries, which combine the members. Exit
/// statuses as RunEvolve's; a member stopped by a signal stops the ensemble.
int RunEnsemble(const EvolveSettings& settings, std::ostream& out, std::ostream& err);

}  // namespace QuorinTool
