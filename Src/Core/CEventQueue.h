#pragma once

#include "Core/SEvent.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <pthread.h>

namespace Darazad {
namespace Quorix {

// FIFO of records taken by a pool's workers. A worker with nothing to take
// does not sleep on the queue: it waits for sockets in the pool's epoll set
// (CMultiplexer), so readiness wakes the worker that runs the callback. The
// queue only counts those idle workers and tells whoever appends records
// whether one must be woken through the set's wake channel: when some worker
// is idle and no wake is on its way already. A worker that takes a record and
// leaves more behind is told the same, so a burst still spreads over the pool.
//
// A single record is appended without the lock: it is pushed onto an inbox
// (a lock-free stack) that whoever holds the lock next moves, oldest first,
// behind the records already queued, so posters never wait for takers nor
// for each other. Order stays that of the appends. A worker going idle
// counts itself first and looks for records after (an appender counts its
// records first and reads the idle workers after), so one of the two always
// sees the other; with nothing queued a worker goes idle without the lock.
//
// Lock: the queue's own, innermost (taken for a few instructions); Push takes
// none.
class CEventQueue {
public:
    CEventQueue();
    ~CEventQueue();
    CEventQueue(const CEventQueue&) = delete;
    CEventQueue& operator=(const CEventQueue&) = delete;

    // Appends one record, without the lock (a chain first .. last of `count`
    // records, under it). True when the caller must wake an idle worker
    // (CMultiplexer::Wake).
    [[nodiscard]] bool Push(SEvent* ev);
    [[nodiscard]] bool AppendChain(SEvent* first, SEvent* last, unsigned int count);
    // As AppendChain for records a socket wait found: they wake an idle
    // worker even while a taker of cheap records is at work.
    [[nodiscard]] bool AppendReady(SEvent* first, SEvent* last, unsigned int count);
    // Appends one record without any wake (serial queue).
    void AppendOneNoPost(SEvent* ev);

    // What a worker takes.
    struct Taken {
        SEvent* ev = nullptr;   // nullptr: the queue was empty and the worker now counts as idle
        SEvent* more = nullptr; // while many records wait, a few more (never a token), linked
        bool wake = false;      // records are left behind: wake an idle worker
        bool look = false;      // every worker has been taking records for a while: look at the sockets first
    };
    // What the queue keeps per worker, in the worker (its last take).
    struct Taker {
        bool from_queue = false; // the last record came from the queue
        uint64_t since = 0;      // Stamp when it was taken
        unsigned int count = 0;  // records taken then
        bool cheap = false;      // they took under kCheapCycles each
        bool posted = false;     // the last was posted (message, timer, token), not a ready socket
    };
    // Takes the head for worker `me`. With the queue empty the worker counts
    // as idle from here on: it must wait for sockets (or the wake channel)
    // and call Woken when that wait returns. A worker whose last record was
    // posted to the queue first looks again for a short while, one worker at
    // a time, as more may follow; one whose last record was a ready socket
    // does not (the next readiness comes through the wait anyway), so
    // connections cost no spinning. While a worker whose last records took
    // under kCheapCycles each is taking more (it took one within
    // kStallCycles), queued records wake nobody and another worker of cheap
    // records leaves them to it (goes idle): a second taker of cheap records
    // only fights over the lock and the handlers, and the first is back
    // within microseconds (one that stalls holds the others back for
    // kStallCycles at most while records keep coming). A second taker would
    // not drain them faster, so a flood beyond what one taker manages waits
    // in the queue rather than slowing the posters down at its lock.
    Taken Take(Taker& me);
    // An idle worker returned from its wait.
    void Woken() { m_idle.fetch_sub(1, std::memory_order_relaxed); }
    // Workers counted idle now, waiting for sockets or about to (read
    // without the lock).
    int Idle() const { return m_idle.load(std::memory_order_relaxed); }
    // A worker's wait consumed the wake channel's signal. A worker about to
    // `dispatch` a record of its own passes the wake on when records wait
    // and a worker is idle (true: the caller wakes one), so a queued record
    // never waits behind that callback.
    [[nodiscard]] bool SignalTaken(bool dispatch);

    // Takes the head without waiting, or nullptr.
    SEvent* TakeIfAny();
    // Unlinks everything queued and returns the chain (for teardown).
    SEvent* TakeAll();
    // Records queued now, inbox included (a figure for monitoring, read
    // without the lock; a Push on its way may already count).
    size_t Size() const { return m_count.load(std::memory_order_relaxed); }

    // Processor cycle count (a cheap clock for the figures below).
    static uint64_t Stamp();
    static constexpr uint64_t kCheapCycles = 4000;    // about 1 to 2 us
    static constexpr uint64_t kStallCycles = 100000; // about 30 to 50 us

private:
    void append_locked(SEvent* first, SEvent* last, unsigned int count);
    // Moves what the inbox holds behind the queued records (lock held).
    void splice_inbox_locked();
    bool has_records_locked() const;
    SEvent* take_locked();
    // Takes the head with what comes along (Taken); false when empty (lock held).
    bool take_for_worker_locked(Taken& t, Taker& me, uint64_t now);
    // Counts the worker idle without the lock when nothing is queued or
    // pushed; false when the lock is needed.
    bool idle_if_empty(Taker& me);
    void go_idle_locked(Taker& me);
    // Goes idle, unless a record pushed meanwhile is there to take (into t).
    void idle_or_take_locked(Taken& t, Taker& me);
    // Whether to wake an idle worker for records just left in the queue; a
    // wake decided here is on its way until the signal is consumed (with or
    // without the lock). `hold` lets a taker of cheap records at work keep them.
    bool wake_decide(bool hold = true);

    // Raw pthread mutex: adaptive (spins briefly when contended).
    pthread_mutex_t m_lock;
    SEvent* m_head = nullptr;
    SEvent* m_tail = nullptr;
    // Records pushed without the lock, newest first (the records' m_next).
    alignas(64) std::atomic<SEvent*> m_inbox{nullptr};
    // Raised before a record is queued, lowered under m_lock when one is
    // taken: 0 means nothing queued nor pushed.
    std::atomic<unsigned int> m_count{0};
    // Workers waiting for sockets: raised by a worker going idle, lowered by
    // it returning from its wait or finding a record after all (a stale,
    // higher figure costs at most one needless wake).
    std::atomic<int> m_idle{0};
    // A wake signal written and not yet consumed: set by whoever decided the
    // wake (one of them, by exchange), cleared by the worker that consumed it.
    std::atomic<bool> m_wake_pending{false};
    std::atomic<int> m_spinners{0}; // workers looking before they go idle (0 or 1), changed under m_lock
    unsigned int m_takes = 0;       // records taken since the sockets were last looked at (under m_lock)
    // The worker taking cheap records and the Stamp of its last take: written
    // under m_lock, read by posters without it.
    std::atomic<const Taker*> m_cheap_taker{nullptr};
    std::atomic<uint64_t> m_cheap_stamp{0};
};

} // namespace Quorix
} // namespace Darazad
