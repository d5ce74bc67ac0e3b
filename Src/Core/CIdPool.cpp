/*
 * Hands out negative identifiers that carry their pool's slot, and takes them back for delayed
 * reuse. Released ones wait in a ring, oldest first; GetId draws on it only while more than
 * kReuseAfter wait, and otherwise makes a new one from a falling sequence. One lock guards the
 * ring and the sequence.
 */
#include "Core/CIdPool.h"

#include <Darazad/Ostra/Log.h>

#include <new>

namespace Darazad {
namespace Quorix {

CIdPool::CIdPool(unsigned int slot) : m_pool(new int64_t[kStartCapacity]()), m_slot(slot) {}

CIdPool::~CIdPool() { delete[] m_pool; }

int64_t CIdPool::GetId() {
    int64_t id;
    int64_t min_id;
    unsigned int cap, size, rd, wr;
    {
        Ostra::CGuard g(m_lock);
        if (m_pool_size > kReuseAfter) {
            int64_t old = m_pool[m_read_ptr];
            m_pool[m_read_ptr] = 0;
            m_read_ptr = (m_read_ptr + 1) % m_max_pool_size;
            --m_pool_size;
            // Only the low four bits change, so slot and sequence survive; generation 15 wraps to
            // 0.
            id = (old & ~int64_t(0xF)) | ((old + 1) & 0xF);
        } else {
            // Slot 3 with m_min_id -100 gives (3 - 6400) * 16 = -102352, from which SlotOf reads 3
            // again.
            id = (static_cast<int64_t>(m_slot) + m_min_id * 64) * 16;
            --m_min_id;
        }
        min_id = m_min_id;
        cap = m_max_pool_size;
        size = m_pool_size;
        rd = m_read_ptr;
        wr = m_write_ptr;
    }
    if (id >= 0)
        OSTRA_LOG(Ostra::LOG_ERROR,
                  "this:%p ID_Pool has overflowed! get unexpected ret:[%I64d], idpool state(m_min_id:%I64d, "
                  "m_max_pool_size:%u, m_pool_size:%u, m_read_ptr:%u, m_write_ptr:%u)\n",
                  this, id, min_id, cap, size, rd, wr);
    return id;
}

void CIdPool::ReleaseId(int64_t id) {
    Ostra::CGuard g(m_lock);
    if (m_pool_size >= m_max_pool_size) {
        if (m_max_pool_size >= kMaxCapacity)
            return; // full for good: the identifier is never reused
        // Doubling from 131072 would pass the limit, so the last step goes to 204800.
        unsigned int cap = m_max_pool_size * 2 > kMaxCapacity ? kMaxCapacity : m_max_pool_size * 2;
        int64_t* grown = new (std::nothrow) int64_t[cap]();
        if (!grown)
            return;
        // Unrolls the ring so the oldest identifier lands at index 0 and the reuse order holds.
        for (unsigned int i = 0; i < m_pool_size; ++i)
            grown[i] = m_pool[(m_read_ptr + i) % m_max_pool_size];
        delete[] m_pool;
        m_pool = grown;
        m_read_ptr = 0;
        m_write_ptr = m_max_pool_size;
        m_max_pool_size = cap;
    }
    m_pool[m_write_ptr] = id;
    m_write_ptr = (m_write_ptr + 1) % m_max_pool_size;
    ++m_pool_size;
}

unsigned int CIdPool::Capacity() const {
    Ostra::CGuard g(m_lock);
    return m_max_pool_size;
}

unsigned int CIdPool::Waiting() const {
    Ostra::CGuard g(m_lock);
    return m_pool_size;
}

} // namespace Quorix
} // namespace Darazad
