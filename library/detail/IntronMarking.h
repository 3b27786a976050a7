#pragma once

#include <cstddef>
#include <vector>

namespace Quorin {
namespace detail {

/// Marks, by one backward pass, which of `count` instructions can reach the
/// first `numOutputs` of the final registers, the outputs. A conditional is effective
/// exactly when the instruction after it is, and adds nothing to the
/// effective set. `Parts` answers, per position k: Conditional(k),
/// Destination(k), FirstIsRegister(k), FirstIndex(k), SecondIsRegister(k),
/// SecondIndex(k), and keeps SetEffective(k, bool) / Effective(k), which it
/// sets once for every position. `live` is scratch space.
template <class Parts>
void MarkEffective(Parts& parts, std::size_t count, unsigned numRegisters, unsigned numOutputs,
                   std::vector<unsigned char>& live) {
    live.assign(numRegisters, 0);
    for (unsigned r = 0; r < numOutputs && r < numRegisters; ++r) live[r] = 1;
    // Each position is set once, after every position behind it.
    for (std::size_t position = count; position-- > 0;) {
        if (parts.Conditional(position)) {
            parts.SetEffective(position, position + 1 < count && parts.Effective(position + 1));
            continue;
        }
        const unsigned target = parts.Destination(position);
        if (target >= numRegisters || !live[target]) {
            parts.SetEffective(position, false);
            continue;
        }
        parts.SetEffective(position, true);
        live[target] = 0;  // before the sources: a self-read keeps it
        if (parts.FirstIsRegister(position)) {
            const unsigned source = parts.FirstIndex(position);
            if (source < numRegisters) live[source] = 1;
        }
        if (parts.SecondIsRegister(position)) {
            const unsigned source = parts.SecondIndex(position);
            if (source < numRegisters) live[source] = 1;
        }
    }
}

}  // namespace detail
}  // namespace Quorin
