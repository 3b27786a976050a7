// The run shared by the processes of an MPI job: the build with QUORIN_MPI.
#include <mpi.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <memory>

#include "mpi/DistributedPopulation.h"
#include "run/Launcher.h"
#include "run/Processes.h"
#include "threads/ThreadedPopulation.h"

namespace QuorinTool {

namespace {

bool joined = false;

}  // namespace

ProcessSession::ProcessSession(int& argc, char**& argv) {
    // Alone, the tool does not touch MPI at all.
    if (!ReadLauncher().launched) return;
    MPI_Init(&argc, &argv);
    joined = true;
}

ProcessSession::~ProcessSession() {
    if (joined) MPI_Finalize();
    joined = false;
}

bool ProcessSession::Usable(std::ostream&) const { return true; }

int ProcessRank() {
    if (!joined) return 0;
    int rank = 0;
    MPI_Comm_rank(MPI_COMM_WORLD, &rank);
    return rank;
}

int ProcessCount() {
    if (!joined) return 1;
    int size = 1;
    MPI_Comm_size(MPI_COMM_WORLD, &size);
    return size;
}

bool AllProcessesOk(bool ok) {
    if (!joined) return ok;
    int mine = ok ? 1 : 0, all = 0;
    MPI_Allreduce(&mine, &all, 1, MPI_INT, MPI_LAND, MPI_COMM_WORLD);
    return all != 0;
}

int RankOfLowest(long key) {
    if (!joined) return 0;
    struct {
        long key;
        int rank;
    } mine{key, ProcessRank()}, lowest{key, 0};
    MPI_Allreduce(&mine, &lowest, 1, MPI_LONG_INT, MPI_MINLOC, MPI_COMM_WORLD);
    return lowest.rank;
}

int LargestOfAllProcesses(int value) {
    if (!joined) return value;
    int largest = value;
    MPI_Allreduce(&value, &largest, 1, MPI_INT, MPI_MAX, MPI_COMM_WORLD);
    return largest;
}

void CombineRanges(std::vector<double>& minimum, std::vector<int>& minimumCase, std::vector<double>& maximum,
                   std::vector<int>& maximumCase) {
    if (!joined) return;
    struct Located {
        double value;
        int index;
    };
    // A process without a case offers the value that loses to every other.
    const auto combine = [](std::vector<double>& values, std::vector<int>& cases, MPI_Op op, double none) {
        std::vector<Located> located(values.size());
        for (std::size_t i = 0; i < values.size(); ++i)
            located[i] = {cases[i] < 0 ? none : values[i], cases[i] < 0 ? std::numeric_limits<int>::max() : cases[i]};
        MPI_Allreduce(MPI_IN_PLACE, located.data(), static_cast<int>(located.size()), MPI_DOUBLE_INT, op,
                      MPI_COMM_WORLD);
        // On a tie the first case wins, but the value kept may be another
        // one's equal: 0 for -0. The process that holds the first case gives
        // the sign.
        std::vector<int> negative(values.size());
        for (std::size_t i = 0; i < values.size(); ++i)
            negative[i] = cases[i] == located[i].index && std::signbit(values[i]) ? 1 : 0;
        MPI_Allreduce(MPI_IN_PLACE, negative.data(), static_cast<int>(negative.size()), MPI_INT, MPI_MAX,
                      MPI_COMM_WORLD);
        for (std::size_t i = 0; i < values.size(); ++i) {
            values[i] = std::copysign(located[i].value, negative[i] ? -1.0 : 1.0);
            cases[i] = located[i].index;
        }
    };
    combine(minimum, minimumCase, MPI_MINLOC, std::numeric_limits<double>::infinity());
    combine(maximum, maximumCase, MPI_MAXLOC, -std::numeric_limits<double>::infinity());
}

namespace {

template <class V>
std::vector<V> Gathered(const std::vector<V>& local, MPI_Datatype type) {
    if (!joined) return local;
    const int count = static_cast<int>(local.size());
    const int rank = ProcessRank(), size = ProcessCount();
    std::vector<int> counts(rank == 0 ? size : 0), offsets(rank == 0 ? size : 0);
    MPI_Gather(&count, 1, MPI_INT, counts.data(), 1, MPI_INT, 0, MPI_COMM_WORLD);
    std::vector<V> all;
    if (rank == 0) {
        int total = 0;
        for (int r = 0; r < size; ++r) {
            offsets[r] = total;
            total += counts[r];
        }
        all.resize(static_cast<std::size_t>(total));
    }
    MPI_Gatherv(local.data(), count, type, all.data(), counts.data(), offsets.data(), type, 0, MPI_COMM_WORLD);
    return all;
}

}  // namespace

std::vector<unsigned> GatherOnFirst(const std::vector<unsigned>& local) { return Gathered(local, MPI_UNSIGNED); }
std::vector<double> GatherOnFirst(const std::vector<double>& local) { return Gathered(local, MPI_DOUBLE); }

namespace {

// What rank 0 tells the others before each step of a shared temperature fit.
enum TemperatureStep { fitEnded = 0, casesFollow = 1, termsAtBeta = 2 };

/// The first of the `count` cases that `rank` computes the terms of: the
/// ranks' slices follow one another in case order.
std::size_t SliceStart(std::size_t count, int rank) {
    return count * static_cast<std::size_t>(rank) / static_cast<std::size_t>(ProcessCount());
}

/// Rank 0's step, with its number and the value it needs: the number of
/// cases and their width, or beta.
void BroadcastStep(double (&step)[3]) { MPI_Bcast(step, 3, MPI_DOUBLE, 0, MPI_COMM_WORLD); }

/// The slices' sizes and starts in units of `per` values a case.
void SliceCounts(std::size_t count, std::size_t per, std::vector<int>& counts, std::vector<int>& starts) {
    const int size = ProcessCount();
    counts.resize(size);
    starts.resize(size);
    for (int r = 0; r < size; ++r) {
        starts[r] = static_cast<int>(SliceStart(count, r) * per);
        counts[r] = static_cast<int>((SliceStart(count, r + 1) - SliceStart(count, r)) * per);
    }
}

/// This process's slice of the cases, scattered by rank 0 from `all`
/// (null elsewhere) after the step that gave their number and width.
TemperatureCases ScatteredSlice(const TemperatureCases* all, std::size_t count, std::size_t width) {
    const int rank = ProcessRank();
    std::vector<int> counts, starts, scoreCounts, scoreStarts;
    SliceCounts(count, 1, counts, starts);
    SliceCounts(count, width, scoreCounts, scoreStarts);
    TemperatureCases slice;
    slice.width = width;
    slice.classes.resize(static_cast<std::size_t>(counts[rank]));
    slice.scores.resize(static_cast<std::size_t>(scoreCounts[rank]));
    MPI_Scatterv(all ? all->classes.data() : nullptr, counts.data(), starts.data(), MPI_UNSIGNED, slice.classes.data(),
                 counts[rank], MPI_UNSIGNED, 0, MPI_COMM_WORLD);
    MPI_Scatterv(all ? all->scores.data() : nullptr, scoreCounts.data(), scoreStarts.data(), MPI_DOUBLE,
                 slice.scores.data(), scoreCounts[rank], MPI_DOUBLE, 0, MPI_COMM_WORLD);
    slice.Shift();
    return slice;
}

/// Each process's terms of its slice at `beta`, gathered on rank 0 into
/// `terms` (of every case) in case order.
void GatherTerms(const TemperatureCases& slice, std::size_t count, double beta, std::vector<double>& terms) {
    std::vector<double> own(slice.Size());
    slice.Terms(beta, 0, slice.Size(), own.data());
    std::vector<int> counts, starts;
    SliceCounts(count, 1, counts, starts);
    MPI_Gatherv(own.data(), static_cast<int>(own.size()), MPI_DOUBLE, ProcessRank() == 0 ? terms.data() : nullptr,
                counts.data(), starts.data(), MPI_DOUBLE, 0, MPI_COMM_WORLD);
}

}  // namespace

TemperatureTermsFn SharedTemperatureTerms() {
    if (!joined || ProcessCount() == 1) return nullptr;
    // The fit calls with the same cases every pass: they are handed out at
    // the first.
    std::shared_ptr<TemperatureCases> slice;
    return [slice](const TemperatureCases& cases, double beta, std::vector<double>& terms) mutable {
        if (!slice) {
            double step[3] = {casesFollow, static_cast<double>(cases.Size()), static_cast<double>(cases.width)};
            BroadcastStep(step);
            slice = std::make_shared<TemperatureCases>(ScatteredSlice(&cases, cases.Size(), cases.width));
        }
        double step[3] = {termsAtBeta, beta, 0};
        BroadcastStep(step);
        GatherTerms(*slice, cases.Size(), beta, terms);
    };
}

void EndSharedTemperatureTerms() {
    if (!joined || ProcessCount() == 1) return;
    double step[3] = {fitEnded, 0, 0};
    BroadcastStep(step);
}

void ServeTemperatureTerms() {
    if (!joined || ProcessCount() == 1) return;
    TemperatureCases slice;
    std::size_t count = 0;
    std::vector<double> none;
    for (;;) {
        double step[3];
        BroadcastStep(step);
        if (step[0] == fitEnded) return;
        if (step[0] == casesFollow) {
            count = static_cast<std::size_t>(step[1]);
            slice = ScatteredSlice(nullptr, count, static_cast<std::size_t>(step[2]));
        } else {
            GatherTerms(slice, count, step[1], none);
        }
    }
}

void AbortAllProcesses(int status) {
    if (joined && ProcessCount() > 1) MPI_Abort(MPI_COMM_WORLD, status);
}

ProgressPopulation* NewRunPopulation(Quorin::Config<double>& config, std::ostream& out, double numCases,
                                     const ProgressStyle& style, unsigned threads) {
    if (ProcessCount() == 1) {
        std::unique_ptr<Quorin::ThreadedPopulation<ProgressPopulation>> population(
            new Quorin::ThreadedPopulation<ProgressPopulation>(&config, out, numCases, style));
        population->SetThreads(threads);
        return population.release();
    }
    std::unique_ptr<Quorin::DistributedPopulation<Quorin::ThreadedPopulation<ProgressPopulation>>> population(
        new Quorin::DistributedPopulation<Quorin::ThreadedPopulation<ProgressPopulation>>(&config, out, numCases,
                                                                                          style));
    population->SetThreads(threads);
    return population.release();
}

}  // namespace QuorinTool
