#pragma once

#include <cstddef>
#include <cstring>
#include <type_traits>
#include <vector>

#include "PackedInstruction.h"

namespace Quorin {
namespace detail {

/// Whether breeding plans offspring of packed parents and builds them
/// after its draws, instead of copying each parent and editing the copy.
/// The programs are the same either way; benchmarks compare the two.
inline bool plannedBreedingEnabled = true;

/// Where the instructions of an offspring of packed parents come from: at
/// most three runs of records, each from the parent, the donor (perhaps in
/// reverse order) or one record of its own, followed by the removals of its
/// culls, each a position in the list as it stood. Breeding writes it while
/// it draws; `Build` copies the records once, after every draw, while the
/// parents are still alive and unchanged. A plan takes a copy of the
/// parent and one edit; anything more, the caller makes on the program.
template <class T>
class OffspringPlan {
public:
    static_assert(std::is_trivially_copyable<PackedInstruction<T>>::value, "records are copied as bytes");

    /// A copy of `parent`'s `length` records.
    void Start(const std::vector<PackedInstruction<T>>& parent) {
        parentRecords = parent.data();
        donorRecords = nullptr;
        numRuns = 0;
        removals.clear();
        length = 0;
        Append(fromParent, 0, static_cast<unsigned>(parent.size()));
    }

    /// The length of the list as it stands.
    unsigned Length() const { return length - static_cast<unsigned>(removals.size()); }

    /// Whether the plan is still a copy of the parent.
    bool Unedited() const { return numRuns <= 1 && removals.empty(); }

    /// Record `i` of an unedited plan: the parent's.
    const PackedInstruction<T>& ParentRecord(unsigned i) const { return parentRecords[i]; }

    /// Record `i` replaced by `made`; false, unchanged, unless unedited.
    bool Replace(unsigned i, const PackedInstruction<T>& made) {
        if (!Unedited()) return false;
        record = made;
        const unsigned n = length;
        Restart();
        Append(fromParent, 0, i);
        Append(ownRecord, 0, 1);
        Append(fromParent, i + 1, n - i - 1);
        return true;
    }

    /// `made` inserted before position `i`; false, unchanged, unless unedited.
    bool Insert(unsigned i, const PackedInstruction<T>& made) {
        if (!Unedited()) return false;
        record = made;
        const unsigned n = length;
        Restart();
        Append(fromParent, 0, i);
        Append(ownRecord, 0, 1);
        Append(fromParent, i, n - i);
        return true;
    }

    /// Records [a, b) replaced by the donor's [c, d) in reverse order;
    /// false, unchanged, unless unedited.
    bool ReplaceSegment(unsigned a, unsigned b, const std::vector<PackedInstruction<T>>& donor, unsigned c,
                        unsigned d) {
        if (!Unedited()) return false;
        donorRecords = donor.data();
        const unsigned n = length;
        Restart();
        Append(fromParent, 0, a);
        Append(fromDonorReversed, c, d - c);
        Append(fromParent, b, n - b);
        return true;
    }

    /// Records [a, a + count) replaced by the donor's [c, c + count) in
    /// order; false, unchanged, unless unedited.
    bool Overwrite(unsigned a, const std::vector<PackedInstruction<T>>& donor, unsigned c, unsigned count) {
        if (!Unedited()) return false;
        donorRecords = donor.data();
        const unsigned n = length;
        Restart();
        Append(fromParent, 0, a);
        Append(fromDonor, c, count);
        Append(fromParent, a + count, n - a - count);
        return true;
    }

    /// The record at position `i` of the list as it stands removed.
    void Remove(unsigned i) { removals.push_back(i); }

    /// Writes the `Length()` records, in order, to `out`.
    void Build(PackedInstruction<T>* out) const {
        if (removals.empty()) {
            for (unsigned r = 0; r < numRuns; ++r) out = Copy(runs[r], 0, runs[r].length, out);
            return;
        }
        thread_local std::vector<unsigned char> gone;
        MarkRemoved(gone);
        // Each run in stretches between the removed positions.
        unsigned position = 0;
        for (unsigned r = 0; r < numRuns; ++r) {
            const Run& run = runs[r];
            unsigned from = 0;
            for (unsigned k = 0; k < run.length; ++k) {
                if (!gone[position + k]) continue;
                out = Copy(run, from, k, out);
                from = k + 1;
            }
            out = Copy(run, from, run.length, out);
            position += run.length;
        }
    }

private:
    enum Source : unsigned char { fromParent, fromDonor, fromDonorReversed, ownRecord };
    struct Run {
        Source source;
        unsigned start;
        unsigned length;
    };

    const PackedInstruction<T>* parentRecords = nullptr;
    const PackedInstruction<T>* donorRecords = nullptr;
    PackedInstruction<T> record{};
    Run runs[3];
    unsigned numRuns = 0;
    unsigned length = 0;  ///< of the runs, before the removals
    std::vector<unsigned> removals;

    void Restart() {
        numRuns = 0;
        length = 0;
    }

    void Append(Source source, unsigned start, unsigned count) {
        if (count == 0) return;
        runs[numRuns++] = Run{source, start, count};
        length += count;
    }

    /// Copies records [from, to) of `run` to `out`; returns the end.
    PackedInstruction<T>* Copy(const Run& run, unsigned from, unsigned to, PackedInstruction<T>* out) const {
        if (from >= to) return out;
        const std::size_t count = to - from;
        switch (run.source) {
            case fromParent:
                std::memcpy(static_cast<void*>(out), parentRecords + run.start + from, count * sizeof *out);
                break;
            case fromDonor:
                std::memcpy(static_cast<void*>(out), donorRecords + run.start + from, count * sizeof *out);
                break;
            case fromDonorReversed: {
                // Run position k holds the donor's record start + length - 1 - k.
                const PackedInstruction<T>* in = donorRecords + run.start + run.length - 1 - from;
                for (std::size_t k = 0; k < count; ++k) out[k] = *(in - k);
                break;
            }
            case ownRecord:
                *out = record;
                break;
        }
        return out + count;
    }

    /// `gone[k]` set for every position k of the runs that a removal took.
    /// A removal names a position among those left, so each is found as the
    /// (i + 1)-th position not yet gone, by a binary indexed tree of the
    /// positions left.
    void MarkRemoved(std::vector<unsigned char>& gone) const {
        thread_local std::vector<unsigned> left;
        const unsigned n = length;
        gone.assign(n, 0);
        left.resize(n + 1);
        // Every position left once: node k sums the lowest set bit of k.
        for (unsigned k = 1; k <= n; ++k) left[k] = k & (~k + 1);
        unsigned top = 1;
        while (top * 2 <= n) top *= 2;
        for (const unsigned i : removals) {
            unsigned at = 0;
            unsigned rank = i + 1;
            for (unsigned step = top; step != 0; step /= 2) {
                if (at + step <= n && left[at + step] < rank) {
                    at += step;
                    rank -= left[at];
                }
            }
            // `at` positions come before the one removed.
            gone[at] = 1;
            for (unsigned k = at + 1; k <= n; k += k & (~k + 1)) --left[k];
        }
    }
};

}  // namespace detail
}  // namespace Quorin
