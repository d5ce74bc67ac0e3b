#pragma once

// Pieces of the DTLS tests: a server object answering on its own thread,
// an echo exchange and the "handshake done" log lines.

#include <Quorix/CSockAddrStorage.h>
#include <Quorix/CSslDgram.h>

#include "support/LogCapture.h"
#include "support/LoopbackPair.h"
#include "support/TlsTestKit.h"
#include "support/UdpPort.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>

namespace QuorixTest {

// Whether the finished handshake of `obj` resumed a session, by its log line.
inline bool resumed(const LogCapture& log, const void* obj) {
    char self[64];
    snprintf(self, sizeof self, "this:%p DTLS handshake done", obj);
    for (const std::string& line : log.lines())
        if (line.find(self) != std::string::npos && line.find("resumed session") != std::string::npos)
            return true;
    return false;
}

// Waits for one record on `d`; its bytes ("" on failure or time-out).
inline std::string recvRecord(Darazad::Quorix::CSslDgram& d, int ms = 20000) {
    std::string out;
    char buf[2048];
    waitUntil(
        [&] {
            pollfd p{d.GetHandle(), POLLIN, 0};
            poll(&p, 1, 100);
            const int n = d.Recv(buf, sizeof buf);
            if (n > 0)
                out.assign(buf, static_cast<size_t>(n));
            return n != 0;
        },
        std::chrono::milliseconds(ms));
    return out;
}

// Sends `text` and expects it back.
inline bool echoes(Darazad::Quorix::CSslDgram& d, const std::string& text) {
    return d.Send(text.data(), static_cast<unsigned int>(text.size())) == static_cast<int>(text.size()) &&
           recvRecord(d) == text;
}

// A DTLS server object opened on `ip` (port 0: any) that runs one
// handshake on its own thread and then echoes every record until stopped
// (also by the destructor).
class DtlsServer {
public:
    using Setup = std::function<void(Darazad::Quorix::CSslDgram&)>;

    DtlsServer(const char* ip, unsigned short port, int session_mode, const Setup& setup = {}) {
        if (setup)
            setup(dgram);
        else
            dgram.SetOption(1, 2, certObject(TlsCerts::Get().serverCert, TlsCerts::Get().serverKey));
        dgram.SetOption(0, session_mode, nullptr);
        Darazad::Quorix::CSockAddrStorage local(ip, port);
        ok = dgram.Open(&local, true) == 0;
        fd = dgram.GetHandle();
        this->port = boundPort(dgram);
    }
    ~DtlsServer() { Stop(); }

    // With a `greeting` the server sends it after the handshake instead of
    // echoing, and its thread ends.
    void Run(const std::string& greeting = "") {
        m_thread = std::thread([this, greeting] {
            const int r = dgram.AcceptX(nullptr);
            result.store(r);
            if (r != 0)
                return;
            if (!greeting.empty()) {
                dgram.Send(greeting.data(), static_cast<unsigned int>(greeting.size()));
                return;
            }
            char buf[2048];
            while (!m_stop.load()) {
                pollfd p{fd, POLLIN, 0};
                poll(&p, 1, 50);
                const int n = dgram.Recv(buf, sizeof buf);
                if (n < 0)
                    break;
                if (n > 0)
                    dgram.Send(buf, static_cast<unsigned int>(n));
            }
        });
    }
    // The handshake's result, waiting for it; 1 while it is still running.
    int Result(int ms = 20000) {
        waitUntil([&] { return result.load() != 1; }, std::chrono::milliseconds(ms));
        return result.load();
    }
    // A handshake still waiting for its client is ended by shutting the
    // socket down; an established session keeps it, for its close alert.
    void Stop() {
        m_stop.store(true);
        if (m_thread.joinable()) {
            if (result.load() == 1)
                shutdown(fd, SHUT_RDWR);
            m_thread.join();
        }
    }

    Darazad::Quorix::CSslDgram dgram;
    bool ok = false;
    int fd = -1;
    unsigned short port = 0;
    std::atomic<int> result{1};

private:
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

} // namespace QuorixTest
