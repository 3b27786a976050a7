/*
 * Wraps the MPI calls that sum counts over a communicator's processes and give a process's place
 * in it, turning a failed sum into a std::string exception.
 */
#include "MpiReduction.h"

namespace Quorin {
namespace detail {

namespace {

std::string ErrorText(int code) {
    char text[MPI_MAX_ERROR_STRING];
    int length = 0;
    if (MPI_Error_string(code, text, &length) != MPI_SUCCESS) return "MPI error " + std::to_string(code);
    return std::string(text, static_cast<std::size_t>(length));
}

}  // namespace

// Collective, and the sums overwrite `counts`, so every process must pass the same length: {3, 0,
// 5} and {1, 1, 4} both become {4, 1, 9}.
void SumCounts(MPI_Comm communicator, std::vector<std::uint64_t>& counts) {
    const int code = MPI_Allreduce(MPI_IN_PLACE, counts.data(), static_cast<int>(counts.size()), MPI_UINT64_T, MPI_SUM,
                                   communicator);
    // Reached with an error only where the communicator's error handler returns codes; MPI's
    // default one aborts.
    if (code != MPI_SUCCESS)
        throw std::string("Quorin::DistributedPopulation - MPI_Allreduce failed: ") + ErrorText(code);
}

int RankIn(MPI_Comm communicator) {
    int rank = 0;
    MPI_Comm_rank(communicator, &rank);
    return rank;
}

int SizeOf(MPI_Comm communicator) {
    int size = 1;
    MPI_Comm_size(communicator, &size);
    return size;
}

}  // namespace detail
}  // namespace Quorin
