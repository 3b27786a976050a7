/*
 * Detects an MPI launcher from environment variables alone, with no MPI call, so the answer is
 * available before MPI is initialised and in builds without it.
 */
#include "run/Launcher.h"

#include <cstdlib>
#include <string>

namespace QuorinTool {

namespace {

/// `text` as a count below a million, or `fallback`.
unsigned Count(const char* text, unsigned fallback) {
    if (text == nullptr || *text == '\0') return fallback;
    unsigned value = 0;
    for (const char* c = text; *c != '\0'; ++c) {
        // The limit is tested before multiplying, so the value cannot overflow: 999999 passes,
        // while 1000000 has reached 100000 by its seventh digit and gives the fallback.
        if (*c < '0' || *c > '9' || value >= 100000) return fallback;
        value = value * 10 + static_cast<unsigned>(*c - '0');
    }
    return value;
}

}  // namespace

LaunchedAs ReadLauncher(const std::function<const char*(const char*)>& lookup) {
    LaunchedAs launched;
    for (const char* name : {"OMPI_COMM_WORLD_SIZE", "PMI_SIZE"}) {
        const char* value = lookup(name);
        if (value == nullptr) continue;
        launched.launched = true;
        // Zero doubles as not yet known, so PMI_SIZE can still supply a count that the first
        // variable left unreadable; the first nonzero count stays.
        if (launched.processes == 0) launched.processes = Count(value, 0);
    }
    for (const char* name : {"OMPI_COMM_WORLD_RANK", "PMI_RANK", "PMIX_RANK"}) {
        const char* value = lookup(name);
        if (value == nullptr) continue;
        launched.launched = true;
        if (launched.rank == 0) launched.rank = Count(value, 0);
    }
    return launched;
}

LaunchedAs ReadLauncher() {
    return ReadLauncher([](const char* name) { return static_cast<const char*>(std::getenv(name)); });
}

std::string NoMpiMessage(const LaunchedAs& launched) {
    // PMIX_RANK alone leaves the count at 0, so the message then gives no number.
    const std::string processes = launched.processes > 1 ? std::to_string(launched.processes) : "several";
    return "quorin: this build has no MPI, and an MPI launcher started " + processes +
           " processes of it, each of which would run the whole run alone; run quorin without mpirun, or build "
           "it with MPI (cmake --preset mpi)";
}

}  // namespace QuorinTool
