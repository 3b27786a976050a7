// Builds a multi-class fitness case from an arbitrary line and reads back
// everything it holds, which must be what stream extraction reads.
// Malformed input must never be an error: reading stops at the first token
// that is not a number and the case keeps what was read.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "FitnessCase.h"

namespace {
typedef Quorin::MultiClassFitnessCase<double> Case;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string line(reinterpret_cast<const char*>(data), size);
    std::unique_ptr<Case> generated(Case::Generate(line));
    const Case constructed(line);

    // Generate and the constructor read the same line the same way.
    if (generated->ClassNumber() != constructed.ClassNumber()) std::abort();
    const unsigned count = generated->NumberOfFeatures();
    if (count != constructed.NumberOfFeatures()) std::abort();
    for (unsigned i = 0; i < count; ++i) {
        const double a = generated->F(i);
        const double b = constructed.F(i);
        if (std::memcmp(&a, &b, sizeof a) != 0) std::abort();
        // Stream extraction reads no "inf" or "nan", and refuses overflow.
        if (!std::isfinite(a)) std::abort();
    }

    // Plain lines are read without a stream; every line reads as the
    // stream reads it, bit for bit.
    unsigned streamClass = 0;
    std::vector<double> streamFeatures;
    Quorin::detail::ReadPatternLineByStream(line, streamClass, streamFeatures);
    if (streamClass != constructed.ClassNumber() || streamFeatures.size() != count) std::abort();
    for (unsigned i = 0; i < count; ++i) {
        const double a = constructed.F(i);
        if (std::memcmp(&a, &streamFeatures[i], sizeof a) != 0) std::abort();
    }

    // One past the last feature is refused with a message, not read.
    bool refused = false;
    try {
        generated->F(count);
    } catch (const std::string&) {
        refused = true;
    }
    if (!refused) std::abort();
    return 0;
}
