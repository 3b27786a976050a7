// The compiled evaluation path: the kernels and their AVX2 copy, built once
// for double.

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
#include "detail/DecodedInstruction.h"
#include "detail/ExactType.h"
#include "detail/IntronMarking.h"
#include "detail/Lanes.h"
#include "detail/PackedInstruction.h"
#include "detail/SmallBlocks.h"

// Sanitized builds are for finding faults, not for speed: forced inline,
// unrolled and instrumented, the block loops take minutes to compile (over
// three with clang's address sanitizer and debug information, against half
// a minute left to the compiler's own inlining).
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QUORIN_FAST_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define QUORIN_FAST_SANITIZED 1
#endif
#endif

#if defined(__GNUC__) && !defined(QUORIN_FAST_SANITIZED)
#define QUORIN_FAST_INLINE [[gnu::always_inline]] inline
#else
#define QUORIN_FAST_INLINE inline
#endif

#if defined(__GNUC__) && !defined(QUORIN_FAST_SANITIZED)
// GCC leaves these short loops rolled; four vectors per turn keep the
// load and store units busy.
#define QUORIN_FAST_UNROLL _Pragma("GCC unroll 4")
#else
#define QUORIN_FAST_UNROLL
#endif

// Vector width of the block loop as built, in bytes (0: one value at a time).
#if defined(__GNUC__) && defined(__AVX2__)
#define QUORIN_FAST_BYTES 32
#elif defined(__GNUC__)
#define QUORIN_FAST_BYTES 16
#else
#define QUORIN_FAST_BYTES 0
#endif

