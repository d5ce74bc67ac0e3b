#include "Core/CMultiplexer.h"

#include <Quorix/Types.h>

#include <Darazad/Ostra/Log.h>

#include <cassert>
#include <cerrno>
#include <cstring>

namespace Darazad {
namespace Quorix {

CMultiplexer::CMultiplexer(unsigned int slot) : m_slot(slot) {}

CMultiplexer::~CMultiplexer() = default;

int CMultiplexer::Init() {
    if (!m_epoll.Open() || !m_wake.Open() || !m_timer.Open() ||
        m_epoll.Add(m_wake.Fd(), Platform::POLL_IN, kWakeTag, Platform::Trigger::Edge) != 0 ||
        m_epoll.Add(m_timer.Fd(), Platform::POLL_IN, kTimerTag, Platform::Trigger::Edge) != 0) {
        OSTRA_LOG(Ostra::LOG_ERROR, "this:%p %s :CreatePipe failed!\n", this, "Darazad::Quorix::CMultiplexer::Init");
        m_timer.Close();
        m_wake.Close();
        m_epoll.Close();
        return -1;
    }
    return 0;
}

uint32_t CMultiplexer::wanted(const SEvent* rec) {
    uint32_t events = 0;
    if (rec->m_event_mask & MASK_READ)
        events |= Platform::POLL_IN;
    if (rec->m_event_mask & MASK_WRITE)
        events |= Platform::POLL_OUT;
    if (rec->m_event_mask & MASK_EXCEPT)
        events |= Platform::POLL_PRI;
    return events;
}

// What epoll watches for the record. Urgent data stays in it while muted
// (the mute is applied to what is reported), so muting costs no change; a
// reading socket watches it always (kInputMayHide).
static_assert((Platform::POLL_IN | Platform::POLL_PRI | Platform::POLL_OUT) << CMultiplexer::kInterestShift <
                  CMultiplexer::kInputMayHide,
              "the interest must fit beside the flags");
uint32_t CMultiplexer::interest(const SEvent* rec) {
    const uint32_t events = wanted(rec);
    return (events & Platform::POLL_IN) ? events | Platform::POLL_PRI : events;
}

void CMultiplexer::note_hiding(SEvent* rec, uint32_t events) {
    if (events & (Platform::POLL_RDHUP | Platform::POLL_PRI | Platform::POLL_HUP | Platform::POLL_ERR))
        rec->m_mux_flags |= kInputMayHide;
}

static_assert(sizeof(void*) == 8, "records are tagged in the top 16 bits of a 64-bit pointer");
constexpr unsigned kGenShift = 48;

uint64_t CMultiplexer::tag(const SEvent* rec) {
    const uint64_t p = reinterpret_cast<uintptr_t>(rec);
    assert(p >> kGenShift == 0);
    return p | (static_cast<uint64_t>(rec->m_gen) << kGenShift);
}

SEvent* CMultiplexer::record_of(uint64_t data, RecordLock& held) {
    SEvent* rec = reinterpret_cast<SEvent*>(static_cast<uintptr_t>(data & ((uint64_t(1) << kGenShift) - 1)));
    held = RecordLock(rec);
    // The memory stays a socket record of the pool (SocketTable.h); a
    // registration ended since the event has moved m_gen on.
    if (rec->m_gen != static_cast<uint16_t>(data >> kGenShift)) {
        held.release();
        return nullptr;
    }
    return rec;
}

int CMultiplexer::Add(SEvent* rec) { return enter(rec, false); }

int CMultiplexer::Modify(SEvent* rec) { return enter(rec, (rec->m_mux_flags & kInSet) != 0); }

int CMultiplexer::Remove(SEvent* rec) {
    const int fd = static_cast<int>(rec->m_key);
    rec->m_mux_flags &= static_cast<uint8_t>(~kInSet);
    if (m_epoll.Remove(fd) == 0 || errno == ENOENT || errno == EBADF)
        return 0;
    return -1;
}

// Enters the record's interest, as a change of its entry when it has one.
int CMultiplexer::enter(SEvent* rec, bool modify) {
    const int fd = static_cast<int>(rec->m_key);
    const uint32_t events = interest(rec);
    int r;
    const uint64_t data = tag(rec);
    if (modify) {
        r = m_epoll.Modify(fd, events, data, Platform::Trigger::Edge);
        // A descriptor closed and opened again under the same number has left
        // the set with the old file: enter it anew.
        if (r != 0 && errno == ENOENT)
            r = m_epoll.Add(fd, events, data, Platform::Trigger::Edge);
    } else {
        r = m_epoll.Add(fd, events, data, Platform::Trigger::Edge);
        if (r != 0 && errno == EEXIST)
            r = m_epoll.Modify(fd, events, data, Platform::Trigger::Edge);
    }
    if (r != 0)
        return -1;
    const uint8_t kept = rec->m_mux_flags & (((1u << kInterestShift) - 1) | kInputMayHide);
    rec->m_mux_flags = static_cast<uint8_t>(kept | kInSet | (events << kInterestShift));
    return 0;
}

int CMultiplexer::AfterDispatch(SEvent* rec, InputLeft input, uint16_t& again) {
    again = 0;
    const bool edge_seen = (rec->m_mux_flags & kEdgeSeen) != 0;
    rec->m_mux_flags &= static_cast<uint8_t>(~kEdgeSeen);
    // A new entry is looked at by epoll at once: what is ready then is
    // reported by a wait, as for a registration.
    const uint32_t in_set =
        (rec->m_mux_flags >> kInterestShift) & (Platform::POLL_IN | Platform::POLL_PRI | Platform::POLL_OUT);
    if (!(rec->m_mux_flags & kInSet) || interest(rec) != in_set)
        return Modify(rec);
    uint32_t look_for = wanted(rec);
    if (rec->m_mux_flags & kPriMuted)
        look_for &= ~static_cast<uint32_t>(Platform::POLL_PRI);
    // Input read until none was left: whatever came after it raised an edge,
    // and an edge that met the record queued is noted.
    const bool read_to_empty =
        input == InputLeft::None || (input == InputLeft::Short && !(rec->m_mux_flags & kInputMayHide));
    if (look_for == 0 || (look_for == Platform::POLL_IN && read_to_empty && !edge_seen))
        return 0;
    if (const uint32_t now = Platform::ReadyNow(static_cast<int>(rec->m_key), look_for)) {
        note_hiding(rec, now);
        again = ready_bits(rec, now);
    }
    return 0;
}

uint16_t CMultiplexer::ready_bits(SEvent* rec, uint32_t events) {
    const uint32_t mask = rec->m_event_mask;
    uint16_t bits = 0;
    if ((events & Platform::POLL_PRI) && (mask & MASK_EXCEPT) && !(rec->m_mux_flags & kPriMuted)) {
        rec->m_mux_flags |= kPriMuted;
        return EV_POLLERR;
    }
    // Errors and hang-ups go to the registered callback, whose next receive
    // or send reports them.
    const bool broken = (events & (Platform::POLL_ERR | Platform::POLL_HUP)) != 0;
    if ((mask & MASK_READ) && ((events & Platform::POLL_IN) || broken))
        bits |= EV_POLLIN;
    if ((mask & MASK_WRITE) && ((events & Platform::POLL_OUT) || broken))
        bits |= EV_POLLOUT;
    if (!bits && broken && (mask & MASK_EXCEPT))
        bits = EV_POLLERR;
    if (bits & EV_POLLIN)
        rec->m_mux_flags &= static_cast<uint8_t>(~kPriMuted);
    return bits;
}

ReadyChain CMultiplexer::Wait(int timeout_ms, int max_ready) {
    Platform::EpollSet::Ready ready[kMaxReady];
    ReadyChain chain;
    int n = m_epoll.Wait(ready, max_ready < kMaxReady ? max_ready : kMaxReady, timeout_ms);
    if (n < 0) {
        int err = errno;
        if (err != EINTR)
            OSTRA_LOG(Ostra::LOG_ERROR, "this:%p select failed!%d,%s\n", this, err, strerror(err));
        return chain;
    }
    for (int i = 0; i < n; ++i) {
        if (ready[i].data == kWakeTag) {
            chain.signalled = true;
            continue;
        }
        if (ready[i].data == kTimerTag) {
            chain.timer = true;
            continue;
        }
        RecordLock locked;
        SEvent* rec = record_of(ready[i].data, locked);
        if (!rec)
            continue;
        note_hiding(rec, ready[i].events);
        if (rec->IsQueued()) {
            rec->m_mux_flags |= kEdgeSeen; // one dispatch at a time: its end looks
            continue;
        }
        uint16_t bits = ready_bits(rec, ready[i].events);
        if (!bits)
            continue; // nothing its mask asks for; the next edge is looked at anew
        rec->MarkReady(bits);
        chain.Append(rec);
    }
    return chain;
}

void CMultiplexer::ArmTimer(uint64_t at_us) {
    if (m_timer.Arm(at_us) != 0) {
        int err = errno;
        OSTRA_LOG(Ostra::LOG_ERROR, "this:%p cannot arm the timer: error:%d, %s\n", this, err, strerror(err));
    }
}

void CMultiplexer::Wake() {
    if (m_wake.Signal() < 0) {
        int err = errno;
        OSTRA_LOG(Ostra::LOG_ERROR, "send failed! %s\n", strerror(err));
    }
}

} // namespace Quorix
} // namespace Darazad
