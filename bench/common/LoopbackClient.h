// Client sockets of the connection benchmarks: non-blocking connects to a
// loopback server, spread over several loopback source addresses
// (127.0.0.1, 127.0.0.2, ...) so that tens of thousands of connections do not
// run out of one address's local ports.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace bench {

// Raises the soft descriptor limit to the hard one and grows the descriptor
// table to it, so that the load's own connects do not stall on the table's
// doublings (each waits for an RCU grace period in a threaded process);
// returns the new limit.
inline long raiseDescriptorLimit() {
    rlimit rl{};
    getrlimit(RLIMIT_NOFILE, &rl);
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
    getrlimit(RLIMIT_NOFILE, &rl);
    const int high = fcntl(0, F_DUPFD_CLOEXEC, static_cast<int>(rl.rlim_cur) - 1);
    if (high >= 0)
        close(high);
    return static_cast<long>(rl.rlim_cur);
}

// Starts a connect of socket `index` to 127.0.0.1:port from 127.0.0.(1 +
// index % sources). The descriptor (non-blocking, TCP_NODELAY), or -1 with
// errno set.
inline int startLoopbackConnect(int port, int index, int sources) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (sources > 1) {
        // The port is picked at connect time, per destination, not at bind.
        setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = htonl(INADDR_LOOPBACK + static_cast<uint32_t>(index % sources));
        if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
            const int err = errno;
            close(fd);
            errno = err;
            return -1;
        }
    }
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 && errno != EINPROGRESS) {
        const int err = errno;
        close(fd);
        errno = err;
        return -1;
    }
    return fd;
}

// The pending error of a socket whose connect finished (0 when connected).
inline int socketError(int fd) {
    int err = 0;
    socklen_t len = sizeof err;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0)
        return errno;
    return err;
}

// Closes with a reset: an orderly close would leave a TIME_WAIT socket per
// connection here, and a few runs would use up the local ports.
inline void closeWithReset(int fd) {
    linger lg{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    close(fd);
}

} // namespace bench
