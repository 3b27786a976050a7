/*
 * Turns the first stop signal into a flag that the run polls through StopRequest, and lets a
 * second one end the process.
 */
#include "run/Signals.h"

#include <unistd.h>

#include <csignal>

namespace QuorinTool {

namespace {

volatile std::sig_atomic_t request = 0;

extern "C" void OnStopSignal(int signal) {
    // _exit may be called from a signal handler, whereas exit may not.
    if (request != 0) _exit(StoppedStatus(signal));
    request = signal;
    static const char note[] =
        "\nquorin: stopping after this generation, with a checkpoint; a second signal stops at once\n";
    ssize_t ignored = write(STDERR_FILENO, note, sizeof note - 1);
    (void)ignored;
}

}  // namespace

void InstallSignalHandlers() {
    struct sigaction action = {};
    action.sa_handler = OnStopSignal;
    sigemptyset(&action.sa_mask);
    // Interrupted system calls that can be restarted resume instead of failing with EINTR.
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
}

int StopRequest() { return request; }

void ClearStopRequest() { request = 0; }

}  // namespace QuorinTool
