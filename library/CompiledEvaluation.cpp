// The compiled evaluation path for double: the marking, the steps made from
// the effective instructions, the reuse of earlier results and the choice of
// a block loop (CompiledBlocks*.cpp).

#include "detail/CompiledEvaluation.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <typeinfo>
#include <unordered_map>
#include <vector>

#include "CaseColumns.h"
#include "FitnessEnvironment.h"
#include "FitnessMeasure.h"
#include "Instruction.h"
#include "InstructionArgument.h"
#include "InstructionOperation.h"
#include "OperationTable.h"
#include "Program.h"
#include "RegisterCollection.h"
#include "detail/CompiledBlocks.h"
#include "detail/DecodedInstruction.h"
#include "detail/ExactType.h"
#include "detail/IntronMarking.h"
#include "detail/Lanes.h"
#include "detail/PackedInstruction.h"
#include "detail/SmallBlocks.h"

namespace Quorin {
namespace detail {
namespace {

/// The compiled evaluation path of `IProgram::UpdateFitness`, for double
/// (other value types always take the virtual path). It takes over only when
/// the program's parts are exactly the library's own classes, so that no
/// override is bypassed, and it leaves every piece of state as the
/// instruction-by-instruction run does: the intron flags, the fitness, the
/// output registers, the environment's registers (those of the last case)
/// and its cursor (past the last case).
///
/// The effective instructions become a flat list of steps over a block of
/// cases at a time, each register held as a column of the block. A chain of
/// conditionals becomes a per-case mask that guards the instruction after
/// it: that instruction runs exactly when every condition of the chain
/// holds, which is the skip rule, since an effective conditional is always
/// followed by an effective instruction. Sums and comparisons are the same
/// IEEE operations on the same values, so every result is identical bit for
/// bit. Scratch space is kept per thread and reused; nothing is allocated
/// per case.
template <class T>
class FastEvaluator : StepCodes {
public:
    FastEvaluator() : scratch(LocalScratch()) {}
    FastEvaluator(const FastEvaluator&) = delete;
    FastEvaluator& operator=(const FastEvaluator&) = delete;

    /// When every instruction and each of its parts is exactly one of the
    /// library's classes, sets the intron flags exactly as
    /// `IProgram::MarkIntrons` does (whose virtual calls it can then skip),
    /// keeps the decoded instructions and returns true. Otherwise changes
    /// nothing and returns false.
    bool MarkIntrons(const std::vector<Instruction<T>*>& instructions, unsigned numRegisters, unsigned numOutputs) {
        if constexpr (!supported) {
            return false;
        } else {
            std::vector<Decoded>& decoded = scratch.decoded;
            decoded.resize(instructions.size());
            list = decoded.data();
            count = decoded.size();
            static const std::type_info* const instructionType[] = {&typeid(Instruction<T>)};
            for (std::size_t k = 0; k < instructions.size(); ++k) {
                Instruction<T>* instruction = instructions[k];
                // Anything derived may override `Execute` or change its
                // parts unseen.
                if (instruction == nullptr || ExactIndex(typeid(*instruction), instructionType) != 0) return false;
                if (k + 4 < instructions.size()) SmallBlocks::Prefetch(instructions[k + 4]);
                Record& record = DecodedInstructionAccess::Of(*instruction);
                if (record.state == Record::unread)
                    record.state = Decode(*instruction, record) ? Record::read : Record::declined;
                if (record.state != Record::read) return false;
                decoded[k].parts = record;
            }
            MarkDecoded(numRegisters, numOutputs);
            for (std::size_t k = 0; k < decoded.size(); ++k) instructions[k]->isIntron = decoded[k].isIntron;
            return true;
        }
    }

    /// `MarkIntrons` for instructions held packed, whose records are read
    /// already; false, having changed nothing, when one has no compiled loop.
    bool MarkPackedIntrons(std::vector<PackedInstruction<T>>& packed, unsigned numRegisters, unsigned numOutputs) {
        if constexpr (!supported) {
            return false;
        } else {
            // A packed record's operation is a row of the library's table,
            // so one look at the table answers for every record.
            if (!EveryOperationCompilable()) return false;
            // Marked and compiled where they are.
            list = packed.data();
            count = packed.size();
            MarkDecoded(numRegisters, numOutputs);
            return true;
        }
    }

