// The block loop with the vectors of the instruction set the library is
// built for.

#include "detail/CompiledBlocks.h"

namespace Quorin {
namespace detail {

std::uint64_t RunBaselineBlocks(const CompiledBlock<double>& block) {
    return CompiledBlocks<double, QUORIN_FAST_BYTES>::Run(block);
}

}  // namespace detail
}  // namespace Quorin

#undef QUORIN_FAST_BYTES
#undef QUORIN_FAST_AVX2_COPY
