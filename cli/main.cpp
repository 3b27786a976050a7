#include <iostream>

#include "CommandLine.h"
#include "run/Processes.h"
#include "run/Signals.h"

int main(int argc, char** argv) {
    // Under mpirun this process joins the run's other processes; the stop
    // handlers go in after, in place of any the MPI library set.
    QuorinTool::ProcessSession session(argc, argv);
    if (!session.Usable(std::cerr)) return 2;
    QuorinTool::InstallSignalHandlers();
    return QuorinTool::RunCommandLine(argc, argv, std::cout, std::cerr);
}
