// The block loop with AVX2 vectors, for a build without AVX2 on x86-64,
// chosen at run time where the processor has it. The copy is the same
// template as the others, inlined whole into one function compiled for AVX2
// by its target attribute: the same IEEE operations and comparisons, so the
// choice never changes a result. What is not inlined (the measures' calls)
// stays code for the build's own instruction set.

#include "detail/CompiledBlocks.h"

namespace Quorin {
namespace detail {

#if defined(QUORIN_FAST_AVX2_COPY)

namespace {

__attribute__((target("avx2"), noinline)) std::uint64_t RunAvx2Blocks(const CompiledBlock<double>& block) {
    return CompiledBlocks<double, 32>::Run(block);
}

}  // namespace

std::uint64_t (*Avx2Blocks())(const CompiledBlock<double>&) {
    static const bool available = (__builtin_cpu_init(), __builtin_cpu_supports("avx2") != 0);
    return available ? &RunAvx2Blocks : nullptr;
}

#else

std::uint64_t (*Avx2Blocks())(const CompiledBlock<double>&) { return nullptr; }

#endif

}  // namespace detail
}  // namespace Quorin

#undef QUORIN_FAST_BYTES
#undef QUORIN_FAST_AVX2_COPY
