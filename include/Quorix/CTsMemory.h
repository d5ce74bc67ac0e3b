#pragma once

#include <Quorix/Export.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace Darazad {
namespace Ostra {
class CMutex;
}

namespace Quorix {

/// Size-class memory pools: one process-wide pool, shared under a lock, and
/// one private pool per reactor thread, used without a lock.
///
/// Freed blocks are kept on per-class free lists up to a cap per class and
/// handed out again. A block remembers only its class, so it may be freed
/// into any pool, on any thread.
///
/// Requests:
/// - 1 to 229376 bytes are rounded up to one of 45 classes; larger requests
///   get a heap block of exactly their size that no pool keeps.
/// - 0 bytes is served as 1 byte (the 8-byte class), so every successful
///   call returns a distinct, freeable block.
/// - More than UINT_MAX - 16 bytes fails (null): the block with its header
///   must stay measurable in 32 bits.
///
/// Every address handed out is aligned to alignof(std::max_align_t). Blocks
/// stay valid when their pool is destroyed. Freeing through a pool that is
/// gone (Free() before CreateMemPool() or after DestroyMemPool(), TsFree()
/// on a thread without a pool) leaves the block unfreed; it can still be
/// freed later through a live pool.
class QUORIX_EXPORT CTsMemory {
public:
    /// Gives the calling thread its pool (a thread that has one keeps it)
    /// and makes sure the shared pool exists. Reactor workers call it when
    /// they start; a thread that ends without DestroyThreadMemPool() has its
    /// pool released at its exit.
    static void CreateMemPool();
    /// Releases the calling thread's pool and the blocks it keeps.
    static void DestroyThreadMemPool();
    /// Releases the thread-pool slot and the shared pool (library teardown,
    /// once no thread uses its pool any more).
    static void DestroyMemPool();
    /// Brings the state back to the one at load: no shared pool, no slot.
    /// Anything left over is released rather than leaked.
    static void InitStaticVal();

    /// A block from the shared pool, under its lock.
    /// @param n bytes wanted.
    /// @return the block, or null (too large, or out of memory).
    static void* Malloc(unsigned int n);
    /// Returns a block to the shared pool.
    /// @param block a block from any pool; null does nothing.
    static void Free(void* block);
    /// A block from the calling thread's pool, without a lock; without a
    /// pool, an unclassed heap block.
    /// @param n bytes wanted.
    /// @return the block, or null.
    static void* TsMalloc(unsigned int n);
    /// Returns a block to the calling thread's pool; without a pool it logs
    /// and keeps the block.
    /// @param block a block from any pool; null does nothing.
    static void TsFree(void* block);

private:
    friend class CTsMemoryInspector; // lets the unit tests read the tables

    // Sits in front of every address handed out; its size keeps that address
    // aligned like any heap block.
    struct alignas(alignof(std::max_align_t)) mem_block {
        uint32_t m_class; // UNCLASSED for a block of no class
        uint32_t m_size;  // block size of the class; the request when unclassed
        mem_block* m_next; // free-list link
    };

    struct mem_head {
        uint16_t m_max;   // free blocks kept at most
        uint16_t m_count; // free blocks held
        uint32_t m_size;  // block size of the class
        mem_block* m_head;
        mem_block* m_tail;
    };

    static constexpr unsigned int CLASS_COUNT = 46; // the last entry ends the table
    static constexpr uint32_t UNCLASSED = 0xFFFFFFFFu;
    static constexpr unsigned int LARGEST_CLASSED = 229376;
    static constexpr long NO_KEY = -1;

    // `pool` is read only while the lock is held (when `locked`), so the
    // shared pool can be passed as the member itself.
    static void* do_malloc(mem_head* const& pool, unsigned int n, bool locked);
    static void do_free(mem_head* const& pool, void* block, bool locked);
    static uint32_t get_index(unsigned int n);
    static void free_mem_key(mem_head* pool);
    static mem_head* new_pool(const char* caller);
    static mem_head* thread_pool();
    static mem_block* take_block(mem_head& head);
    static bool keep_block(mem_head& head, mem_block* block);

    static const mem_head m_mem_template[CLASS_COUNT];
    static mem_head* m_mem_pool;
    // The thread-local slot (a pthread key) holding each thread's pool, or
    // NO_KEY while unallocated; read without a lock by TsMalloc and TsFree.
    static std::atomic<long> mem_pool_key;
    static Ostra::CMutex m_pool_mutex;
    static Ostra::CMutex m_key_mutex;
};

} // namespace Quorix
} // namespace Darazad
