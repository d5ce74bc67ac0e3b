// Our DTLS client and server against OpenSSL's own command-line tools,
// session resumption included.
#include "support/DtlsTestKit.h"

#include "Socket/Tls/CSessionCache.h"
#include "Socket/Tls/SslDgramServer.h"
#include "support/ChildProcess.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace Darazad::Quorix;
using namespace QuorixTest;

namespace {

size_t countOf(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

// `openssl s_server -dtls` on a free loopback UDP port; null when it did not
// come up.
std::unique_ptr<ChildProcess> startDtlsServer(unsigned short& port) {
    for (int attempt = 0; attempt < 5; ++attempt) {
        port = FreeUdpPort();
        auto p = std::make_unique<ChildProcess>();
        if (!p->Start({"openssl", "s_server", "-dtls", "-accept", "127.0.0.1:" + std::to_string(port), "-cert",
                       TlsCerts::Get().serverCert, "-key", TlsCerts::Get().serverKey},
                      120))
            return nullptr;
        if (p->WaitOutput("ACCEPT", std::chrono::seconds(20)))
            return p;
    }
    return nullptr;
}

} // namespace

// Our client verifies s_server, its record arrives there, and the second
// connect resumes the first session, by session id or by ticket.
TEST(DtlsInterop, OurClientAgainstSServer) {
    struct Case {
        const char* name;
        int mode;
    } cases[] = {
        {"session-id cache", 1},
        {"ticket cache", 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CSslDgram::s_cli_sess_cache_id.Clear();
        CSslDgram::s_cli_sess_cache_ticket.Clear();
        unsigned short port = 0;
        auto server = startDtlsServer(port);
        ASSERT_TRUE(server);
        const CSockAddrIPv4 addr("127.0.0.1", port);
        for (int round = 1; round <= 2; ++round) {
            CSslDgram client;
            client.SetOption(0, c.mode, nullptr);
            client.SetOption(1, 1, certObject("", "", TlsCerts::Get().caCert));
            LogCapture log;
            ASSERT_EQ(0, client.Connect(&addr, nullptr)) << server->Output();
            EXPECT_EQ(round == 2, resumed(log, &client));
            const std::string text = "record " + std::to_string(round) + " from quorix\n";
            ASSERT_EQ(static_cast<int>(text.size()), client.Send(text.data(), static_cast<unsigned int>(text.size())));
            EXPECT_TRUE(server->WaitOutput(text)) << server->Output();
            // The deletion sends the close alert; s_server then takes the next client.
        }
        EXPECT_TRUE(server->WaitOutput("Reused session-id")) << server->Output();
        EXPECT_EQ(1u, countOf(server->Output(), "Reused session-id"));
    }
}

// s_client verifies our server, reads its greeting, and resumes its
// session at a second server object: through the shared server cache by
// session id, or, with that cache emptied, through the shared ticket keys.
TEST(DtlsInterop, SClientAgainstOurServer) {
    ASSERT_EQ(0, CSslDgram::Init());
    struct Case {
        const char* name;
        int server_mode;
        std::vector<std::string> extra;
        bool clear_server_cache;
    } cases[] = {
        {"by session id", 1, {"-no_ticket"}, false},
        {"by ticket", 3, {}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        dtlsServerCache().Clear();
        const std::string sess = TlsCerts::Get().dir + "/dtls-sess-" + std::to_string(c.server_mode) + ".pem";
        for (const char* step : {"-sess_out", "-sess_in"}) {
            SCOPED_TRACE(step);
            const bool second = std::string(step) == "-sess_in";
            if (second && c.clear_server_cache)
                dtlsServerCache().Clear();
            auto server = std::make_unique<DtlsServer>("127.0.0.1", 0, c.server_mode);
            ASSERT_TRUE(server->ok);
            server->Run("hi from quorix\n");
            std::vector<std::string> argv = {"openssl",
                                             "s_client",
                                             "-dtls",
                                             "-connect",
                                             "127.0.0.1:" + std::to_string(server->port),
                                             "-CAfile",
                                             TlsCerts::Get().caCert,
                                             "-verify_return_error",
                                             "-ign_eof",
                                             step,
                                             sess};
            argv.insert(argv.end(), c.extra.begin(), c.extra.end());
            ChildProcess client;
            ASSERT_TRUE(client.Start(argv, 60));
            client.CloseInput();
            EXPECT_EQ(0, server->Result());
            EXPECT_TRUE(client.WaitOutput("hi from quorix")) << client.Output();
            server.reset(); // the close alert ends s_client
            EXPECT_EQ(0, client.Wait());
            const std::string out = client.Output();
            EXPECT_NE(std::string::npos, out.find(second ? "Reused, " : "New, ")) << out;
            EXPECT_NE(std::string::npos, out.find("Verify return code: 0 (ok)")) << out;
        }
    }
}
