// Lock order: the timer's lock, then an event's lock. Retired events are
// closed, and the timer's references on them dropped, with no lock held.
#include <Quorix/CNTimer.h>

#include "Tool/NTimerState.h"

#include <Darazad/Ostra/Log.h>
#include <Darazad/Ostra/Thread.h>
#include <Darazad/Ostra/Time.h>

namespace Darazad {
namespace Quorix {

namespace {

// Floor for the delay from next_interval: an overdue tick would otherwise give zero or less, and
// zero means keeping the period.
constexpr int64_t kMinInterval = 2000;     // us
// A timer of its own lets closed events be released within about a second even when the tick
// period is a minute.
constexpr int64_t kCleanupPeriod = 1000000; // us
constexpr int64_t kDriftPeriods = 20;      // drift that re-bases the grid

} // namespace

CNTimer* CNTimer::Create(int64_t period) {
    if (period < 1) {
        OSTRA_LOG(Ostra::LOG_ERROR, "%s : Create failed! Invalid parameter, period:%I64d\n",
                  "Darazad::Quorix::CNTimer::Create", period);
        return nullptr;
    }
    return new CNTimer(period);
}

CNTimer::CNTimer(int64_t period) : m_timer(new SNTimerState) {
    SNTimerState& s = *m_timer;
    // Under the lock: the first expiry may be dispatched before SetTimer
    // returns.
    Ostra::CGuard g(s.lock);
    s.period = period;
    s.time_base = Ostra::CTime::getCurrentMicroSecond();
    s.tick_timer = SetTimer(period);
    s.cleanup_timer = SetTimer(kCleanupPeriod);
}

// Events still listed are closed whatever their state, and the list's reference on each is
// dropped. The next pointer is read first because DecRef may delete the event.
CNTimer::~CNTimer() {
    SNTimerState& s = *m_timer;
    DestroyTimer(s.tick_timer);
    DestroyTimer(s.cleanup_timer);
    CNTimerEvent* e = s.first;
    s.first = s.last = nullptr;
    while (e) {
        CNTimerEvent* next = e->m_event->next;
        e->m_event->next = nullptr;
        e->m_event->state.store(kEventClosed, std::memory_order_release);
        // The qualified call bypasses CNTimerEvent::Close, which returns at once for an event
        // already marked closed.
        e->CNetHandler::Close();
        e->DecRef();
        e = next;
    }
    delete m_timer;
}

// Accepts an event only in the Created state, so it can be listed just once. The list holds a
// reference until close_retired or the destructor drops it. A pushed event is not run before its
// Start.
int CNTimer::PushTimerEvent(CNTimerEvent* event) {
    static const char* const kFunc = "Darazad::Quorix::CNTimer::PushTimerEvent";
    if (!event) {
        OSTRA_LOG(Ostra::LOG_ERROR, "%s : PushTimerEvent failed! Invalid parameter, event:%p\n", kFunc,
                  static_cast<void*>(event));
        return -1;
    }
    SNTimerState& s = *m_timer;
    // A callback of this timer already holds its lock.
    bool in_callback = s.ticking.load(std::memory_order_acquire) == Ostra::CThread::getCurrentThreadID();
    if (!in_callback)
        s.lock.enter();
    bool pushed = false;
    {
        Ostra::CGuard eg(event->m_event->lock);
        if (event->m_event->state.load() == kEventCreated) {
            event->m_event->state.store(kEventReady, std::memory_order_release);
            pushed = true;
        }
    }
    if (pushed) {
        event->AddRef();
        event->m_event->next = nullptr;
        if (s.last)
            s.last->m_event->next = event;
        else
            s.first = event;
        s.last = event;
    }
    if (!in_callback)
        s.lock.leave();
    if (!pushed) {
        OSTRA_LOG(Ostra::LOG_FATAL, "this:%p %s : this timer event already started!\n", static_cast<void*>(this),
                  kFunc);
        return -1;
    }
    return 0;
}

void CNTimer::Close() { CNetHandler::Close(); }

int CNTimer::handle_close(CNetHandler*) {
    delete this;
    return 0;
}

// Serves two timers: the cleanup only takes out closed events, while the tick also runs the
// callbacks. The counter goes up before next_interval, which works out the time of the following
// tick.
int64_t CNTimer::handle_timeout(long timer_id) {
    SNTimerState& s = *m_timer;
    CNTimerEvent* retired;
    int64_t next;
    {
        Ostra::CGuard g(s.lock);
        if (timer_id == s.cleanup_timer) {
            retired = unlink_closed(g);
            next = 0; // keeps the period
        } else if (timer_id == s.tick_timer) {
            ++s.tick_counter;
            retired = unlink_closed(g);
            run_events(g);
            next = next_interval(g);
        } else {
            return -1;
        }
    }
    close_retired(retired);
    return next;
}

// The unnamed guard parameter makes callers show that they hold the lock. Removed events are
// chained in reverse: from A, B, C with A and C closed, the list keeps B and the chain is C, A.
CNTimerEvent* CNTimer::unlink_closed(const Ostra::CGuard&) {
    SNTimerState& s = *m_timer;
    CNTimerEvent* chain = nullptr;
    CNTimerEvent* prev = nullptr;
    CNTimerEvent* e = s.first;
    while (e) {
        CNTimerEvent* next = e->m_event->next;
        if (e->m_event->state.load(std::memory_order_acquire) == kEventClosed) {
            if (prev)
                prev->m_event->next = next;
            else
                s.first = next;
            if (s.last == e)
                s.last = prev;
            e->m_event->next = chain;
            chain = e;
        } else {
            prev = e;
        }
        e = next;
    }
    return chain;
}

void CNTimer::run_events(const Ostra::CGuard&) {
    SNTimerState& s = *m_timer;
    s.ticking.store(Ostra::CThread::getCurrentThreadID(), std::memory_order_release);
    // Events pushed by a callback are appended behind it; they are not
    // running yet.
    for (CNTimerEvent* e = s.first; e; e = e->m_event->next) {
        // A callback may close its own event without breaking this walk, since the event stays
        // linked until a later unlink_closed.
        if (e->m_event->state.load(std::memory_order_acquire) == kEventRunning)
            e->handle_timer_event();
    }
    // Cleared before the lock is released; a stale id would let a later push from this thread skip
    // the lock.
    s.ticking.store(0, std::memory_order_release);
}

// Aims at a fixed grid from time_base, so lateness does not add up. With period 10000 and
// time_base 0, tick 3 handled at 30400 has 40000 as the next due time and returns 9600; handled at
// 45000 it gets -5000 and returns 2000.
int64_t CNTimer::next_interval(const Ostra::CGuard&) {
    SNTimerState& s = *m_timer;
    int64_t now = static_cast<int64_t>(Ostra::CTime::getCurrentMicroSecond());
    int64_t due = static_cast<int64_t>(s.time_base) + (s.tick_counter + 1) * s.period;
    int64_t delay = due - now;
    if (delay >= -kDriftPeriods * s.period && delay <= kDriftPeriods * s.period)
        return delay > kMinInterval ? delay : kMinInterval;
    // Beyond the drift limit, as after a clock jump, the grid restarts from now instead of firing
    // a run of short ticks to catch up.
    s.time_base = static_cast<uint64_t>(now);
    s.tick_counter = 0;
    return s.period > kMinInterval ? s.period : kMinInterval;
}

void CNTimer::close_retired(CNTimerEvent* chain) {
    while (chain) {
        CNTimerEvent* next = chain->m_event->next;
        chain->m_event->next = nullptr;
        chain->CNetHandler::Close();
        chain->DecRef();
        chain = next;
    }
}

} // namespace Quorix
} // namespace Darazad