    /// Called after a successful `MarkIntrons` and `LoadFirstCase`. Returns
    /// false, having changed nothing, when the measure, the environment or a
    /// case is not exactly the library's class, the register bank does not
    /// have `numRegisters` registers or the output registers are not the
    /// first `numOutputs` of them, or an effective instruction reads
    /// a register or a feature that may not exist (the virtual path then
    /// runs and reports such reads as it meets them). Otherwise evaluates
    /// every case and returns true; the fitness status is the caller's.
    bool Evaluate(unsigned numRegisters, unsigned numOutputs, IFitnessMeasure<T>* measure,
                  RegisterCollection<T>& outputRegisters, FitnessEnvironment<T>& environment) {
        if constexpr (!supported) {
            return false;
        } else {
            if (!IsExactly(typeid(environment), typeid(FitnessEnvironment<T>))) return false;
            if (measure == nullptr) return false;
            static const std::type_info* const measureTypes[] = {&typeid(MultiClassFitnessMeasure<T>),
                                                                 &typeid(MarginFitnessMeasure<T>),
                                                                 &typeid(CentroidFitnessMeasure<T>)};
            MarginFitnessMeasure<T>* margin = nullptr;
            CentroidFitnessMeasure<T>* centroid = nullptr;
            // Its case calls are final: the points are all it is given.
            const PointsFitnessMeasure<T>* kept = nullptr;
            switch (ExactIndex(typeid(*measure), measureTypes)) {
                case 0:
                    break;
                case 1:
                    margin = static_cast<MarginFitnessMeasure<T>*>(measure);
                    break;
                case 2:
                    centroid = static_cast<CentroidFitnessMeasure<T>*>(measure);
                    break;
                default:
                    kept = dynamic_cast<const PointsFitnessMeasure<T>*>(measure);
                    if (kept == nullptr) return false;
            }
            if (numRegisters == 0 || environment.NumberOfRegisters() != numRegisters || numOutputs == 0 ||
                numOutputs > numRegisters || outputRegisters.Size() != numOutputs)
                return false;
            const CaseColumns<T>& columns = environment.Columns();
            if (!columns.Usable()) return false;

            // A block's registers take half the first-level cache at most;
            // the feature columns stream through it. Longer blocks spread
            // the cost of starting each step over more cases.
            std::size_t blockSize = (16384 / sizeof(T)) / numRegisters;
            blockSize -= blockSize % 16;
            if (blockSize < 16) blockSize = 16;
            if (blockSize > maxBlockSize) blockSize = maxBlockSize;
            // The same effective instructions on the same cases always give
            // the same misses, by the largest register or by the nearest
            // centroid, and the same registers of the last case. Only the
            // misses are kept, so a margin measure, which adds a loss per
            // case, is always evaluated.
            // A measure of the kept points scores them at a cost far above
            // that of the key, and is always kept.
            const bool countsMisses = margin == nullptr && centroid == nullptr && kept == nullptr;
            const bool mayGroup = countsMisses && MayGroup(columns.NumberOfCases(), blockSize);
            const bool cached =
                evaluationCacheEnabled && margin == nullptr &&
                (kept != nullptr || columns.NumberOfCases() * Effective().size() >= evaluationCacheMinimumWork);
            // Looked up only when needed: it takes a lock.
            ColumnsStore* store = cached || mayGroup || centroid != nullptr ? &StoreOf(columns) : nullptr;
            EvaluationCache* cache = cached ? &store->cache : nullptr;
            if (cache != nullptr) {
                CacheKey(numRegisters, numOutputs, centroid != nullptr, kept != nullptr ? typeid(*kept).name() : "");
                std::vector<T>& registers = scratch.cachedRegisters;
                std::uint64_t cachedMisses;
                if (cache->Find(scratch.key, cachedMisses, registers)) {
                    Finish(numRegisters, numOutputs, registers.data(), 1, columns.NumberOfCases(), cachedMisses,
                           measure, outputRegisters, environment);
                    return true;
                }
            }
            const Grouping* grouping = mayGroup ? GroupingFor(*store, columns, blockSize) : nullptr;
            const CaseColumns<T>& cases = grouping != nullptr ? grouping->columns : columns;
            Block block;
            // Register columns a multiple of 4096 bytes apart would make the
            // processor take loads of one for stores to another: each is
            // 64 bytes further on.
            const std::size_t stride = blockSize + 64 / sizeof(T);
            block.registers = Aligned(scratch.registers, stride * numRegisters);
            block.mask = Aligned(scratch.mask, blockSize);
            block.numRegisters = numRegisters;
            block.numOutputs = numOutputs;
            block.size = blockSize;
            block.stride = stride;
            if (!Compile(numRegisters, cases, block)) return false;

            block.steps = scratch.steps.data();
            block.numSteps = numSteps;
            block.numZeroedOnce = scratch.zeroedOnce.size();
            block.zeroedOnce = scratch.zeroedOnce.data();
            block.numCases = columns.NumberOfCases();
            block.classNumbers = cases.ClassNumbers();
            block.classLanes = cases.ClassLanes();
            block.groupEnds = nullptr;
            block.numGroups = 0;
            if (grouping != nullptr) {
                block.groupEnds = grouping->ends.data();
                block.numGroups = grouping->ends.size();
                block.lastPosition = grouping->last;
                scratch.lastRegisters.resize(numRegisters);
                block.lastRegisters = scratch.lastRegisters.data();
            }
            block.margin = margin;
            block.centroid = nullptr;
            CentroidScoring<T> centroidScoring;
            if (centroid != nullptr || kept != nullptr) {
                centroidScoring.rows = nullptr;
                centroidScoring.counts = nullptr;
                centroidScoring.numRows = 0;
                centroidScoring.centroids = nullptr;
                centroidScoring.pointStride = (block.numCases + 7) / 8 * 8;
                centroidScoring.points = Aligned(scratch.points, centroidScoring.pointStride * numOutputs);
                block.centroid = &centroidScoring;
            }
            if (centroid != nullptr) {
                const ClassRows& rows = RowsFor(*store, columns);
                centroidScoring.rows = rows.rows.data();
                centroidScoring.counts = rows.counts.data();
                centroidScoring.numRows = rows.counts.size();
                scratch.centroids.resize(centroidScoring.numRows * numOutputs);
                centroidScoring.centroids = scratch.centroids.data();
            }
            std::uint64_t (*const avx2)(const Block&) = compiledBlockLoop == BlockLoop::widest ? Avx2Blocks() : nullptr;
            std::uint64_t misses = compiledBlockLoop == BlockLoop::scalar ? RunScalarBlocks(block)
                                   : avx2 != nullptr                      ? avx2(block)
                                                                          : RunBaselineBlocks(block);
            if (kept != nullptr)
                misses = kept->PointMisses(centroidScoring.points, centroidScoring.pointStride, cases.ClassNumbers(),
                                           block.numCases, numOutputs);

            // The registers of the environment's last case.
            const T* last = block.registers + (block.numCases - 1) % blockSize;
            std::size_t lastStride = stride;
            if (grouping != nullptr) {
                last = block.lastRegisters;
                lastStride = 1;
            }
            if (cache != nullptr) cache->Add(scratch.key, misses, last, lastStride, numRegisters);
            Finish(numRegisters, numOutputs, last, lastStride, block.numCases, misses,
                   margin == nullptr ? measure : nullptr, outputRegisters, environment);
            return true;
        }
    }

private:
    static constexpr bool supported = std::is_same<T, double>::value;

