/*
 * Receives through recvmsg because the flags it returns tell whether the datagram was cut to fit
 * the buffer.
 */
#include "Net/RecvDatagram.h"

#include <sys/uio.h>

#include <cerrno>

namespace Darazad {
namespace Platform {

ssize_t RecvDatagram(int fd, void* buf, size_t len, sockaddr_storage* from, socklen_t* fromlen) {
    iovec iov{buf, len};
    msghdr msg{};
    msg.msg_name = from;
    msg.msg_namelen = *fromlen;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    ssize_t n = recvmsg(fd, &msg, 0);
    if (n < 0)
        return -1;
    // With `len` 1000, a datagram of 1500 bytes gives n = 1000 and this flag.
    if (msg.msg_flags & MSG_TRUNC) {
        errno = EMSGSIZE;
        return -1;
    }
    *fromlen = msg.msg_namelen;
    return n;
}

} // namespace Platform
} // namespace Darazad
