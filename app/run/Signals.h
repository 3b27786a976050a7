#pragma once

namespace QuorinTool {

/// Makes SIGINT and SIGTERM requests to stop: the first is noted (see
/// StopRequest) for the run to finish its generation and save itself, a
/// second ends the process at once with status 128 + signal. SIGPIPE is
/// ignored, so that a closed standard output (`| head -1`) shows as failed
/// writes there instead of killing a run that still has files to write.
void InstallSignalHandlers();

/// The signal that asked the run to stop, or 0.
int StopRequest();

/// Forgets a request (for a process that runs more than one command).
void ClearStopRequest();

/// The exit status of a run stopped by `signal`: 128 + signal (130 for
/// SIGINT, 143 for SIGTERM).
inline int StoppedStatus(int signal) { return 128 + signal; }

}  // namespace QuorinTool