    /// What an evaluation leaves, from the last case's registers (register
    /// r at `last[r * stride]`) and the misses, which are added to `misses`
    /// unless it is null (a margin measure has scored every case already).
    static void Finish(unsigned numRegisters, unsigned numOutputs, const T* last, std::size_t stride,
                       std::size_t numCases, std::uint64_t misses, IFitnessMeasure<T>* measure,
                       RegisterCollection<T>& outputRegisters, FitnessEnvironment<T>& environment) {
        for (unsigned r = 0; r < numRegisters; ++r) {
            const T value = last[r * stride];
            environment.WriteRegister(r, value);
            if (r < numOutputs) outputRegisters.values[r] = value;
        }
        // Past the last case, where the case-by-case loop stops.
        environment.LoadCase(static_cast<unsigned>(numCases));
        if (measure != nullptr) static_cast<MultiClassFitnessMeasure<T>*>(measure)->AddMisses(misses);
    }

    /// Results of earlier evaluations on one set of columns, by the effective
    /// instructions that gave them. Kept with the columns, so that a new case
    /// (which makes new columns) forgets them all; emptied when it holds
    /// `maxBytes` of keys and registers. Locked, in case several threads
    /// evaluate on one environment. Each entry (its misses, its registers,
    /// its key) lies in large blocks reused after emptying, found through
    /// an open table of hashes: no allocation per entry.
    class EvaluationCache {
    public:
        static constexpr std::size_t maxBytes = std::size_t(32) << 20;

