#pragma once

#include "Core/CMultiplexer.h"
#include "Core/MinHeap.h"
#include "Core/SEvent.h"

#include <Darazad/Ostra/Mutex.h>

#include <atomic>
#include <cstdint>

namespace Darazad {
namespace Quorix {

// The deadlines of one pool, driven by the pool's own wait: its handler
// timers (a min-heap by deadline, CNetTimer gives their rules) and its
// sockets' time-outs (a list of records re-armed in place, CSockTimer). The
// nearest of them arms the timer channel of the pool's epoll set
// (CMultiplexer::ArmTimer); the worker whose wait it ends takes what is due
// (TakeDue) and dispatches it like ready sockets. No thread polls: a pool
// with nothing armed waits for its sockets and messages only.
//
// Socket time-outs count on the socket clock: milliseconds since the clock
// started (StartSocketClock, at each start of the library), in steps of
// kTickMs, so a time-out of t ms set at clock C fires once the clock
// reaches C + t + kTickMs. A record whose lock is busy when it is due fires
// a step later.
//
// Locks: the heap's lock guards the heap, the records taken out of it
// (in flight) and their destroyed mark; the socket list's lock guards the
// links of the records in it, and is taken under a record's lock (record,
// then list); the scan holds the list lock and only tries record locks. The
// arm lock, innermost, orders the changes of the channel. No lock of here is
// held while another of here is taken, but for the arm lock.
class PoolTimers {
public:
    explicit PoolTimers(CMultiplexer& mux);
    // Frees the timers left armed (their handlers are gone with the pool).
    ~PoolTimers();
    PoolTimers(const PoolTimers&) = delete;
    PoolTimers& operator=(const PoolTimers&) = delete;

    // Handler timers. A record is armed (in the heap), in flight (taken out
    // as due, until its dispatch arms it again or ends it), or gone.
    // Arms a record with its m_deadline set; one `from_dispatch` leaves the
    // in-flight records in the same step. False when it was destroyed in
    // flight or the heap cannot grow: the caller releases it.
    bool Arm(SEvent* ev, bool from_dispatch);
    // Takes the armed record of `key` out (the caller releases it), or marks
    // the in-flight one so that its dispatch neither calls nor re-arms it
    // (nullptr then, as for an unknown key).
    SEvent* Disarm(int64_t key);
    // Whether an in-flight record was disarmed meanwhile.
    bool Disarmed(const SEvent* ev);
    // An in-flight record ends (its callback ended the timer).
    void Ended(SEvent* ev);
    int ArmedCount();

    // Socket time-outs, called with the record locked: the record enters or
    // leaves the list, or its time-out (m_time_out, on the socket clock) was
    // set.
    void LinkSocket(SEvent* rec);
    void UnlinkSocket(SEvent* rec);
    void SocketDue(int64_t time_out);

    // The channel expired (ReadyChain::timer): appends to `chain` the handler
    // timers due now (in flight from here) and the sockets whose time-out has
    // come (marked ready with a time-out bit), and arms the channel for what
    // is left.
    void TakeDue(ReadyChain& chain);

    static void StartSocketClock();
    // The socket clock now, in ms, a multiple of kTickMs.
    static uint64_t SocketClock();
    static constexpr int kTickMs = 500;
    // m_event_mask of a timer record disarmed in flight.
    static constexpr uint32_t kTimerDisarmed = 1;

private:
    static constexpr uint64_t kNever = ~uint64_t(0);

    void take_timers(ReadyChain& chain, uint64_t now);
    void scan_sockets(ReadyChain& chain, uint64_t now);
    // The channel is to expire at `at_us` or earlier.
    void want(uint64_t at_us);
    void link_in_flight(SEvent* ev);
    void unlink_in_flight(SEvent* ev);

    CMultiplexer& m_mux;
    MinHeap m_heap;
    // Records taken out of the heap and not yet re-armed or freed, linked
    // through m_timer.m_prev/m_next (heap lock).
    SEvent* m_in_flight = nullptr;

    Ostra::CMutex m_list_lock;
    SEvent* m_sockets = nullptr; // most recently added first
    // When the earliest armed time-out may be due (us), kNever for none.
    std::atomic<uint64_t> m_socket_scan_at{kNever};

    Ostra::CMutex m_arm_lock;
    uint64_t m_armed_at = kNever; // when the channel expires next
};

} // namespace Quorix
} // namespace Darazad
