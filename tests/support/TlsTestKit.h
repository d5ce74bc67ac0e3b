#pragma once

#include <Quorix/CSockAddrIPv4.h>
#include <Quorix/CSslAcceptor.h>
#include <Quorix/CSslStream.h>
#include <Quorix/CSslX509.h>

#include "support/LoopbackPair.h"
#include "support/ChildProcess.h"
#include "support/TlsCerts.h"

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace QuorixTest {

// A certificate object with the given certificate and key (and, when
// given, the trusted CA file), for option 1.
inline Darazad::Quorix::CSslX509* certObject(const std::string& cert, const std::string& key,
                                             const std::string& trust = "") {
    auto* x = new Darazad::Quorix::CSslX509;
    if (!cert.empty())
        x->SetCert(cert.c_str(), key.c_str());
    if (!trust.empty())
        x->SetTrustCA(trust.c_str());
    return x;
}

// A CSslAcceptor on 127.0.0.1 (any port) accepting on its own thread; each
// accepted connection (or null for a failed Accept) goes to `serve`, until
// `connections` Accept calls were made. Joined by the destructor.
class TlsServer {
public:
    using Serve = std::function<void(Darazad::Quorix::CSslStream* conn)>;

    explicit TlsServer(const std::function<void(Darazad::Quorix::CSslAcceptor&)>& setup = {}) {
        if (setup)
            setup(acceptor);
        else
            acceptor.SetOption(1, 2,
                               certObject(TlsCerts::Get().serverCert, TlsCerts::Get().serverKey));
        ok = acceptor.Open(Darazad::Quorix::CSockAddrIPv4("127.0.0.1", 0)) == 0;
        port = boundPort(acceptor);
    }
    ~TlsServer() { Join(); }

    void Run(int connections, Serve serve) {
        m_thread = std::thread([this, connections, serve] {
            for (int i = 0; i < connections; ++i) {
                std::unique_ptr<Darazad::Quorix::CSslStream> conn(acceptor.Accept(nullptr));
                if (conn)
                    ++accepted;
                else
                    ++failed;
                if (serve)
                    serve(conn.get());
            }
        });
    }
    void Join() {
        if (m_thread.joinable())
            m_thread.join();
    }
    Darazad::Quorix::CSockAddrIPv4 Address() const { return Darazad::Quorix::CSockAddrIPv4("127.0.0.1", port); }

    Darazad::Quorix::CSslAcceptor acceptor;
    bool ok = false;
    unsigned short port = 0;
    std::atomic<int> accepted{0};
    std::atomic<int> failed{0};

private:
    std::thread m_thread;
};

// Reads up to `want` bytes from `s` within `ms`; what arrived.
inline std::string readSome(Darazad::Quorix::CSslStream& s, size_t want, int ms = 20000) {
    std::string out;
    char buf[4096];
    waitUntil(
        [&] {
            const int n = s.Recv_n(buf, sizeof buf, 100000);
            if (n > 0)
                out.append(buf, static_cast<size_t>(n));
            return n < 0 || out.size() >= want;
        },
        std::chrono::milliseconds(ms));
    return out;
}

// One request to an `s_server -www` over the connected stream `s` (either
// TLS stream class): its status page, read until the server closes.
template <typename Stream>
std::string wwwPage(Stream& s) {
    static const char get[] = "GET / HTTP/1.0\r\n\r\n";
    if (s.Send_n(get, sizeof get - 1, 5000000) != static_cast<int>(sizeof get - 1))
        return "";
    std::string page;
    char buf[4096];
    waitUntil([&] {
        const int n = s.Recv_n(buf, sizeof buf, 100000);
        if (n > 0)
            page.append(buf, static_cast<size_t>(n));
        return n < 0;
    });
    return page;
}

// `openssl s_server` on a free loopback port, answering each connection
// in -www mode (a status page that says whether the session was reused)
// unless `extra` says otherwise. Null when it did not come up.
inline std::unique_ptr<ChildProcess> startSServer(const std::vector<std::string>& extra, unsigned short& port) {
    for (int attempt = 0; attempt < 5; ++attempt) {
        port = FreeLoopbackPort();
        auto p = std::make_unique<ChildProcess>();
        std::vector<std::string> argv = {"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port),
                                         "-cert", TlsCerts::Get().serverCert, "-key", TlsCerts::Get().serverKey};
        argv.insert(argv.end(), extra.begin(), extra.end());
        if (!p->Start(argv, 120))
            return nullptr;
        if (p->WaitOutput("ACCEPT", std::chrono::seconds(20)))
            return p;
    }
    return nullptr;
}

} // namespace QuorixTest
