#pragma once

#include <sys/socket.h>

namespace Darazad {
namespace Platform {

// Connects `fd` to `addr` and waits at most `timeout_ms` milliseconds
// (0 or less: as long as the kernel tries) for the handshake; a signal does
// not cut the wait short. The descriptor's blocking mode is left as it was
// found. 0 when connected; -1 with errno set otherwise (ETIMEDOUT when the
// limit passed, the socket's own error when the connect failed).
int ConnectWithin(int fd, const sockaddr* addr, socklen_t len, int timeout_ms);

} // namespace Platform
} // namespace Darazad