        bool Find(const std::string& key, std::uint64_t& misses, std::vector<T>& registers) {
            const std::uint64_t hash = Hash(key);
            std::lock_guard<std::mutex> lock(mutex);
            if (slots.empty()) return false;
            const Slot& slot = slots[Place(hash, key)];
            if (slot.entry == nullptr) return false;
            std::uint32_t numRegisters;
            std::memcpy(&misses, slot.entry, sizeof misses);
            std::memcpy(&numRegisters, slot.entry + sizeof misses, sizeof numRegisters);
            registers.resize(numRegisters);
            std::memcpy(registers.data(), slot.entry + header, numRegisters * sizeof(T));
            return true;
        }

        void Add(const std::string& key, std::uint64_t misses, const T* last, std::size_t stride,
                 unsigned numRegisters) {
            const std::uint64_t hash = Hash(key);
            std::lock_guard<std::mutex> lock(mutex);
            const std::size_t size = (header + numRegisters * sizeof(T) + key.size() + 7) / 8 * 8;
            if (bytes + size + 2 * sizeof(Slot) > maxBytes) Empty();
            if (2 * (count + 1) > slots.size()) Grow();
            Slot& slot = slots[Place(hash, key)];
            if (slot.entry == nullptr) {
                slot.hash = hash;
                slot.keyLength = key.size();
                slot.entry = Allocate(size);
                std::memcpy(slot.entry + header + numRegisters * sizeof(T), key.data(), key.size());
                bytes += size + 2 * sizeof(Slot);
                ++count;
            }
            const std::uint32_t held = numRegisters;
            std::memcpy(slot.entry, &misses, sizeof misses);
            std::memcpy(slot.entry + sizeof misses, &held, sizeof held);
            for (unsigned r = 0; r < numRegisters; ++r)
                std::memcpy(slot.entry + header + r * sizeof(T), last + r * stride, sizeof(T));
        }

    private:
        /// An entry: its misses, its number of registers, then the registers
        /// and the key. Null: an empty slot.
        struct Slot {
            std::uint64_t hash = 0;
            std::size_t keyLength = 0;
            unsigned char* entry = nullptr;
        };
        static constexpr std::size_t header = 16;
        static constexpr std::size_t blockBytes = std::size_t(1) << 20;

        static std::uint64_t Hash(const std::string& key) {
            std::uint64_t hash = 0x9e3779b97f4a7c15u ^ key.size();
            const char* bytes = key.data();
            std::size_t i = 0;
            const auto mix = [&hash](std::uint64_t word) {
                hash = (hash ^ word) * 0xff51afd7ed558ccdu;
                hash ^= hash >> 29;
            };
            for (; i + 8 <= key.size(); i += 8) {
                std::uint64_t word;
                std::memcpy(&word, bytes + i, sizeof word);
                mix(word);
            }
            std::uint64_t word = 0;
            std::memcpy(&word, bytes + i, key.size() - i);
            mix(word);
            hash *= 0xc4ceb9fe1a85ec53u;
            return hash ^ (hash >> 32);
        }

        /// The slot holding `key`, or the empty one where it would go.
        std::size_t Place(std::uint64_t hash, const std::string& key) const {
            const std::size_t mask = slots.size() - 1;
            for (std::size_t k = hash & mask;; k = (k + 1) & mask) {
                const Slot& slot = slots[k];
                if (slot.entry == nullptr) return k;
                if (slot.hash == hash && slot.keyLength == key.size()) {
                    std::uint32_t numRegisters;
                    std::memcpy(&numRegisters, slot.entry + 8, sizeof numRegisters);
                    if (std::memcmp(slot.entry + header + numRegisters * sizeof(T), key.data(), key.size()) == 0)
                        return k;
                }
            }
        }

        void Grow() {
            std::vector<Slot> old(slots.empty() ? 1024 : 2 * slots.size());
            old.swap(slots);
            const std::size_t mask = slots.size() - 1;
            for (const Slot& slot : old) {
                if (slot.entry == nullptr) continue;
                std::size_t k = slot.hash & mask;
                while (slots[k].entry != nullptr) k = (k + 1) & mask;
                slots[k] = slot;
            }
        }

        void Empty() {
            for (Slot& slot : slots) slot = Slot();
            count = 0;
            bytes = 0;
            block = 0;
            used = 0;
        }

