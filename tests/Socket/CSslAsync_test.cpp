// The reactor-driven TLS stream and acceptor: handshakes both ways, with
// OpenSSL's tools and our blocking classes as peers, the acceptor's backlog
// and ready order, and clients that misbehave.
#include "support/TlsAsyncKit.h"

#include "support/LogCapture.h"
#include "support/Loopback.h"

#include "Socket/Tls/CSessionCache.h"

#include <gtest/gtest.h>

#include <openssl/ssl.h>

#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace Darazad::Quorix;
using namespace QuorixTest;

namespace {

const char kGet[] = "GET / HTTP/1.0\r\n\r\n";

class SslAsync : public PoolFixture {};
class SslAsyncVersions : public PoolFixture, public ::testing::WithParamInterface<const char*> {};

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

// A TLS client on memory BIOs over a loopback socket: the test decides
// which of its bytes leave when (the last handshake flight is kept back).
class HeldBytesClient {
public:
    explicit HeldBytesClient(unsigned short port) : m_fd(ConnectLoopback(port)) {
        m_ctx = SSL_CTX_new(TLS_client_method());
        m_ssl = SSL_new(m_ctx);
        m_in = BIO_new(BIO_s_mem());
        m_out = BIO_new(BIO_s_mem());
        SSL_set_bio(m_ssl, m_in, m_out); // the session owns both
        SSL_set_connect_state(m_ssl);
    }
    ~HeldBytesClient() {
        SSL_free(m_ssl);
        SSL_CTX_free(m_ctx);
        if (m_fd >= 0)
            close(m_fd);
    }
    // Runs the handshake up to the client's last flight, which is not sent.
    bool Handshake() {
        for (int round = 0; m_fd >= 0 && round < 100; ++round) {
            const int r = SSL_connect(m_ssl);
            if (r == 1)
                return true;
            if (SSL_get_error(m_ssl, r) != SSL_ERROR_WANT_READ || !Send() || !receive())
                return false;
        }
        return false;
    }
    // Encrypts `text` as one record behind the bytes not sent yet.
    bool Write(const std::string& text) {
        return SSL_write(m_ssl, text.data(), static_cast<int>(text.size())) == static_cast<int>(text.size());
    }
    size_t Unsent() const { return BIO_ctrl_pending(m_out); }
    // Sends at most `n` of the waiting bytes with one send.
    bool Send(size_t n = SIZE_MAX) {
        std::string bytes(std::min(n, Unsent()), '\0');
        if (bytes.empty())
            return true;
        BIO_read(m_out, bytes.data(), static_cast<int>(bytes.size()));
        return ::send(m_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
    }
    // Decrypted bytes until `want` came, the peer stopped or 20 s passed.
    std::string Read(size_t want) {
        std::string got;
        while (got.size() < want) {
            char buf[4096];
            const int n = SSL_read(m_ssl, buf, sizeof buf);
            if (n > 0)
                got.append(buf, static_cast<size_t>(n));
            else if (SSL_get_error(m_ssl, n) != SSL_ERROR_WANT_READ || !receive())
                break;
        }
        return got;
    }

private:
    bool receive() {
        pollfd p{m_fd, POLLIN, 0};
        if (poll(&p, 1, 20000) != 1)
            return false;
        char buf[16384];
        const ssize_t n = ::recv(m_fd, buf, sizeof buf, 0);
        return n > 0 && BIO_write(m_in, buf, static_cast<int>(n)) == n;
    }

    int m_fd;
    SSL_CTX* m_ctx;
    SSL* m_ssl;
    BIO* m_in;
    BIO* m_out;
};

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
        const std::string page = wwwPage(*client.stream);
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

// Bytes a short Recv leaves inside the session have no socket event to come:
// the stream stays readable until they are read, also when its Read
// interest comes back after a pause.
TEST_F(SslAsync, BytesLeftInTheSessionAreReportedAgain) {
    struct Case {
        const char* name;
        bool oneRead, pause;
    } const cases[] = {{"one short read per callback", true, false}, {"read interest withdrawn", false, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AsyncTlsServer server;
        server.readChunk = 7;
        server.oneReadPerInput = c.oneRead;
        server.pauseAfterRead = c.pause;
        ASSERT_TRUE(server.Start());
        CSslStream client;
        ASSERT_EQ(0, client.Connect(server.Address(), nullptr));
        const std::string text = RandomBytes(1000, 3); // one record
        ASSERT_EQ(1000, client.Send_n(text.data(), 1000, 5000000));
        if (c.pause) {
            std::string got;
            for (int round = 0; round < 200 && got.size() < text.size(); ++round) {
                got += readSome(client, std::min<size_t>(7, text.size() - got.size()));
                server.Resume();
            }
            EXPECT_EQ(text.size(), got.size());
            EXPECT_TRUE(got == text);
        } else {
            const std::string got = readSome(client, text.size());
            EXPECT_EQ(text.size(), got.size());
            EXPECT_TRUE(got == text);
        }
    }
}

// The acceptor's connections read ahead: one recv may take a request with
// the client's last handshake flight, two records at once, or a record and
// the first part of the next. Whole records held that way are served with
// no socket event to come; a part of one waits quietly for its rest.
TEST_F(SslAsync, InputReadAheadIsServedWithoutASocketEvent) {
    struct Case {
        const char* name;
        int records;
        bool withFinished; // the requests leave in one send with the Finished
        bool cutLast;      // half of the last record comes after a pause
    } const cases[] = {
        {"first request with the Finished", 1, true, false},
        {"two requests with the Finished", 2, true, false},
        {"a record and half of the next, the rest after a pause", 2, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AsyncTlsServer server;
        server.oneReadPerInput = true; // what one Recv leaves must bring the next call
        ASSERT_TRUE(server.Start());
        HeldBytesClient client(server.port);
        ASSERT_TRUE(client.Handshake());
        if (!c.withFinished) {
            ASSERT_TRUE(client.Send());
        }
        std::string all, first;
        size_t lastRecord = 0;
        for (int i = 0; i < c.records; ++i) {
            const std::string text = RandomBytes(1000 + static_cast<size_t>(i), 7 + static_cast<unsigned int>(i));
            const size_t before = client.Unsent();
            ASSERT_TRUE(client.Write(text));
            lastRecord = client.Unsent() - before;
            all += text;
            if (i == 0)
                first = text;
        }
        if (!c.cutLast) {
            ASSERT_TRUE(client.Send());
            EXPECT_TRUE(client.Read(all.size()) == all);
            continue;
        }
        ASSERT_TRUE(client.Send(client.Unsent() - lastRecord / 2));
        ASSERT_TRUE(client.Read(first.size()) == first);
        // A part of a record reported as input would bring handle_input back
        // over and over; the pause gives such a loop the time to show.
        const int inputs = server.inputs.load();
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        EXPECT_LE(server.inputs.load() - inputs, 1);
        ASSERT_TRUE(client.Send());
        EXPECT_TRUE(client.Read(all.size() - first.size()) == all.substr(first.size()));
    }
}

// The acceptor's cipher list (option 3, the suites up to TLS 1.2) holds for
// every connection, and a list the library rejects is reported for each
// one, which goes on (the TLS 1.3 suites are not in the list).
TEST_F(SslAsync, CipherListHoldsForEveryConnection) {
    struct Case {
        const char* list;    // the acceptor's
        const char* offered; // the client's
        int version;         // the client's highest
        bool handshakes;
        bool reported;
    } const cases[] = {
        {"ECDHE+AES128", "ECDHE+AES128", TLS1_2_VERSION, true, false},
        {"ECDHE+AES128", "ECDHE+AES256", TLS1_2_VERSION, false, false},
        {"NO-SUCH-CIPHER", "ECDHE+AES256", TLS1_3_VERSION, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.list) + " against " + c.offered);
        LogCapture log;
        AsyncTlsServer server([&](CSslAsyncAcceptor& a) {
            a.SetOption(1, 2, certObject(TlsCerts::Get().serverCert, TlsCerts::Get().serverKey));
            a.SetOption(3, 1, const_cast<char*>(c.list));
        });
        ASSERT_TRUE(server.Start());
        SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
        SSL_CTX_set_max_proto_version(ctx, c.version);
        ASSERT_EQ(1, SSL_CTX_set_cipher_list(ctx, c.offered));
        for (int i = 0; i < 2; ++i) {
            const int fd = ConnectLoopback(server.port);
            ASSERT_GE(fd, 0);
            SSL* ssl = SSL_new(ctx);
            SSL_set_fd(ssl, fd);
            EXPECT_EQ(c.handshakes, SSL_connect(ssl) == 1) << "connection " << i;
            SSL_free(ssl);
            close(fd);
        }
        SSL_CTX_free(ctx);
        EXPECT_EQ(c.reported ? 2u : 0u, log.count("Cipher List Rule Set Wrong!"));
    }
}

// How a client handshake ends, as its handler sees it.
TEST_F(SslAsync, ClientOutcomes) {
    unsigned short silentPort = 0;
    const int silent = ListenLoopback(silentPort); // takes TCP connections, never answers
    ASSERT_GE(silent, 0);
    struct Case {
        const char* name;
        unsigned short port;
        int timeout_us;
        int outputs, timeouts, status;
    };
    const Case cases[] = {
        {"refused", FreeLoopbackPort(), 20000000, 1, 0, -1},
        {"no answer to the handshake", silentPort, 300000, 0, 1, -2},
    };
    for (const Case& c : cases) {
        AsyncTlsClient client;
        ASSERT_TRUE(client.Start(CSockAddrIPv4("127.0.0.1", c.port), c.timeout_us)) << c.name;
        ASSERT_TRUE(client.done.Wait()) << c.name;
        EXPECT_EQ(c.outputs, client.outputs.load()) << c.name;
        EXPECT_EQ(c.timeouts, client.timeouts.load()) << c.name;
        EXPECT_EQ(c.status, client.stream->GetConnectStatus()) << c.name;
    }
    close(silent);
}

// Before the end of the handshake only the registering handler may change
// the registration: another handler's removal is ignored, and the time-out
// still reaches the registering one.
TEST_F(SslAsync, OtherHandlersCannotWithdrawAStreamInHandshake) {
    unsigned short port = 0;
    const int silent = ListenLoopback(port);
    ASSERT_GE(silent, 0);
    CSslAsyncStream never;
    EXPECT_EQ(-2, never.GetConnectStatus());
    AsyncTlsClient client;
    ASSERT_TRUE(client.Start(CSockAddrIPv4("127.0.0.1", port), 300000));
    HookHandler* other = new HookHandler;
    other->RemoveSock(*client.stream);
    other->UnregisterSock(*client.stream, MASK_WRITE | MASK_READ);
    other->Close();
    ASSERT_TRUE(client.done.Wait());
    EXPECT_EQ(1, client.timeouts.load());
    close(silent);
}

// Deleting a stream whose handshake is running never waits for the reactor:
// from another thread, and from inside its own handler's callback, on a
// pool of one worker.
TEST(SslAsyncSmallPool, DeletingAStreamInHandshakeDoesNotWait) {
    ASSERT_EQ(0, CNetThread::CreateThreadPool(0x80000000u | 1, false));
    {
        unsigned short port = 0;
        const int silent = ListenLoopback(port);
        ASSERT_GE(silent, 0);
        AsyncTlsClient waiting;
        ASSERT_TRUE(waiting.Start(CSockAddrIPv4("127.0.0.1", port)));
        ASSERT_TRUE(waitUntil([&] { return waiting.stream->GetConnectStatus() == -2; }));
        waiting.Drop(); // the TCP connect is under way or the handshake waits

        AsyncTlsClient inCallback;
        Latch deleted;
        inCallback.handler()->onOutputTimeout = [&](int) {
            inCallback.Drop();
            deleted.CountDown();
            return -1;
        };
        ASSERT_TRUE(inCallback.Start(CSockAddrIPv4("127.0.0.1", port), 200000));
        EXPECT_TRUE(deleted.Wait());

        AsyncTlsServer server; // and the one worker still serves
        ASSERT_TRUE(server.Start());
        AsyncTlsClient good;
        ASSERT_TRUE(good.Start(server.Address()));
        ASSERT_TRUE(good.done.Wait());
        EXPECT_EQ(0, good.status.load());
        close(silent);
    }
    EXPECT_EQ(0, CNetThread::DestroyThreadPool());
}

// Finished connections wait for Accept in the order their handshakes
// ended; with running and finished ones above the backlog no connection is
// taken from the kernel (the listener stops reading instead of spinning)
// until Accept makes room.
TEST_F(SslAsync, ReadyOrderAndBacklog) {
    LogCapture log;
    AsyncTlsServer server;
    server.autoAccept = false;
    server.acceptor.SetBacklog(1);
    ASSERT_TRUE(server.Start());
    CSslStream a, b, c;
    ASSERT_EQ(0, a.Connect(server.Address(), nullptr));
    ASSERT_TRUE(waitUntil([&] { return server.notified.load() == 1; }));
    ASSERT_EQ(0, b.Connect(server.Address(), nullptr));
    ASSERT_TRUE(waitUntil([&] { return server.notified.load() == 2; }));

    int cResult = 1;
    int limit = 30000;
    c.SetOption(4, 0, &limit);
    std::thread third([&] { cResult = c.Connect(server.Address(), nullptr); });
    ASSERT_TRUE(log.waitFor("The listening queue is full!"));
    EXPECT_EQ(2, server.notified.load());
    auto portOf = [](CSock& s) {
        CSockAddrIPv4 local;
        s.GetLocalAddr(&local);
        return local.GetPort();
    };
    EXPECT_EQ(portOf(a), server.AcceptOne()); // room: the third handshake runs
    third.join();
    ASSERT_EQ(0, cResult);
    EXPECT_EQ(portOf(b), server.AcceptOne());
    EXPECT_TRUE(waitUntil([&] { return server.notified.load() == 3; }));
    EXPECT_EQ(portOf(c), server.AcceptOne());
    EXPECT_EQ(0, server.AcceptOne());
    // One line per pause; a listener left readable would have logged on every wake-up.
    EXPECT_LE(log.count("The listening queue is full!"), 3u);
    EXPECT_TRUE(echoes(a, "first"));
}

namespace {

// A raw TCP client of the acceptor that misbehaves in one way.
struct Hostile {
    const char* name;
    std::function<void(int fd)> act;
    const char* line; // the acceptor's line about it
};

void dripHello(int fd) {
    // A record header, then a byte at a time: each arrival is an event, none
    // may stretch the handshake beyond its own limit.
    const char hello[] = "\x16\x03\x01\x00\xff";
    WriteAll(fd, hello, 5);
    for (int i = 0; i < 100 && !WaitPeerClose(fd, 100); ++i)
        WriteAll(fd, "\x01", 1);
}

void resetMidHandshake(int fd) {
    WriteAll(fd, "\x16\x03\x01\x00\xff\x01", 6);
    linger l{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
}

} // namespace

// Clients that do not speak TLS, stall, drip or reset are dropped (within
// the handshake's own limit, with the listener registered without a
// time-out), and the reactor goes on serving a good client after each.
TEST_F(SslAsync, HostileClients) {
    LogCapture log;
    AsyncTlsServer server([](CSslAsyncAcceptor& a) {
        a.SetOption(1, 2, certObject(TlsCerts::Get().serverCert, TlsCerts::Get().serverKey));
        int limit = 400;
        a.SetOption(4, 1, &limit);
    });
    ASSERT_TRUE(server.Start(0));
    const Hostile cases[] = {
        {"garbage instead of a ClientHello", [](int fd) { WriteAll(fd, kGet, sizeof kGet - 1); },
         "SSL_accept failed"},
        {"silent", [](int) {}, "The connection socket is timeout"},
        {"bytes dripping in", dripHello, "The connection socket is timeout"},
        {"reset mid-handshake", resetMidHandshake, "sockfd"},
    };
    for (const Hostile& h : cases) {
        log.clear();
        const int fd = ConnectLoopback(server.port);
        ASSERT_GE(fd, 0) << h.name;
        h.act(fd);
        EXPECT_TRUE(log.waitFor(h.line)) << h.name;
        if (std::string(h.name) != "reset mid-handshake") {
            EXPECT_TRUE(WaitPeerClose(fd, 10000)) << h.name;
        }
        close(fd);
        CSslStream good;
        ASSERT_EQ(0, good.Connect(server.Address(), nullptr)) << h.name;
        EXPECT_TRUE(echoes(good, h.name)) << h.name;
    }
    EXPECT_EQ(static_cast<int>(std::size(cases)), server.accepted.load());
}

// Many connections that open and never speak: the running handshakes stay
// within the backlog, each is dropped at its limit, and a good client gets
// its turn.
TEST_F(SslAsync, ManySilentConnections) {
    LogCapture log;
    AsyncTlsServer server([](CSslAsyncAcceptor& a) {
        a.SetOption(1, 2, certObject(TlsCerts::Get().serverCert, TlsCerts::Get().serverKey));
        a.SetBacklog(16);
        int limit = 300;
        a.SetOption(4, 1, &limit);
    });
    ASSERT_TRUE(server.Start(0));
    std::vector<int> silent;
    for (int i = 0; i < 60; ++i) {
        const int fd = ConnectLoopback(server.port);
        ASSERT_GE(fd, 0) << i;
        silent.push_back(fd);
    }
    ASSERT_TRUE(log.waitFor("The listening queue is full!"));
    CSslStream good;
    int limit = 60000;
    good.SetOption(4, 0, &limit);
    ASSERT_EQ(0, good.Connect(server.Address(), nullptr));
    EXPECT_TRUE(echoes(good, "my turn"));
    for (const std::string& line : log.lines()) {
        const size_t at = line.find("m_syntable.size :");
        if (at != std::string::npos) {
            EXPECT_LE(std::stoi(line.substr(at + 17)), 17) << line; // the backlog and the one over it
        }
    }
    for (int fd : silent)
        close(fd);
}

// The application lets the acceptor go while handshakes keep ending on
// every worker: a connection whose handshake ended on the way is freed
// (the leak check sees one that is not), none is handed out afterwards, and
// the acceptor's own end finds nothing left to free twice.
TEST_F(SslAsync, RemovalWhileHandshakesEnd) {
    std::atomic<bool> stop{false};
    std::atomic<int> done{0};
    std::vector<std::thread> clients;
    {
        AsyncTlsServer server;
        ASSERT_TRUE(server.Start());
        const CSockAddrIPv4 address = server.Address();
        for (int t = 0; t < 4; ++t) {
            clients.emplace_back([&] {
                while (!stop.load()) {
                    CSslStream c;
                    int limit = 2000; // after the removal nobody answers
                    c.SetOption(4, 0, &limit);
                    if (c.Connect(address, nullptr) == 0)
                        ++done;
                }
            });
        }
        ASSERT_TRUE(waitUntil([&] { return server.accepted.load() >= 40; }));
        server.Stop(); // handshakes of the four clients are under way
        EXPECT_EQ(nullptr, server.acceptor.Accept(nullptr));
        stop = true;
        for (std::thread& t : clients)
            t.join();
        EXPECT_EQ(nullptr, server.acceptor.Accept(nullptr));
    }
    EXPECT_GE(done.load(), 40);
}

// A client's request to renegotiate is refused; the reactor goes on.
TEST_F(SslAsync, ClientRenegotiationIsRefused) {
    AsyncTlsServer server;
    ASSERT_TRUE(server.Start());
    const int fd = ConnectLoopback(server.port);
    ASSERT_GE(fd, 0);
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION); // the last version that renegotiates
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    ASSERT_EQ(1, SSL_connect(ssl));
    ASSERT_EQ(1, SSL_renegotiate(ssl));
    int r = SSL_do_handshake(ssl); // sends the new ClientHello
    char buf[16];
    if (r == 1) // the answer comes with the next read
        r = SSL_read(ssl, buf, sizeof buf);
    EXPECT_LE(r, 0);
    EXPECT_EQ(1, SSL_renegotiate_pending(ssl)) << "the server renegotiated";
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    close(fd);
    CSslStream good;
    ASSERT_EQ(0, good.Connect(server.Address(), nullptr));
    EXPECT_TRUE(echoes(good, "still here"));
}

// With option 7 one address has at most that many handshakes in flight:
// more connections from it are closed as they are accepted, while other
// addresses, and the same one once a handshake has ended, are served.
TEST_F(SslAsync, HandshakesInFlightPerAddressAreCapped) {
    const QuorixTest::LogRateLimitOff every_line; // the lines waited for come from busy places
    LogCapture log;
    AsyncTlsServer server([](CSslAsyncAcceptor& a) {
        a.SetOption(1, 2, certObject(TlsCerts::Get().serverCert, TlsCerts::Get().serverKey));
        a.SetOption(7, 3, nullptr);
        int limit = 60000; // the silent ones stay for the whole test
        a.SetOption(4, 1, &limit);
    });
    ASSERT_TRUE(server.Start(0));
    std::vector<int> silent;
    for (int i = 0; i < 10; ++i) {
        silent.push_back(ConnectLoopbackFrom(server.port, "127.0.0.1"));
        ASSERT_GE(silent.back(), 0) << i;
    }
    // Accepted in the order they connected: the first three hold the cap.
    for (int i = 3; i < 10; ++i)
        EXPECT_TRUE(WaitPeerClose(silent[i])) << i;
    EXPECT_TRUE(log.contains("3 handshakes from the peer of fd"));
    for (int i = 0; i < 3; ++i) {
        pollfd p{silent[i], POLLIN, 0};
        EXPECT_EQ(0, poll(&p, 1, 0)) << i << " was closed";
    }
    struct Client {
        const char* from;
        bool free_a_slot_first; // of 127.0.0.1
    };
    for (const Client& c : {Client{"127.0.0.2", false}, Client{"127.0.0.1", true}}) {
        if (c.free_a_slot_first) {
            close(silent[0]); // its handshake fails, its place is free again
            ASSERT_TRUE(log.waitFor("SSL_accept failed"));
        }
        CSslStream good;
        const CSockAddrIPv4 local(c.from, 0);
        ASSERT_EQ(0, good.Connect(server.Address(), const_cast<CSockAddrIPv4*>(&local))) << c.from;
        EXPECT_TRUE(echoes(good, c.from)) << c.from;
    }
    for (size_t i = 1; i < silent.size(); ++i)
        close(silent[i]);
}

// Option 8 sets TCP_NODELAY on every accepted connection (a small reply
// does not wait for the acknowledgement of the one before); the client
// stream sets it with SetSockNoDelay.
TEST_F(SslAsync, NagleOffOnAcceptedConnectionsAndClientStreams) {
    auto nodelay = [](int fd) {
        int on = -1;
        socklen_t len = sizeof on;
        return getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, &len) == 0 ? on : -1;
    };
    for (int option : {0, 1}) {
        SCOPED_TRACE(option);
        AsyncTlsServer server([option](CSslAsyncAcceptor& a) {
            a.SetOption(1, 2, certObject(TlsCerts::Get().serverCert, TlsCerts::Get().serverKey));
            if (option)
                a.SetOption(8, 1, nullptr);
        });
        server.autoAccept = false;
        ASSERT_TRUE(server.Start(0));
        AsyncTlsClient client;
        ASSERT_TRUE(client.Start(server.Address()));
        ASSERT_TRUE(client.done.Wait());
        ASSERT_EQ(0, client.status.load());
        ASSERT_TRUE(waitUntil([&] { return server.notified.load() > 0; }));
        std::unique_ptr<CSslAsyncStream> accepted(server.acceptor.Accept(nullptr));
        ASSERT_NE(nullptr, accepted);
        EXPECT_EQ(option, nodelay(accepted->GetHandle()));
        EXPECT_EQ(0, client.stream->SetSockNoDelay(option == 0));
        EXPECT_EQ(option == 0 ? 1 : 0, nodelay(client.stream->GetHandle()));
    }
    CSslAsyncStream unconnected;
    LogCapture log;
    EXPECT_EQ(-1, unconnected.SetSockNoDelay(true));
}