// On x86-64 built without AVX2, a second copy of the block loop is compiled
// for AVX2 and chosen at run time. Both copies do the same IEEE arithmetic
// and comparisons, so the choice never changes a result.
#if defined(__GNUC__) && defined(__x86_64__) && !defined(__AVX2__)
#define QUORIN_FAST_AVX2_COPY 1
#endif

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
class FastEvaluator {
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
                    return false;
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
            // the same misses and the same registers of the last case.
            // Only the misses are kept, so a margin or centroid measure,
            // which scores every case, is always evaluated.
            const bool countsMisses = margin == nullptr && centroid == nullptr;
            const bool mayGroup = countsMisses && MayGroup(columns.NumberOfCases(), blockSize);
            const bool cached = evaluationCacheEnabled && countsMisses &&
                                columns.NumberOfCases() * Effective().size() >= evaluationCacheMinimumWork;
            // Looked up only when needed: it takes a lock.
            ColumnsStore* store = cached || mayGroup ? &StoreOf(columns) : nullptr;
            EvaluationCache* cache = cached ? &store->cache : nullptr;
            if (cache != nullptr) {
                CacheKey(numRegisters, numOutputs);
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
            block.centroid = centroid;
            if (centroid != nullptr) centroid->Reserve(block.numCases, numOutputs);
            std::uint64_t misses;
            if (compiledBlockLoop == BlockLoop::scalar) {
                misses = Blocks<0>::Run(block);
#if defined(QUORIN_FAST_AVX2_COPY)
            } else if (compiledBlockLoop == BlockLoop::widest && HasAvx2()) {
                misses = RunAvx2(block);
#endif
            } else {
                misses = Blocks<QUORIN_FAST_BYTES>::Run(block);
            }

            // The registers of the environment's last case.
            const T* last = block.registers + (block.numCases - 1) % blockSize;
            std::size_t lastStride = stride;
            if (grouping != nullptr) {
                last = block.lastRegisters;
                lastStride = 1;
            }
            if (cache != nullptr) cache->Add(scratch.key, misses, last, lastStride, numRegisters);
            Finish(numRegisters, numOutputs, last, lastStride, block.numCases, misses,
                   margin == nullptr && centroid == nullptr ? measure : nullptr, outputRegisters, environment);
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
    /// evaluate on one environment.
    class EvaluationCache {
    public:
        static constexpr std::size_t maxBytes = std::size_t(32) << 20;

        bool Find(const std::string& key, std::uint64_t& misses, std::vector<T>& registers) {
            std::lock_guard<std::mutex> lock(mutex);
            auto found = entries.find(key);
            if (found == entries.end()) return false;
            misses = found->second.misses;
            registers = found->second.registers;
            return true;
        }

        void Add(const std::string& key, std::uint64_t misses, const T* last, std::size_t stride,
                 unsigned numRegisters) {
            std::lock_guard<std::mutex> lock(mutex);
            const std::size_t cost = key.size() + numRegisters * sizeof(T) + 96;
            if (bytes + cost > maxBytes) {
                entries.clear();
                bytes = 0;
            }
            Entry& entry = entries[key];
            entry.misses = misses;
            entry.registers.resize(numRegisters);
            for (unsigned r = 0; r < numRegisters; ++r) entry.registers[r] = last[r * stride];
            bytes += cost;
        }

    private:
        struct Entry {
            std::uint64_t misses;
            std::vector<T> registers;
        };
        std::mutex mutex;
        std::unordered_map<std::string, Entry> entries;
        std::size_t bytes = 0;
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

    /// What is kept with one set of columns: earlier results, and the cases
    /// grouped by class once they are asked for.
    struct ColumnsStore {
        EvaluationCache cache;
        std::once_flag grouped;
        std::unique_ptr<const Grouping> grouping;
    };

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
    /// result, as bytes in `scratch.key`.
    void CacheKey(unsigned numRegisters, unsigned numOutputs) {
        std::string& key = scratch.key;
        // Sized for the longest key first, so that each part is one copy.
        key.resize(sizeof numRegisters + sizeof numOutputs + count * (4 + sizeof(unsigned) + 2 * sizeof(T)));
        char* out = &key[0];
        const auto put = [&out](const auto& value) {
            std::memcpy(out, &value, sizeof value);
            out += sizeof value;
        };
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

    typedef std::int64_t Lane;

    /// The library's argument type codes.
    enum : unsigned char { constantKind = 0, featureKind = 1, registerKind = 2 };

    typedef DecodedOperand<T> Operand;
    typedef DecodedInstruction<T> Record;

    /// An instruction as the compiled path reads it: its parts, and
    /// whether it is an intron, which the marking sets.
    typedef PackedInstruction<T> Decoded;

    /// A source of a step: a column, read at `column + blockStart *
    /// perBlock` (0 for a register, 1 for a feature), or a constant.
    struct Source {
        const T* column;
        std::size_t perBlock;
        T value;
    };

    /// Which sources of a pair are constants: 2 for the first, 1 for the
    /// second.
    enum : unsigned char { columnColumn = 0, columnConstant = 1, constantColumn = 2, constantConstant = 3 };
    /// What a step does, added to its form. A guarded add carries its one
    /// condition: guardedAdd + 4 * condition form + sum form.
    enum : unsigned char { add = 0, maskedAdd = 4, test = 8, andTest = 12, guardedAdd = 16 };

    struct Step {
        unsigned char code;
        OperationKernel kernel;  ///< of the instruction run; a test step's is ignored
        T* destination;
        const T* kept;  ///< of a guarded step: the values its destination takes where it does not run
        Source first;
        Source second;
        Source testFirst;
        Source testSecond;
    };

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

    /// Everything the block loop reads.
    struct Block {
        const Step* steps;
        std::size_t numSteps;
        std::size_t numZeroedOnce;
        const unsigned* zeroedOnce;  ///< registers never written: zeroed once
        T* registers;                ///< register r of lane i at r * stride + i
        Lane* mask;
        unsigned numRegisters;
        unsigned numOutputs;  ///< the first registers, over which the largest is found
        std::size_t size;     ///< cases per block
        std::size_t stride;   ///< from one register's column to the next
        std::size_t numCases;
        const unsigned* classNumbers;
        const Lane* classLanes;        ///< the same numbers, as wide as a lane
        const std::size_t* groupEnds;  ///< when set, the cases are grouped by class, each ending there
        std::size_t numGroups;
        std::size_t lastPosition;             ///< of the environment's last case among the grouped ones
        T* lastRegisters;                     ///< its registers, kept as its block runs
        MarginFitnessMeasure<T>* margin;      ///< scores each case when set; else the misses are counted
        CentroidFitnessMeasure<T>* centroid;  ///< keeps each case when set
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

    /// The block loop's switch value of a step.
    static constexpr unsigned Dispatch(OperationKernel kernel, unsigned char code) {
        return static_cast<unsigned>(kernel) << 5 | code;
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

    /// The block loop for vectors of `Bytes` bytes. Everything is inlined
    /// into `Run`, so that a copy of it compiled for another instruction set
    /// is complete.
    template <unsigned Bytes>
    struct Blocks {
        typedef typename Lanes<T, Bytes>::Vector Vector;
        typedef typename Lanes<T, Bytes>::Mask Mask;
        static constexpr unsigned width = Lanes<T, Bytes>::width;

        /// The values of a source for lanes i onwards: its column, or the
        /// constant already broadcast.
        template <bool Constant>
        QUORIN_FAST_INLINE static void Read(Vector& v, const T* column, std::size_t i, const Vector& constant) {
            if constexpr (Constant)
                v = constant;
            else
                Load(v, column + i);
        }

        QUORIN_FAST_INLINE static const T* Column(const Source& source, std::size_t blockStart) {
            return source.column == nullptr ? nullptr : source.column + blockStart * source.perBlock;
        }

        /// destination = first Kernel second, in every lane (TestForm -1),
        /// in the lanes of the mask (-2), or in the lanes where the step's
        /// own condition, of that form, holds.
        template <class Kernel, unsigned char SumForm, int TestForm>
        QUORIN_FAST_INLINE static void Add(const Step& step, std::size_t blockStart, unsigned lanes, const Lane* mask) {
            const T* first = Column(step.first, blockStart);
            const T* second = Column(step.second, blockStart);
            const T* testFirst = Column(step.testFirst, blockStart);
            const T* testSecond = Column(step.testSecond, blockStart);
            T* destination = step.destination;
            const T* kept = step.kept;
            Vector firstValue, secondValue, testFirstValue, testSecondValue;
            Broadcast(firstValue, step.first.value);
            Broadcast(secondValue, step.second.value);
            Broadcast(testFirstValue, step.testFirst.value);
            Broadcast(testSecondValue, step.testSecond.value);
            QUORIN_FAST_UNROLL
            for (std::size_t i = 0; i < lanes; i += width) {
                Vector a, b, sum;
                Read<(SumForm & 2) != 0>(a, first, i, firstValue);
                Read<(SumForm & 1) != 0>(b, second, i, secondValue);
                Kernel::Apply(sum, a, b);
                if constexpr (TestForm == -1) {
                    Store(destination + i, sum);
                } else {
                    Mask run;
                    if constexpr (TestForm == -2) {
                        Load(run, mask + i);
                    } else {
                        Vector x, y;
                        Read<(TestForm & 2) != 0>(x, testFirst, i, testFirstValue);
                        Read<(TestForm & 1) != 0>(y, testSecond, i, testSecondValue);
                        Less(run, x, y);
                    }
                    Vector old;
                    Load(old, kept + i);
                    Select(old, run, sum);
                    Store(destination + i, old);
                }
            }
        }

        /// The mask becomes first < second, or that and the mask (And).
        template <unsigned char Form, bool And>
        QUORIN_FAST_INLINE static void Test(const Step& step, std::size_t blockStart, unsigned lanes, Lane* mask) {
            const T* first = Column(step.first, blockStart);
            const T* second = Column(step.second, blockStart);
            Vector firstValue, secondValue;
            Broadcast(firstValue, step.first.value);
            Broadcast(secondValue, step.second.value);
            QUORIN_FAST_UNROLL
            for (std::size_t i = 0; i < lanes; i += width) {
                Vector a, b;
                Read<(Form & 2) != 0>(a, first, i, firstValue);
                Read<(Form & 1) != 0>(b, second, i, secondValue);
                Mask holds;
                Less(holds, a, b);
                if constexpr (And) {
                    Mask before;
                    Load(before, mask + i);
                    holds &= before;
                }
                Store(mask + i, holds);
            }
        }

        /// The steps in order. One switch on the kernel and the code
        /// together: one jump a step, where two would be mispredicted twice
        /// as often.
        QUORIN_FAST_INLINE static void Steps(const Block& block, std::size_t blockStart, unsigned lanes) {
            Lane* const mask = block.mask;
            const Step* const steps = block.steps;
            const std::size_t numSteps = block.numSteps;
            for (std::size_t s = 0; s < numSteps; ++s) {
                const Step& step = steps[s];
                // clang-format off
                switch (Dispatch(step.kernel, step.code)) {
// Every step whose instruction has kernel K, with Kernel's arithmetic.
#define QUORIN_FAST_CASE(K, code, call) case Dispatch(OperationKernel::K, code): call; break;
#define QUORIN_FAST_ADDS(K, Kernel, base, test)                                                                        \
    QUORIN_FAST_CASE(K, base + columnColumn, (Add<Kernel, columnColumn, test>(step, blockStart, lanes, mask)))         \
    QUORIN_FAST_CASE(K, base + columnConstant, (Add<Kernel, columnConstant, test>(step, blockStart, lanes, mask)))     \
    QUORIN_FAST_CASE(K, base + constantColumn, (Add<Kernel, constantColumn, test>(step, blockStart, lanes, mask)))     \
    QUORIN_FAST_CASE(K, base + constantConstant, (Add<Kernel, constantConstant, test>(step, blockStart, lanes, mask)))
#define QUORIN_FAST_TESTS(K, base, And)                                                                                \
    QUORIN_FAST_CASE(K, base + columnColumn, (Test<columnColumn, And>(step, blockStart, lanes, mask)))                 \
    QUORIN_FAST_CASE(K, base + columnConstant, (Test<columnConstant, And>(step, blockStart, lanes, mask)))             \
    QUORIN_FAST_CASE(K, base + constantColumn, (Test<constantColumn, And>(step, blockStart, lanes, mask)))
#define QUORIN_FAST_KERNEL(K, Kernel)                                                                                  \
    QUORIN_FAST_ADDS(K, Kernel, add, -1)                                                                               \
    QUORIN_FAST_ADDS(K, Kernel, maskedAdd, -2)                                                                         \
    QUORIN_FAST_TESTS(K, test, false)                                                                                  \
    QUORIN_FAST_TESTS(K, andTest, true)                                                                                \
    QUORIN_FAST_ADDS(K, Kernel, guardedAdd + 4 * columnColumn, columnColumn)                                           \
    QUORIN_FAST_ADDS(K, Kernel, guardedAdd + 4 * columnConstant, columnConstant)                                       \
    QUORIN_FAST_ADDS(K, Kernel, guardedAdd + 4 * constantColumn, constantColumn)
#define QUORIN_FAST_ROW(K) QUORIN_FAST_KERNEL(K, Kernel<OperationKernel::K>)
                    QUORIN_ARITHMETIC_KERNELS(QUORIN_FAST_ROW)
#undef QUORIN_FAST_ROW
#undef QUORIN_FAST_KERNEL
#undef QUORIN_FAST_TESTS
#undef QUORIN_FAST_ADDS
#undef QUORIN_FAST_CASE
                    default:
                        break;
                }
                // clang-format on
            }
        }

        /// The number of the block's first `valid` cases whose first largest
        /// output register, as `RegisterCollection::LargestRegisterIndex`
        /// finds it, is not their class.
        QUORIN_FAST_INLINE static std::uint64_t Misses(const Block& block, std::size_t blockStart, std::size_t valid) {
            // Unrolled for the usual numbers of classes.
            switch (block.numOutputs) {
                case 2:
                    return MissesOf<2>(block, blockStart, valid);
                case 3:
                    return MissesOf<3>(block, blockStart, valid);
                case 4:
                    return MissesOf<4>(block, blockStart, valid);
                case 5:
                    return MissesOf<5>(block, blockStart, valid);
                case 6:
                    return MissesOf<6>(block, blockStart, valid);
                default:
                    return MissesOf<0>(block, blockStart, valid);
            }
        }

        /// `Misses` for `Outputs` output registers (0: as many as the block
        /// has).
        template <unsigned Outputs>
        QUORIN_FAST_INLINE static std::uint64_t MissesOf(const Block& block, std::size_t blockStart,
                                                         std::size_t valid) {
            // Locals throughout: the stores may alias anything reached
            // through the block.
            const T* const registers = block.registers;
            const std::size_t stride = block.stride;
            const unsigned numOutputs = Outputs != 0 ? Outputs : block.numOutputs;
            const unsigned* const classNumbers = block.classNumbers + blockStart;
            std::uint64_t misses = 0;
            std::size_t i = 0;
            if constexpr (width > 1) {
                const Lane* const classLanes = block.classLanes + blockStart;
                Mask counted;  // -1 per hit and lane
                Broadcast(counted, std::int64_t(0));
                // The register numbers, made once.
                Mask numbers[Outputs != 0 ? Outputs : 1];
                for (unsigned r = 0; r < Outputs; ++r) Broadcast(numbers[r], std::int64_t(r));
                QUORIN_FAST_UNROLL
                for (; i + width <= valid; i += width) {
                    Mask index;
                    if constexpr (Outputs != 0) {
                        // `FirstLargest`, unrolled.
                        Vector top;
                        Load(top, registers + i);
                        index = numbers[0];
                        for (unsigned r = 1; r < Outputs; ++r) {
                            Vector value;
                            Mask greater;
                            Load(value, registers + r * stride + i);
                            Greater(greater, value, top);
                            Larger(top, value);
                            Select(index, greater, numbers[r]);
                        }
                    } else {
                        FirstLargest<Vector>(index, registers + i, stride, numOutputs);
                    }
                    Mask classes;
                    Load(classes, classLanes + i);
                    counted += (Mask)(index == classes);
                }
                misses = i - Tally(counted);
            }
            for (; i < valid; ++i) {
                Lane index;
                FirstLargest<T>(index, registers + i, stride, numOutputs);
                misses += static_cast<std::uint64_t>(index) != classNumbers[i];
            }
            return misses;
        }

        /// The number of a block's first `valid` cases, all of class
        /// `classNumber`, whose first largest output register is not that
        /// class's. Register c is the first largest exactly when it is
        /// larger than the first largest of the registers before it (as the
        /// search finds it, skipping NaNs after the first register) and no
        /// later register is larger than it.
        QUORIN_FAST_INLINE static std::uint64_t ClassMisses(const Block& block, std::size_t valid,
                                                            unsigned classNumber) {
            if (classNumber >= block.numOutputs) return valid;
            // Unrolled for the usual numbers of classes.
            switch (block.numOutputs) {
                case 2:
                    return ClassMissesOf<2>(block, valid, classNumber);
                case 3:
                    return ClassMissesOf<3>(block, valid, classNumber);
                case 4:
                    return ClassMissesOf<4>(block, valid, classNumber);
                case 5:
                    return ClassMissesOf<5>(block, valid, classNumber);
                case 6:
                    return ClassMissesOf<6>(block, valid, classNumber);
                default:
                    return ClassMissesOf<0>(block, valid, classNumber);
            }
        }

        /// `ClassMisses` for `Outputs` output registers (0: as many as the
        /// block has).
        template <unsigned Outputs>
        QUORIN_FAST_INLINE static std::uint64_t ClassMissesOf(const Block& block, std::size_t valid,
                                                              unsigned classNumber) {
            const T* const registers = block.registers;
            const std::size_t stride = block.stride;
            const unsigned numOutputs = Outputs != 0 ? Outputs : block.numOutputs;
            const T* const own = registers + classNumber * stride;
            std::uint64_t hits = 0;
            std::size_t i = 0;
            if constexpr (width > 1) {
                Mask none, every;
                Broadcast(none, std::int64_t(0));
                Broadcast(every, std::int64_t(-1));
                Mask counted = none;  // -1 per hit and lane
                for (; i + width <= valid; i += width) {
                    Vector mine, top;
                    Load(mine, own + i);
                    Load(top, registers + i);
                    Mask beaten = none;  // by a later register
                    for (unsigned r = 1; r < numOutputs; ++r) {
                        Vector value;
                        Mask greater;
                        Load(value, registers + r * stride + i);
                        if (r < classNumber) {
                            Larger(top, value);
                        } else if (r > classNumber) {
                            Greater(greater, value, mine);
                            beaten |= greater;
                        }
                    }
                    Mask hit = every;
                    if (classNumber != 0) Greater(hit, mine, top);
                    counted += hit & ~beaten;
                }
                hits = Tally(counted);
            }
            for (; i < valid; ++i) {
                Lane index;
                FirstLargest<T>(index, registers + i, stride, numOutputs);
                hits += static_cast<std::uint64_t>(index) == classNumber;
            }
            return valid - hits;
        }

        /// The number of counts in `counted`, which holds -1 per count and
        /// lane.
        QUORIN_FAST_INLINE static std::uint64_t Tally(const Mask& counted) {
            std::uint64_t total = 0;
            for (unsigned lane = 0; lane < width; ++lane) total += static_cast<std::uint64_t>(-counted[lane]);
            return total;
        }

        /// `cases` rounded up to whole vectors.
        static constexpr std::size_t Rounded(std::size_t cases) { return (cases + width - 1) / width * width; }

        /// Zeroes the first `count` lanes of a register column.
        QUORIN_FAST_INLINE static void Zero(T* column, std::size_t count) {
            Vector zero;
            Broadcast(zero, T(0));
            // Hidden from the optimiser, which would make the loop a call to
            // memset: slower for a block's few hundred bytes. GCC takes the
            // register form where the loop is forced inline into a function
            // of the vector's instruction set; clang checks the register's
            // size before inlining, and takes the vector through memory.
#if defined(__clang__)
            if constexpr (width > 1) __asm__("" : "+m"(zero));
#elif defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__)) && !defined(QUORIN_FAST_SANITIZED)
            if constexpr (width > 1) __asm__("" : "+x"(zero));
#endif
            QUORIN_FAST_UNROLL
            for (std::size_t i = 0; i < count; i += width) Store(column + i, zero);
        }

        /// Runs the steps on the `valid` cases from `blockStart`.
        QUORIN_FAST_INLINE static void RunBlock(const Block& block, std::size_t blockStart, std::size_t valid) {
            Steps(block, blockStart, static_cast<unsigned>(Rounded(valid)));
        }

        /// `Run` for cases grouped by class: the blocks of each class in
        /// turn, so that every block holds one class.
        QUORIN_FAST_INLINE static std::uint64_t RunGrouped(const Block& block) {
            T* const registers = block.registers;
            const std::size_t size = block.size;
            const std::size_t stride = block.stride;
            std::uint64_t misses = 0;
            std::size_t groupStart = 0;
            for (std::size_t g = 0; g < block.numGroups; ++g) {
                const std::size_t groupEnd = block.groupEnds[g];
                const unsigned classNumber = block.classNumbers[groupStart];
                for (std::size_t blockStart = groupStart; blockStart < groupEnd; blockStart += size) {
                    const std::size_t valid = groupEnd - blockStart < size ? groupEnd - blockStart : size;
                    RunBlock(block, blockStart, valid);
                    if (block.lastPosition >= blockStart && block.lastPosition < blockStart + valid) {
                        const std::size_t lane = block.lastPosition - blockStart;
                        for (unsigned r = 0; r < block.numRegisters; ++r)
                            block.lastRegisters[r] = registers[r * stride + lane];
                    }
                    misses += ClassMisses(block, valid, classNumber);
                }
                groupStart = groupEnd;
            }
            return misses;
        }

        /// Runs every block and returns the number of misclassified cases;
        /// the registers of the last block stay in place.
        QUORIN_FAST_INLINE static std::uint64_t Run(const Block& block) {
            T* const registers = block.registers;
            const std::size_t size = block.size;
            const std::size_t stride = block.stride;
            const std::size_t numCases = block.numCases;
            const unsigned* const classNumbers = block.classNumbers;
            std::uint64_t misses = 0;
            // As far as any block reaches: fewer cases than a block need
            // fewer zeros.
            const std::size_t reach = numCases < size ? Rounded(numCases) : size;
            for (std::size_t z = 0; z < block.numZeroedOnce; ++z) Zero(registers + block.zeroedOnce[z] * stride, reach);
            if (block.groupEnds != nullptr) return RunGrouped(block);
            for (std::size_t blockStart = 0; blockStart < numCases; blockStart += size) {
                const std::size_t valid = numCases - blockStart < size ? numCases - blockStart : size;
                RunBlock(block, blockStart, valid);
                if (block.margin != nullptr) {
                    // Case by case, in order, as the virtual path adds them.
                    for (std::size_t i = 0; i < valid; ++i)
                        block.margin->AddCase(classNumbers[blockStart + i], registers + i, stride, block.numOutputs);
                    continue;
                }
                if (block.centroid != nullptr) {
                    block.centroid->AddCases(classNumbers + blockStart, registers, stride, valid, block.numOutputs);
                    continue;
                }
                misses += Misses(block, blockStart, valid);
            }
            return misses;
        }
    };

#if defined(QUORIN_FAST_AVX2_COPY)
    __attribute__((target("avx2"), noinline)) static std::uint64_t RunAvx2(const Block& block) {
        return Blocks<32>::Run(block);
    }

    static bool HasAvx2() {
        static const bool available = (__builtin_cpu_init(), __builtin_cpu_supports("avx2") != 0);
        return available;
    }
#endif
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

#undef QUORIN_FAST_SANITIZED
#undef QUORIN_FAST_INLINE
#undef QUORIN_FAST_UNROLL
#undef QUORIN_FAST_BYTES
#undef QUORIN_FAST_AVX2_COPY