        unsigned char* Allocate(std::size_t size) {
            if (block == blocks.size() || used + size > blockSizes[block]) {
                if (block < blocks.size() && used > 0) ++block;
                while (block < blocks.size() && blockSizes[block] < size) ++block;
                if (block == blocks.size()) {
                    blocks.emplace_back(new unsigned char[std::max(size, blockBytes)]);
                    blockSizes.push_back(std::max(size, blockBytes));
                }
                used = 0;
            }
            unsigned char* entry = blocks[block].get() + used;
            used += size;
            return entry;
        }

        std::mutex mutex;
        std::vector<Slot> slots;
        std::size_t count = 0, bytes = 0;
        std::vector<std::unique_ptr<unsigned char[]>> blocks;
        std::vector<std::size_t> blockSizes;
        std::size_t block = 0, used = 0;  ///< the block being filled, and how far
    };

    /// The cases grouped by class: each class's cases end at `ends`, and
    /// the environment's last case is at `last`.
    struct Grouping {
        explicit Grouping(const CaseColumns<T>& given) : columns(given.ByClass()) {
            const unsigned* classes = columns.ClassNumbers();
            const std::size_t numCases = columns.NumberOfCases();
            for (std::size_t c = 1; c <= numCases; ++c)
                if (c == numCases || classes[c] != classes[c - 1]) ends.push_back(c);
            // The grouping keeps each class's order, so the last case is the
            // last of its class.
            const unsigned lastClass = given.ClassNumbers()[numCases - 1];
            std::size_t start = 0;
            for (std::size_t end : ends) {
                if (classes[start] == lastClass) last = end - 1;
                start = end;
            }
        }
        CaseColumns<T> columns;
        std::vector<std::size_t> ends;
        std::size_t last = 0;
    };

    /// The row of each case's class among the centroids a
    /// CentroidFitnessMeasure finds, and the cases of each row.
    struct ClassRows {
        explicit ClassRows(const CaseColumns<T>& columns) {
            std::vector<unsigned> present;
            std::vector<std::size_t> caseRows;
            CentroidFitnessMeasure<T>::ClassRows(columns.ClassNumbers(), columns.NumberOfCases(), present, caseRows);
            rows.assign(caseRows.begin(), caseRows.end());
            counts.assign(present.size(), 0);
            for (std::size_t row : caseRows) ++counts[row];
        }
        std::vector<Lane> rows;
        std::vector<std::size_t> counts;
    };

    /// What is kept with one set of columns: earlier results, and the cases
    /// grouped by class and the class rows once they are asked for.
    struct ColumnsStore {
        EvaluationCache cache;
        std::once_flag grouped;
        std::unique_ptr<const Grouping> grouping;
        std::once_flag rowsMade;
        std::unique_ptr<const ClassRows> rows;
    };

    static const ClassRows& RowsFor(ColumnsStore& store, const CaseColumns<T>& columns) {
        std::call_once(store.rowsMade, [&] { store.rows.reset(new ClassRows(columns)); });
        return *store.rows;
    }

    static ColumnsStore& StoreOf(const CaseColumns<T>& columns) {
        // Made once per set of columns, also when threads share them.
        static std::mutex making;
        std::lock_guard<std::mutex> lock(making);
        std::shared_ptr<void>& store = columns.EvaluatorStore();
        if (!store) store = std::make_shared<ColumnsStore>();
        return *static_cast<ColumnsStore*>(store.get());
    }

    /// Whether the cases may run grouped by class: when asked to, or else
    /// when there are many blocks.
    static bool MayGroup(std::size_t numCases, std::size_t blockSize) {
        return compiledCaseOrder == CaseOrder::byClass ||
               (compiledCaseOrder == CaseOrder::automatic && numCases >= 4 * blockSize);
    }

    /// When `MayGroup`, the grouped cases if asked for, or if grouping adds
    /// at most a quarter more blocks (each block then holds one class).
    static const Grouping* GroupingFor(ColumnsStore& store, const CaseColumns<T>& columns, std::size_t blockSize) {
        const std::size_t numCases = columns.NumberOfCases();
        std::call_once(store.grouped, [&] { store.grouping.reset(new Grouping(columns)); });
        const Grouping* grouping = store.grouping.get();
        if (compiledCaseOrder == CaseOrder::byClass) return grouping;
        std::size_t groupedBlocks = 0, start = 0;
        for (std::size_t end : grouping->ends) {
            groupedBlocks += (end - start + blockSize - 1) / blockSize;
            start = end;
        }
        const std::size_t blocks = (numCases + blockSize - 1) / blockSize;
        return 4 * groupedBlocks <= 5 * blocks ? grouping : nullptr;
    }

