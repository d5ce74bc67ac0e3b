#include "Core/CNetTimer.h"

#include "Core/CDebugControl.h"
#include "Core/CIdPool.h"
#include "Core/CThreadPool.h"
#include "Core/EventAllocator.h"
#include "Core/HandlerState.h"
#include "Core/MinHeap.h"
#include "Core/NetThreadState.h"

#include <Darazad/Ostra/Log.h>
#include <Darazad/Ostra/Thread.h>
#include <Darazad/Ostra/Time.h>

#include <atomic>

namespace Darazad {
namespace Quorix {

namespace {

// m_event_mask of a timer record: set when the timer was destroyed while its
// expiry was on its way.
constexpr uint32_t kTimerDestroyed = 1;
constexpr uint64_t kEarly = 2000;     // deadline set this much early, us
constexpr uint64_t kLookAhead = 1000; // expiries taken this much ahead, us
constexpr unsigned int kPollMs = 5;

struct TimerState {
    MinHeap heap;
    Ostra::CThreadLite* thread = nullptr;
    std::atomic<uint64_t> next_wake{0};
    Ostra::CMutex wake_lock;
    Ostra::CSemaphore wake_sem{0};
    // Records taken out of the heap and not yet re-armed or freed, linked
    // through m_timer.m_prev/m_next, guarded by the heap lock.
    SEvent* in_flight = nullptr;
};

TimerState& state() {
    static TimerState* s = new TimerState;
    return *s;
}

void link_in_flight(TimerState& s, SEvent* ev) {
    ev->m_timer.m_prev = nullptr;
    ev->m_timer.m_next = s.in_flight;
    if (s.in_flight)
        s.in_flight->m_timer.m_prev = ev;
    s.in_flight = ev;
}

void unlink_in_flight(TimerState& s, SEvent* ev) {
    if (ev->m_timer.m_prev)
        ev->m_timer.m_prev->m_timer.m_next = ev->m_timer.m_next;
    else if (s.in_flight == ev)
        s.in_flight = ev->m_timer.m_next;
    if (ev->m_timer.m_next)
        ev->m_timer.m_next->m_timer.m_prev = ev->m_timer.m_prev;
    ev->m_timer.m_prev = ev->m_timer.m_next = nullptr;
}

void release_timer(SEvent* ev) {
    if (CThreadPool* pool = NetThreadState::Pool(CIdPool::SlotOf(ev->m_key)))
        pool->IdPool().ReleaseId(ev->m_key);
    EventAllocator::Free(ev);
}

// Moves every record due by `now` into per-slot chains and posts them.
void post_expired(TimerState& s, uint64_t now) {
    struct Chain {
        SEvent* first = nullptr;
        SEvent* last = nullptr;
        unsigned int count = 0;
    } chains[NetThreadState::kSlots];
    unsigned int used[NetThreadState::kSlots];
    unsigned int nused = 0;
    {
        Ostra::CGuard g(s.heap.Lock());
        while (SEvent* top = s.heap.Top()) {
            if (top->m_deadline > now + kLookAhead)
                break;
            s.heap.PopTop();
            link_in_flight(s, top);
            unsigned int slot = CIdPool::SlotOf(top->Owner());
            Chain& c = chains[slot];
            if (c.count == 0)
                used[nused++] = slot;
            top->m_next = nullptr;
            if (c.last)
                c.last->m_next = top;
            else
                c.first = top;
            c.last = top;
            ++c.count;
        }
    }
    for (unsigned int i = 0; i < nused; ++i) {
        Chain& c = chains[used[i]];
        if (!NetThreadState::PostMainChain(used[i], c.first, c.last, c.count)) {
            // The slot is empty: the chain was not queued, drop its records.
            Ostra::CGuard g(s.heap.Lock());
            for (SEvent* ev = c.first; ev;) {
                SEvent* next = ev->m_next;
                unlink_in_flight(s, ev);
                EventAllocator::Free(ev);
                ev = next;
            }
        }
    }
}

void timer_thread(Ostra::CThreadLite* self) {
    TimerState& s = state();
    while (self->looping()) {
        while (s.next_wake.load() != 0 && self->looping()) {
            uint64_t now = Ostra::CTime::getCurrentMicroSecond();
            if (s.next_wake.load() <= now) {
                post_expired(s, now);
                Ostra::CGuard wg(s.wake_lock);
                Ostra::CGuard hg(s.heap.Lock());
                SEvent* top = s.heap.Top();
                s.next_wake = top ? top->m_deadline : 0;
            }
            Ostra::CThread::sleep(kPollMs);
        }
        s.wake_sem.pend(-1);
    }
}

// Clamps the interval, sets the deadline and inserts the record. A record
// coming back from dispatch leaves the in-flight list in the same step, so a
// DestroyTimer racing with it either finds it armed or marks it destroyed.
int64_t arm(SEvent* ev, bool from_dispatch) {
    if (ev->m_interval < CNetTimer::kMinInterval) {
        ev->m_interval = CNetTimer::kMinInterval;
    } else if (ev->m_interval > CNetTimer::kMaxInterval) {
        OSTRA_LOG(Ostra::LOG_WARN, "Set timer's value is too big,it will be reduce to 24h.\n");
        ev->m_interval = CNetTimer::kMaxInterval;
    }
    const uint64_t deadline = Ostra::CTime::getCurrentMicroSecond() + ev->m_interval - kEarly;
    ev->m_deadline = deadline;
    // Once in the heap the record may be destroyed by another thread: only
    // these copies are used after the insertion.
    const int64_t id = ev->m_key;

    TimerState& s = state();
    bool drop = false;
    bool at_top = false;
    {
        Ostra::CGuard wg(s.wake_lock);
        {
            Ostra::CGuard hg(s.heap.Lock());
            if (from_dispatch)
                unlink_in_flight(s, ev);
            drop = (ev->m_event_mask & kTimerDestroyed) != 0 || !s.heap.Insert(ev);
            at_top = !drop && s.heap.Top() == ev;
        }
        if (at_top && s.next_wake.exchange(deadline) == 0)
            s.wake_sem.post();
    }
    if (drop) {
        release_timer(ev);
        return -1;
    }
    return id;
}

} // namespace

int CNetTimer::Init() {
    TimerState& s = state();
    s.next_wake = 0;
    s.thread = new Ostra::CThreadLite(Ostra::CThreadLite::Proc(&timer_thread), "Timer_Thread", 64, 0, 0);
    if (!s.thread->createThread()) {
        OSTRA_LOG(Ostra::LOG_ERROR, "CNetTimer::Init, thread %p createThread failed!\n", s.thread);
        delete s.thread;
        s.thread = nullptr;
        return -1;
    }
    return 0;
}

void CNetTimer::Stop() {
    TimerState& s = state();
    if (s.thread) {
        s.thread->cancelThread();
        s.wake_sem.post();
        s.thread->destroyThread();
        delete s.thread;
        s.thread = nullptr;
    }
    // Timers left armed belong to handlers that are gone with their pools.
    Ostra::CGuard g(s.heap.Lock());
    while (SEvent* ev = s.heap.PopTop())
        EventAllocator::Free(ev);
    s.next_wake = 0;
    while (s.wake_sem.pend(0)) {
    }
}

long CNetTimer::SetTimer(CNetHandler* handler, int64_t interval) {
    SHandlerState* hs = HandlerAccess::State(handler);
    hs->m_lock.enter();
    if (hs->__m_magic != kHandlerOpen) {
        hs->m_lock.leave();
        return -1;
    }
    handler->AddRef();
    hs->m_lock.leave();

    long id = -1;
    CThreadPool* pool = NetThreadState::Pool(CIdPool::SlotOf(hs->m_obj_id));
    SEvent* ev = pool ? EventAllocator::Alloc(EVENT_KEY_FREE) : nullptr;
    if (ev) {
        ev->m_key = pool->IdPool().GetId();
        ev->m_owner.store(hs->m_obj_id, std::memory_order_relaxed);
        ev->m_interval = static_cast<uint64_t>(interval);
        id = static_cast<long>(set_timer(ev));
    }
    handler->DecRef();
    return id;
}

int64_t CNetTimer::set_timer(SEvent* ev) { return arm(ev, false); }

void CNetTimer::DestroyTimer(long timer_id) {
    TimerState& s = state();
    SEvent* removed;
    {
        Ostra::CGuard g(s.heap.Lock());
        removed = s.heap.RemoveKey(timer_id);
        if (!removed) {
            for (SEvent* ev = s.in_flight; ev; ev = ev->m_timer.m_next) {
                if (ev->m_key == timer_id) {
                    ev->m_event_mask |= kTimerDestroyed;
                    break;
                }
            }
            return;
        }
    }
    release_timer(removed);
}

void CNetTimer::Dispatch(SEvent* ev) {
    TimerState& s = state();
    CThreadPool* pool = NetThreadState::Pool(CIdPool::SlotOf(ev->m_key));
    CNetHandler* handler = pool ? pool->FindHandler(ev->Owner()) : nullptr;
    bool skip = handler == nullptr;
    if (!skip) {
        Ostra::CGuard g(s.heap.Lock());
        skip = (ev->m_event_mask & kTimerDestroyed) != 0;
    }
    int64_t r = -1;
    if (!skip) {
        CDebugControl::SetCurrentHandler(handler);
        r = handler->handle_timeout(static_cast<long>(ev->m_key));
        CDebugControl::SetCurrentHandler(nullptr);
    }
    if (handler)
        handler->DecRef();
    if (r < 0) {
        {
            Ostra::CGuard g(s.heap.Lock());
            unlink_in_flight(s, ev);
        }
        release_timer(ev);
        return;
    }
    if (r > 0)
        ev->m_interval = static_cast<uint64_t>(r);
    arm(ev, true);
}

int CNetTimer::ArmedCount() {
    Ostra::CGuard g(state().heap.Lock());
    return state().heap.Count();
}

} // namespace Quorix
} // namespace Darazad
