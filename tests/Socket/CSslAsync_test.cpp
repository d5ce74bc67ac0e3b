// The reactor-driven TLS stream and acceptor: handshakes both ways, with
// OpenSSL's tools and our blocking classes as peers, the acceptor's backlog
// and ready order, and clients that misbehave.
#include "support/TlsAsyncKit.h"

#include "support/LogCapture.h"
#include "support/Loopback.h"

#include "Socket/CSessionCache.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

using namespace Darazad::Quorix;
using namespace QuorixTest;

namespace {

const char kGet[] = "GET / HTTP/1.0\r\n\r\n";

class SslAsync : public PoolFixture {};
class SslAsyncVersions : public PoolFixture, public ::testing::WithParamInterface<const char*> {};

// One -www request over a connected stream: the status page.
std::string fetchPage(CSslAsyncStream& s) {
    if (s.Send_n(kGet, sizeof kGet - 1, 5000000) != static_cast<int>(sizeof kGet - 1))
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

// A blocking client's echo round trip.
bool echoes(CSslStream& s, const std::string& text) {
    if (s.Send_n(text.data(), static_cast<unsigned int>(text.size()), 5000000) != static_cast<int>(text.size()))
        return false;
    return readSome(s, text.size()) == text;
}

std::vector<std::string> sClient(unsigned short port, std::vector<std::string> extra) {
    std::vector<std::string> argv = {"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(port),
                                     "-CAfile", TlsCerts::Get().caCert, "-verify_return_error", "-no_ign_eof"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return argv;
}

} // namespace

TEST_P(SslAsyncVersions, OurStreamAgainstSServerAndResumes) {
    unsigned short port = 0;
    auto server = startSServer({"-www", GetParam()}, port);
    ASSERT_TRUE(server);
    CSslAsyncStream::s_session_cache_ticket.Clear();
    for (const char* expected : {"New, ", "Reused, "}) {
        AsyncTlsClient client;
        client.stream->SetOption(0, 2, nullptr); // ticket cache, tickets allowed
        ASSERT_TRUE(client.Start(CSockAddrIPv4("127.0.0.1", port)));
        ASSERT_TRUE(client.done.Wait());
        ASSERT_EQ(0, client.status.load());
        EXPECT_EQ(1, client.outputs.load()); // one hand-over, nothing before it
        const std::string page = fetchPage(*client.stream);
        EXPECT_NE(std::string::npos, page.find(expected)) << page;
    }
}

TEST_P(SslAsyncVersions, SClientAgainstOurAcceptor) {
    AsyncTlsServer server;
    server.greeting = "hi from the reactor\n";
    ASSERT_TRUE(server.Start());
    ChildProcess client;
    ASSERT_TRUE(client.Start(sClient(server.port, {"-servername", "localhost", GetParam()})));
    EXPECT_TRUE(client.WaitOutput("hi from the reactor"));
    client.CloseInput();
    EXPECT_EQ(0, client.Wait());
    EXPECT_NE(std::string::npos, client.Output().find("Verify return code: 0 (ok)")) << client.Output();
    EXPECT_TRUE(waitUntil([&] { return server.accepted.load() == 1; }));
}

TEST_P(SslAsyncVersions, SClientResumesWithOurAcceptor) {
    AsyncTlsServer server([](CSslAsyncAcceptor& a) {
        a.SetOption(1, 2, certObject(TlsCerts::Get().serverCert, TlsCerts::Get().serverKey));
        a.SetOption(0, 3, nullptr); // server cache and tickets
    });
    server.greeting = "hi\n"; // read after the TLS 1.3 tickets, which s_client then saves
    ASSERT_TRUE(server.Start());
    const std::string sess = TlsCerts::Get().dir + "/async-sess" + GetParam() + ".pem";
    for (const char* step : {"-sess_out", "-sess_in"}) {
        ChildProcess client;
        ASSERT_TRUE(client.Start(sClient(server.port, {step, sess, GetParam()})));
        EXPECT_TRUE(client.WaitOutput("\nhi\n"));
        client.CloseInput();
        EXPECT_EQ(0, client.Wait());
        const std::string out = client.Output();
        EXPECT_NE(std::string::npos, out.find(std::string(step) == "-sess_in" ? "Reused, " : "New, ")) << out;
    }
}

INSTANTIATE_TEST_SUITE_P(Interop, SslAsyncVersions, ::testing::Values("-tls1_2", "-tls1_3"));

TEST_F(SslAsync, BlockingStreamsAgainstOurAcceptor) {
    AsyncTlsServer server;
    ASSERT_TRUE(server.Start());
    std::vector<std::unique_ptr<CSslStream>> clients;
    for (int i = 0; i < 4; ++i) {
        clients.emplace_back(new CSslStream);
        ASSERT_EQ(0, clients.back()->Connect(server.Address(), nullptr));
    }
    for (size_t i = 0; i < clients.size(); ++i)
        EXPECT_TRUE(echoes(*clients[i], "hello reactor " + std::to_string(i)));
    const std::string big = RandomBytes(200000, 7); // several records each way
    EXPECT_TRUE(echoes(*clients[0], big));
    EXPECT_EQ(4, server.accepted.load());
}
