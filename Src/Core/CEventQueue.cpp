#include "Core/CEventQueue.h"

#include <algorithm>

namespace Darazad {
namespace Quorix {

namespace {

constexpr int kSpinRounds = 200;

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
    int wake;
    {
        Locked g(m_lock);
        append_locked(first, last, count);
        // A worker still looking will find it; otherwise wake sleepers.
        wake = m_spinners.load(std::memory_order_relaxed) > 0 ? 0 : std::min<int>(m_sleepers, static_cast<int>(count));
    }
    if (wake == 1)
        pthread_cond_signal(&m_cv);
    else if (wake > 1)
        pthread_cond_broadcast(&m_cv);
}

void CEventQueue::AppendChainNoPost(SEvent* first, SEvent* last) {
    if (!first)
        return;
    size_t count = 1;
    for (const SEvent* e = first; e != last; e = e->m_next)
        ++count;
    Locked g(m_lock);
    append_locked(first, last, count);
}

SEvent* CEventQueue::Pop() {
    m_spinners.fetch_add(1, std::memory_order_relaxed);
    for (int i = 0; i < kSpinRounds; ++i) {
        if (m_nonempty.load(std::memory_order_relaxed)) {
            Locked g(m_lock);
            if (SEvent* ev = take_locked()) {
                m_spinners.fetch_sub(1, std::memory_order_relaxed);
                return ev;
            }
        }
        cpu_relax();
    }
    m_spinners.fetch_sub(1, std::memory_order_relaxed);
    Locked g(m_lock);
    while (!m_head) {
        ++m_sleepers;
        pthread_cond_wait(&m_cv, &m_lock);
        --m_sleepers;
    }
    return take_locked();
}

SEvent* CEventQueue::TakeIfAny() {
    Locked g(m_lock);
    return take_locked();
}

SEvent* CEventQueue::TakeAll() {
    Locked g(m_lock);
    SEvent* all = m_head;
    m_head = m_tail = nullptr;
    m_nonempty.store(false, std::memory_order_relaxed);
    m_size.store(0, std::memory_order_relaxed);
    return all;
}

bool CEventQueue::append_locked(SEvent* first, SEvent* last, size_t count) {
    last->m_next = nullptr;
    if (m_tail)
        m_tail->m_next = first;
    else
        m_head = first;
    m_tail = last;
    m_nonempty.store(true, std::memory_order_relaxed);
    m_size.store(m_size.load(std::memory_order_relaxed) + count, std::memory_order_relaxed);
    return true;
}

SEvent* CEventQueue::take_locked() {
    SEvent* ev = m_head;
    if (ev) {
        m_head = ev->m_next;
        m_size.store(m_size.load(std::memory_order_relaxed) - 1, std::memory_order_relaxed);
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
