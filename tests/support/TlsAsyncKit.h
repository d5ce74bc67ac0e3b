#pragma once

// Reactor-side ends for the asynchronous TLS tests: a server on
// CSslAsyncAcceptor that echoes what its connections send, and a client on
// CSslAsyncStream that reports how its handshake ended.
#include "support/PoolFixture.h"
#include "support/TlsTestKit.h"

#include <Quorix/CSslAsyncAcceptor.h>
#include <Quorix/CSslAsyncStream.h>
#include <Quorix/Types.h>

#include <algorithm>
#include <deque>
#include <map>
#include <mutex>

namespace QuorixTest {

// A handler whose callbacks are hooks, with its registration calls public.
class HookHandler : public TestHandler {
public:
    using TestHandler::TestHandler;
    std::function<int(int)> onInput, onOutput, onOutputTimeout, onException;
    int handle_input(int fd) override { return onInput ? onInput(fd) : -1; }
    int handle_output(int fd) override { return onOutput ? onOutput(fd) : -1; }
    int handle_output_timeout(int fd) override { return onOutputTimeout ? onOutputTimeout(fd) : -1; }
    int handle_exception(int fd) override { return onException ? onException(fd) : -1; }
    using CNetHandler::RegisterSock;
    using CNetHandler::RemoveSock;
    using CNetHandler::UnregisterSock;
};

// The application side of a CSslAsyncAcceptor on 127.0.0.1. Every
// handle_input on the listener counts as one notification; with `autoAccept`
// the finished connections are taken at once and echo what they receive.
class AsyncTlsServer {
public:
    explicit AsyncTlsServer(const std::function<void(Darazad::Quorix::CSslAsyncAcceptor&)>& setup = {}) {
        if (setup)
            setup(acceptor);
        else
            acceptor.SetOption(1, 2, certObject(TlsCerts::Get().serverCert, TlsCerts::Get().serverKey));
        m_handler = new HookHandler(0, &m_released);
        m_handler->onInput = [this](int fd) { return on_input(fd); };
        m_handler->onException = [this](int fd) { return on_input(fd); };
    }
    ~AsyncTlsServer() { Stop(); }

    // Opens and registers the acceptor (registration time-out in us).
    bool Start(int timeout_us = 0) {
        if (acceptor.Open(Darazad::Quorix::CSockAddrIPv4("127.0.0.1", 0)) != 0)
            return false;
        port = boundPort(acceptor);
        return m_handler->RegisterSock(acceptor, Darazad::Quorix::MASK_READ, timeout_us) == 0;
    }
    // Takes the oldest finished connection into the echo set; its peer port, 0 for none.
    unsigned short AcceptOne() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return take_locked();
    }
    void Stop() {
        if (m_handler == nullptr)
            return;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_stopping = true;
            for (auto& [fd, conn] : m_conns) {
                m_handler->RemoveSock(*conn);
                delete conn;
            }
            m_conns.clear();
            m_handler->RemoveSock(acceptor);
        }
        m_handler->Close();
        m_handler = nullptr;
        // A dispatch already under way still calls into this object: it goes
        // only once the handler is released.
        m_released.Wait();
    }
    // Registers every connection for Read again.
    void Resume() {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (auto& [fd, conn] : m_conns)
            m_handler->RegisterSock(*conn, Darazad::Quorix::MASK_READ, 0);
    }
    Darazad::Quorix::CSockAddrIPv4 Address() const { return Darazad::Quorix::CSockAddrIPv4("127.0.0.1", port); }

    Darazad::Quorix::CSslAsyncAcceptor acceptor;
    unsigned short port = 0;
    bool autoAccept = true;
    std::string greeting; // sent to each connection as it is taken
    // How a connection's handle_input reads: `readChunk` bytes a call, until
    // Recv returns 0 or, with `oneReadPerInput`, once. With `pauseAfterRead`
    // each read also withdraws the connection's Read interest until Resume.
    unsigned int readChunk = 16384;
    bool oneReadPerInput = false;
    bool pauseAfterRead = false;
    std::atomic<int> notified{0}; // handle_input calls on the listener
    std::atomic<int> inputs{0};   // handle_input calls on connections
    std::atomic<int> accepted{0};

