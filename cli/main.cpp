#include <iostream>
#if defined(__GLIBC__)
#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#endif

#include "CommandLine.h"
#include "run/Processes.h"
#include "run/Signals.h"

namespace {

/// A run frees and makes again its populations, columns and buffers of a
/// few megabytes every generation: the allocator keeps that memory rather
/// than hand it back to the system and fault it in anew. Its heap is
/// reserved ahead in one piece, asked to be backed by huge pages where the
/// system gives them on request, so that a page fault brings in 2 MiB
/// rather than 4 KiB.
void PrepareHeap() {
#if defined(__GLIBC__)
    constexpr std::size_t ahead = std::size_t(64) << 20, huge = std::size_t(2) << 20;
    mallopt(M_MMAP_THRESHOLD, 4 << 20);
    mallopt(M_TRIM_THRESHOLD, 2 * ahead);
    mallopt(M_TOP_PAD, ahead);
#if defined(MADV_HUGEPAGE)
    // A block larger than what is left of the heap makes it grow by the
    // pad; from the block on, the heap is all still untouched.
    void* const probe = std::malloc(std::size_t(1) << 20);
    const std::uintptr_t end = reinterpret_cast<std::uintptr_t>(sbrk(0));
    const std::uintptr_t start = (reinterpret_cast<std::uintptr_t>(probe) + huge - 1) / huge * huge;
    if (probe != nullptr && end != std::uintptr_t(-1) && end > start + huge)
        madvise(reinterpret_cast<void*>(start), (end - start) / huge * huge, MADV_HUGEPAGE);
    std::free(probe);
#endif
#endif
}

}  // namespace

int main(int argc, char** argv) {
    PrepareHeap();
    // Under mpirun this process joins the run's other processes; the stop
    // handlers go in after, in place of any the MPI library set.
    QuorinTool::ProcessSession session(argc, argv);
    if (!session.Usable(std::cerr)) return 2;
    QuorinTool::InstallSignalHandlers();
    return QuorinTool::RunCommandLine(argc, argv, std::cout, std::cerr);
}
