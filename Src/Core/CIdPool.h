#pragma once

#include <Darazad/Ostra/Mutex.h>

#include <cstdint>

namespace Darazad {
namespace Quorix {

// Identifier allocator of one pool slot. Identifiers are negative: bits 0-3
// a generation, bits 4-9 the slot, the rest a negative sequence. A released
// identifier comes back only after more than 1024 others were released after
// it, with the next generation.
class CIdPool {
public:
    explicit CIdPool(unsigned int slot);
    ~CIdPool();
    CIdPool(const CIdPool&) = delete;
    CIdPool& operator=(const CIdPool&) = delete;

    int64_t GetId();
    void ReleaseId(int64_t id);

    static unsigned int SlotOf(int64_t id) { return static_cast<unsigned int>((id >> 4) & 63); }

    // State, for tests and the overflow report.
    unsigned int Capacity() const;
    unsigned int Waiting() const;

    static constexpr unsigned int kStartCapacity = 2048;
    static constexpr unsigned int kMaxCapacity = 204800;
    static constexpr unsigned int kReuseAfter = 1024;

private:
    unsigned int m_max_pool_size = kStartCapacity;
    mutable Ostra::CMutex m_lock;
    int64_t* m_pool;
    unsigned int m_read_ptr = 0;
    unsigned int m_write_ptr = 0;
    unsigned int m_pool_size = 0;
    int64_t m_min_id = -100;
    unsigned int m_slot;
};

} // namespace Quorix
} // namespace Darazad
