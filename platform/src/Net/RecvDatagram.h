#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <cstddef>

namespace Darazad {
namespace Platform {

// Takes one datagram of `fd` into `buf` and its sender into `from` (`*fromlen`:
// its size on the way in, the sender's length on the way out). The byte
// count, or -1 with errno set. A datagram larger than `len` is taken off the
// queue and fails with EMSGSIZE: Linux would hand over its first `len` bytes
// as if they were all of it.
ssize_t RecvDatagram(int fd, void* buf, size_t len, sockaddr_storage* from, socklen_t* fromlen);

} // namespace Platform
} // namespace Darazad
