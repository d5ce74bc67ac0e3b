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
// the kernel. One worker looks at a time (more would only fight over the
// lock); a worker that takes a record and leaves more behind wakes the next
// sleeper, so a burst still spreads over the pool.
//
// Lock: the queue's own, innermost (taken for a few instructions).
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
    // Hands the select token on with the chain of ready records its holder
    // found. When a worker is waiting for a record, the token goes to the
    // head (that worker takes it next), the chain but its first record to
    // the tail, and the first record is returned for the caller to dispatch.
    // Otherwise (or for an empty chain) the chain and then the token are
    // appended as by AppendChain; nullptr.
    SEvent* PassToken(SEvent* token, SEvent* first, SEvent* last, unsigned int count);
    // Appends one record without waking anyone (serial queue).
    void AppendOneNoPost(SEvent* ev);
    // Waits for a record and takes it. While many records wait, a few more
    // records (never a token) come along in `more`, linked, for the caller
    // to dispatch next: the workers then meet at the lock a few times less.
    SEvent* Pop(SEvent*& more);
    // Takes the head without waiting, or nullptr.
    SEvent* TakeIfAny();
    // Unlinks everything queued and returns the chain (for teardown).
    SEvent* TakeAll();
    // Records queued now (a figure for monitoring, read without the lock).
    size_t Size() const { return m_count.load(std::memory_order_relaxed); }

private:
    bool append_locked(SEvent* first, SEvent* last, unsigned int count);
    SEvent* take_locked();
    // Sleepers to wake for `count` new records (lock held).
    int wake_count_locked(unsigned int count);
    void wake(int count);
    // Takes the head (lock held); `wake_next` tells whether a sleeper must
    // be woken for the records left behind.
    SEvent* take_for_worker_locked(bool& wake_next, SEvent*& more);

    // Raw pthread objects: the mutex is adaptive (spins briefly when
    // contended) and the condition uses the monotonic clock.
    pthread_mutex_t m_lock;
    pthread_cond_t m_cv;
    SEvent* m_head = nullptr;
    SEvent* m_tail = nullptr;
    std::atomic<unsigned int> m_count{0}; // changed under m_lock
    std::atomic<bool> m_nonempty{false};
    std::atomic<int> m_spinners{0};
    int m_sleepers = 0;
    int m_woken = 0; // sleepers signalled and not yet running
};

} // namespace Quorix
} // namespace Darazad
