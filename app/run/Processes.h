#pragma once

#include <cstddef>
#include <ostream>
#include <string>
#include <vector>

#include "Config.h"
#include "model/Readout.h"
#include "run/ProgressPopulation.h"

namespace QuorinTool {

/// The processes one run is shared by: under mpirun (in a build with
/// QUORIN_MPI) every process of the job, otherwise this process alone.
/// Every function here that says it is collective must be called by every
/// process of the run, in the same order.

/// Joins the job when this process was started by an MPI launcher; alone it
/// does nothing. Leaves it when destroyed. One per process, in main.
class ProcessSession {
public:
    ProcessSession(int& argc, char**& argv);
    ~ProcessSession();
    /// False, after saying why on `err` (the first process alone), when this
    /// process cannot take its part: in a build without MPI, a launcher
    /// started it as one of several processes. Call before anything is
    /// written.
    bool Usable(std::ostream& err) const;
    ProcessSession(const ProcessSession&) = delete;
    ProcessSession& operator=(const ProcessSession&) = delete;
};

/// This process's rank (0 alone) and the number of processes (1 alone).
int ProcessRank();
int ProcessCount();

/// Collective: true when `ok` is true on every process.
bool AllProcessesOk(bool ok);

/// Collective: the rank of the process of the lowest `key`, the lowest rank
/// of those on a tie.
int RankOfLowest(long key);

/// Collective: the largest of every process's `value`.
int LargestOfAllProcesses(int value);

/// Collective: each feature's minimum and maximum over every process's
/// values, the first case in file order winning a tie (as between 0 and
/// -0), given each process's own with the index of its case in the file
/// (-1 for none).
void CombineRanges(std::vector<double>& minimum, std::vector<int>& minimumCase, std::vector<double>& maximum,
                   std::vector<int>& maximumCase);

/// Collective: on rank 0, every process's `local` values one after another
/// in rank order; elsewhere empty.
std::vector<unsigned> GatherOnFirst(const std::vector<unsigned>& local);
std::vector<double> GatherOnFirst(const std::vector<double>& local);

/// The temperature fit of the readout on rank 0 shared by every process:
/// the hook for `IReadout::Fit` there, which hands each process a slice of
/// the cases once and, every pass, has each compute its slice's terms and
/// gathers them in case order (alone: empty, the fit computes them). Rank 0
/// ends the sharing with `EndSharedTemperatureTerms` whether or not the fit
/// asked for terms; the others serve it meanwhile with
/// `ServeTemperatureTerms`. Collective, as the three together.
TemperatureTermsFn SharedTemperatureTerms();
void EndSharedTemperatureTerms();
void ServeTemperatureTerms();

/// Ends every process of the run at once with `status`, after a failure on
/// this one that the others cannot know of; alone it returns.
void AbortAllProcesses(int status);

/// The run's population: its programs evaluated on `threads` threads, and,
/// shared by several processes, each evaluating its own cases, the misses
/// summed over all of them. The caller owns it.
ProgressPopulation* NewRunPopulation(Quorin::Config<double>& config, std::ostream& out, double numCases,
                                     const ProgressStyle& style, unsigned threads);

}  // namespace QuorinTool
