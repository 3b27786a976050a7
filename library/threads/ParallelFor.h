#pragma once

#include <cstddef>
#include <functional>

namespace Quorin {

/// The number of cores this process may run on: the processors in its CPU
/// affinity mask, capped by a CPU quota of its cgroup (rounded up); at least
/// 1. Read anew at every call.
unsigned AvailableCores();

/// The cores of `AvailableCores()` that other work leaves idle: those
/// cores times the share of the machine's processors that neither the load
/// average of the last minute nor the tasks running now (this one aside)
/// keep busy, whichever is less, rounded; at least 1. On a busy machine
/// threads beyond it wait for cores, and a batch waits for its slowest
/// thread. Read anew at every call.
unsigned IdleCores();

/// The engine the library was built with for running on several threads
/// ("threads": a pool of the standard library's threads whose idle workers
/// sleep), or "none" when it was built without one: then everything runs on
/// the calling thread.
const char* ThreadEngine();

namespace detail {

/// `IdleCores` of `available` cores on a machine of `online` processors
/// that `busy` processors' worth of other work keeps busy.
unsigned IdleCores(unsigned available, double busy, unsigned online);

/// Calls `task(i, slot)` for every i in [0, count), on up to `threads`
/// threads at once (the calling thread among them), in no particular order,
/// and returns when every call has returned. `slot` is below `threads` and
/// no two calls running at the same time share one, so a task may keep
/// per-slot state. When calls throw, the exception of the lowest index is
/// rethrown after all calls have finished. Built without an engine, the
/// calls run in index order on the calling thread, slot 0, and the first
/// exception stops them.
void ParallelFor(unsigned threads, std::size_t count, const std::function<void(std::size_t, unsigned)>& task);

}  // namespace detail
}  // namespace Quorin
