#include "Core/CEventQueue.h"

#include <algorithm>

namespace Darazad {
namespace Quorix {

namespace {

constexpr int kSpinRounds = 200;
// A worker takes up to kBatch records at once while at least kBatchFrom wait.
constexpr unsigned int kBatch = 8;
constexpr unsigned int kBatchFrom = 32;

bool is_token(const SEvent* ev) { return ev->m_key == EVENT_KEY_SELECT_TOKEN || ev->m_key == EVENT_KEY_SERIAL_TOKEN; }

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#else
    __asm__ __volatile__("" ::: "memory");
#endif
}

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
    pthread_condattr_t ca;
    pthread_condattr_init(&ca);
    pthread_condattr_setclock(&ca, CLOCK_MONOTONIC);
    pthread_cond_init(&m_cv, &ca);
    pthread_condattr_destroy(&ca);
}

CEventQueue::~CEventQueue() {
    pthread_cond_destroy(&m_cv);
    pthread_mutex_destroy(&m_lock);
}

void CEventQueue::Push(SEvent* ev) { AppendChain(ev, ev, 1); }

void CEventQueue::AppendChain(SEvent* first, SEvent* last, unsigned int count) {
    if (!first)
        return;
    int n;
    {
        Locked g(m_lock);
        append_locked(first, last, count);
        n = wake_count_locked(count);
    }
    wake(n);
}

SEvent* CEventQueue::PassToken(SEvent* token, SEvent* first, SEvent* last, unsigned int count) {
    SEvent* own = nullptr;
    int n;
    {
        Locked g(m_lock);
        if (first && (m_spinners.load(std::memory_order_relaxed) > 0 || m_sleepers > 0)) {
            own = first;
            if (SEvent* rest = own->m_next)
                append_locked(rest, last, count - 1);
            own->m_next = nullptr;
            token->m_next = m_head;
            m_head = token;
            m_count.store(m_count.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
            if (!m_tail)
                m_tail = token;
            m_nonempty.store(true, std::memory_order_relaxed);
            n = wake_count_locked(count); // the token and the rest
        } else {
            if (first)
                append_locked(first, last, count);
            append_locked(token, token, 1);
            n = wake_count_locked(count + 1);
        }
    }
    wake(n);
    return own;
}

void CEventQueue::AppendOneNoPost(SEvent* ev) {
    if (!ev)
        return;
    Locked g(m_lock);
    append_locked(ev, ev, 1);
}

SEvent* CEventQueue::Pop(SEvent*& more) {
    more = nullptr;
    bool wake_next = false;
    SEvent* ev = nullptr;
    int idle = 0;
    if (m_spinners.compare_exchange_strong(idle, 1, std::memory_order_relaxed)) {
        for (int i = 0; i < kSpinRounds && !ev; ++i) {
            if (m_nonempty.load(std::memory_order_relaxed)) {
                Locked g(m_lock);
                // No longer looking: a push now wakes a sleeper if it must.
                m_spinners.store(0, std::memory_order_relaxed);
                ev = take_for_worker_locked(wake_next, more);
                if (!ev)
                    m_spinners.store(1, std::memory_order_relaxed);
            } else {
                cpu_relax();
            }
        }
        if (!ev)
            m_spinners.store(0, std::memory_order_relaxed);
    }
    if (!ev) {
        Locked g(m_lock);
        while (!m_head) {
            ++m_sleepers;
            pthread_cond_wait(&m_cv, &m_lock);
            --m_sleepers;
            if (m_woken > 0)
                --m_woken;
        }
        ev = take_for_worker_locked(wake_next, more);
    }
    if (wake_next)
        pthread_cond_signal(&m_cv);
    return ev;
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
    m_nonempty.store(false, std::memory_order_relaxed);
    return all;
}

bool CEventQueue::append_locked(SEvent* first, SEvent* last, unsigned int count) {
    last->m_next = nullptr;
    m_count.store(m_count.load(std::memory_order_relaxed) + count, std::memory_order_relaxed);
    if (m_tail)
        m_tail->m_next = first;
    else
        m_head = first;
    m_tail = last;
    m_nonempty.store(true, std::memory_order_relaxed);
    return true;
}

int CEventQueue::wake_count_locked(unsigned int count) {
    // A worker still looking will find the first record and wake on for
    // the others; sleepers already woken are on their way.
    if (m_spinners.load(std::memory_order_relaxed) > 0)
        return 0;
    const int n = std::min<int>(m_sleepers - m_woken, static_cast<int>(std::min<unsigned int>(count, 1u << 20)));
    if (n <= 0)
        return 0;
    m_woken += n;
    return n;
}

void CEventQueue::wake(int count) {
    for (int i = 0; i < count; ++i)
        pthread_cond_signal(&m_cv);
}

SEvent* CEventQueue::take_for_worker_locked(bool& wake_next, SEvent*& more) {
    SEvent* ev = take_locked();
    if (ev && m_count.load(std::memory_order_relaxed) >= kBatchFrom && !is_token(ev)) {
        SEvent* last = nullptr;
        for (unsigned int i = 1; i < kBatch && m_head && !is_token(m_head); ++i) {
            SEvent* next = take_locked();
            if (last)
                last->m_next = next;
            else
                more = next;
            last = next;
        }
    }
    wake_next = ev && m_head && wake_count_locked(1) == 1;
    return ev;
}

SEvent* CEventQueue::take_locked() {
    SEvent* ev = m_head;
    if (ev) {
        m_count.store(m_count.load(std::memory_order_relaxed) - 1, std::memory_order_relaxed);
        m_head = ev->m_next;
        if (!m_head) {
            m_tail = nullptr;
            m_nonempty.store(false, std::memory_order_relaxed);
        }
        ev->m_next = nullptr;
    }
    return ev;
}

} // namespace Quorix
} // namespace Darazad
