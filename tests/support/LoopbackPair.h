#pragma once

#include <Quorix/CSockAcceptor.h>
#include <Quorix/CSockAddrIPv4.h>
#include <Quorix/CSockAddrIPv6.h>
#include <Quorix/CSockAddrStorage.h>
#include <Quorix/CSockStream.h>

#include "support/LogCapture.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

namespace QuorixTest {

// Port the socket is bound to, 0 when it has none.
inline unsigned short boundPort(Darazad::Quorix::CSock& sock) {
    Darazad::Quorix::CSockAddrStorage addr;
    return sock.GetLocalAddr(&addr) == 0 ? addr.GetPort() : 0;
}

// Accepts into `stream` once a connection is pending (Accept itself never
// waits).
inline bool acceptWithin(Darazad::Quorix::CSockAcceptor& acceptor, Darazad::Quorix::CSockStream& stream,
                         Darazad::Quorix::CSockAddr* remote = nullptr) {
    return waitUntil([&] { return acceptor.Accept(stream, remote) == 0; });
}

inline bool isNonBlocking(int fd) { return (fcntl(fd, F_GETFL) & O_NONBLOCK) != 0; }
inline bool isCloseOnExec(int fd) { return (fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }
inline bool isOpen(int fd) { return fcntl(fd, F_GETFD) != -1; }

// True when the descriptor shows `events` within `ms`.
inline bool pollFor(int fd, short events, int ms) {
    pollfd p{fd, events, 0};
    return poll(&p, 1, ms) == 1 && (p.revents & events);
}

inline bool haveIPv6Loopback() {
    int fd = socket(AF_INET6, SOCK_STREAM, 0);
    if (fd < 0)
        return false;
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    sa.sin6_addr = in6addr_loopback;
    bool ok = bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    close(fd);
    return ok;
}

// A listening socket on 127.0.0.1 and one connection through it: `client`
// made by synConnect, `server` accepted.
struct LoopbackPair {
    Darazad::Quorix::CSockAcceptor acceptor;
    Darazad::Quorix::CSockStream client;
    Darazad::Quorix::CSockStream server;

    bool Open() {
        if (acceptor.Open(Darazad::Quorix::CSockAddrIPv4("127.0.0.1", 0)) != 0)
            return false;
        Darazad::Quorix::CSockAddrIPv4 remote("127.0.0.1", boundPort(acceptor));
        return client.synConnect(remote, nullptr, 5000) == 0 && acceptWithin(acceptor, server);
    }
};

} // namespace QuorixTest
