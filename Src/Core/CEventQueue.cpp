#include "Core/CEventQueue.h"

#include <chrono>

namespace Darazad {
namespace Quorix {

namespace {

// A worker takes up to kBatch records at once while at least kBatchFrom wait.
constexpr unsigned int kBatch = 8;
constexpr unsigned int kBatchFrom = 32;
// While no worker waits for sockets, the taker of every kLookEvery-th record
// looks at them first, so a steady flood of queued work cannot starve them.
constexpr unsigned int kLookEvery = 64;
constexpr int kSpinRounds = 200;

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#else
    __asm__ __volatile__("" ::: "memory");
#endif
}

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

bool CEventQueue::Push(SEvent* ev) { return AppendChain(ev, ev, 1); }

bool CEventQueue::AppendChain(SEvent* first, SEvent* last, unsigned int count) {
    if (!first)
        return false;
    Locked g(m_lock);
    append_locked(first, last, count);
    return wake_locked();
}

bool CEventQueue::AppendReady(SEvent* first, SEvent* last, unsigned int count) {
    if (!first)
        return false;
    Locked g(m_lock);
    append_locked(first, last, count);
    return wake_locked(false);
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
    const bool may_spin = me.from_queue;
    // Measured over the last take; after an idle spell, as it was then.
    const bool cheap = me.from_queue ? now - me.since < kCheapCycles * static_cast<uint64_t>(me.count) : me.cheap;
    me.cheap = cheap;
    Taken t;
    {
        Locked g(m_lock);
        if (cheap && m_cheap_taker && m_cheap_taker != &me && now - m_cheap_stamp < kStallCycles) {
            // Another worker takes these cheap records: leave them to it.
            go_idle_locked(me);
            return t;
        }
        if (cheap) {
            m_cheap_taker = &me;
            m_cheap_stamp = now;
        } else if (m_cheap_taker == &me) {
            m_cheap_taker = nullptr;
        }
        if (take_for_worker_locked(t, me, now))
            return t;
        if (!may_spin || m_spinners.load(std::memory_order_relaxed) != 0) {
            go_idle_locked(me);
            return t;
        }
        m_spinners.store(1, std::memory_order_relaxed);
    }
    // Looks for a short while before going idle; meanwhile an append wakes
    // nobody, so a steady poster and this worker meet without the kernel.
    for (int i = 0; i < kSpinRounds; ++i) {
        if (m_count.load(std::memory_order_relaxed) != 0) {
            Locked g(m_lock);
            m_spinners.store(0, std::memory_order_relaxed);
            if (take_for_worker_locked(t, me, Stamp()))
                return t;
            m_spinners.store(1, std::memory_order_relaxed);
        }
        cpu_relax();
    }
    Locked g(m_lock);
    m_spinners.store(0, std::memory_order_relaxed);
    if (!take_for_worker_locked(t, me, Stamp()))
        go_idle_locked(me);
    return t;
}

bool CEventQueue::SignalTaken(bool dispatch) {
    m_wake_pending.store(false, std::memory_order_relaxed);
    if (!dispatch)
        return false; // the caller takes from the queue next
    Locked g(m_lock);
    return m_head && wake_locked();
}

SEvent* CEventQueue::TakeIfAny() {
    Locked g(m_lock);
    return take_locked();
}

SEvent* CEventQueue::TakeAll() {
    Locked g(m_lock);
    SEvent* all = m_head;
    m_head = m_tail = nullptr;
    m_count.store(0, std::memory_order_relaxed);
    return all;
}

bool CEventQueue::take_for_worker_locked(Taken& t, Taker& me, uint64_t now) {
    t.ev = take_locked();
    if (!t.ev)
        return false;
    me.from_queue = true;
    me.since = now;
    me.count = 1;
    if (m_count.load(std::memory_order_relaxed) >= kBatchFrom && !is_token(t.ev)) {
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
    t.wake = m_head && wake_locked();
    return true;
}

void CEventQueue::go_idle_locked(Taker& me) {
    // Committed under the lock: an append after this sees the worker idle.
    m_idle.fetch_add(1, std::memory_order_relaxed);
    m_takes = 0;
    me.from_queue = false;
    if (m_cheap_taker == &me)
        m_cheap_taker = nullptr;
}

void CEventQueue::append_locked(SEvent* first, SEvent* last, unsigned int count) {
    last->m_next = nullptr;
    m_count.store(m_count.load(std::memory_order_relaxed) + count, std::memory_order_relaxed);
    if (m_tail)
        m_tail->m_next = first;
    else
        m_head = first;
    m_tail = last;
}

bool CEventQueue::wake_locked(bool hold) {
    // A looking worker finds the records itself.
    if (m_idle.load(std::memory_order_relaxed) <= 0 || m_wake_pending.load(std::memory_order_relaxed) ||
        m_spinners.load(std::memory_order_relaxed) != 0)
        return false;
    if (hold && m_cheap_taker && Stamp() - m_cheap_stamp < kStallCycles)
        return false; // a taker of cheap records is at work and back soon
    m_wake_pending.store(true, std::memory_order_relaxed);
    return true;
}

SEvent* CEventQueue::take_locked() {
    SEvent* ev = m_head;
    if (ev) {
        m_count.store(m_count.load(std::memory_order_relaxed) - 1, std::memory_order_relaxed);
        m_head = ev->m_next;
        if (!m_head)
            m_tail = nullptr;
        ev->m_next = nullptr;
    }
    return ev;
}

} // namespace Quorix
} // namespace Darazad
