#include "Core/CMultiplexer.h"

#include <Darazad/Ostra/Log.h>

#include <cerrno>
#include <cstring>

namespace Darazad {
namespace Quorix {

CMultiplexer::CMultiplexer(unsigned int slot) : m_slot(slot) {}

CMultiplexer::~CMultiplexer() = default;

int CMultiplexer::Init() {
    if (!m_epoll.Open() || !m_wake.Open() ||
        m_epoll.Add(m_wake.Fd(), Platform::POLL_IN, kWakeTag, /*oneshot=*/false) != 0) {
        OSTRA_LOG(Ostra::LOG_ERROR, "this:%p %s :CreatePipe failed!\n", this, "Darazad::Quorix::CMultiplexer::Init");
        m_wake.Close();
        m_epoll.Close();
        return -1;
    }
    return 0;
}

void CMultiplexer::Wait() {
    constexpr int kMaxReady = 256;
    Platform::EpollSet::Ready ready[kMaxReady];
    int n = m_epoll.Wait(ready, kMaxReady, -1);
    if (n < 0) {
        int err = errno;
        if (err != EINTR)
            OSTRA_LOG(Ostra::LOG_ERROR, "this:%p select failed!%d,%s\n", this, err, strerror(err));
        return;
    }
    for (int i = 0; i < n; ++i) {
        if (ready[i].data == kWakeTag)
            drain_wake();
    }
}

void CMultiplexer::Wake() {
    Ostra::CGuard g(m_wake_lock);
    if (m_pending_wake >= 1)
        return;
    int r = m_wake.Signal();
    if (r > 0) {
        m_pending_wake += r;
    } else if (r < 0) {
        int err = errno;
        OSTRA_LOG(Ostra::LOG_ERROR, "send failed! %s\n", strerror(err));
    }
}

void CMultiplexer::drain_wake() {
    Ostra::CGuard g(m_wake_lock);
    // Always drain: a readable channel left full would report again at once.
    m_wake.Drain();
    m_pending_wake = 0;
}

} // namespace Quorix
} // namespace Darazad
