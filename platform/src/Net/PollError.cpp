/*
 * Turns the error flags of poll into an errno value, asking the socket itself unless the
 * descriptor was invalid.
 */
#include "Net/PollError.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

namespace Darazad {
namespace Platform {

bool TakePollError(int fd, int revents) {
    if (!(revents & (POLLERR | POLLNVAL)))
        return false;
    int err = EBADF;
    if (!(revents & POLLNVAL)) {
        socklen_t len = sizeof err;
        // Reading SO_ERROR also clears it, so the error can be fetched only once.
        if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0)
            err = errno;
    }
    errno = err;
    return true;
}

} // namespace Platform
} // namespace Darazad
