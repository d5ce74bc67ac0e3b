// DTLS between our own client and server objects.
#include "support/DtlsTestKit.h"

#include "Socket/Tls/CSessionCache.h"
#include "Socket/Tls/SslDgramServer.h"
#include "support/ChildProcess.h"
#include "support/PoolFixture.h"
#include "support/UdpPort.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

using namespace Darazad::Quorix;
using namespace QuorixTest;

namespace {

const TlsCerts& certs() { return TlsCerts::Get(); }

// Empties the two client caches and the server cache, which are shared across the process and so
// outlive a single client or server. The resumption tests call this at the start of each case;
// otherwise a session left by an earlier case could resume and hide a wrong key.
void clearCaches() {
    CSslDgram::s_cli_sess_cache_id.Clear();
    CSslDgram::s_cli_sess_cache_ticket.Clear();
    dtlsServerCache().Clear();
}

} // namespace

// Handshakes both ways over IPv4 and IPv6, with and without verification,
// then one record each way; afterwards Recv finds nothing and says so.
TEST(CSslDgram, HandshakeAndEcho) {
    // A handshake test outside the fixture calls Init itself, so it can also run alone. When
    // several run in one process, the later calls must return 0 as well.
    ASSERT_EQ(0, CSslDgram::Init());
    struct Case {
        const char* name;
        const char* ip;
        std::function<void(CSslDgram&)> server; // null: presents the server certificate
        std::function<void(CSslDgram&)> client;
        bool ok;
        const char* client_log; // a line the client writes, or null
    } cases[] = {
        {"IPv4", "127.0.0.1", nullptr, nullptr, true, nullptr},
        {"IPv6", "::1", nullptr, nullptr, true, nullptr},
        {"client verifies the server", "127.0.0.1", nullptr,
         [](CSslDgram& c) { c.SetOption(1, 1, certObject("", "", certs().caCert)); }, true, nullptr},
        {"both verify, IPv6", "::1",
         [](CSslDgram& s) { s.SetOption(1, 3, certObject(certs().serverCert, certs().serverKey, certs().caCert)); },
         [](CSslDgram& c) { c.SetOption(1, 3, certObject(certs().clientCert, certs().clientKey, certs().caCert)); },
         true, nullptr},
        {"a wrong cipher list is logged and the default kept", "127.0.0.1", nullptr,
         [](CSslDgram& c) { c.SetOption(3, 1, const_cast<char*>("NO-SUCH-CIPHER")); }, true,
         "Cipher List Rule Set Wrong，but the procedure will keep on!"},
        {"client refuses an unknown server certificate", "127.0.0.1",
         [](CSslDgram& s) { s.SetOption(1, 2, certObject(certs().otherCert, certs().otherKey)); },
         [](CSslDgram& c) { c.SetOption(1, 1, certObject("", "", certs().caCert)); }, false, "SSL_connect error:1"},
        {"server requires a client certificate", "127.0.0.1",
         [](CSslDgram& s) { s.SetOption(1, 3, certObject(certs().serverCert, certs().serverKey, certs().caCert)); },
         nullptr, false, "SSL_connect error:1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        // Held by pointer so that the server can be destroyed at the end of the case while the
        // client is still alive. Port 0 lets the system choose; the real number is read from
        // server.port.
        auto owned = std::make_unique<DtlsServer>(c.ip, 0, 0, c.server);
        DtlsServer& server = *owned;
        ASSERT_TRUE(server.ok);
        // Run has to return before the handshake is done, because Connect follows on this same
        // thread and the server must answer it meanwhile.
        server.Run();
        CSslDgram client;
        if (c.client)
            c.client(client);
        const CSockAddrStorage addr(c.ip, server.port);
        const int r = client.Connect(&addr, nullptr);
        if (c.client_log) {
            EXPECT_TRUE(log.contains(c.client_log));
        }
        if (!c.ok) {
            EXPECT_EQ(-1, r);
            EXPECT_EQ(-1, client.GetHandle()); // the socket is closed again
            EXPECT_EQ(-1, server.Result());
            continue;
        }
        ASSERT_EQ(0, r);
        EXPECT_EQ(0, server.Result());
        EXPECT_TRUE(echoes(client, "ping over DTLS"));
        EXPECT_TRUE(echoes(client, std::string(1200, 'x')));
        char buf[64];
        EXPECT_EQ(0, client.Recv(buf, sizeof buf)); // nothing arrived: would wait
        // The server's close alert ends the session: Recv fails from then on.
        owned.reset();
        // The close alert may still be on its way, so this repeats. The result of poll can be
        // ignored: after a timeout Recv returns 0, the predicate is false and the next round
        // begins; a negative Recv ends it.
        EXPECT_TRUE(waitUntil([&] {
            pollfd p{client.GetHandle(), POLLIN, 0};
            poll(&p, 1, 100);
            return client.Recv(buf, sizeof buf) < 0;
        }));
    }
}

// A ClientHello from a forged address gets only the small HelloVerifyRequest,
// however often it is sent; the real client that returns the cookie gets
// the session, and the server's socket then hears from that client alone.
TEST(CSslDgram, CookieExchangeAndConnectedPeer) {
    ASSERT_EQ(0, CSslDgram::Init());
    // A genuine ClientHello, from openssl s_client.
    sockaddr_in at{};
    const int catcher = BoundLoopbackUdp(at);
    ASSERT_GE(catcher, 0);
    std::string hello;
    {
        ChildProcess s_client;
        ASSERT_TRUE(s_client.Start(
            {"openssl", "s_client", "-dtls", "-connect", "127.0.0.1:" + std::to_string(ntohs(at.sin_port))}, 60));
        char buf[4096];
        pollfd p{catcher, POLLIN, 0};
        ASSERT_EQ(1, poll(&p, 1, 20000));
        const ssize_t n = recv(catcher, buf, sizeof buf, 0);
        ASSERT_GT(n, 13);
        hello.assign(buf, static_cast<size_t>(n));
    }
    ASSERT_EQ(22, static_cast<unsigned char>(hello[0])); // handshake record
    ASSERT_EQ(1, static_cast<unsigned char>(hello[13])); // ClientHello

    DtlsServer server("127.0.0.1", 0, 0);
    ASSERT_TRUE(server.ok);
    server.Run();
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(server.port);
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(static_cast<ssize_t>(hello.size()),
                  sendto(catcher, hello.data(), hello.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to));
        char reply[4096];
        pollfd p{catcher, POLLIN, 0};
        ASSERT_EQ(1, poll(&p, 1, 20000));
        const ssize_t n = recv(catcher, reply, sizeof reply, 0);
        ASSERT_GT(n, 13);
        EXPECT_EQ(22, static_cast<unsigned char>(reply[0]));
        EXPECT_EQ(3, static_cast<unsigned char>(reply[13])); // HelloVerifyRequest
        EXPECT_LT(static_cast<size_t>(n), hello.size());
    }
    EXPECT_EQ(1, server.result.load()); // still waiting for a client with the cookie

    CSslDgram client;
    const CSockAddrIPv4 addr("127.0.0.1", server.port);
    ASSERT_EQ(0, client.Connect(&addr, nullptr));
    ASSERT_EQ(0, server.Result());
    CSockAddrStorage peer;
    ASSERT_EQ(0, server.dgram.GetRemoteAddr(&peer));
    EXPECT_EQ(boundPort(client), peer.GetPort());
    // Datagrams from elsewhere do not reach the session.
    static const char junk[] = "not from the peer";
    sendto(catcher, junk, sizeof junk, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    sendto(catcher, hello.data(), hello.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    EXPECT_TRUE(echoes(client, "still the one peer"));
    pollfd p{catcher, POLLIN, 0};
    EXPECT_EQ(0, poll(&p, 1, 0)); // the second hello got no answer
    close(catcher);
}

// Lost datagrams are sent again when DTLS's retransmission timer expires,
// on either side: a relay between client and server drops one datagram.
TEST(CSslDgram, LostDatagramIsSentAgain) {
    ASSERT_EQ(0, CSslDgram::Init());
    struct Case {
        const char* name;
        bool from_client;
        // Counted separately for each side, resent datagrams included. For the server, number 1 is
        // the HelloVerifyRequest and number 2 begins the flight that answers the hello with the
        // cookie.
        int drop; // the n-th datagram of that side
    } cases[] = {
        {"the client's first hello", true, 1},
        {"the server's flight after the cookie", false, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DtlsServer server("127.0.0.1", 0, 0);
        ASSERT_TRUE(server.ok);
        server.Run();
        const int relay = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(relay, 0);
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t at_len = sizeof at;
        ASSERT_EQ(0, bind(relay, reinterpret_cast<sockaddr*>(&at), sizeof at));
        ASSERT_EQ(0, getsockname(relay, reinterpret_cast<sockaddr*>(&at), &at_len));
        sockaddr_in to_server = at;
        to_server.sin_port = htons(server.port);
        std::atomic<bool> stop{false};
        std::atomic<int> dropped{0};
        // The relay thread uses the locals of this case by reference, so it has to be joined
        // before they go out of scope. From here to the join only EXPECT is used: an ASSERT would
        // return early and destroy a joinable thread, which ends the process.
        std::thread forward([&] {
            sockaddr_in client{};
            int from_client = 0, from_server = 0;
            char buf[65536];
            while (!stop.load()) {
                pollfd p{relay, POLLIN, 0};
                // The short timeout lets the loop look at stop about every 50 ms when nothing
                // arrives.
                if (poll(&p, 1, 50) != 1)
                    continue;
                sockaddr_in from{};
                socklen_t from_len = sizeof from;
                const ssize_t n = recvfrom(relay, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &from_len);
                if (n <= 0)
                    continue;
                // Everything is on loopback, so the source port alone tells the direction. The
                // client's address is learned from its datagrams; that is early enough, because
                // the server sends nothing until it has received a hello.
                const bool is_server = from.sin_port == to_server.sin_port;
                if (!is_server)
                    client = from;
                const int nth = is_server ? ++from_server : ++from_client;
                // True when the datagram comes from the side the case names: is_server false with
                // from_client true, or the reverse. The counter only grows, so one datagram
                // matches and its retransmission, with a higher number, is forwarded.
                if (is_server != c.from_client && nth == c.drop) {
                    ++dropped;
                    continue;
                }
                const sockaddr_in& dest = is_server ? client : to_server;
                sendto(relay, buf, static_cast<size_t>(n), 0, reinterpret_cast<const sockaddr*>(&dest), sizeof dest);
            }
        });
        CSslDgram client;
        const CSockAddrIPv4 addr("127.0.0.1", ntohs(at.sin_port));
        EXPECT_EQ(0, client.Connect(&addr, nullptr));
        EXPECT_EQ(0, server.Result());
        EXPECT_EQ(1, dropped.load());
        EXPECT_TRUE(echoes(client, "after a loss"));
        stop.store(true);
        forward.join();
        close(relay);
    }
}

// Session ids: the server cache is shared by the server objects of the
// process, the client's key holds the server's port unless session flag
// bit 1 leaves it out.
TEST(CSslDgram, ResumesBySessionId) {
    const QuorixTest::LogRateLimitOff every_line; // each handshake's line tells whether it resumed
    ASSERT_EQ(0, CSslDgram::Init());
    struct Case {
        const char* name;
        unsigned int flags;
        bool same_port;
        bool resumes;
    } cases[] = {
        {"same address and port", 0, true, true},
        {"another port is another key", 0, false, false},
        {"without the port two server ports share the session", 1, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        clearCaches();
        const unsigned short first_port = FreeUdpPort();
        ASSERT_NE(0, first_port);
        unsigned int flags = c.flags;
        {
            DtlsServer first("127.0.0.1", first_port, 1);
            ASSERT_TRUE(first.ok);
            first.Run();
            CSslDgram client;
            client.SetOption(0, 1, &flags);
            const CSockAddrIPv4 addr("127.0.0.1", first.port);
            LogCapture log;
            ASSERT_EQ(0, client.Connect(&addr, nullptr));
            EXPECT_FALSE(resumed(log, &client));
            EXPECT_TRUE(echoes(client, "first"));
        }
        // A second server object, on the same port or another.
        DtlsServer second("127.0.0.1", c.same_port ? first_port : 0, 1);
        ASSERT_TRUE(second.ok);
        second.Run();
        CSslDgram client;
        client.SetOption(0, 1, &flags);
        const CSockAddrIPv4 addr("127.0.0.1", second.port);
        LogCapture log;
        ASSERT_EQ(0, client.Connect(&addr, nullptr));
        EXPECT_EQ(c.resumes, resumed(log, &client));
        EXPECT_EQ(0, second.Result());
        EXPECT_EQ(c.resumes, resumed(log, &second.dgram));
        EXPECT_TRUE(echoes(client, "second"));
    }
}

// The ticket keys come from the library's start-up.
class CSslDgramTickets : public PoolFixture {};

// Tickets sealed by one server object are opened by another one: the server
// cache is emptied in between, so only the ticket can resume the session.
TEST_F(CSslDgramTickets, TicketOfOneServerObjectOpensAtAnother) {
    struct Case {
        const char* name;
        // 3 makes the second server accept tickets, 1 does not; the first server uses 3 in both
        // cases, so there is a ticket to offer.
        int second_mode;
        bool resumes;
    } cases[] = {
        {"tickets on both", 3, true},
        {"the second server takes no tickets", 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        clearCaches();
        // Both servers take whatever port the system gives, so the port must be left out of the
        // client's key or the second lookup would miss.
        unsigned int no_port = 1;
        {
            DtlsServer first("127.0.0.1", 0, 3);
            ASSERT_TRUE(first.ok);
            first.Run();
            CSslDgram client;
            client.SetOption(0, 2, &no_port);
            const CSockAddrIPv4 addr("127.0.0.1", first.port);
            ASSERT_EQ(0, client.Connect(&addr, nullptr));
            EXPECT_TRUE(echoes(client, "first"));
        }
        // One entry after clearCaches shows that the first connection stored its ticket; without
        // it the refusing case would pass for the wrong reason.
        EXPECT_EQ(1u, CSslDgram::s_cli_sess_cache_ticket.Size());
        dtlsServerCache().Clear();
        DtlsServer second("127.0.0.1", 0, c.second_mode);
        ASSERT_TRUE(second.ok);
        second.Run();
        CSslDgram client;
        client.SetOption(0, 2, &no_port);
        const CSockAddrIPv4 addr("127.0.0.1", second.port);
        LogCapture log;
        // Must succeed in both cases: a ticket that is not taken leads to a full handshake, not to
        // an error.
        ASSERT_EQ(0, client.Connect(&addr, nullptr));
        EXPECT_EQ(c.resumes, resumed(log, &client));
        EXPECT_TRUE(echoes(client, "second"));
    }
}

// Misuse is refused with its log line, before any network traffic.
// Option 4 bounds the blocking handshakes: a client whose server never
// answers, and a server whose client never comes, give up after the limit
// (DTLS's own retransmissions would go on for minutes).
TEST(CSslDgram, HandshakeTimeLimit) {
    using Clock = std::chrono::steady_clock;
    auto seconds_since = [](Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); };

    // A UDP socket that takes the client's datagrams and never answers.
    sockaddr_in a{};
    const int silent = BoundLoopbackUdp(a);
    ASSERT_GE(silent, 0);
    {
        CSslDgram client;
        int limit = 3000;
        client.SetOption(4, 0, &limit);
        const CSockAddrIPv4 addr("127.0.0.1", ntohs(a.sin_port));
        LogCapture log;
        const Clock::time_point start = Clock::now();
        EXPECT_EQ(-1, client.Connect(&addr, nullptr));
        const double took = seconds_since(start);
        EXPECT_GE(took, 2.9);
        EXPECT_LT(took, 3.5);
        EXPECT_TRUE(log.contains("SSL_connect error:"));
        EXPECT_EQ(-1, client.GetHandle()); // closed again, ready for another Connect
    }
    close(silent);

    // A server whose client does not come keeps its socket and serves the
    // next client that does.
    ASSERT_EQ(0, CSslDgram::Init());
    DtlsServer server("127.0.0.1", 0, 0, [](CSslDgram& s) {
        s.SetOption(1, 2, certObject(certs().serverCert, certs().serverKey));
        int limit = 500;
        s.SetOption(4, 1, &limit);
    });
    ASSERT_TRUE(server.ok);
    {
        LogCapture log;
        const Clock::time_point start = Clock::now();
        EXPECT_EQ(-1, server.dgram.AcceptX(nullptr));
        const double took = seconds_since(start);
        EXPECT_GE(took, 0.45);
        EXPECT_LT(took, 3.5);
        EXPECT_TRUE(log.contains("DTLSv1_listen failed"));
        EXPECT_EQ(server.fd, server.dgram.GetHandle());
    }
    int none = 0; // no limit: the next client may come late on a busy machine
    server.dgram.SetOption(4, 1, &none);
    server.Run();
    CSslDgram client;
    const CSockAddrIPv4 addr("127.0.0.1", server.port);
    ASSERT_EQ(0, client.Connect(&addr, nullptr));
    EXPECT_EQ(0, server.Result());
    EXPECT_TRUE(echoes(client, "after the time-out"));
}

// Misuse is refused with its log line, before any network traffic.
TEST(CSslDgram, RefusedCalls) {
    struct Case {
        const char* name;
        std::function<int(CSslDgram&)> call;
        // The lambdas return 99, which is no expected result, when a preparing step fails, so that
        // a failed Open is not mistaken for the refusal under test.
        int result;
        const char* line;
    } cases[] = {
        {"AcceptX before Open", [](CSslDgram& d) { return d.AcceptX(nullptr); }, -1,
         "Before invoking AcceptX(), you need to invoke Open() at first!"},
        {"Open twice",
         [](CSslDgram& d) {
             const CSockAddrIPv4 local("127.0.0.1", 0);
             return d.Open(&local, false) == 0 ? d.Open(&local, false) : 99;
         },
         -1, "DTLS connection had been build, open failed!"},
        {"AcceptX without a certificate",
         [](CSslDgram& d) {
             const CSockAddrIPv4 local("127.0.0.1", 0);
             return d.Open(&local, false) == 0 ? d.AcceptX(nullptr) : 99;
         },
         -1, "server need the certificate compulsorily"},
        {"Accept without a certificate closes its socket",
         [](CSslDgram& d) {
             const CSockAddrIPv4 local("127.0.0.1", 0);
             const int r = d.Accept(&local, false, nullptr);
             return d.GetHandle() == -1 ? r : 99;
         },
         -1, "server need the certificate compulsorily"},
        {"Connect without a remote", [](CSslDgram& d) { return d.Connect(nullptr, nullptr); }, -1,
         "DTLS GetIpStr from remote failed!"},
        {"Send before a handshake", [](CSslDgram& d) { return d.Send("x", 1); }, -1, "Send failed!, m_ssl:"},
        {"Recv before a handshake",
         [](CSslDgram& d) {
             char b[8];
             return d.Recv(b, sizeof b);
         },
         -1, "Recv failed!, m_ssl:"},
        {"Send of nothing", [](CSslDgram& d) { return d.Send(nullptr, 4); }, -1, "send failed! buf["},
        {"Recv into nothing",
         [](CSslDgram& d) {
             char b[8];
             return d.Recv(b, 0);
         },
         -1, "recv failed! buf["},
        {"an unknown option", [](CSslDgram& d) { return d.SetOption(7, 5, nullptr); }, 0, "Unknown Option 7 Type 5 !"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        CSslDgram d;
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(c.result, c.call(d));
        EXPECT_TRUE(log.contains(c.line));
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10)); // nothing waited for a peer
    }
}
