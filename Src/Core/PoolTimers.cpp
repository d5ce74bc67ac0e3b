#include "Core/PoolTimers.h"

#include "Core/EventAllocator.h"
#include "Core/SockBackend.h"

#include <Quorix/Types.h>

#include <Darazad/Ostra/Time.h>

namespace Darazad {
namespace Quorix {

namespace {

// A handler timer's deadline is set 2 ms before its interval ends
// (CNetTimer), and the ones due within kLookAhead are taken with it. The
// channel wakes a worker kAfterDeadline after the earliest deadline: a timer
// then fires 1 ms before its interval ends, and the shortest interval (3 ms)
// leaves 2 ms between expiries, the shortest a user timer has (CNTimer).
constexpr uint64_t kLookAhead = 1000;
constexpr uint64_t kAfterDeadline = 1000;

std::atomic<uint64_t> g_socket_epoch{0}; // us, when the socket clock started

uint64_t now_us() { return Ostra::CTime::getCurrentMicroSecond(); }

// When the socket clock reaches `time_out` (ms), in us.
uint64_t socket_due(int64_t time_out) {
    return g_socket_epoch.load(std::memory_order_relaxed) + static_cast<uint64_t>(time_out) * 1000u;
}

// Lowers `at` to `value` when that is earlier; true when it did.
bool lower(std::atomic<uint64_t>& at, uint64_t value) {
    uint64_t seen = at.load(std::memory_order_seq_cst);
    while (value < seen)
        if (at.compare_exchange_weak(seen, value, std::memory_order_seq_cst))
            return true;
    return false;
}

} // namespace

PoolTimers::PoolTimers(CMultiplexer& mux) : m_mux(mux) {}

PoolTimers::~PoolTimers() {
    Ostra::CGuard g(m_heap.Lock());
    while (SEvent* ev = m_heap.PopTop())
        EventAllocator::Free(ev);
}

void PoolTimers::StartSocketClock() { g_socket_epoch = now_us(); }

uint64_t PoolTimers::SocketClock() {
    const uint64_t ms = (now_us() - g_socket_epoch.load(std::memory_order_relaxed)) / 1000u;
    return ms - ms % kTickMs;
}

bool PoolTimers::Arm(SEvent* ev, bool from_dispatch) {
    const uint64_t deadline = ev->m_deadline;
    bool at_top;
    {
        Ostra::CGuard g(m_heap.Lock());
        if (from_dispatch)
            unlink_in_flight(ev);
        if ((ev->m_event_mask & kTimerDisarmed) != 0 || !m_heap.Insert(ev))
            return false;
        at_top = m_heap.Top() == ev;
    }
    if (at_top)
        want(deadline + kAfterDeadline);
    return true;
}

SEvent* PoolTimers::Disarm(int64_t key) {
    Ostra::CGuard g(m_heap.Lock());
    if (SEvent* removed = m_heap.RemoveKey(key))
        return removed;
    for (SEvent* ev = m_in_flight; ev; ev = ev->m_timer.m_next) {
        if (ev->m_key == key) {
            ev->m_event_mask |= kTimerDisarmed;
            break;
        }
    }
    return nullptr;
}

bool PoolTimers::Disarmed(const SEvent* ev) {
    Ostra::CGuard g(m_heap.Lock());
    return (ev->m_event_mask & kTimerDisarmed) != 0;
}

void PoolTimers::Ended(SEvent* ev) {
    Ostra::CGuard g(m_heap.Lock());
    unlink_in_flight(ev);
}

int PoolTimers::ArmedCount() {
    Ostra::CGuard g(m_heap.Lock());
    return m_heap.Count();
}

void PoolTimers::LinkSocket(SEvent* rec) {
    Ostra::CGuard g(m_list_lock);
    SEvent::TimerPart& t = rec->m_timer;
    t.m_prev = nullptr;
    t.m_next = m_sockets;
    if (m_sockets)
        m_sockets->m_timer.m_prev = rec;
    m_sockets = rec;
}

void PoolTimers::UnlinkSocket(SEvent* rec) {
    Ostra::CGuard g(m_list_lock);
    SEvent::TimerPart& t = rec->m_timer;
    if (t.m_prev)
        t.m_prev->m_timer.m_next = t.m_next;
    else if (m_sockets == rec)
        m_sockets = t.m_next;
    if (t.m_next)
        t.m_next->m_timer.m_prev = t.m_prev;
    t.m_prev = t.m_next = nullptr;
}

// Called on every re-arm of a socket's time-out (the end of each of its
// dispatches): mostly one load, since a re-armed time-out mostly lies beyond
// the earliest one already known.
void PoolTimers::SocketDue(int64_t time_out) {
    const uint64_t due = socket_due(time_out);
    if (lower(m_socket_scan_at, due))
        want(due);
}

void PoolTimers::TakeDue(ReadyChain& chain) {
    {
        // This expiry is consumed: what is armed from here on sets it again.
        Ostra::CGuard g(m_arm_lock);
        m_armed_at = kNever;
    }
    const uint64_t now = now_us();
    take_timers(chain, now);
    scan_sockets(chain, now);
    uint64_t next = m_socket_scan_at.load(std::memory_order_seq_cst);
    {
        Ostra::CGuard g(m_heap.Lock());
        if (SEvent* top = m_heap.Top())
            next = top->m_deadline + kAfterDeadline < next ? top->m_deadline + kAfterDeadline : next;
    }
    if (next != kNever)
        want(next);
}

void PoolTimers::take_timers(ReadyChain& chain, uint64_t now) {
    Ostra::CGuard g(m_heap.Lock());
    while (SEvent* top = m_heap.Top()) {
        if (top->m_deadline > now + kLookAhead)
            break;
        m_heap.PopTop();
        link_in_flight(top);
        chain.Append(top);
    }
}

void PoolTimers::scan_sockets(ReadyChain& chain, uint64_t now) {
    if (now < m_socket_scan_at.load(std::memory_order_seq_cst))
        return;
    // A time-out armed from here on lowers it again; the ones the walk sees
    // lower it at its end.
    m_socket_scan_at.store(kNever, std::memory_order_seq_cst);
    const int64_t clock = static_cast<int64_t>(SocketClock());
    int64_t earliest = -1;
    auto note = [&earliest](int64_t t) {
        if (earliest < 0 || t < earliest)
            earliest = t;
    };
    Ostra::CGuard g(m_list_lock);
    for (SEvent* rec = m_sockets; rec;) {
        SEvent* next = rec->m_timer.m_next;
        if (!rec->m_lock.tryEnter()) {
            note(clock + kTickMs); // busy: looked at a step later
            rec = next;
            continue;
        }
        const int64_t t = rec->m_timer.m_time_out;
        if (t >= 1 && t <= clock) {
            // Due: unlinked with its timer part cleared, and queued with the
            // time-out bit of its registration (none: no callback could take
            // it, and queued without a ready bit it would look idle to a
            // removal that frees it while queued).
            uint16_t bits = 0;
            if (rec->m_event_mask & MASK_READ)
                bits = EV_POLLIN_TIMEOUT;
            else if (rec->m_event_mask & MASK_WRITE)
                bits = EV_POLLOUT_TIMEOUT;
            SEvent::TimerPart& tp = rec->m_timer;
            if (tp.m_prev)
                tp.m_prev->m_timer.m_next = tp.m_next;
            else
                m_sockets = tp.m_next;
            if (tp.m_next)
                tp.m_next->m_timer.m_prev = tp.m_prev;
            tp = SEvent::TimerPart();
            if (bits) {
                rec->m_backend->Expired(rec);
                rec->MarkReady(bits);
                chain.Append(rec);
            }
        } else if (t >= 1) {
            note(t);
        }
        rec->m_lock.leave();
        rec = next;
    }
    if (earliest >= 0)
        lower(m_socket_scan_at, socket_due(earliest));
}

void PoolTimers::want(uint64_t at_us) {
    Ostra::CGuard g(m_arm_lock);
    if (at_us >= m_armed_at)
        return;
    m_armed_at = at_us;
    m_mux.ArmTimer(at_us);
}

void PoolTimers::link_in_flight(SEvent* ev) {
    ev->m_timer.m_prev = nullptr;
    ev->m_timer.m_next = m_in_flight;
    if (m_in_flight)
        m_in_flight->m_timer.m_prev = ev;
    m_in_flight = ev;
}

void PoolTimers::unlink_in_flight(SEvent* ev) {
    if (ev->m_timer.m_prev)
        ev->m_timer.m_prev->m_timer.m_next = ev->m_timer.m_next;
    else if (m_in_flight == ev)
        m_in_flight = ev->m_timer.m_next;
    if (ev->m_timer.m_next)
        ev->m_timer.m_next->m_timer.m_prev = ev->m_timer.m_prev;
    ev->m_timer.m_prev = ev->m_timer.m_next = nullptr;
}

} // namespace Quorix
} // namespace Darazad
