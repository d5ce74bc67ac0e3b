#pragma once

#include "Core/SEvent.h"

#include <atomic>
#include <cstddef>
#include <pthread.h>

namespace Darazad {
namespace Quorix {

// FIFO of records taken by a pool's workers. A worker that finds it empty
// looks again for a short while before it sleeps, and a push wakes a
// sleeper only when no worker is looking: under load neither side enters
// the kernel.
class CEventQueue {
public:
    CEventQueue();
    ~CEventQueue();
    CEventQueue(const CEventQueue&) = delete;
    CEventQueue& operator=(const CEventQueue&) = delete;

    // Appends one record and wakes a worker if one must be woken.
    void Push(SEvent* ev);
    // Appends a linked chain (first .. last, `count` records).
    void AppendChain(SEvent* first, SEvent* last, unsigned int count);
    // Appends a chain without waking anyone (serial queue).
    void AppendChainNoPost(SEvent* first, SEvent* last);
    // Waits for a record and takes it.
    SEvent* Pop();
    // Takes the head without waiting, or nullptr.
    SEvent* TakeIfAny();
    // Unlinks everything queued and returns the chain (for teardown).
    SEvent* TakeAll();
    // Records queued now (a figure for monitoring, read without the lock).
    size_t Size() const { return m_size.load(std::memory_order_relaxed); }

private:
    bool append_locked(SEvent* first, SEvent* last, size_t count);
    SEvent* take_locked();

    // Raw pthread objects: the mutex is adaptive (spins briefly when
    // contended) and the condition uses the monotonic clock.
    pthread_mutex_t m_lock;
    pthread_cond_t m_cv;
    SEvent* m_head = nullptr;
    SEvent* m_tail = nullptr;
    std::atomic<bool> m_nonempty{false};
    std::atomic<size_t> m_size{0}; // changed under m_lock
    std::atomic<int> m_spinners{0};
    int m_sleepers = 0;
};

} // namespace Quorix
} // namespace Darazad
