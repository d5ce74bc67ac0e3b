#pragma once

namespace Darazad {
namespace Platform {

// Wake-up descriptor (an eventfd), created non-blocking and close-on-exec.
// Each Signal is a new event for an edge-triggered epoll entry of it; the
// count is never read back, so the descriptor stays readable and no drain
// can race with a signal that an epoll waiter has yet to collect.
class WakeChannel {
public:
    WakeChannel() = default;
    ~WakeChannel();
    WakeChannel(const WakeChannel&) = delete;
    WakeChannel& operator=(const WakeChannel&) = delete;

    bool Open();
    void Close();
    // 1 when a wake was written, 0 when it would block, -1 on failure (errno set).
    int Signal();
    int Fd() const { return m_fd; }

private:
    int m_fd = -1;
};

} // namespace Platform
} // namespace Darazad
