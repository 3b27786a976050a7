#include <iostream>

#include "CommandLine.h"

int main(int argc, char** argv) { return QuorinTool::RunCommandLine(argc, argv, std::cout, std::cerr); }
