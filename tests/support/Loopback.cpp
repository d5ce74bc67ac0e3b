#include "support/Loopback.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <netinet/in.h>
#include <poll.h>
#include <random>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

namespace QuorixTest {

int ConnectLoopback(unsigned short port, int rcvbuf) {
    return ConnectLoopbackFrom(port, nullptr, rcvbuf);
}

int ConnectLoopbackFrom(unsigned short port, const char* source, int receiveBuffer) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    if (receiveBuffer > 0)
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    if (source) {
        sockaddr_in local{};
        local.sin_family = AF_INET;
        // inet_pton gives 1 only for a valid dotted address, so bad text fails here and bind is
        // not tried.
        if (inet_pton(AF_INET, source, &local.sin_addr) != 1 ||
            bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
            close(fd);
            return -1;
        }
    }
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

int ListenLoopback(unsigned short& port, int backlog) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    // getsockname overwrites `sa` with the real address: for port 0 this is where the number the
    // system picked comes from. On failure the caller's `port` stays as it was.
    if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(fd, backlog) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
        close(fd);
        return -1;
    }
    port = ntohs(sa.sin_port);
    return fd;
}

bool WriteAll(int fd, const void* data, size_t len) {
    const char* p = static_cast<const char*>(data);
    while (len > 0) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error return; without it
        // SIGPIPE would end the test program.
        ssize_t n = send(fd, p, len, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        // send may take a part: of 10 bytes with 4 taken, the next round starts at offset 4 with 6
        // left.
        p += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

bool ReadExact(int fd, void* data, size_t len, int timeout_ms) {
    char* p = static_cast<char*>(data);
    // One deadline covers the whole read, so a peer trickling single bytes cannot stretch it.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (len > 0) {
        int left = static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
        // Also keeps a negative value from poll, which would take it as no limit. With
        // `timeout_ms` 0 a non-empty read fails even if data is ready.
        if (left <= 0)
            return false;
        pollfd pfd{fd, POLLIN, 0};
        int r = poll(&pfd, 1, left);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return false;
        ssize_t n = recv(fd, p, len, 0);
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (n <= 0)
            return false;
        p += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

bool WaitPeerClose(int fd, int timeout_ms) {
    char buf[4096];
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        int left = static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
        if (left <= 0)
            return false;
        pollfd pfd{fd, POLLIN, 0};
        // A time-out or an interrupted poll goes round again; the check above ends the loop once
        // the time is used up.
        if (poll(&pfd, 1, left) <= 0)
            continue;
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        // A reset counts as closed too. Data arriving before the close is read and dropped, so
        // nothing can be read from `fd` after success.
        if (n == 0 || (n < 0 && errno == ECONNRESET))
            return true;
        if (n < 0 && errno != EINTR && errno != EAGAIN)
            return false;
    }
}

long RaiseFdLimit(long n) {
    rlimit rl{};
    getrlimit(RLIMIT_NOFILE, &rl);
    if (static_cast<long>(rl.rlim_cur) < n) {
        // Capped at the hard limit: asking for 10000 with a hard limit of 4096 sets 4096.
        rl.rlim_cur = static_cast<rlim_t>(n) < rl.rlim_max ? static_cast<rlim_t>(n) : rl.rlim_max;
        setrlimit(RLIMIT_NOFILE, &rl);
        getrlimit(RLIMIT_NOFILE, &rl);
    }
    return static_cast<long>(rl.rlim_cur);
}

std::string RandomBytes(size_t n, unsigned int seed) {
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    // Each byte is the low 8 bits of one generator output, so equal seeds give equal strings.
    for (auto& c : s)
        c = static_cast<char>(gen());
    return s;
}

} // namespace QuorixTest
