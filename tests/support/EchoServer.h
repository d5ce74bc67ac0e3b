#pragma once

// Handlers that register sockets, shared by the reactor and socket tests:
// a self-deleting base and an echo server generic over the acceptor and
// stream types (TCP: CSockAcceptor/CSockStream, reliable UDP:
// CZurtAcceptor/CZurtStream).

#include "support/PoolFixture.h"

#include <Quorix/CNetHandler.h>
#include <Quorix/CSockAddrIPv4.h>
#include <Quorix/CSockStream.h>
#include <Quorix/Types.h>

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace QuorixTest {

// Opens `acc` on 127.0.0.1 with any port; the port, 0 on failure.
template <class Acceptor>
unsigned short OpenLoopbackAcceptor(Acceptor& acc) {
    if (acc.Open(Darazad::Quorix::CSockAddrIPv4("127.0.0.1", 0)) != 0)
        return 0;
    Darazad::Quorix::CSockAddrIPv4 bound;
    if (acc.GetLocalAddr(&bound) != 0)
        return 0;
    return bound.GetPort();
}

// Base of the test handlers that register sockets on the public pool:
// deletes itself when released and counts `closed` down.
class SockHandler : public TestHandler {
public:
    explicit SockHandler(Latch* closed = nullptr, int pool = 0) : TestHandler(pool, closed) {}
    using CNetHandler::CheckSock;
    using CNetHandler::RegisterSock;
    using CNetHandler::RemoveSock;
    using CNetHandler::UnregisterSock;
};

// An echo server on the reactor: accepts, reads, writes back what it read,
// queueing what the stream does not take and flushing it on Write. Accepted
// streams are registered with `read_timeout_us` (0: none); a stream that
// stays silent that long is counted and dropped. A peer's error or close
// is reported as an exception: what it sent before is still read.
template <class Acceptor, class Stream>
class EchoServer : public SockHandler {
public:
    explicit EchoServer(Latch* closed, int read_timeout_us = 0)
        : SockHandler(closed), m_read_timeout(read_timeout_us) {}

    unsigned short Start() {
        unsigned short port = OpenLoopbackAcceptor(m_acceptor);
        if (port == 0 || RegisterSock(m_acceptor, Darazad::Quorix::MASK_READ, 0) != 0)
            return 0;
        return port;
    }
    void Stop() {
        RemoveSock(m_acceptor);
        {
            std::lock_guard<std::mutex> l(m_mutex);
            for (auto& kv : m_conns)
                RemoveSock(*kv.second->stream);
            m_conns.clear();
        }
        Close(); // the handler may be gone once this returns
    }
    std::atomic<int> accepted{0};
    std::atomic<int> closedConns{0};
    std::atomic<int> timedOut{0};

    int handle_input(int fd) override {
        if (fd == m_acceptor.GetHandle()) {
            for (;;) {
                auto c = std::make_unique<Conn>();
                c->stream = std::make_unique<Stream>();
                if (m_acceptor.Accept(*c->stream, nullptr) != 0)
                    break;
                const int cfd = c->stream->GetHandle();
                std::lock_guard<std::mutex> l(m_mutex);
                Conn* raw = c.get();
                m_conns[cfd] = std::move(c);
                EXPECT_EQ(0, RegisterSock(*raw->stream, Darazad::Quorix::MASK_READ, m_read_timeout));
                ++accepted;
            }
            return 0;
        }
        Conn* c = find(fd);
        if (c && !drain(fd, c))
            flush(c);
        return m_read_timeout;
    }
    int handle_output(int fd) override {
        if (Conn* c = find(fd))
            flush(c);
        return 0;
    }
    int handle_exception(int fd) override {
        if (Conn* c = find(fd))
            if (!drain(fd, c))
                drop(fd);
        return 0;
    }
    int handle_input_timeout(int fd) override {
        ++timedOut;
        drop(fd);
        return 0;
    }

private:
    struct Conn {
        std::unique_ptr<Stream> stream;
        std::mutex lock;
        std::string pending;
        bool writing = false;
    };
    Conn* find(int fd) {
        std::lock_guard<std::mutex> l(m_mutex);
        auto it = m_conns.find(fd);
        return it == m_conns.end() ? nullptr : it->second.get();
    }
    static int recv(Darazad::Quorix::CSockStream& s, char* buf, unsigned int len) { return s.Recv(buf, len); }
    template <class S>
    static int recv(S& s, char* buf, unsigned int len) {
        return s.Recv(buf, len, 0);
    }
    static int send(Darazad::Quorix::CSockStream& s, const char* buf, unsigned int len) { return s.Send(buf, len); }
    template <class S>
    static int send(S& s, const char* buf, unsigned int len) {
        return s.Send(buf, len, 0);
    }
    // Reads everything there is; true when the stream failed and is dropped.
    bool drain(int fd, Conn* c) {
        char buf[65536];
        for (;;) {
            const int n = recv(*c->stream, buf, sizeof buf);
            if (n > 0) {
                std::lock_guard<std::mutex> l(c->lock);
                c->pending.append(buf, static_cast<size_t>(n));
                continue;
            }
            if (n < 0) {
                drop(fd);
                return true;
            }
            return false;
        }
    }
    void flush(Conn* c) {
        std::lock_guard<std::mutex> l(c->lock);
        while (!c->pending.empty()) {
            const int n = send(*c->stream, c->pending.data(), static_cast<unsigned int>(c->pending.size()));
            if (n <= 0)
                break;
            c->pending.erase(0, static_cast<size_t>(n));
        }
        if (!c->pending.empty() && !c->writing) {
            c->writing = true;
            RegisterSock(*c->stream, Darazad::Quorix::MASK_WRITE, 0);
        } else if (c->pending.empty() && c->writing) {
            c->writing = false;
            UnregisterSock(*c->stream, Darazad::Quorix::MASK_WRITE);
        }
    }
    void drop(int fd) {
        std::unique_ptr<Conn> c;
        {
            std::lock_guard<std::mutex> l(m_mutex);
            auto it = m_conns.find(fd);
            if (it == m_conns.end())
                return;
            c = std::move(it->second);
            m_conns.erase(it);
        }
        RemoveSock(*c->stream);
        ++closedConns;
    }

    Acceptor m_acceptor;
    const int m_read_timeout;
    std::mutex m_mutex;
    std::map<int, std::unique_ptr<Conn>> m_conns;
};

} // namespace QuorixTest
