/*
 * Keeps freed memory blocks on free lists by size class so that later requests can skip the C
 * heap. Malloc and Free share one pool under m_pool_mutex; a thread that calls CreateMemPool also
 * gets a pool of its own, found through a pthread key, which TsMalloc and TsFree use without a
 * lock. Both pairs run through do_malloc and do_free. A header in front of each block records its
 * class and size, so a free needs only the address.
 */
#include <Quorix/CTsMemory.h>

#include <Darazad/Ostra/Log.h>
#include <Darazad/Ostra/Mutex.h>

#include <cstdlib>
#include <cstring>
#include <pthread.h>

namespace Darazad {
namespace Quorix {

using Ostra::CGuard;

// Columns: free blocks kept at most, held, block size, list head, list tail.
const CTsMemory::mem_head CTsMemory::m_mem_template[CTsMemory::CLASS_COUNT] = {
    // 0 to 15: steps of 8 bytes
    {2048, 0, 8, nullptr, nullptr},       {2048, 0, 16, nullptr, nullptr},     {2048, 0, 24, nullptr, nullptr},
    {2048, 0, 32, nullptr, nullptr},      {2048, 0, 40, nullptr, nullptr},     {2048, 0, 48, nullptr, nullptr},
    {2048, 0, 56, nullptr, nullptr},      {2048, 0, 64, nullptr, nullptr},     {2048, 0, 72, nullptr, nullptr},
    {2048, 0, 80, nullptr, nullptr},      {2048, 0, 88, nullptr, nullptr},     {2048, 0, 96, nullptr, nullptr},
    {2048, 0, 104, nullptr, nullptr},     {2048, 0, 112, nullptr, nullptr},    {2048, 0, 120, nullptr, nullptr},
    {2048, 0, 128, nullptr, nullptr},
    // 16 to 20
    {2048, 0, 256, nullptr, nullptr},     {2048, 0, 512, nullptr, nullptr},    {4096, 0, 1500, nullptr, nullptr},
    {2048, 0, 4096, nullptr, nullptr},    {2048, 0, 8192, nullptr, nullptr},
    // 21 to 34: steps of 4096 bytes
    {128, 0, 12288, nullptr, nullptr},    {128, 0, 16384, nullptr, nullptr},   {128, 0, 20480, nullptr, nullptr},
    {128, 0, 24576, nullptr, nullptr},    {128, 0, 28672, nullptr, nullptr},   {128, 0, 32768, nullptr, nullptr},
    {128, 0, 36864, nullptr, nullptr},    {128, 0, 40960, nullptr, nullptr},   {128, 0, 45056, nullptr, nullptr},
    {128, 0, 49152, nullptr, nullptr},    {128, 0, 53248, nullptr, nullptr},   {128, 0, 57344, nullptr, nullptr},
    {128, 0, 61440, nullptr, nullptr},    {128, 0, 65536, nullptr, nullptr},
    // 35 to 44: steps of 16384 bytes
    {128, 0, 81920, nullptr, nullptr},    {128, 0, 98304, nullptr, nullptr},   {64, 0, 114688, nullptr, nullptr},
    {64, 0, 131072, nullptr, nullptr},    {64, 0, 147456, nullptr, nullptr},   {64, 0, 163840, nullptr, nullptr},
    {64, 0, 180224, nullptr, nullptr},    {64, 0, 196608, nullptr, nullptr},   {64, 0, 212992, nullptr, nullptr},
    {64, 0, 229376, nullptr, nullptr},
    // end of table, never used
    {0, 0, 0, nullptr, nullptr},
};

CTsMemory::mem_head* CTsMemory::m_mem_pool = nullptr;
std::atomic<long> CTsMemory::mem_pool_key{CTsMemory::NO_KEY};
Ostra::CMutex CTsMemory::m_pool_mutex;
// Where both locks are held, this one is taken before m_pool_mutex; the reverse order could
// deadlock.
Ostra::CMutex CTsMemory::m_key_mutex;

// Creates only what is absent, so each thread can call it for its own pool while the key and the
// shared pool are made once. Holding m_key_mutex to the end keeps DestroyMemPool from deleting the
// key before pthread_setspecific uses it.
void CTsMemory::CreateMemPool() {
    CGuard key_guard(m_key_mutex);
    long key = mem_pool_key.load(std::memory_order_relaxed);
    if (key == NO_KEY) {
        pthread_key_t created;
        // A thread that ends still holding its pool gets it released here.
        int err = pthread_key_create(&created, [](void* pool) { free_mem_key(static_cast<mem_head*>(pool)); });
        if (err != 0) {
            OSTRA_LOG(Ostra::LOG_WARN, "%s :pthread_key_create failed! error:%d, %s\n",
                      "Darazad::Quorix::CTsMemory::CreateMemPool", err, strerror(err));
        } else {
            key = static_cast<long>(created);
            mem_pool_key.store(key, std::memory_order_release);
        }
    }
    if (key != NO_KEY && thread_pool() == nullptr) {
        mem_head* pool = new_pool("Darazad::Quorix::CTsMemory::CreateMemPool");
        if (pool != nullptr) {
            int err = pthread_setspecific(static_cast<pthread_key_t>(key), pool);
            if (err != 0) {
                OSTRA_LOG(Ostra::LOG_WARN, "%s :pthread_setspecific failed! error:%d, %s\n",
                          "Darazad::Quorix::CTsMemory::CreateMemPool", err, strerror(err));
                // The pool never reached the thread's slot, so the key's destructor would not
                // release it.
                free_mem_key(pool);
            }
        }
    }
    CGuard pool_guard(m_pool_mutex);
    if (m_mem_pool == nullptr)
        m_mem_pool = new_pool("Darazad::Quorix::CTsMemory::CreateMemPool");
}

void CTsMemory::DestroyThreadMemPool() {
    mem_head* pool = thread_pool();
    if (pool == nullptr)
        return;
    // Emptying the slot first keeps the key's destructor from releasing the same pool again when
    // the thread ends.
    pthread_setspecific(static_cast<pthread_key_t>(mem_pool_key.load(std::memory_order_acquire)), nullptr);
    free_mem_key(pool);
}

// Threads should have ended or called DestroyThreadMemPool before this: pthread_key_delete runs no
// destructors, and without the key thread_pool cannot find their pools.
void CTsMemory::DestroyMemPool() {
    CGuard key_guard(m_key_mutex);
    long key = mem_pool_key.exchange(NO_KEY, std::memory_order_acq_rel);
    if (key != NO_KEY)
        pthread_key_delete(static_cast<pthread_key_t>(key));
    mem_head* pool;
    {
        // Once detached under the lock, the pool is out of reach of do_malloc and do_free, so its
        // lists can be emptied without blocking them.
        CGuard pool_guard(m_pool_mutex);
        pool = m_mem_pool;
        m_mem_pool = nullptr;
    }
    if (pool != nullptr)
        free_mem_key(pool);
}

void CTsMemory::InitStaticVal() { DestroyMemPool(); }

void* CTsMemory::Malloc(unsigned int n) { return do_malloc(m_mem_pool, n, true); }

void CTsMemory::Free(void* block) {
    if (block != nullptr)
        do_free(m_mem_pool, block, true);
}

void* CTsMemory::TsMalloc(unsigned int n) {
    mem_head* pool = thread_pool();
    return do_malloc(pool, n, false);
}

void CTsMemory::TsFree(void* block) {
    if (block == nullptr)
        return;
    mem_head* pool = thread_pool();
    if (pool == nullptr) {
        OSTRA_LOG(Ostra::LOG_WARN, "%s :TsFree falid! pool:%p\n", "Darazad::Quorix::CTsMemory::TsFree",
                  static_cast<void*>(pool));
        return;
    }
    // The block joins this thread's list even when another thread allocated it: the header names a
    // class, not a pool.
    do_free(pool, block, false);
}

// The pool comes by reference because the shared pointer may change until m_pool_mutex is held; a
// copy made by the caller could name a pool that DestroyMemPool has already freed.
void* CTsMemory::do_malloc(mem_head* const& pool, unsigned int n, bool locked) {
    // get_index computes n - 1, which would wrap for zero.
    if (n == 0)
        n = 1;
    if (n > UINT32_MAX - sizeof(mem_block)) {
        OSTRA_LOG(Ostra::LOG_WARN, "%s :malloc falid!\n", "Darazad::Quorix::CTsMemory::do_malloc");
        return nullptr;
    }
    uint32_t cls = UNCLASSED;
    uint32_t size = n;
    mem_block* block = nullptr;
    if (n <= LARGEST_CLASSED) {
        if (locked)
            m_pool_mutex.enter();
        if (pool != nullptr) {
            cls = get_index(n);
            // A fresh block gets the full class size, not n, since it may later serve any request
            // of its class: 100 bytes gives class 12 and 104 bytes.
            size = m_mem_template[cls].m_size;
            block = take_block(pool[cls]);
        }
        if (locked)
            m_pool_mutex.leave();
    }
    if (block == nullptr) {
        block = static_cast<mem_block*>(std::malloc(sizeof(mem_block) + size));
        if (block == nullptr) {
            OSTRA_LOG(Ostra::LOG_WARN, "%s :malloc falid!\n", "Darazad::Quorix::CTsMemory::do_malloc");
            return nullptr;
        }
        // Written once: a recycled block still carries the right values, as it can only have
        // joined the list of its own class.
        block->m_class = cls;
        block->m_size = size;
        block->m_next = nullptr;
    }
    return block + 1;
}

void CTsMemory::do_free(mem_head* const& pool, void* p, bool locked) {
    mem_block* block = static_cast<mem_block*>(p) - 1;
    OSTRA_ASSERT(block->m_class == UNCLASSED ||
                 (block->m_class < CLASS_COUNT - 1 && block->m_size == m_mem_template[block->m_class].m_size));
    bool gone;
    bool kept = false;
    if (locked)
        m_pool_mutex.enter();
    gone = pool == nullptr;
    if (!gone && block->m_class != UNCLASSED)
        kept = keep_block(pool[block->m_class], block);
    if (locked)
        m_pool_mutex.leave();
    if (!gone && !kept)
        std::free(block);
}

// Each divisor is the step of its range, and the added constant lines the result up with
// m_mem_template: 5000 gives 4999 / 4096 + 19 = 20 (8192 bytes), 70000 gives 69999 / 16384 + 31 =
// 35 (81920 bytes). The table and these bounds must change together.
uint32_t CTsMemory::get_index(unsigned int n) {
    if (n <= 128)
        return (n - 1) / 8;
    if (n <= 256)
        return 16;
    if (n <= 512)
        return 17;
    if (n <= 1500)
        return 18;
    if (n <= 65536)
        return (n - 1) / 4096 + 19;
    if (n <= LARGEST_CLASSED)
        return (n - 1) / 16384 + 31;
    return UNCLASSED;
}

void CTsMemory::free_mem_key(mem_head* pool) {
    for (unsigned int cls = 0; cls < CLASS_COUNT; ++cls) {
        while (mem_block* block = take_block(pool[cls]))
            std::free(block);
    }
    std::free(pool);
}

CTsMemory::mem_head* CTsMemory::new_pool(const char* caller) {
    auto* pool = static_cast<mem_head*>(std::malloc(sizeof(m_mem_template)));
    if (pool == nullptr) {
        OSTRA_LOG(Ostra::LOG_WARN, "%s :malloc falid!\n", caller);
        return nullptr;
    }
    std::memcpy(pool, m_mem_template, sizeof(m_mem_template));
    return pool;
}

CTsMemory::mem_head* CTsMemory::thread_pool() {
    long key = mem_pool_key.load(std::memory_order_acquire);
    if (key == NO_KEY)
        return nullptr;
    return static_cast<mem_head*>(pthread_getspecific(static_cast<pthread_key_t>(key)));
}

CTsMemory::mem_block* CTsMemory::take_block(mem_head& head) {
    mem_block* block = head.m_head;
    if (block == nullptr)
        return nullptr;
    head.m_head = block->m_next;
    // keep_block recognises an empty list by its null tail; a stale tail would make it append to a
    // block already handed out.
    if (head.m_head == nullptr)
        head.m_tail = nullptr;
    --head.m_count;
    block->m_next = nullptr;
    return block;
}

// Appends at the tail while take_block takes from the head, so the block idle longest is reused
// first. The limit bounds idle memory: class 44 keeps at most 64 blocks of 229376 bytes, 14 MiB
// without headers.
bool CTsMemory::keep_block(mem_head& head, mem_block* block) {
    if (head.m_count >= head.m_max)
        return false;
    block->m_next = nullptr;
    if (head.m_tail != nullptr)
        head.m_tail->m_next = block;
    else
        head.m_head = block;
    head.m_tail = block;
    ++head.m_count;
    return true;
}

} // namespace Quorix
} // namespace Darazad
