#pragma once

namespace Darazad {
namespace Platform {

// Counting wake-up descriptor (an eventfd): Signal makes it readable, Drain
// empties it. Created non-blocking and close-on-exec.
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
    // Number of wakes consumed (0 when none was pending), -1 on failure.
    long Drain();
    int Fd() const { return m_fd; }

private:
    int m_fd = -1;
};

} // namespace Platform
} // namespace Darazad
