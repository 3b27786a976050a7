/*
 * Installs the signal handlers first, then returns RunCommandLine's result as exit status.
 */
#include <iostream>

#include "CommandLine.h"
#include "Signals.h"

int main(int argc, char** argv) {
    QuorinTool::InstallSignalHandlers();
    return QuorinTool::RunCommandLine(argc, argv, std::cout, std::cerr);
}
