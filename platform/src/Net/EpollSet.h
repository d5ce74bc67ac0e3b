#pragma once

#include <cstdint>

struct epoll_event;

namespace Darazad {
namespace Platform {

// Readiness bits reported by EpollSet::Wait.
enum PollBits : uint32_t {
    POLL_IN = 1,
    POLL_OUT = 4,
    POLL_PRI = 2,
    POLL_ERR = 8,
    POLL_HUP = 16,
};

// One epoll instance. Interest is one-shot: a descriptor that became ready is
// not reported again until Modify re-arms it.
class EpollSet {
public:
    struct Ready {
        uint64_t data;
        uint32_t events; // PollBits
    };

    EpollSet() = default;
    ~EpollSet();
    EpollSet(const EpollSet&) = delete;
    EpollSet& operator=(const EpollSet&) = delete;

    bool Open();
    void Close();
    // `events` are PollBits (IN, OUT, PRI); `oneshot` false keeps the
    // descriptor armed (used for wake channels). 0, or -1 with errno set.
    int Add(int fd, uint32_t events, uint64_t data, bool oneshot = true);
    int Modify(int fd, uint32_t events, uint64_t data, bool oneshot = true);
    // Adds `fd` edge-triggered: reported once per change of its state (for a
    // wake channel, once per signal), to one waiter, however many threads wait.
    int AddEdgeTriggered(int fd, uint32_t events, uint64_t data);
    int Remove(int fd);
    // Waits up to `timeout_ms` (-1 without limit); fills at most `max` entries.
    // Several threads may wait at once: each event wakes one of them.
    // The count, 0 on time-out, -1 with errno set on failure.
    int Wait(Ready* out, int max, int timeout_ms);

private:
    int m_fd = -1;
};

} // namespace Platform
} // namespace Darazad
