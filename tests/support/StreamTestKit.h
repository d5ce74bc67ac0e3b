#pragma once

#include "support/LogCapture.h"
#include "support/Loopback.h"
#include "support/PoolFixture.h"

#include "Core/HandlerState.h"

#include <Quorix/CSockAcceptor.h>
#include <Quorix/CSockAddrIPv4.h>
#include <Quorix/CSockStream.h>

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

// Helpers of the stream tool tests: byte patterns, loopback clients, and a
// handler that collects the tools' messages.
namespace MediaTest {

// Byte `i` of a deterministic pattern identified by `seed`: every byte
// depends on its position, so a lost, doubled or moved block shows.
inline char PatternByte(uint64_t seed, uint64_t i) {
    uint64_t x = (seed * 0x9E3779B97F4A7C15ull) ^ ((i >> 2) * 0xBF58476D1CE4E5B9ull);
    x ^= x >> 29;
    return static_cast<char>(x >> ((i & 3) * 8));
}

inline std::string Pattern(uint64_t seed, size_t len, uint64_t from = 0) {
    std::string s(len, '\0');
    for (size_t i = 0; i < len; ++i)
        s[i] = PatternByte(seed, from + i);
    return s;
}

// Sends raw bytes on `fd` until the socket takes no more; the count.
inline size_t FillSocket(int fd) {
    static const std::string chunk(65536, 'F');
    size_t total = 0;
    for (;;) {
        ssize_t n = send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n <= 0)
            return total;
        total += static_cast<size_t>(n);
    }
}

// Reads whatever `fd` has within `ms`, appending to `out`; the count.
inline size_t ReadAvailable(int fd, std::string& out, int ms) {
    size_t total = 0;
    char buf[65536];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, ms) != 1)
            return total;
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0)
            return total;
        out.append(buf, static_cast<size_t>(n));
        total += static_cast<size_t>(n);
        ms = 0;
    }
}

inline std::string ReadN(int fd, size_t n, int timeout_ms = 20000) {
    std::string s(n, '\0');
    if (!QuorixTest::ReadExact(fd, &s[0], n, timeout_ms))
        s.clear();
    return s;
}

// Server-side streams (what the senders write to) and the raw client
// descriptors that read them.
class Clients {
public:
    Clients() {
        Darazad::Quorix::CSockAddrIPv4 local("127.0.0.1", 0);
        if (m_acceptor.Open(local) == 0) {
            Darazad::Quorix::CSockAddrIPv4 bound;
            m_acceptor.GetLocalAddr(&bound);
            m_port = bound.GetPort();
        }
    }
    ~Clients() {
        for (int fd : m_fds)
            if (fd >= 0)
                close(fd);
    }

    // Connects one more client; `rcvbuf` and `sndbuf` (0: default) keep the
    // path short so that senders see partial writes. Its index, or -1.
    int Add(int rcvbuf = 0, int sndbuf = 0) {
        int fd = QuorixTest::ConnectLoopback(m_port, rcvbuf);
        if (fd < 0)
            return -1;
        auto stream = std::make_unique<Darazad::Quorix::CSockStream>();
        if (!QuorixTest::waitUntil([&] { return m_acceptor.Accept(*stream, nullptr) == 0; })) {
            close(fd);
            return -1;
        }
        if (sndbuf > 0)
            stream->SetSockSendBuf(static_cast<unsigned int>(sndbuf));
        m_fds.push_back(fd);
        m_streams.push_back(std::move(stream));
        return static_cast<int>(m_fds.size()) - 1;
    }
    Darazad::Quorix::CSockStream& Stream(int i) { return *m_streams[static_cast<size_t>(i)]; }
    int Fd(int i) const { return m_fds[static_cast<size_t>(i)]; }
    // Resets the connection from the client side.
    void Reset(int i) {
        linger l{1, 0};
        setsockopt(m_fds[static_cast<size_t>(i)], SOL_SOCKET, SO_LINGER, &l, sizeof l);
        close(m_fds[static_cast<size_t>(i)]);
        m_fds[static_cast<size_t>(i)] = -1;
    }
    bool Ok() const { return m_port != 0; }

private:
    Darazad::Quorix::CSockAcceptor m_acceptor;
    unsigned short m_port = 0;
    std::vector<int> m_fds;
    std::vector<std::unique_ptr<Darazad::Quorix::CSockStream>> m_streams;
};

// Messages received by a handler, for the tools' notifications.
class Inbox : public QuorixTest::TestHandler {
public:
    struct Msg {
        long sender;
        unsigned int type;
        long attach;
    };
    explicit Inbox(QuorixTest::Latch* closed) : TestHandler(0, closed) {
        onMessage = [this](long sender, unsigned int type, long attach) {
            std::lock_guard<std::mutex> l(m_mutex);
            m_msgs.push_back({sender, type, attach});
            return 0;
        };
    }
    std::vector<Msg> Messages() const {
        std::lock_guard<std::mutex> l(m_mutex);
        return m_msgs;
    }
    size_t Count(unsigned int type) const {
        std::lock_guard<std::mutex> l(m_mutex);
        size_t n = 0;
        for (const Msg& m : m_msgs)
            n += m.type == type;
        return n;
    }
    bool WaitCount(unsigned int type, size_t n) const {
        return QuorixTest::waitUntil([&] { return Count(type) >= n; });
    }

private:
    mutable std::mutex m_mutex;
    std::vector<Msg> m_msgs;
};

// Waits until the handler `id` has left its pool's table; its handle_close
// then finishes on the worker that ran the close step.
inline bool WaitGone(long id) {
    return QuorixTest::waitUntil([&] {
        Darazad::Quorix::CNetHandler* h = Darazad::Quorix::LookupHandler(id);
        if (h)
            h->DecRef();
        return h == nullptr;
    });
}

} // namespace MediaTest