    /// The effective instructions in order, every part that can change a
    /// result, and how the cases are scored (by the centroids, or by the
    /// measure class named `points`), as bytes in `scratch.key`.
    void CacheKey(unsigned numRegisters, unsigned numOutputs, bool byCentroid, const char* points) {
        std::string& key = scratch.key;
        const std::size_t pointsLength = std::strlen(points);
        // Sized for the longest key first, so that each part is one copy.
        key.resize(1 + pointsLength + 1 + sizeof numRegisters + sizeof numOutputs +
                   count * (4 + sizeof(unsigned) + 2 * sizeof(T)));
        char* out = &key[0];
        const auto put = [&out](const auto& value) {
            std::memcpy(out, &value, sizeof value);
            out += sizeof value;
        };
        put(static_cast<unsigned char>(byCentroid));
        // With its end, so that no name is the start of another.
        std::memcpy(out, points, pointsLength + 1);
        out += pointsLength + 1;
        put(numRegisters);
        put(numOutputs);
        for (const unsigned k : Effective()) {
            const Record& d = list[k].parts;
            const unsigned char head[4] = {static_cast<unsigned char>(d.conditional),
                                           static_cast<unsigned char>(d.kernel), d.first.kind, d.second.kind};
            put(head);
            if (!d.conditional) put(d.destination);
            for (const Operand* operand : {&d.first, &d.second}) {
                if (operand->kind == constantKind)
                    put(operand->value);
                else
                    put(operand->index);
            }
        }
        key.resize(static_cast<std::size_t>(out - &key[0]));
    }

    /// The library's argument type codes.
    enum : unsigned char { constantKind = 0, featureKind = 1, registerKind = 2 };

    typedef DecodedOperand<T> Operand;
    typedef DecodedInstruction<T> Record;

    /// An instruction as the compiled path reads it: its parts, and
    /// whether it is an intron, which the marking sets.
    typedef PackedInstruction<T> Decoded;

    typedef CompiledSource<T> Source;
    typedef CompiledStep<T> Step;
    typedef CompiledBlock<T> Block;

    /// Cases per block, at most.
    static constexpr std::size_t maxBlockSize = 512;

    /// A block's worth of zeros, never written.
    static const T* Zeros() {
        alignas(64) static const T zeros[maxBlockSize] = {};
        return zeros;
    }

    struct Condition {
        Source first;
        Source second;
        unsigned char form;
    };

    struct Scratch {
        std::vector<Decoded> decoded;
        std::vector<unsigned> effective;  ///< positions of the effective instructions, in order
        std::vector<unsigned char> live;
        std::vector<Condition> chain;
        std::vector<Step> steps;
        std::vector<unsigned char> written;  ///< per register: written by a step compiled so far
        std::vector<unsigned> zeroedOnce;    ///< registers no step writes
        std::vector<T> registers;
        std::vector<Lane> mask;
        std::string key;
        std::vector<T> cachedRegisters;
        std::vector<T> lastRegisters;
        std::vector<T> points;
        std::vector<T> centroids;
    };

    Scratch& scratch;
    /// The instructions being evaluated: a packed program's own records, or
    /// those read into `scratch.decoded`.
    Decoded* list = nullptr;
    std::size_t count = 0;
    std::size_t numSteps = 0;  ///< of `scratch.steps`, as compiled

    static Scratch& LocalScratch() {
        thread_local Scratch local;
        return local;
    }

    static constexpr std::size_t alignment = 64;

    const std::vector<unsigned>& Effective() const { return scratch.effective; }

    /// Sizes `storage` for `count` elements plus alignment slack and returns
    /// the aligned start.
    template <class E>
    static E* Aligned(std::vector<E>& storage, std::size_t count) {
        storage.resize(count + alignment / sizeof(E));
        const std::uintptr_t address = reinterpret_cast<std::uintptr_t>(storage.data());
        return storage.data() + (alignment - address % alignment) % alignment / sizeof(E);
    }

