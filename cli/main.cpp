#include <iostream>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "CommandLine.h"
#include "run/Processes.h"
#include "run/Signals.h"

int main(int argc, char** argv) {
#if defined(__GLIBC__)
    // A run frees and makes again its populations, columns and buffers of a
    // few megabytes every generation: the allocator keeps that memory
    // rather than hand it back to the system and fault it in anew.
    mallopt(M_MMAP_THRESHOLD, 4 << 20);
    mallopt(M_TRIM_THRESHOLD, 16 << 20);
#endif
    // Under mpirun this process joins the run's other processes; the stop
    // handlers go in after, in place of any the MPI library set.
    QuorinTool::ProcessSession session(argc, argv);
    if (!session.Usable(std::cerr)) return 2;
    QuorinTool::InstallSignalHandlers();
    return QuorinTool::RunCommandLine(argc, argv, std::cout, std::cerr);
}
