/*
 * Wraps an eventfd whose counter grows by one with each signal; the object owns the descriptor and
 * closes it on reopening or destruction.
 */
#include "Net/WakeChannel.h"

#include <cerrno>
#include <cstdint>
#include <sys/eventfd.h>
#include <unistd.h>

namespace Darazad {
namespace Platform {

WakeChannel::~WakeChannel() { Close(); }

bool WakeChannel::Open() {
    Close();
    m_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    return m_fd >= 0;
}

void WakeChannel::Close() {
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
}

int WakeChannel::Signal() {
    uint64_t one = 1;
    for (;;) {
        ssize_t n = ::write(m_fd, &one, sizeof one);
        if (n == static_cast<ssize_t>(sizeof one))
            return 1;
        if (n < 0 && errno == EINTR)
            continue;
        // The counter is at its ceiling, so the write added nothing and made no new event.
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return 0;
        return -1;
    }
}

} // namespace Platform
} // namespace Darazad
