#pragma once

#include <Quorix/Types.h>

#include <Darazad/Ostra/Mutex.h>

#include <atomic>
#include <cstdint>

namespace Darazad {
namespace Quorix {

class CThreadPool;
class SockBackend;
struct EventCache;

// Keys of the records that are not socket events (socket records are keyed by
// their descriptor, timer expiries by the timer identifier, below -101).
enum EventKey : int64_t {
    EVENT_KEY_FREE = -1,
    EVENT_KEY_MSG = -50,
    EVENT_KEY_SERIAL_MSG = -51,
    EVENT_KEY_SERIAL_TOKEN = -76,
    EVENT_KEY_HEARTBEAT = -80,
    EVENT_KEY_TIMER_MAX = -102, // timer identifiers are at most this
};

// The one record type queued to workers. Its kind is told by m_key; each kind
// uses its own group of fields.
//
// Life of a socket record (m_key is its descriptor), every change under
// m_lock; the socket table (SocketTable.h) of its pool owns it:
//
//   state            m_revents    MASK_DELETE  from -> to
//   idle             0            no           registration, end of dispatch -> ready, or freed by a removal
//   ready            ready bits   no           multiplexer, collector, socket timer -> idle at end of dispatch
//   removal pending  EV_POLLDEL   yes          removal while ready -> freed at end of dispatch, or
//                                              ready again when registered anew before that
//
// While ready (IsQueued) the record belongs to the worker that dispatches it:
// a removal only marks it, and that worker frees it. An idle record whose
// owner is gone stays idle and disarmed until it is registered or removed.
// A record's socket stays watched while it is queued (CMultiplexer notes
// what it sees then for the end of the dispatch), except the reliable-UDP
// ones, which the collector takes out while queued.
//
// A socket record is its registration's handle: it knows its pool and its
// backend (SockBackend.h), and the epoll data of its socket points at it
// (with m_gen), so readiness reaches it without a look-up. Its memory stays a
// socket record of its table part until the pool goes (SocketTable.h): a
// wait that still holds an event for a removed registration finds m_gen
// changed and leaves it. m_owner and m_revents are also read without the
// lock by the worker that dispatches the record (it is that worker's while
// queued; a removal or a take-over may change them meanwhile).
struct SEvent {
    int64_t m_key = EVENT_KEY_FREE;
    Ostra::CMutex m_lock;

    // Socket event; m_owner is also the owner of a handler timer.
    std::atomic<int64_t> m_owner{0};
    uint32_t m_event_mask = 0;
    std::atomic<uint16_t> m_revents{0};
    uint8_t m_mux_flags = 0; // multiplexer's own state (see CMultiplexer)
    // The socket's object holds input the kernel does not know of (a TLS
    // session's decrypted bytes): the record goes round again after each
    // dispatch while it stays registered for Read (CNetSock::SetInputHeld).
    bool m_input_held = false;
    struct TimerPart {
        int32_t m_set_time = 0; // configured timeout, ms
        int64_t m_time_out = 0; // expiry on the socket clock, 0 when not armed
        SEvent* m_self = nullptr;
        SEvent* m_prev = nullptr;
        SEvent* m_next = nullptr;
    } m_timer;
    struct CollectorPart {
        SEvent* m_self = nullptr;
        SEvent* m_next = nullptr;
    } m_collect;

    // Message.
    int64_t m_sender = 0;
    int64_t m_receiver = 0;
    int64_t m_attach = 0;
    uint32_t m_type = 0;

    // Handler timer.
    uint64_t m_deadline = 0; // us
    uint64_t m_interval = 0; // us

    SEvent* m_next = nullptr; // queue link
    // The allocator's: the thread cache that handed the record out, where it
    // goes back when freed (kept by reset).
    EventCache* m_home = nullptr;

    // Socket record, behind what a message or a timer touches (the queue
    // link and the allocator's included), so that those records take no more
    // cache lines: its pool and backend, set by each registration (kept by
    // reset: nothing but a registration reads them), and the registrations
    // this memory has ended (kept by reset).
    CThreadPool* m_pool = nullptr;
    SockBackend* m_backend = nullptr;
    uint16_t m_gen = 0;

    int64_t Owner() const { return m_owner.load(std::memory_order_relaxed); }
    uint16_t Revents() const { return m_revents.load(std::memory_order_relaxed); }

    // Socket record states (record locked; see the table above).
    bool IsQueued() const { return Revents() != 0; }
    bool IsRemovalPending() const { return (m_event_mask & MASK_DELETE) != 0; }
    // A removal while queued: the dispatching worker frees it.
    void MarkRemovalPending() {
        m_revents.store(EV_POLLDEL, std::memory_order_relaxed);
        m_event_mask = MASK_DELETE;
    }
    // Registered again before its dispatch ended: no longer to be freed.
    void CancelRemoval() { m_event_mask &= ~static_cast<uint32_t>(MASK_DELETE); }
    // Also read by the dispatching worker without the lock.
    bool WasRemovedInDispatch() const { return (Revents() & EV_POLLDEL) != 0; }
    // Queued with `bits`: no socket timeout fires while it is handled, and
    // edges the multiplexer saw before are the coming dispatch's.
    void MarkReady(uint16_t bits) {
        m_revents.store(bits, std::memory_order_relaxed);
        m_timer.m_time_out = 0;
        m_mux_flags &= static_cast<uint8_t>(~kMuxEdgeSeen);
        m_next = nullptr;
    }
    void MarkIdle() { m_revents.store(0, std::memory_order_relaxed); }
    // The multiplexer's flag for an edge that met the record queued (see
    // CMultiplexer::kEdgeSeen).
    static constexpr uint8_t kMuxEdgeSeen = 4;
    bool WantsIo() const { return (m_event_mask & (MASK_READ | MASK_WRITE)) != 0; }
    // Protected by an owner other than `id`.
    bool ProtectedFrom(int64_t id) const { return (m_event_mask & MASK_PROTECT) && m_owner != id; }

    // Back to the free-list state: key -1, every other field zero (but the
    // ones kept, above).
    void reset() {
        m_key = EVENT_KEY_FREE;
        m_owner.store(0, std::memory_order_relaxed);
        m_event_mask = 0;
        m_revents.store(0, std::memory_order_relaxed);
        m_mux_flags = 0;
        m_input_held = false;
        m_timer = TimerPart();
        m_collect = CollectorPart();
        m_sender = m_receiver = m_attach = 0;
        m_type = 0;
        m_deadline = m_interval = 0;
        m_next = nullptr;
    }
};

} // namespace Quorix
} // namespace Darazad
