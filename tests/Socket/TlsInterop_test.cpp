// Our TLS stream and acceptor against OpenSSL's own command-line tools.
#include "support/TlsTestKit.h"

#include "Socket/Tls/CSessionCache.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace Darazad::Quorix;
using namespace QuorixTest;

namespace {

// The search goes on one character after each hit, so overlapping matches count too: "aa" is found
// twice in "aaa".
size_t countOf(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

// One request to an `s_server -www`; its status page ("" when the
// connection failed).
std::string fetchStatus(CSslStream& s, const CSockAddr& server) {
    return s.Connect(server, nullptr) == 0 ? wwwPage(s) : "";
}

// Must run before Connect. The CA file makes the stream check the server's chain; a name adds the
// check that the certificate belongs to that host, and null leaves the chain check alone.
void verifying(CSslStream& s, const char* name) {
    s.SetOption(1, 1, certObject("", "", TlsCerts::Get().caCert));
    if (name)
        s.SetOption(6, 0, const_cast<char*>(name));
}

// Serves `s_client`: a greeting, then the close (the stream's deletion
// sends the close alert, which ends s_client).
void greet(CSslStream* conn) {
    // The length sent leaves out the terminating zero. The stream pointer is null when the
    // handshake failed, and then there is nobody to greet.
    static const char hi[] = "hi from quorix\n";
    if (conn)
        conn->Send_n(hi, sizeof hi - 1, 5000000);
}

// With -verify_return_error a bad server certificate ends the connection instead of being merely
// reported. With -ign_eof the client outlives the closing of its input and stays until the server
// closes, so the greeting is not lost.
std::vector<std::string> sClient(unsigned short port, std::vector<std::string> extra) {
    std::vector<std::string> argv = {"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(port),
                                     "-CAfile", TlsCerts::Get().caCert, "-verify_return_error", "-ign_eof"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return argv;
}

} // namespace

// The parameter is a command-line option passed unchanged to s_server and s_client, so it has to
// be one that both tools accept.
class TlsVersions : public ::testing::TestWithParam<const char*> {};

TEST_P(TlsVersions, OurStreamAgainstSServer) {
    unsigned short port = 0;
    auto server = startSServer({"-www", GetParam()}, port);
    ASSERT_TRUE(server);
    const CSockAddrIPv4 addr("127.0.0.1", port);
    // The page names the protocol in another form than the option does. "New, " before it stands
    // for a full handshake, as opposed to "Reused, ".
    const std::string version = std::string(GetParam()) == "-tls1_2" ? "TLSv1.2" : "TLSv1.3";
    CSslStream s;
    verifying(s, "localhost");
    const std::string page = fetchStatus(s, addr);
    EXPECT_NE(std::string::npos, page.find("New, " + version)) << page;
}

// Session reuse by our stream, seen from the server: its page says "Reused".
TEST_P(TlsVersions, OurStreamResumesSessions) {
    unsigned short port = 0;
    auto server = startSServer({"-www", GetParam()}, port);
    ASSERT_TRUE(server);
    const CSockAddrIPv4 addr("127.0.0.1", port);
    const bool tls12 = std::string(GetParam()) == "-tls1_2";
    // The mode is a set of bits: 1 for the session-id cache, 2 for tickets, 4 for finding the
    // session by index instead of by address. TLS 1.3 resumes by tickets, so the case with session
    // ids alone runs under TLS 1.2 only.
    struct Case {
        const char* name;
        int mode;
        bool tls12_only;
    } cases[] = {
        {"session-id cache by address", 1, true},
        {"ticket cache by address", 2, false},
        {"session-id cache with tickets by address", 3, false},
        {"ticket cache by index", 2 | 4, false},
    };
    for (const Case& c : cases) {
        if (c.tls12_only && !tls12)
            continue;
        SCOPED_TRACE(c.name);
        // The caches are static and shared by all streams. Without clearing them, a session from
        // an earlier case could turn the expected "New, " into "Reused, ".
        CSslStream::s_session_cache_id.Clear();
        CSslStream::s_session_cache_ticket.Clear();
        unsigned int index = 0;
        {
            // This stream is gone before the second one connects, so a resumed session can only
            // come from the static caches. Reading the page matters as well: under TLS 1.3 the
            // tickets arrive after the handshake.
            CSslStream first;
            first.SetOption(0, c.mode, &index);
            EXPECT_NE(std::string::npos, fetchStatus(first, addr).find("New, "));
            int type = 0, len = 0;
            first.GetOption(0, type, &index, len);
            if (c.mode & 4) {
                EXPECT_NE(0u, index); // drawn at the handshake
            }
        }
        CSslStream second;
        // The index drawn for the first stream is passed on, which is how the second one finds
        // that session in the last case.
        second.SetOption(0, c.mode, &index);
        EXPECT_NE(std::string::npos, fetchStatus(second, addr).find("Reused, ")) << c.name;
    }
    // A session made without verifying the server is not offered by a
    // stream that verifies it, nor for another server name.
    CSslStream::s_session_cache_ticket.Clear();
    {
        CSslStream plain;
        plain.SetOption(0, 2, nullptr);
        EXPECT_NE(std::string::npos, fetchStatus(plain, addr).find("New, "));
    }
    {
        // The cache holds the session of the unverified stream at this point. Resuming it would
        // skip the certificate check, so a full handshake is expected.
        CSslStream strict;
        strict.SetOption(0, 2, nullptr);
        verifying(strict, "localhost");
        EXPECT_NE(std::string::npos, fetchStatus(strict, addr).find("New, "));
    }
    // Set up like the stream before it, so this one may resume: the verified session was cached
    // for its own kind of stream.
    CSslStream strict_again;
    strict_again.SetOption(0, 2, nullptr);
    verifying(strict_again, "localhost");
    EXPECT_NE(std::string::npos, fetchStatus(strict_again, addr).find("Reused, "));
}

// A server that no longer knows the offered session (it was restarted with
// new keys) declines it; the stream then keeps the new session instead, and
// the next connect resumes again.
TEST_P(TlsVersions, DeclinedSessionIsReplaced) {
    unsigned short port = 0;
    auto server = startSServer({"-www", GetParam()}, port);
    ASSERT_TRUE(server);
    const CSockAddrIPv4 addr("127.0.0.1", port);
    CSslStream::s_session_cache_ticket.Clear();
    // A fresh stream per call, so the calls share nothing but the ticket cache.
    auto fetch = [&] {
        CSslStream s;
        s.SetOption(0, 2, nullptr);
        return fetchStatus(s, addr);
    };
    EXPECT_NE(std::string::npos, fetch().find("New, "));
    server->Kill();
    server = std::make_unique<ChildProcess>();
    // Started by hand because the port must be the same again: the session is cached by address,
    // and on another port it would not be offered at all.
    std::vector<std::string> argv = {"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port),
                                     "-cert", TlsCerts::Get().serverCert, "-key", TlsCerts::Get().serverKey,
                                     "-www", GetParam()};
    ASSERT_TRUE(server->Start(argv, 120));
    // Another process may have taken the port between the kill and the restart; that says nothing
    // about the stream, so the test is skipped.
    if (!server->WaitOutput("ACCEPT", std::chrono::seconds(20)))
        GTEST_SKIP() << "the port was taken meanwhile";
    EXPECT_NE(std::string::npos, fetch().find("New, ")); // offered, declined
    // Resumes only if the declined session was replaced. Offering the old one again would give
    // "New, " once more.
    EXPECT_NE(std::string::npos, fetch().find("Reused, "));
}

TEST_P(TlsVersions, SClientAgainstOurAcceptor) {
    TlsServer server;
    ASSERT_TRUE(server.ok);
    // The server has to be serving before the client starts; it takes one connection and hands it
    // to greet.
    server.Run(1, greet);
    ChildProcess client;
    ASSERT_TRUE(client.Start(sClient(server.port, {"-servername", "localhost", GetParam()})));
    client.CloseInput();
    EXPECT_EQ(0, client.Wait());
    server.Join();
    const std::string out = client.Output();
    EXPECT_NE(std::string::npos, out.find("hi from quorix")) << out;
    EXPECT_NE(std::string::npos, out.find("Verify return code: 0 (ok)")) << out;
    EXPECT_EQ(1, server.accepted.load());
}

TEST_P(TlsVersions, SClientResumesWithOurAcceptor) {
    TlsServer server([](CSslAcceptor& a) {
        a.SetOption(1, 2, certObject(TlsCerts::Get().serverCert, TlsCerts::Get().serverKey));
        a.SetOption(0, 3, nullptr); // server cache and tickets
    });
    ASSERT_TRUE(server.ok);
    // The option is part of the file name, as in "/sess-tls1_2.pem", so the two protocol versions
    // do not read each other's session.
    const std::string sess = TlsCerts::Get().dir + "/sess" + GetParam() + ".pem";
    server.Run(2, greet);
    // The first client saves its session and the second offers it. Both talk to the same running
    // server, which must still know the session.
    for (const char* step : {"-sess_out", "-sess_in"}) {
        ChildProcess client;
        ASSERT_TRUE(client.Start(sClient(server.port, {step, sess, GetParam()})));
        client.CloseInput();
        EXPECT_EQ(0, client.Wait());
        const std::string out = client.Output();
        EXPECT_NE(std::string::npos, out.find(std::string(step) == "-sess_in" ? "Reused, " : "New, ")) << out;
    }
    server.Join();
}

INSTANTIATE_TEST_SUITE_P(Interop, TlsVersions, ::testing::Values("-tls1_2", "-tls1_3"));

TEST(TlsInterop, SClientReconnectReusesTheServerCache) {
    TlsServer server([](CSslAcceptor& a) {
        a.SetOption(1, 2, certObject(TlsCerts::Get().serverCert, TlsCerts::Get().serverKey));
        a.SetOption(0, 1, nullptr);
    });
    ASSERT_TRUE(server.ok);
    // s_client connects once and then, with -reconnect, five more times using the same session.
    // Serving fewer than six connections would leave the client without an answer.
    server.Run(6, greet); // the first connection and five reconnects
    ChildProcess client;
    ASSERT_TRUE(client.Start(sClient(server.port, {"-reconnect", "-tls1_2"})));
    client.CloseInput();
    EXPECT_EQ(0, client.Wait(std::chrono::seconds(60)));
    server.Join();
    const std::string out = client.Output();
    EXPECT_GE(countOf(out, "Reused, TLSv1.2"), 5u) << out;
}

TEST(TlsInterop, ClientCertificatesWithSetCertVerityPeer) {
    const TlsCerts& k = TlsCerts::Get();
    struct Case {
        const char* name;
        std::vector<std::string> extra;
        bool accepted;
    } cases[] = {
        {"client certificate from the trusted CA", {"-cert", k.clientCert, "-key", k.clientKey}, true},
        {"no client certificate", {}, false},
        {"client certificate from another CA", {"-cert", k.otherCert, "-key", k.otherKey}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TlsServer server([&](CSslAcceptor& a) {
            // 2 | 1 gives the acceptor its own certificate and also the CA for checking clients.
            // SetCertVerityPeer then makes a client certificate mandatory, so the client without
            // one is refused too.
            a.SetOption(1, 2 | 1, certObject(k.serverCert, k.serverKey, k.caCert));
            a.SetCertVerityPeer(true);
        });
        ASSERT_TRUE(server.ok);
        std::string peer_cn;
        // Called with null when the handshake was refused; peer_cn then stays empty, as the check
        // below expects. It is read after Join, when the server has finished writing it.
        server.Run(1, [&](CSslStream* conn) {
            if (!conn)
                return;
            CSslX509 peer;
            CertSubjectMsg msg;
            if (conn->GetPeerCert(&peer) == 0 && peer.GetCertSubjectMsg(&msg) > 0)
                peer_cn = msg.commonName;
            greet(conn);
        });
        std::vector<std::string> extra = c.extra;
        extra.push_back("-tls1_2"); // the server's verdict comes within the handshake
        ChildProcess client;
        ASSERT_TRUE(client.Start(sClient(server.port, extra)));
        client.CloseInput();
        // The exit status is not compared, since two of the three clients are meant to be refused;
        // the server's count and the greeting decide.
        client.Wait();
        server.Join();
        EXPECT_EQ(c.accepted ? 1 : 0, server.accepted.load());
        EXPECT_EQ(c.accepted ? "client" : "", peer_cn);
        EXPECT_EQ(c.accepted, client.Output().find("hi from quorix") != std::string::npos) << client.Output();
    }
}

TEST(TlsInterop, HostNameIsCheckedWhenVerifying) {
    unsigned short port = 0;
    auto server = startSServer({"-www"}, port);
    ASSERT_TRUE(server);
    const CSockAddrIPv4 addr("127.0.0.1", port);
    struct Case {
        const char* name;
        bool verify;
        int expect;
    } cases[] = {
        {"localhost", true, 0},  {"127.0.0.1", true, 0}, {"wrong.example", true, -1},
        {"wrong.example", false, 0}, // no verification asked for: none added
        {nullptr, true, 0},          // no name: the chain alone
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name ? c.name : "(none)");
        CSslStream s;
        if (c.verify) {
            verifying(s, c.name);
        } else if (c.name) {
            s.SetOption(6, 0, const_cast<char*>(c.name));
        }
        const std::string page = fetchStatus(s, addr);
        // fetchStatus gives an empty page when Connect fails, so a page with content stands for an
        // accepted connection.
        EXPECT_EQ(c.expect == 0, !page.empty());
    }
    // A CA that did not issue the server's certificate.
    CSslStream s;
    // No host name is set here, so the failure comes from the chain alone.
    s.SetOption(1, 1, certObject("", "", TlsCerts::Get().otherCert));
    EXPECT_EQ(-1, s.Connect(addr, nullptr));
}
