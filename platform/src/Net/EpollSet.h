#pragma once

#include <cstdint>

struct epoll_event;

namespace Darazad {
namespace Platform {

// Readiness bits reported by EpollSet::Wait and ReadyNow (the poll() values).
enum PollBits : uint32_t {
    POLL_IN = 1,
    POLL_OUT = 4,
    POLL_PRI = 2,
    POLL_ERR = 8,
    POLL_HUP = 16,
    // The peer shut its sending side (reported with POLL_IN, which is what
    // callers watch for it).
    POLL_RDHUP = 0x2000,
};

// How a descriptor in an EpollSet reports: Level while it shows an interest
// bit; Edge once per change of its state (every arrival of data, every freed
// send space, a hang-up, every signal of a wake channel), also once when it
// is added or modified while it shows one.
enum class Trigger : uint8_t { Level, Edge };

// One epoll instance.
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
    // `events` are PollBits (IN, OUT, PRI). 0, or -1 with errno set.
    int Add(int fd, uint32_t events, uint64_t data, Trigger trigger);
    int Modify(int fd, uint32_t events, uint64_t data, Trigger trigger);
    int Remove(int fd);
    // Waits up to `timeout_ms` (-1 without limit); fills at most `max` entries.
    // Several threads may wait at once: each event wakes one of them.
    // The count, 0 on time-out, -1 with errno set on failure.
    int Wait(Ready* out, int max, int timeout_ms);

private:
    int m_fd = -1;
};

// The PollBits of `events` (IN, OUT, PRI) that `fd` shows now, with ERR and
// HUP whatever was asked; 0 when none or when it cannot be polled. For an
// edge-triggered user that must know whether a level is left.
uint32_t ReadyNow(int fd, uint32_t events);

} // namespace Platform
} // namespace Darazad
