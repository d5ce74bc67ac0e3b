#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <unordered_map>

namespace LiveRelay {

// Keeps account of the connections that have not sent a complete request
// yet: in arrival order and by source address, within a bound on their
// total and one per address. A newcomer is always taken in; to make room
// the guard names the connection to shed instead: the oldest one of the
// newcomer's address when that address is at its bound, otherwise the
// oldest one of all when the total is. So a flood of slow connections
// costs each of them its place in turn, while a client that sends its
// request at once is served.
//
// Not locked: its owner's lock guards it.
class PendingGuard {
public:
    // Both bounds at least 1.
    PendingGuard(size_t maxTotal, size_t maxPerAddress);

    // Takes `fd` from `address` in. The descriptor to shed (already
    // forgotten here), or -1 when there was room.
    int admit(int fd, const std::string& address);
    // `fd` sent its request, went or was closed; unknown ones are ignored.
    void remove(int fd);

    size_t size() const { return m_bySeq.size(); }

private:
    struct Entry {
        int fd;
        std::string address;
    };

    const size_t m_maxTotal;
    const size_t m_maxPerAddress;
    uint64_t m_next = 0;                      // arrival number of the next one
    std::map<uint64_t, Entry> m_bySeq;        // oldest first
    std::unordered_map<int, uint64_t> m_seqOf; // by descriptor
    std::unordered_map<std::string, std::set<uint64_t>> m_byAddress;
};

} // namespace LiveRelay
