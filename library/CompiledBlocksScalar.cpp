// The block loop one value at a time, which tests compare with the vector
// copies.

#include "detail/CompiledBlocks.h"

namespace Quorin {
namespace detail {

std::uint64_t RunScalarBlocks(const CompiledBlock<double>& block) { return CompiledBlocks<double, 0>::Run(block); }

}  // namespace detail
}  // namespace Quorin

#undef QUORIN_FAST_BYTES
#undef QUORIN_FAST_AVX2_COPY
