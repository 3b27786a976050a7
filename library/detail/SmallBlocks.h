#pragma once

#include <cstddef>
#include <new>

// Under the address sanitizer every object keeps its own allocation, so
// that a use after deletion is still reported.
#if defined(__SANITIZE_ADDRESS__)
#define QUORIN_SMALL_BLOCKS_OFF 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QUORIN_SMALL_BLOCKS_OFF 1
#endif
#endif

namespace Quorin {
namespace detail {

/// Storage for the many small objects a program is made of (instructions,
/// their operations and arguments): freed blocks are kept on a list per size
/// class and per thread and handed out again, which spares the general
/// allocator most of a generation's copies and deletions. Each block is an
/// allocation of its own, so a block freed on another thread than the one
/// that made it is simply kept there. A list holds at most `maxKept` blocks,
/// enough for a generation of long programs: handing hundreds of thousands
/// of blocks back each generation makes the general allocator sort them again
/// and again. The rest go back to it, as do all blocks when their thread
/// ends.
class SmallBlocks {
public:
    static constexpr std::size_t granule = 16;
    static constexpr std::size_t classes = 8;  ///< blocks of 16, 32, ..., 128 bytes
    static constexpr unsigned maxKept = 1u << 22;

    static void* Allocate(std::size_t size) {
#if !defined(QUORIN_SMALL_BLOCKS_OFF)
        if (size != 0 && size <= granule * classes) {
            // Every block of a class has the class's full size, wherever it
            // ends up.
            const std::size_t c = (size - 1) / granule;
            State& state = Local();
            if (!state.ended) {
                if (Node* node = state.heads[c]) {
                    state.heads[c] = node->next;
                    --state.counts[c];
                    // Freed blocks are mostly out of the cache by now: the
                    // next one is fetched while this one is put to use.
                    Prefetch(node->next);
                    return node;
                }
                if (!state.started) Start(state);
            }
            return ::operator new((c + 1) * granule);
        }
#endif
        return ::operator new(size);
    }

    static void Release(void* block, std::size_t size) noexcept {
        if (block == nullptr) return;
#if !defined(QUORIN_SMALL_BLOCKS_OFF)
        if (size != 0 && size <= granule * classes) {
            State& state = Local();
            const std::size_t c = (size - 1) / granule;
            if (!state.ended && state.started && state.counts[c] < maxKept) {
                Node* node = static_cast<Node*>(block);
                node->next = state.heads[c];
                state.heads[c] = node;
                ++state.counts[c];
                return;
            }
        }
#else
        (void)size;
#endif
        ::operator delete(block);
    }

    /// A hint that `address` will soon be read and written.
    static void Prefetch(const void* address) noexcept {
#if defined(__GNUC__)
        __builtin_prefetch(address, 1);
#else
        (void)address;
#endif
    }

private:
    struct Node {
        Node* next;
    };

    /// Trivial, so that reaching it costs no guard; `Ender` empties it when
    /// the thread ends.
    struct State {
        Node* heads[classes];
        unsigned counts[classes];
        bool started;
        bool ended;
    };

    struct Ender {
        ~Ender() {
            State& state = Local();
            for (std::size_t c = 0; c < classes; ++c) {
                while (Node* node = state.heads[c]) {
                    state.heads[c] = node->next;
                    ::operator delete(node);
                }
                state.counts[c] = 0;
            }
            state.ended = true;
        }
    };

    static State& Local() {
        thread_local State state;
        return state;
    }

    static void Start(State& state) {
        thread_local Ender ender;
        (void)ender;
        state.started = true;
    }
};

}  // namespace detail
}  // namespace Quorin

/// Class allocation functions of the library's small parts: the blocks
/// above, and the general allocator for a derived class that needs more
/// alignment.
#define QUORIN_SMALL_BLOCK_ALLOCATION                                                                     \
    static void* operator new(std::size_t size) { return ::Quorin::detail::SmallBlocks::Allocate(size); } \
    static void operator delete(void* block, std::size_t size) noexcept {                                 \
        ::Quorin::detail::SmallBlocks::Release(block, size);                                              \
    }                                                                                                     \
    static void* operator new(std::size_t size, std::align_val_t alignment) {                             \
        return ::operator new(size, alignment);                                                           \
    }                                                                                                     \
    static void operator delete(void* block, std::size_t, std::align_val_t alignment) noexcept {          \
        ::operator delete(block, alignment);                                                              \
    }                                                                                                     \
    static void* operator new(std::size_t, void* place) noexcept { return place; }                        \
    static void operator delete(void*, void*) noexcept {}