private:
    int on_input(int fd) {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_stopping)
            return -1;
        if (fd == acceptor.GetHandle()) {
            ++notified;
            while (autoAccept && take_locked() != 0) {
            }
            return 0;
        }
        auto it = m_conns.find(fd);
        if (it == m_conns.end())
            return -1;
        ++inputs;
        char buf[16384];
        for (;;) {
            const int n = it->second->Recv(buf, std::min<unsigned int>(readChunk, sizeof buf));
            if (n == 0)
                return 0;
            if (n < 0) { // closed or failed: a readable dead socket would come back for ever
                m_handler->RemoveSock(*it->second);
                delete it->second;
                m_conns.erase(it);
                return -1;
            }
            if (pauseAfterRead) // before the echo, which tells the peer it may Resume
                m_handler->UnregisterSock(*it->second, Darazad::Quorix::MASK_READ);
            it->second->Send_n(buf, static_cast<unsigned int>(n), 5000000);
            if (oneReadPerInput || pauseAfterRead)
                return 0;
        }
    }
    unsigned short take_locked() {
        Darazad::Quorix::CSockAddrIPv4 peer;
        Darazad::Quorix::CSslAsyncStream* conn = acceptor.Accept(&peer);
        if (conn == nullptr)
            return 0;
        ++accepted;
        m_conns[conn->GetHandle()] = conn;
        if (!greeting.empty())
            conn->Send_n(greeting.data(), static_cast<unsigned int>(greeting.size()), 5000000);
        m_handler->RegisterSock(*conn, Darazad::Quorix::MASK_READ, 0);
        return peer.GetPort();
    }

    Latch m_released;
    HookHandler* m_handler;
    std::mutex m_mutex;
    bool m_stopping = false;
    std::map<int, Darazad::Quorix::CSslAsyncStream*> m_conns;
};

// The application side of one client CSslAsyncStream: Connect, a Write
// registration, and the outcome of the handshake.
class AsyncTlsClient {
public:
    AsyncTlsClient() : stream(new Darazad::Quorix::CSslAsyncStream) {
        m_handler = new HookHandler(0, &m_released);
        m_handler->onOutput = [this](int) {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (stream != nullptr) {
                status = stream->GetConnectStatus();
                m_handler->UnregisterSock(*stream, Darazad::Quorix::MASK_WRITE);
            }
            ++outputs;
            done.CountDown();
            return 0;
        };
        m_handler->onOutputTimeout = [this](int) {
            ++timeouts;
            done.CountDown();
            return -1;
        };
    }
    ~AsyncTlsClient() {
        Drop();
        m_handler->Close();
        // A dispatch already under way still calls into this object: it goes
        // only once the handler is released.
        m_released.Wait();
    }
    // Connects and registers for Write (time-out in us); false when either fails.
    bool Start(const Darazad::Quorix::CSockAddr& server, int timeout_us = 20000000) {
        return stream->Connect(server, nullptr) == 0 &&
               m_handler->RegisterSock(*stream, Darazad::Quorix::MASK_WRITE, timeout_us) == 0;
    }
    // Deletes the stream (any time, from the test's thread).
    void Drop() {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (stream == nullptr)
            return;
        m_handler->RemoveSock(*stream);
        delete stream;
        stream = nullptr;
    }

    Darazad::Quorix::CSslAsyncStream* stream;
    Latch done;
    std::atomic<int> outputs{0}, timeouts{0};
    std::atomic<int> status{-3};
    HookHandler* handler() { return m_handler; }

private:
    Latch m_released;
    HookHandler* m_handler;
    std::mutex m_mutex;
};

} // namespace QuorixTest
