#include "Net/PollOne.h"

#include <poll.h>
#include <ctime>

namespace Darazad {
namespace Platform {

int PollOne(int fd, short events, int64_t timeout_us) {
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
