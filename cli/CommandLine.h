#pragma once

#include <ostream>

namespace QuorinTool {

/// The `quorin` program: parses the command line (`quorin evolve TRAIN
/// [--test TEST] [options]`, `quorin resume RUN [options]`, `--help`,
/// `--version`) and runs the command. Returns the exit status: 0 success, 1
/// a failure while running, 2 a usage or input error (then nothing has run),
/// 130 or 143 for a run stopped by SIGINT or SIGTERM.
int RunCommandLine(int argc, const char* const* argv, std::ostream& out, std::ostream& err);

}  // namespace QuorinTool
