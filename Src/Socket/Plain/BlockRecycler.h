#pragma once

#include <cstddef>
#include <mutex>
#include <new>

namespace Darazad {
namespace Quorix {

// Recycles the equal-size blocks of one node-based container (the map
// nodes, the shared records) instead of giving them back to malloc: one
// block per connection came and went on whichever thread accepted or closed
// it, and the allocator's per-thread arenas kept a little more of each
// pass (RSS crept with every replaced connection). A recycler grows to the
// most blocks ever in use at once and keeps them for the process's life.
//
// Blocks of another size (a rebound allocator of the same container) go
// straight to operator new. Not locked: the owner serialises every call
// (its own lock, or the container's, held around them).
class CBlockRecycler {
public:
    CBlockRecycler() = default;
    ~CBlockRecycler() {
        while (Spare* s = m_spare) {
            m_spare = s->next;
            ::operator delete(s);
        }
    }
    CBlockRecycler(const CBlockRecycler&) = delete;
    CBlockRecycler& operator=(const CBlockRecycler&) = delete;

    void* Take(size_t size) {
        if (!ours(size))
            return ::operator new(size);
        if (Spare* s = m_spare) {
            m_spare = s->next;
            return s;
        }
        return ::operator new(m_size);
    }
    void Give(void* block, size_t size) {
        if (!ours(size)) {
            ::operator delete(block);
            return;
        }
        m_spare = new (block) Spare{m_spare};
    }

private:
    struct Spare {
        Spare* next;
    };
    // The first size asked for is the one recycled.
    bool ours(size_t size) {
        if (size < sizeof(Spare))
            size = sizeof(Spare);
        if (m_size == 0)
            m_size = size;
        return size == m_size;
    }

    Spare* m_spare = nullptr;
    size_t m_size = 0;
};

// A CBlockRecycler with a lock of its own, for blocks freed where no
// container lock is held (the last owner of a shared record drops it).
class CLockedBlockRecycler {
public:
    void* Take(size_t size) {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_blocks.Take(size);
    }
    void Give(void* block, size_t size) {
        std::lock_guard<std::mutex> guard(m_lock);
        m_blocks.Give(block, size);
    }

private:
    std::mutex m_lock;
    CBlockRecycler m_blocks;
};

// The allocator of a container or shared record whose blocks go through
// recycler `R` (CBlockRecycler or CLockedBlockRecycler).
template <typename T, typename R>
class RecyclingAllocator {
public:
    using value_type = T;

    explicit RecyclingAllocator(R* recycler) : m_recycler(recycler) {}
    template <typename U>
    RecyclingAllocator(const RecyclingAllocator<U, R>& other) : m_recycler(other.recycler()) {}

    T* allocate(size_t n) { return static_cast<T*>(m_recycler->Take(n * sizeof(T))); }
    void deallocate(T* p, size_t n) { m_recycler->Give(p, n * sizeof(T)); }

    R* recycler() const { return m_recycler; }
    template <typename U>
    bool operator==(const RecyclingAllocator<U, R>& other) const {
        return m_recycler == other.recycler();
    }
    template <typename U>
    bool operator!=(const RecyclingAllocator<U, R>& other) const {
        return m_recycler != other.recycler();
    }

private:
    R* m_recycler;
};

} // namespace Quorix
} // namespace Darazad