    void MarkDecoded(unsigned numRegisters, unsigned numOutputs) {
        struct Parts {
            Decoded* list;
            bool Conditional(std::size_t k) const { return list[k].parts.conditional; }
            unsigned Destination(std::size_t k) const { return list[k].parts.destination; }
            bool FirstIsRegister(std::size_t k) const { return list[k].parts.first.kind == registerKind; }
            unsigned FirstIndex(std::size_t k) const { return list[k].parts.first.index; }
            bool SecondIsRegister(std::size_t k) const { return list[k].parts.second.kind == registerKind; }
            unsigned SecondIndex(std::size_t k) const { return list[k].parts.second.index; }
            unsigned* effective;  ///< the effective positions, last first
            std::size_t numEffective;
            void SetEffective(std::size_t k, bool isEffective) {
                list[k].isIntron = !isEffective;
                effective[numEffective] = static_cast<unsigned>(k);
                numEffective += isEffective;
            }
        };
        scratch.effective.resize(count);
        Parts parts{list, scratch.effective.data(), 0};
        MarkEffective(parts, count, numRegisters, numOutputs, scratch.live);
        scratch.effective.resize(parts.numEffective);
        std::reverse(scratch.effective.begin(), scratch.effective.end());
    }

    /// Whether the block loop takes an instruction of these parts: the
    /// arithmetic kernels of `Blocks::Steps` and a less-than test.
    static bool Compilable(const Record& d) { return KernelCompiles(d.kernel, d.conditional); }

    static bool EveryOperationCompilable() {
        static const bool every = OperationTable<T>::EveryOperationCompilable();
        return every;
    }

    /// Reads the parts of an instruction of exactly the library's class;
    /// false when one is not what the block loop takes.
    static bool Decode(const Instruction<T>& instruction, Record& d) {
        return DecodeParts(instruction, d) && Compilable(d);
    }

    /// What resolving a source reads, in locals: a step's stores could
    /// otherwise change it for all the compiler knows.
    struct Places {
        T* registers;
        std::size_t stride;
        unsigned numRegisters;
        const unsigned char* written;
        const CaseColumns<T>* columns;
        unsigned numFeatures;
    };

    /// False when an effective read may name a register or feature that is
    /// not there.
    static bool Resolve(const Operand& operand, const Places& places, Source& source) {
        source.column = nullptr;
        source.perBlock = 0;
        source.value = operand.value;
        if (operand.kind == registerKind) {
            if (operand.index >= places.numRegisters) return false;
            // Until its first write a register holds the zero every case
            // starts from.
            if (places.written[operand.index])
                source.column = places.registers + std::size_t(operand.index) * places.stride;
        } else if (operand.kind == featureKind) {
            if (operand.index >= places.numFeatures) return false;
            source.column = places.columns->Column(operand.index);
            source.perBlock = 1;
        }
        return true;
    }

    static unsigned char Form(const Source& first, const Source& second) {
        return static_cast<unsigned char>((first.column == nullptr ? 2 : 0) + (second.column == nullptr ? 1 : 0));
    }

