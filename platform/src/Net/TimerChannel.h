#pragma once

#include <cstdint>

namespace Darazad {
namespace Platform {

// Kernel timer descriptor (a timerfd on CLOCK_MONOTONIC, the clock of
// Ostra::CTime), created non-blocking and close-on-exec, for an epoll set.
// Each expiry is a new event for an edge-triggered entry of it; the
// expiration count is never read back, so no drain can race with an expiry
// that an epoll waiter has yet to collect.
class TimerChannel {
public:
    TimerChannel() = default;
    ~TimerChannel();
    TimerChannel(const TimerChannel&) = delete;
    TimerChannel& operator=(const TimerChannel&) = delete;

    bool Open();
    void Close();
    // Expires once at `at_us` (microseconds of CLOCK_MONOTONIC; at once when
    // that has passed), replacing what was armed; 0 disarms. 0, or -1 with
    // errno set.
    int Arm(uint64_t at_us);
    int Fd() const { return m_fd; }

private:
    int m_fd = -1;
};

} // namespace Platform
} // namespace Darazad
