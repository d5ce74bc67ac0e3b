#pragma once

#include <Darazad/Ostra/Mutex.h>

#include <cstdint>

namespace Darazad {
namespace Quorix {

// Keys of the records that are not socket events (socket records are keyed by
// their descriptor, timer expiries by the timer identifier, below -101).
enum EventKey : int64_t {
    EVENT_KEY_FREE = -1,
    EVENT_KEY_MSG = -50,
    EVENT_KEY_SERIAL_MSG = -51,
    EVENT_KEY_SELECT_TOKEN = -75,
    EVENT_KEY_SERIAL_TOKEN = -76,
    EVENT_KEY_HEARTBEAT = -80,
    EVENT_KEY_TIMER_MAX = -102, // timer identifiers are at most this
};

// The one record type queued to workers. Its kind is told by m_key; each kind
// uses its own group of fields.
struct SEvent {
    int64_t m_key = EVENT_KEY_FREE;
    Ostra::CMutex m_lock;

    // Socket event; m_owner is also the owner of a handler timer.
    int64_t m_owner = 0;
    uint32_t m_event_mask = 0;
    uint16_t m_revents = 0;
    uint8_t m_mux_flags = 0; // multiplexer's own state (see CMultiplexer)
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

    // Back to the free-list state: key -1, every other field zero.
    void reset() {
        m_key = EVENT_KEY_FREE;
        m_owner = 0;
        m_event_mask = 0;
        m_revents = 0;
        m_mux_flags = 0;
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
