#include "Net/PollOne.h"

#include <cerrno>
#include <ctime>
#include <poll.h>

namespace Darazad {
namespace Platform {

int PollOne(int fd, short events, int64_t timeout_us) {
    if (fd < 0) {
        // poll() skips negative entries and would just sleep out the limit.
        errno = EBADF;
        return -1;
    }
    pollfd p{};
    p.fd = fd;
    p.events = events;
    timespec ts{};
    timespec* limit = nullptr;
    if (timeout_us >= 0) {
        ts.tv_sec = static_cast<time_t>(timeout_us / 1000000);
        ts.tv_nsec = static_cast<long>(timeout_us % 1000000) * 1000;
        limit = &ts;
    }
    // ppoll keeps the microsecond resolution that poll's milliseconds lose.
    int n = ppoll(&p, 1, limit, nullptr);
    if (n <= 0)
        return n;
    return p.revents;
}

} // namespace Platform
} // namespace Darazad
