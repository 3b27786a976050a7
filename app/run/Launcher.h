#pragma once

#include <functional>
#include <string>

namespace QuorinTool {

/// What the environment an MPI launcher sets up says about this process:
/// Open MPI's mpirun (OMPI_COMM_WORLD_SIZE and _RANK), a PMI launcher such
/// as MPICH's or srun (PMI_SIZE, PMI_RANK) or a PMIx one (PMIX_RANK).
struct LaunchedAs {
    bool launched = false;   ///< some launcher started this process
    unsigned processes = 0;  ///< the processes it started, 0 when it does not say
    unsigned rank = 0;       ///< this process's place among them
    /// Several processes for certain: more than one, or a rank above 0.
    bool Several() const { return processes > 1 || rank > 0; }
};

/// Reads the launcher's variables through `lookup` (getenv's contract:
/// null for a variable that is not set); a value that is not a number
/// counts as set but says nothing.
LaunchedAs ReadLauncher(const std::function<const char*(const char*)>& lookup);
/// ReadLauncher of this process's environment.
LaunchedAs ReadLauncher();

/// The message of a tool built without MPI that a launcher started as one of
/// several processes: each would run the whole run on its own, and all write
/// to the same files.
std::string NoMpiMessage(const LaunchedAs& launched);

}  // namespace QuorinTool
