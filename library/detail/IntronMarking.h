#pragma once

#include <algorithm>
#include <cstddef>
#include <vector>

namespace Quorin {
namespace detail {

/// Marks, by one backward pass, which of `count` instructions can reach the
/// first `numOutputs` of the final registers, the outputs. A conditional is effective
/// exactly when the instruction after it is, and adds nothing to the
/// effective set. `Parts` answers, per position k: Conditional(k),
/// Destination(k), FirstIsRegister(k), FirstIndex(k), SecondIsRegister(k),
/// SecondIndex(k), and takes SetEffective(k, bool) once for every position,
/// last first. `live` is scratch space.
template <class Parts>
void MarkEffective(Parts& parts, std::size_t count, unsigned numRegisters, unsigned numOutputs,
                   std::vector<unsigned char>& live) {
    // Kept at its largest size: a scratch vector is reused without a call.
    if (live.size() < numRegisters) live.resize(numRegisters);
    std::fill_n(live.data(), numRegisters, static_cast<unsigned char>(0));
    for (unsigned r = 0; r < numOutputs && r < numRegisters; ++r) live[r] = 1;
    // Each position is set once, after every position behind it; whether
    // the one just set is effective stays at hand for a conditional.
    bool nextEffective = false;
    for (std::size_t position = count; position-- > 0;) {
        if (parts.Conditional(position)) {
            parts.SetEffective(position, nextEffective);
            continue;
        }
        const unsigned target = parts.Destination(position);
        if (target >= numRegisters || !live[target]) {
            parts.SetEffective(position, false);
            nextEffective = false;
            continue;
        }
        parts.SetEffective(position, true);
        nextEffective = true;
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
