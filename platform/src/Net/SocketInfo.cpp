/*
 * Answers questions about an open socket by asking the kernel on each call; nothing is cached.
 */
#include "Net/SocketInfo.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace Darazad {
namespace Platform {

SocketKind GetSocketKind(int fd) {
    int type = 0;
    socklen_t len = sizeof type;
    if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0)
        return SocketKind::Error;
    switch (type) {
    case SOCK_STREAM:
        return SocketKind::Stream;
    case SOCK_DGRAM:
        return SocketKind::Datagram;
    case SOCK_RAW:
        return SocketKind::Raw;
    default:
        return SocketKind::Other;
    }
}

// On failure `ip` and `port` keep their old values. The port is returned in host byte order.
bool GetEndpoint(int fd, bool peer, std::string& ip, unsigned int& port) {
    // Large enough for either address family, so the family can be examined after the call.
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    int r = peer ? getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len)
                 : getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
    if (r != 0)
        return false;
    char buf[INET6_ADDRSTRLEN] = {};
    if (ss.ss_family == AF_INET) {
        auto* sin = reinterpret_cast<sockaddr_in*>(&ss);
        inet_ntop(AF_INET, &sin->sin_addr, buf, sizeof buf);
        port = ntohs(sin->sin_port);
    } else if (ss.ss_family == AF_INET6) {
        auto* sin6 = reinterpret_cast<sockaddr_in6*>(&ss);
        inet_ntop(AF_INET6, &sin6->sin6_addr, buf, sizeof buf);
        port = ntohs(sin6->sin6_port);
    } else {
        // Other families, such as Unix sockets, may have an address but no IP text or port to
        // report.
        return false;
    }
    ip = buf;
    return true;
}

} // namespace Platform
} // namespace Darazad
