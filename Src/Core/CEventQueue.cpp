#include "Core/CEventQueue.h"

#include "Core/CpuRelax.h"

#include <chrono>

namespace Darazad {
namespace Quorix {

namespace {

// A worker whose last records were cheap takes up to kBatch at once while at
// least kBatchFrom wait. Costlier ones (a socket callback's system calls)
// gain nothing from a batch: the rest of it waits behind each one while
// other workers may find the queue empty.
constexpr unsigned int kBatch = 8;
constexpr unsigned int kBatchFrom = 32;
// While no worker waits for sockets, the taker of every kLookEvery-th record
// looks at them first, so a steady flood of queued work cannot starve them.
constexpr unsigned int kLookEvery = 64;
constexpr int kSpinRounds = 200;

bool is_token(const SEvent* ev) { return ev->m_key == EVENT_KEY_SERIAL_TOKEN; }

// Holds a pthread mutex for a scope.
class Locked {
public:
    explicit Locked(pthread_mutex_t& m) : m_m(m) { pthread_mutex_lock(&m_m); }
    ~Locked() { pthread_mutex_unlock(&m_m); }
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;

private:
    pthread_mutex_t& m_m;
};

} // namespace

CEventQueue::CEventQueue() {
    pthread_mutexattr_t ma;
    pthread_mutexattr_init(&ma);
    pthread_mutexattr_settype(&ma, PTHREAD_MUTEX_ADAPTIVE_NP);
    pthread_mutex_init(&m_lock, &ma);
    pthread_mutexattr_destroy(&ma);
}

CEventQueue::~CEventQueue() { pthread_mutex_destroy(&m_lock); }

bool CEventQueue::Push(SEvent* ev) {
    if (!ev)
        return false;
    // seq_cst: before the idle workers are read (idle_if_empty).
    m_count.fetch_add(1, std::memory_order_seq_cst);
    SEvent* head = m_inbox.load(std::memory_order_relaxed);
    do {
        ev->m_next = head;
    } while (!m_inbox.compare_exchange_weak(head, ev, std::memory_order_seq_cst, std::memory_order_relaxed));
    // Read after the push: a worker that counted itself idle before it is
    // seen here; one that counts itself after sees the record.
    return wake_decide();
}

bool CEventQueue::AppendChain(SEvent* first, SEvent* last, unsigned int count) {
    if (!first)
        return false;
    Locked g(m_lock);
    append_locked(first, last, count);
    return wake_decide();
}

bool CEventQueue::AppendReady(SEvent* first, SEvent* last, unsigned int count) {
    if (!first)
        return false;
    Locked g(m_lock);
    append_locked(first, last, count);
    return wake_decide(false);
}

void CEventQueue::AppendOneNoPost(SEvent* ev) {
    if (!ev)
        return;
    Locked g(m_lock);
    append_locked(ev, ev, 1);
}

uint64_t CEventQueue::Stamp() {
#if defined(__x86_64__) || defined(__i386__)
    return __builtin_ia32_rdtsc();
#else
    return static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
#endif
}

CEventQueue::Taken CEventQueue::Take(Taker& me) {
    const uint64_t now = Stamp();
    const bool may_spin = me.from_queue && me.posted;
    // Measured over the last take; after an idle spell, as it was then.
    const bool cheap = me.from_queue ? now - me.since < kCheapCycles * static_cast<uint64_t>(me.count) : me.cheap;
    me.cheap = cheap;
    Taken t;
    if (!may_spin && idle_if_empty(me))
        return t;
    {
        Locked g(m_lock);
        const Taker* cheap_taker = m_cheap_taker.load(std::memory_order_relaxed);
        if (cheap && cheap_taker && cheap_taker != &me &&
            now - m_cheap_stamp.load(std::memory_order_relaxed) < kStallCycles) {
            // Another worker takes these cheap records: leave them to it.
            go_idle_locked(me);
            return t;
        }
        if (cheap) {
            m_cheap_taker.store(&me, std::memory_order_relaxed);
            m_cheap_stamp.store(now, std::memory_order_relaxed);
        } else if (cheap_taker == &me) {
            m_cheap_taker.store(nullptr, std::memory_order_relaxed);
        }
        if (take_for_worker_locked(t, me, now))
            return t;
        if (!may_spin || m_spinners.load(std::memory_order_relaxed) != 0) {
            idle_or_take_locked(t, me);
            return t;
        }
        m_spinners.store(1, std::memory_order_relaxed);
    }
    // Looks for a short while before going idle; meanwhile an append wakes
    // nobody, so a steady poster and this worker meet without the kernel.
    for (int i = 0; i < kSpinRounds; ++i) {
        if (m_count.load(std::memory_order_relaxed) != 0) {
            Locked g(m_lock);
            // Stored before the inbox is looked at: a poster that still saw
            // the spinner pushed before this (the order of seq_cst operations).
            m_spinners.store(0, std::memory_order_seq_cst);
            if (take_for_worker_locked(t, me, Stamp()))
                return t;
            m_spinners.store(1, std::memory_order_relaxed);
        }
        cpu_relax();
    }
    Locked g(m_lock);
    m_spinners.store(0, std::memory_order_seq_cst);
    if (!take_for_worker_locked(t, me, Stamp()))
        idle_or_take_locked(t, me);
    return t;
}

bool CEventQueue::SignalTaken(bool dispatch) {
    m_wake_pending.store(false, std::memory_order_seq_cst);
    if (!dispatch)
        return false; // the caller takes from the queue next
    Locked g(m_lock);
    return has_records_locked() && wake_decide();
}

SEvent* CEventQueue::TakeIfAny() {
    Locked g(m_lock);
    splice_inbox_locked();
    return take_locked();
}

SEvent* CEventQueue::TakeAll() {
    Locked g(m_lock);
    splice_inbox_locked();
    SEvent* all = m_head;
    unsigned int n = 0;
    for (SEvent* e = all; e; e = e->m_next)
        ++n;
    m_head = m_tail = nullptr;
    m_count.fetch_sub(n, std::memory_order_relaxed);
    return all;
}

bool CEventQueue::take_for_worker_locked(Taken& t, Taker& me, uint64_t now) {
    splice_inbox_locked();
    t.ev = take_locked();
    if (!t.ev)
        return false;
    me.from_queue = true;
    me.posted = t.ev->m_key < 0; // a socket record's key is its descriptor
    me.since = now;
    me.count = 1;
    if (me.cheap && m_count.load(std::memory_order_relaxed) >= kBatchFrom && !is_token(t.ev)) {
        SEvent* last = nullptr;
        for (unsigned int i = 1; i < kBatch && m_head && !is_token(m_head); ++i) {
            SEvent* next = take_locked();
            if (last)
                last->m_next = next;
            else
                t.more = next;
            last = next;
            ++me.count;
        }
    }
    if (++m_takes >= kLookEvery && m_idle.load(std::memory_order_relaxed) == 0) {
        m_takes = 0;
        t.look = true;
    }
    t.wake = has_records_locked() && wake_decide();
    return true;
}

bool CEventQueue::idle_if_empty(Taker& me) {
    // A taker of cheap records is let go under the lock (go_idle_locked).
    if (m_count.load(std::memory_order_seq_cst) != 0 || m_cheap_taker.load(std::memory_order_relaxed) == &me)
        return false;
    // Counted before the count is read again; an appender raises the count
    // before it reads the idle workers (all seq_cst), so either this worker
    // sees the record or the appender sees this worker idle.
    m_idle.fetch_add(1, std::memory_order_seq_cst);
    if (m_count.load(std::memory_order_seq_cst) != 0) {
        m_idle.fetch_sub(1, std::memory_order_relaxed);
        return false;
    }
    me.from_queue = false;
    return true;
}

void CEventQueue::go_idle_locked(Taker& me) {
    // Counted before the inbox is looked at again (idle_or_take_locked): a
    // Push after this sees the worker idle. Appends under the lock see it anyway.
    if (m_cheap_taker.load(std::memory_order_relaxed) == &me)
        m_cheap_taker.store(nullptr, std::memory_order_relaxed);
    m_idle.fetch_add(1, std::memory_order_seq_cst);
    m_takes = 0;
    me.from_queue = false;
}

void CEventQueue::idle_or_take_locked(Taken& t, Taker& me) {
    go_idle_locked(me);
    if (m_inbox.load(std::memory_order_seq_cst) == nullptr)
        return;
    // A record was pushed while this worker went idle and its poster may not
    // have seen it idle: this worker takes it after all.
    m_idle.fetch_sub(1, std::memory_order_relaxed);
    take_for_worker_locked(t, me, Stamp());
}

void CEventQueue::append_locked(SEvent* first, SEvent* last, unsigned int count) {
    m_count.fetch_add(count, std::memory_order_seq_cst); // as in Push
    splice_inbox_locked(); // what was pushed before comes first
    last->m_next = nullptr;
    if (m_tail)
        m_tail->m_next = first;
    else
        m_head = first;
    m_tail = last;
}

void CEventQueue::splice_inbox_locked() {
    // seq_cst: ordered after a store that tells posters this worker looks
    // (m_spinners, m_idle), so a push they made before seeing it is found.
    if (m_inbox.load(std::memory_order_seq_cst) == nullptr)
        return;
    SEvent* newest = m_inbox.exchange(nullptr, std::memory_order_acquire);
    // Reversed into append order.
    SEvent* oldest = nullptr;
    SEvent* const last = newest;
    while (newest) {
        SEvent* next = newest->m_next;
        newest->m_next = oldest;
        oldest = newest;
        newest = next;
    }
    if (!oldest)
        return;
    if (m_tail)
        m_tail->m_next = oldest;
    else
        m_head = oldest;
    m_tail = last;
}

bool CEventQueue::has_records_locked() const {
    return m_head != nullptr || m_inbox.load(std::memory_order_seq_cst) != nullptr;
}

bool CEventQueue::wake_decide(bool hold) {
    // A looking worker finds the records itself.
    // seq_cst: ordered after the caller's push, and against the store of a
    // worker that consumed a wake and then looks for records (SignalTaken).
    if (m_idle.load(std::memory_order_seq_cst) <= 0 || m_wake_pending.load(std::memory_order_seq_cst) ||
        m_spinners.load(std::memory_order_seq_cst) != 0)
        return false;
    if (hold && m_cheap_taker.load(std::memory_order_relaxed) &&
        Stamp() - m_cheap_stamp.load(std::memory_order_relaxed) < kStallCycles)
        return false; // a taker of cheap records is at work and back soon
    // Of several posters deciding at once, one wakes.
    return !m_wake_pending.exchange(true, std::memory_order_relaxed);
}

SEvent* CEventQueue::take_locked() {
    SEvent* ev = m_head;
    if (ev) {
        m_count.fetch_sub(1, std::memory_order_relaxed);
        m_head = ev->m_next;
        if (!m_head)
            m_tail = nullptr;
        ev->m_next = nullptr;
    }
    return ev;
}

} // namespace Quorix
} // namespace Darazad
