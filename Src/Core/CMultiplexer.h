#pragma once

#include "Core/RecordLock.h"
#include "Core/SEvent.h"
#include "Core/SockBackend.h"
#include "Net/EpollSet.h"
#include "Net/TimerChannel.h"
#include "Net/WakeChannel.h"

namespace Darazad {
namespace Quorix {

// Ready socket records found by one wait, linked through m_next, each marked
// ready (it belongs to the worker that dispatches it, SEvent.h).
struct ReadyChain {
    SEvent* first = nullptr;
    SEvent* last = nullptr;
    unsigned int count = 0;
    bool signalled = false; // the wait consumed a Wake
    bool timer = false;     // the pool's timer channel expired (PoolTimers::TakeDue)

    void Append(SEvent* ev) {
        ev->m_next = nullptr;
        if (last)
            last->m_next = ev;
        else
            first = ev;
        last = ev;
        ++count;
    }
};

// Readiness wait of one pool over its operating-system sockets, on epoll.
// A socket is entered once, edge-triggered, and its entry changes only when
// its interest does; the rule that makes callers see level-triggered
// readiness lives in the record (m_mux_flags):
// - a socket that becomes ready while its record is queued or in dispatch is
//   not queued twice: the edge is noted (kEdgeSeen) for the end of dispatch;
// - at the end of a dispatch (AfterDispatch) a changed interest is entered
//   anew, and epoll reports what is ready then; otherwise the one descriptor
//   is polled for what the callback may have left (unread input, send space,
//   urgent data), unless the callback read its input to empty and no edge
//   came since, which leaves nothing to find. A stream receive that returned
//   less than asked counts as read to empty too (the socket's queue was
//   empty then, and what comes after raises an edge), but not once the peer
//   shut its side, sent urgent data or failed: a short read then stops
//   before an end, an urgent mark or an error that raises no new edge
//   (kInputMayHide).
// Reading sockets watch urgent data in epoll whatever their mask, to know
// that (it is reported only to an Except registration).
// Every idle worker of the pool waits here at once: epoll wakes one waiter
// per event, so a ready socket wakes the one worker that runs its callback.
// Interest changes reach a wait in progress by themselves; Wake brings one
// waiter out (records queued for an idle pool, stopping the pool).
// An entry's epoll data is its record with the record's m_gen in the top 16
// bits (user addresses fit in 48), so a wait goes from an event straight to
// the record; an event that outlived its registration finds m_gen moved on.
class CMultiplexer {
public:
    explicit CMultiplexer(unsigned int slot);
    ~CMultiplexer();
    CMultiplexer(const CMultiplexer&) = delete;
    CMultiplexer& operator=(const CMultiplexer&) = delete;

    int Init();
    // One wait of at most `timeout_ms` (-1: without limit) for at most
    // `max_ready` events (up to kMaxReady); returns the ready records, for
    // the caller to dispatch or queue. Events beyond `max_ready` stay in the
    // set for the next wait (of this or another waiter, which the kernel
    // wakes for them).
    static constexpr int kMaxReady = 256;
    ReadyChain Wait(int timeout_ms, int max_ready = kMaxReady);
    // Wakes one waiter (or the next to wait): one signal of the wake channel,
    // which is edge-triggered in the set and never drained.
    void Wake();
    // The timer channel, edge-triggered in the set like the wake channel:
    // one waiter is woken when `at_us` (Ostra::CTime) comes, and its wait
    // reports it in ReadyChain::timer; 0 disarms. Called under the pool
    // timers' arm lock (PoolTimers), which orders the changes.
    void ArmTimer(uint64_t at_us);

    // Interest per the record's mask (Read, Write, Except); called with the
    // record locked. -1 (errno set) when the socket cannot be watched.
    int Add(SEvent* rec);
    int Modify(SEvent* rec);
    int Remove(SEvent* rec);
    // Edges seen while a record is queued are cleared when it is marked
    // ready (SEvent::MarkReady): they are the coming dispatch's to handle.
    // The dispatch ended (record locked): `again` gets the ready bits the
    // record is to be queued with once more, 0 when it goes idle. -1 (errno
    // set) when a changed interest could not be entered.
    int AfterDispatch(SEvent* rec, InputLeft input, uint16_t& again);

    unsigned int Slot() const { return m_slot; }

    // m_mux_flags. kPriMuted: urgent data is left unreported until the next
    // input dispatch, so unread urgent data is reported once and cannot
    // starve input or spin the reactor. kInSet: the descriptor is in the
    // epoll set, watching the PollBits (IN, PRI, OUT) kept from
    // kInterestShift up. kEdgeSeen, kInputMayHide: see above.
    static constexpr uint8_t kPriMuted = 1;
    static constexpr uint8_t kInSet = 2;
    static constexpr uint8_t kEdgeSeen = SEvent::kMuxEdgeSeen;
    static constexpr unsigned kInterestShift = 3;
    static constexpr uint8_t kInputMayHide = 0x40;

private:
    static constexpr uint64_t kWakeTag = ~uint64_t(0);
    static constexpr uint64_t kTimerTag = ~uint64_t(1);
    static uint64_t tag(const SEvent* rec);
    // The record of an event, or nullptr when the event outlived its
    // registration (record locked in `held`).
    static SEvent* record_of(uint64_t data, RecordLock& held);

    // What the record's mask asks for, and what epoll watches for it.
    static uint32_t wanted(const SEvent* rec);
    static uint32_t interest(const SEvent* rec);
    // Notes in the record what makes a short read no proof of empty input.
    static void note_hiding(SEvent* rec, uint32_t events);
    int enter(SEvent* rec, bool modify);
    // Turns what epoll reported into the record's ready bits; 0 leaves it alone.
    static uint16_t ready_bits(SEvent* rec, uint32_t events);

    Platform::EpollSet m_epoll;
    Platform::WakeChannel m_wake;
    Platform::TimerChannel m_timer;
    unsigned int m_slot;
};

} // namespace Quorix
} // namespace Darazad
