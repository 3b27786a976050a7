#pragma once

#include <mpi.h>

#include <cstdint>
#include <string>
#include <vector>

namespace Quorin {
namespace detail {

/// Sums `counts` element by element over every process of `communicator`,
/// in place; every process must call it with as many counts. Throws a
/// std::string naming the MPI error when the reduction fails.
void SumCounts(MPI_Comm communicator, std::vector<std::uint64_t>& counts);

/// The rank of this process in `communicator` and the number of processes.
int RankIn(MPI_Comm communicator);
int SizeOf(MPI_Comm communicator);

}  // namespace detail
}  // namespace Quorin
