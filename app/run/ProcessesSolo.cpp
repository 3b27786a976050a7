// The run in one process: the build without QUORIN_MPI.
#include <memory>
#include <ostream>

#include "run/Launcher.h"
#include "run/Processes.h"
#include "threads/ThreadedPopulation.h"

namespace QuorinTool {

ProcessSession::ProcessSession(int&, char**&) {}
ProcessSession::~ProcessSession() = default;

// When a launcher started several processes, each of them returns false, but rank 0 alone prints
// the message, so it appears once however many were started.
bool ProcessSession::Usable(std::ostream& err) const {
    const LaunchedAs launched = ReadLauncher();
    if (!launched.Several()) return true;
    if (launched.rank == 0) err << NoMpiMessage(launched) << std::endl;
    return false;
}

int ProcessRank() { return 0; }
int ProcessCount() { return 1; }
bool AllProcessesOk(bool ok) { return ok; }
int RankOfLowest(long) { return 0; }
int LargestOfAllProcesses(int value) { return value; }
// A single process already holds the overall ranges, so the vectors stay as they are.
void CombineRanges(std::vector<double>&, std::vector<int>&, std::vector<double>&, std::vector<int>&) {}
std::vector<unsigned> GatherOnFirst(const std::vector<unsigned>& local) { return local; }
std::vector<double> GatherOnFirst(const std::vector<double>& local) { return local; }
// Returns to the caller, as there are no other processes to bring down.
void AbortAllProcesses(int) {}
TemperatureTermsFn SharedTemperatureTerms() { return nullptr; }
void EndSharedTemperatureTerms() {}
void ServeTemperatureTerms() {}

ProgressPopulation* NewRunPopulation(Quorin::Config<double>& config, std::ostream& out, double numCases,
                                     const ProgressStyle& style, unsigned threads) {
    // The unique_ptr deletes the population if SetThreads throws; release then hands ownership to
    // the caller, who must delete it.
    std::unique_ptr<Quorin::ThreadedPopulation<ProgressPopulation>> population(
        new Quorin::ThreadedPopulation<ProgressPopulation>(&config, out, numCases, style));
    population->SetThreads(threads);
    return population.release();
}

}  // namespace QuorinTool