    bool Compile(unsigned numRegisters, const CaseColumns<T>& columns, const Block& block) {
        // At most one step, and one condition, per effective instruction;
        // kept sized, so that nothing is cleared or made again per
        // evaluation.
        const std::size_t numEffective = Effective().size();
        if (scratch.steps.size() < numEffective) scratch.steps.resize(numEffective);
        if (scratch.chain.size() < numEffective) scratch.chain.resize(numEffective);
        std::vector<unsigned char>& written = scratch.written;
        std::vector<unsigned>& zeroedOnce = scratch.zeroedOnce;
        if (written.size() < numRegisters) written.resize(numRegisters);
        std::fill_n(written.data(), numRegisters, static_cast<unsigned char>(0));
        zeroedOnce.clear();
        const Places places{block.registers, block.stride, numRegisters,
                            written.data(),  &columns,     columns.NumberOfFeatures()};
        const Decoded* const instructions = list;
        const std::size_t numInstructions = count;
        const unsigned* const effective = Effective().data();
        Step* const steps = scratch.steps.data();
        Condition* const chain = scratch.chain.data();
        std::size_t made = 0;         // steps
        std::size_t chainLength = 0;  // conditions waiting for the instruction they guard
        bool chainFails = false;      // a condition between two constants is false
        // Each step and condition is made where it stays: copies of ones
        // just written field by field would wait on those writes.
        for (std::size_t e = 0; e < numEffective; ++e) {
            const unsigned k = effective[e];
            const Record& d = instructions[k].parts;
            if (d.conditional) {
                // The mask form rests on this, which intron marking ensures.
                if (k + 1 >= numInstructions || instructions[k + 1].isIntron) return false;
                Condition& condition = chain[chainLength];
                if (!Resolve(d.first, places, condition.first) || !Resolve(d.second, places, condition.second))
                    return false;
                condition.form = Form(condition.first, condition.second);
                if (condition.form == constantConstant) {
                    if (!(condition.first.value < condition.second.value)) chainFails = true;
                } else {
                    ++chainLength;
                }
                continue;
            }
            Step& step = steps[made];
            if (!Resolve(d.first, places, step.first) || !Resolve(d.second, places, step.second)) return false;
            const unsigned char form = Form(step.first, step.second);
            const unsigned destination = d.destination;
            if (destination >= numRegisters) return false;
            if (chainFails) {  // never runs
                chainLength = 0;
                chainFails = false;
                continue;
            }
            step.destination = places.registers + std::size_t(destination) * places.stride;
            step.kernel = d.kernel;
            // A guarded step keeps its destination's values where it does
            // not run, which before the first write are the zeros every case
            // starts from: read from a column of zeros, so that no block
            // has to zero its destination first.
            step.kept = written[destination] ? step.destination : Zeros();
            written[destination] = 1;
            if (chainLength == 0) {
                // The test sources of an unguarded step are never read.
                step.code = static_cast<unsigned char>(add + form);
                ++made;
            } else if (chainLength == 1) {
                step.code = static_cast<unsigned char>(guardedAdd + 4 * chain[0].form + form);
                step.testFirst = chain[0].first;
                step.testSecond = chain[0].second;
                ++made;
            } else {
                // The tests go before the instruction they guard.
                Step guarded = step;
                guarded.code = static_cast<unsigned char>(maskedAdd + form);
                for (std::size_t c = 0; c < chainLength; ++c) {
                    Step& condition = steps[made++];
                    condition.code = static_cast<unsigned char>((c == 0 ? test : andTest) + chain[c].form);
                    condition.destination = nullptr;
                    condition.kernel = d.kernel;
                    condition.first = chain[c].first;
                    condition.second = chain[c].second;
                }
                steps[made++] = guarded;
            }
            chainLength = 0;
            chainFails = false;
        }
        numSteps = made;
        for (unsigned r = 0; r < numRegisters; ++r)
            if (!written[r]) zeroedOnce.push_back(r);
        return true;
    }
};

}  // namespace

namespace {

/// After the marking: the cases, when the environment holds any and the
/// rest is the library's own.
CompiledOutcome EvaluateMarked(FastEvaluator<double>& compiled, unsigned numRegisters, unsigned numOutputs,
                               IFitnessMeasure<double>* measure, RegisterCollection<double>& outputRegisters,
                               FitnessEnvironment<double>& environment) {
    if (!environment.LoadFirstCase()) return CompiledOutcome::marked;
    if (!compiled.Evaluate(numRegisters, numOutputs, measure, outputRegisters, environment))
        return CompiledOutcome::marked;
    return CompiledOutcome::evaluated;
}

}  // namespace

template <>
CompiledOutcome EvaluateCompiled<double>(const IProgram<double>& program,
                                         const std::vector<Instruction<double>*>& instructions, unsigned numRegisters,
                                         unsigned numOutputs, IFitnessMeasure<double>* measure,
                                         RegisterCollection<double>& outputRegisters,
                                         FitnessEnvironment<double>& environment) {
    // Anything derived may override a step, and gets the virtual calls.
    if (!IsExactly(typeid(program), typeid(MultiClassProgram<double>))) return CompiledOutcome::declined;
    FastEvaluator<double> compiled;
    if (!compiled.MarkIntrons(instructions, numRegisters, numOutputs)) return CompiledOutcome::declined;
    return EvaluateMarked(compiled, numRegisters, numOutputs, measure, outputRegisters, environment);
}

template <>
CompiledOutcome EvaluateCompiledPacked<double>(const IProgram<double>& program,
                                               std::vector<PackedInstruction<double>>& packed, unsigned numRegisters,
                                               unsigned numOutputs, IFitnessMeasure<double>* measure,
                                               RegisterCollection<double>& outputRegisters,
                                               FitnessEnvironment<double>& environment) {
    if (!IsExactly(typeid(program), typeid(MultiClassProgram<double>))) return CompiledOutcome::declined;
    FastEvaluator<double> compiled;
    if (!compiled.MarkPackedIntrons(packed, numRegisters, numOutputs)) return CompiledOutcome::declined;
    return EvaluateMarked(compiled, numRegisters, numOutputs, measure, outputRegisters, environment);
}

}  // namespace detail
}  // namespace Quorin

#undef QUORIN_FAST_BYTES
#undef QUORIN_FAST_AVX2_COPY
