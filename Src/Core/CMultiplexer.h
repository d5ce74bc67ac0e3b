#pragma once

#include "Core/SEvent.h"
#include "Net/EpollSet.h"
#include "Net/WakeChannel.h"

namespace Darazad {
namespace Quorix {

class CThreadPool;

// Ready socket records found by one wait, linked through m_next, each marked
// ready (it belongs to the worker that dispatches it, SEvent.h).
struct ReadyChain {
    SEvent* first = nullptr;
    SEvent* last = nullptr;
    unsigned int count = 0;
    bool signalled = false; // the wait consumed a Wake
};

// Readiness wait of one pool over its operating-system sockets, on epoll.
// Interest is one-shot: a socket that became ready leaves the set until it is
// re-armed after its callback. Every idle worker of the pool waits here at
// once: epoll wakes one waiter per event, so a ready socket wakes the one
// worker that runs its callback. Interest changes reach a wait in progress by
// themselves; Wake brings one waiter out (records queued for an idle pool,
// stopping the pool).
class CMultiplexer {
public:
    explicit CMultiplexer(unsigned int slot);
    ~CMultiplexer();
    CMultiplexer(const CMultiplexer&) = delete;
    CMultiplexer& operator=(const CMultiplexer&) = delete;

    int Init();
    // One wait of at most `timeout_ms` (-1: without limit); returns the
    // ready records of `pool`'s socket table, for the caller to dispatch or
    // queue.
    ReadyChain Wait(CThreadPool& pool, int timeout_ms);
    // Wakes one waiter (or the next to wait): one signal of the wake channel,
    // which is edge-triggered in the set and never drained.
    void Wake();

    // Interest per the record's mask (Read, Write, Except); called with the
    // record locked. -1 (errno set) when the socket cannot be watched.
    int Add(SEvent* rec);
    int Modify(SEvent* rec);
    int Remove(SEvent* rec);

    unsigned int Slot() const { return m_slot; }

    // m_mux_flags: the exception interest is left out until the next input
    // dispatch, so unread urgent data is reported once and cannot starve
    // input or spin the reactor.
    static constexpr uint8_t kPriMuted = 1;

private:
    static constexpr uint64_t kWakeTag = ~uint64_t(0);

    static uint32_t interest(const SEvent* rec);
    // Turns what epoll reported into the record's ready bits; 0 leaves it alone.
    static uint16_t ready_bits(SEvent* rec, uint32_t events);

    Platform::EpollSet m_epoll;
    Platform::WakeChannel m_wake;
    unsigned int m_slot;
};

} // namespace Quorix
} // namespace Darazad
