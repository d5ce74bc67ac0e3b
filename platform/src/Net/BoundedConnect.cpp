/*
 * Makes the socket non-blocking for the duration of a connect, so that the handshake is awaited in
 * a poll with a deadline. ConnectWithin switches the mode, starts the connect, leaves one still in
 * progress to wait_connected and then restores the mode.
 */
#include "Net/BoundedConnect.h"

#include "Net/PollOne.h"

#include <Darazad/Ostra/Time.h>

#include <cerrno>
#include <fcntl.h>
#include <poll.h>

namespace Darazad {
namespace Platform {

namespace {

int wait_connected(int fd, int timeout_ms) {
    const bool bounded = timeout_ms > 0;
    // Fixed once, so a wait resumed after a signal gets only the time left. Without a limit the
    // value is not used.
    const uint64_t deadline = Ostra::CTime::getCurrentMicroSecond() + static_cast<uint64_t>(timeout_ms) * 1000u;
    for (;;) {
        int64_t left = -1;
        if (bounded) {
            uint64_t now = Ostra::CTime::getCurrentMicroSecond();
            if (now >= deadline) {
                errno = ETIMEDOUT;
                return -1;
            }
            left = static_cast<int64_t>(deadline - now);
        }
        int r = PollOne(fd, POLLOUT, left);
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0)
            return -1;
        if (r == 0)
            continue; // the deadline check above reports the time-out
        // Writable means only that the attempt has ended; SO_ERROR tells whether it succeeded.
        int err = 0;
        socklen_t elen = sizeof err;
        if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &elen) != 0)
            return -1;
        if (err != 0) {
            errno = err;
            return -1;
        }
        return 0;
    }
}

} // namespace

int ConnectWithin(int fd, const sockaddr* addr, socklen_t len, int timeout_ms) {
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0)
        return -1;
    if (!(flags & O_NONBLOCK) && fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0)
        return -1;
    int r = connect(fd, addr, len);
    if (r != 0 && errno == EINPROGRESS)
        r = wait_connected(fd, timeout_ms);
    // Restoring the mode may overwrite errno, so the connect's own error is kept and takes
    // precedence.
    const int saved = errno;
    if (!(flags & O_NONBLOCK) && fcntl(fd, F_SETFL, flags) != 0 && r == 0)
        return -1;
    errno = saved;
    return r;
}

} // namespace Platform
} // namespace Darazad
