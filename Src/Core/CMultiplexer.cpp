#include "Core/CMultiplexer.h"

#include "Core/CThreadPool.h"

#include <Quorix/Types.h>

#include <Darazad/Ostra/Log.h>

#include <cerrno>
#include <cstring>

namespace Darazad {
namespace Quorix {

CMultiplexer::CMultiplexer(unsigned int slot) : m_slot(slot) {}

CMultiplexer::~CMultiplexer() = default;

int CMultiplexer::Init() {
    if (!m_epoll.Open() || !m_wake.Open() ||
        m_epoll.AddEdgeTriggered(m_wake.Fd(), Platform::POLL_IN, kWakeTag) != 0) {
        OSTRA_LOG(Ostra::LOG_ERROR, "this:%p %s :CreatePipe failed!\n", this, "Darazad::Quorix::CMultiplexer::Init");
        m_wake.Close();
        m_epoll.Close();
        return -1;
    }
    return 0;
}

uint32_t CMultiplexer::interest(const SEvent* rec) {
    uint32_t events = 0;
    if (rec->m_event_mask & MASK_READ)
        events |= Platform::POLL_IN;
    if (rec->m_event_mask & MASK_WRITE)
        events |= Platform::POLL_OUT;
    if ((rec->m_event_mask & MASK_EXCEPT) && !(rec->m_mux_flags & kPriMuted))
        events |= Platform::POLL_PRI;
    return events;
}

int CMultiplexer::Add(SEvent* rec) {
    const int fd = static_cast<int>(rec->m_key);
    if (m_epoll.Add(fd, interest(rec), static_cast<uint64_t>(fd)) == 0)
        return 0;
    if (errno == EEXIST)
        return m_epoll.Modify(fd, interest(rec), static_cast<uint64_t>(fd));
    return -1;
}

int CMultiplexer::Modify(SEvent* rec) {
    const int fd = static_cast<int>(rec->m_key);
    if (m_epoll.Modify(fd, interest(rec), static_cast<uint64_t>(fd)) == 0)
        return 0;
    // A descriptor closed and opened again under the same number has left the
    // set with the old file: enter it anew.
    if (errno == ENOENT)
        return m_epoll.Add(fd, interest(rec), static_cast<uint64_t>(fd));
    return -1;
}

int CMultiplexer::Remove(SEvent* rec) {
    const int fd = static_cast<int>(rec->m_key);
    if (m_epoll.Remove(fd) == 0 || errno == ENOENT || errno == EBADF)
        return 0;
    return -1;
}

uint16_t CMultiplexer::ready_bits(SEvent* rec, uint32_t events) {
    const uint32_t mask = rec->m_event_mask;
    uint16_t bits = 0;
    if ((events & Platform::POLL_PRI) && (mask & MASK_EXCEPT)) {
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

ReadyChain CMultiplexer::Wait(CThreadPool& pool, int timeout_ms) {
    constexpr int kMaxReady = 256;
    Platform::EpollSet::Ready ready[kMaxReady];
    ReadyChain chain;
    int n = m_epoll.Wait(ready, kMaxReady, timeout_ms);
    if (n < 0) {
        int err = errno;
        if (err != EINTR)
            OSTRA_LOG(Ostra::LOG_ERROR, "this:%p select failed!%d,%s\n", this, err, strerror(err));
        return chain;
    }
    {
        // The table's read lock keeps every record found here alive; a
        // descriptor whose record was removed meanwhile is simply not found.
        SocketTable& table = pool.Sockets();
        const TableLock held = table.LockForReading();
        for (int i = 0; i < n; ++i) {
            if (ready[i].data == kWakeTag) {
                chain.signalled = true;
                continue;
            }
            const RecordLock locked = table.FindLocked(held, static_cast<int64_t>(ready[i].data));
            SEvent* rec = locked.get();
            if (!rec || rec->IsQueued())
                continue;
            uint16_t bits = ready_bits(rec, ready[i].events);
            if (!bits)
                continue; // one-shot: it stays disarmed until registered again
            rec->MarkReady(bits);
            if (chain.last)
                chain.last->m_next = rec;
            else
                chain.first = rec;
            chain.last = rec;
            ++chain.count;
        }
    }
    return chain;
}

void CMultiplexer::Wake() {
    if (m_wake.Signal() < 0) {
        int err = errno;
        OSTRA_LOG(Ostra::LOG_ERROR, "send failed! %s\n", strerror(err));
    }
}

} // namespace Quorix
} // namespace Darazad
