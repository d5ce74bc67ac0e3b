/*
 * Exercises TLS streams over loopback TCP: stored options, data transfer, time limits, certificate
 * set-up, and peers that stall or reset the connection. In most tests a TlsServer accepts in the
 * background and passes the accepted stream, or null after a failed handshake, to a handler if one
 * is given, while the test body drives a client stream. The order is to check ok, call Run with
 * the number of connections to take, then Connect, and to Join before reading plain variables the
 * handler wrote. Latches and atomics cover what both sides share earlier.
 */
#include <Quorix/CSslStream.h>

#include "support/TlsTestKit.h"
#include "support/Loopback.h"
#include "support/PoolFixture.h"

#include <Quorix/CSockStream.h>
#include <Quorix/Types.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace Darazad::Quorix;
using namespace QuorixTest;

namespace {

using Clock = std::chrono::steady_clock;

long long msSince(Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

// A client stream that verifies the test CA.
void verifyingClient(CSslStream& s, const char* server_name) {
    s.SetOption(1, 1, certObject("", "", TlsCerts::Get().caCert));
    if (server_name)
        s.SetOption(6, 0, const_cast<char*>(server_name));
}

} // namespace

TEST(CSslStream, SetOptionTable) {
    LogCapture log;
    CSslStream s;
    EXPECT_EQ(SOCK_KIND_SSL_STREAM, static_cast<int>(s.GetType()));
    // Unknown ids, 2 included, are logged and accepted.
    for (int id : {2, 7, -1, 100}) {
        // Without clearing, the count of 2 below would grow with each id; it stands for one line
        // from each of the two SetOption forms.
        log.clear();
        EXPECT_EQ(0, s.SetOption(id, 9, nullptr));
        EXPECT_EQ(0, s.SetOption(id, 9, nullptr, 0));
        EXPECT_EQ(2u, log.count("Unknown Option " + std::to_string(id) + " Type 9 !"));
    }
    // Texts are private copies: the caller's buffer may change afterwards.
    char text[] = "HIGH:!aNULL";
    EXPECT_EQ(0, s.SetOption(3, 1, text));
    char counted[] = "HIGH:!aNULLxxxx";
    // The length 11 covers exactly HIGH:!aNULL, so the trailing xxxx must not reach the cipher
    // list.
    EXPECT_EQ(0, s.SetOption(3, 1, counted, 11));
    // The final zero byte is spared, so the buffer stays a valid string. A stream that had kept
    // the pointer would now read a cipher list made of the letter z instead of the one it was
    // given.
    std::memset(text, 'z', sizeof text - 1);
    std::memset(counted, 'z', sizeof counted - 1);
    char name[] = "localhost";
    EXPECT_EQ(0, s.SetOption(6, 0, name));
    std::memset(name, 'q', sizeof name - 1);
    char password[] = "pw";
    EXPECT_EQ(0, s.SetOption(5, 0, password));
    // The copies work: a handshake with them succeeds.
    TlsServer server;
    ASSERT_TRUE(server.ok);
    server.Run(1, nullptr);
    verifyingClient(s, nullptr);
    EXPECT_EQ(0, s.SetOption(6, 0, const_cast<char*>("localhost")));
    EXPECT_EQ(0, s.Connect(server.Address(), nullptr));
}

TEST(CSslStream, GetOptionTable) {
    struct Case {
        unsigned int mode;
        bool give_index;
        unsigned int index;
        unsigned int expect_index; // 0xffffffff: not written
    } cases[] = {
        {0, false, 0, 0xffffffffu},
        {1, false, 0, 0xffffffffu},
        {4, true, 42, 42},
        {5, false, 0, 0},  // null value sets index 0
        {6, true, 7, 7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        CSslStream s;
        unsigned int in = c.index;
        EXPECT_EQ(0, s.SetOption(0, static_cast<int>(c.mode), c.give_index ? &in : nullptr));
        // No case expects -5 back, so a type that was not written shows up; len must come back as
        // 77 because GetOption leaves it alone here.
        int type = -5, len = 77;
        unsigned int out = 0xffffffffu;
        EXPECT_EQ(0, s.GetOption(0, type, &out, len));
        EXPECT_EQ(static_cast<int>(c.mode), type);
        EXPECT_EQ(c.expect_index, out);
        EXPECT_EQ(77, len);
    }
    LogCapture log;
    CSslStream s;
    int type = 3, len = 0;
    unsigned int out = 5;
    EXPECT_EQ(0, s.GetOption(1, type, &out, len));
    EXPECT_TRUE(log.contains("Unknown Option 1 Type 3 !"));
    EXPECT_EQ(3, type);
    EXPECT_EQ(5u, out);
}

TEST(CSslStream, RoundTripAndPeerCertificates) {
    TlsServer server;
    ASSERT_TRUE(server.ok);
    int server_peer_cert = 99;
    server.Run(1, [&](CSslStream* conn) {
        if (!conn)
            return;
        CSslX509 peer;
        server_peer_cert = conn->GetPeerCert(&peer); // the client presented none
        std::string got = readSome(*conn, 5);
        conn->Send_n(got.data(), static_cast<unsigned int>(got.size()), 5000000);
        readSome(*conn, 1, 5000); // until the client goes
    });
    auto owned = std::make_unique<CSslStream>();
    CSslStream& client = *owned;
    CSslX509 cert;
    // -1 means there is no session to ask or, as below, no place to put the certificate; -2, seen
    // on the server's side, means a live session whose peer presented none.
    EXPECT_EQ(-1, client.GetPeerCert(&cert)); // no session yet
    verifyingClient(client, "localhost");
    ASSERT_EQ(0, client.Connect(server.Address(), nullptr));
    EXPECT_TRUE(isNonBlocking(client.GetHandle()));
    char buf[16];
    EXPECT_EQ(0, client.Recv(buf, sizeof buf)); // nothing yet: 0, not -1
    EXPECT_EQ(0, client.Recv_n(buf, sizeof buf, 0));
    EXPECT_EQ(0, client.Peek());
    EXPECT_EQ(-1, client.GetPeerCert(nullptr));
    ASSERT_EQ(5, client.Send("hello", 5));
    EXPECT_EQ("hello", readSome(client, 5));
    ASSERT_EQ(0, client.GetPeerCert(&cert));
    CertSubjectMsg msg;
    EXPECT_GT(cert.GetCertSubjectMsg(&msg), 0);
    EXPECT_STREQ("localhost", msg.commonName);
    owned.reset(); // the server's read ends
    server.Join();
    EXPECT_EQ(-2, server_peer_cert);
}

TEST(CSslStream, RecvDeliversBytesAlreadyDecrypted) {
    TlsServer server;
    ASSERT_TRUE(server.ok);
    // Keeps the server's stream open until the client is done; a close alert on the socket would
    // otherwise wake the second read and hide a wrong wait.
    Latch done;
    server.Run(1, [&](CSslStream* conn) {
        if (!conn)
            return;
        std::string record(100, 'r');
        conn->Send_n(record.data(), 100, 5000000); // one record
        done.Wait();
    });
    CSslStream client;
    ASSERT_EQ(0, client.Connect(server.Address(), nullptr));
    char buf[128];
    int first = 0;
    ASSERT_TRUE(waitUntil([&] { return (first = client.Recv(buf, 10)) != 0; }));
    ASSERT_EQ(10, first);
    // The other 90 bytes sit decrypted in the session; the socket is idle.
    const auto t0 = Clock::now();
    // 10 of the 100 bytes were taken, so 90 remain. Recv_n must look in the session before waiting
    // on the socket, and return these 90 although the buffer has room for 128.
    EXPECT_EQ(90, client.Recv_n(buf, sizeof buf, 5000000));
    EXPECT_LT(msSince(t0), 2000);
    done.CountDown();
}

TEST(CSslStream, ConnectLimitBoundsTheWholeHandshake) {
    LogCapture log;
    unsigned short port = 0;
    // The kernel completes the TCP connection from the listen queue, so Connect gets as far as the
    // handshake and stalls there.
    const int silent = ListenLoopback(port); // accepts at TCP level, never answers
    ASSERT_GE(silent, 0);
    CSslStream s;
    int limit = 400;
    s.SetOption(4, 0, &limit);
    auto t0 = Clock::now();
    EXPECT_EQ(-1, s.Connect(CSockAddrIPv4("127.0.0.1", port), nullptr));
    const long long spent = msSince(t0);
    EXPECT_GE(spent, 350);
    EXPECT_LT(spent, 3000);
    EXPECT_TRUE(log.contains("SSL_connect failed"));
    EXPECT_TRUE(log.contains("SSL_state_string_long"));
    close(silent);

    // The object is reusable.
    TlsServer server;
    ASSERT_TRUE(server.ok);
    server.Run(1, nullptr);
    EXPECT_EQ(0, s.Connect(server.Address(), nullptr));
}

TEST(CSslStream, AcceptLimitHoldsAgainstATricklingClient) {
    TlsServer server([](CSslAcceptor& a) {
        a.SetOption(1, 2, certObject(TlsCerts::Get().serverCert, TlsCerts::Get().serverKey));
        int ms = 600;
        a.SetOption(4, 1, &ms);
    });
    ASSERT_TRUE(server.ok);
    server.Run(1, nullptr);
    const int fd = ConnectLoopback(server.port);
    ASSERT_GE(fd, 0);
    // A handshake record header promising 512 bytes, then one byte every 100 ms:
    // every single read succeeds, only the whole is too slow.
    const unsigned char header[] = {0x16, 0x03, 0x01, 0x02, 0x00};
    ASSERT_TRUE(WriteAll(fd, header, sizeof header));
    const auto t0 = Clock::now();
    std::atomic<bool> stop{false};
    std::thread trickle([&] {
        // At most 100 bytes over about 10 seconds: far fewer than the promised 512, so the record
        // never completes, and longer than the 8 second wait below.
        for (int i = 0; i < 100 && !stop; ++i) {
            unsigned char b = 0x01;
            if (!WriteAll(fd, &b, 1))
                break;
            waitUntil([&] { return stop.load(); }, std::chrono::milliseconds(100));
        }
    });
    EXPECT_TRUE(waitUntil([&] { return server.failed.load() == 1; }, std::chrono::seconds(8)));
    // A limit that began again with each byte would not expire while the bytes keep coming; one
    // that counts from the start ends after about 600 ms.
    EXPECT_LT(msSince(t0), 4000);
    stop = true;
    trickle.join();
    close(fd);
}

TEST(CSslStream, AcceptDefaultLimitAndCloseAlert) {
    LogCapture log;
    TlsServer server;
    ASSERT_TRUE(server.ok);
    // Three accepts in a row: the silent client, the one that quits and the good one. The first
    // two raise failed to 2, the third leaves accepted at 1.
    server.Run(3, nullptr);
    // A client that says nothing is dropped after the default 5000 ms.
    const auto t0 = Clock::now();
    const int silent = ConnectLoopback(server.port);
    ASSERT_GE(silent, 0);
    ASSERT_TRUE(waitUntil([&] { return server.failed.load() == 1; }, std::chrono::seconds(15)));
    EXPECT_GE(msSince(t0), 4500);
    EXPECT_TRUE(log.contains("The user does not specify the listening timeout, will set the default 5s timeout!"));
    close(silent);
    // A client that closes during the handshake: -1, no half-made stream.
    const int quitter = ConnectLoopback(server.port);
    ASSERT_GE(quitter, 0);
    close(quitter);
    ASSERT_TRUE(waitUntil([&] { return server.failed.load() == 2; }));
    EXPECT_TRUE(log.contains("Setting the listening timeout to :5000ms!"));
    CSslStream client;
    EXPECT_EQ(0, client.Connect(server.Address(), nullptr));
    server.Join();
    EXPECT_EQ(1, server.accepted.load());
}

TEST(CSslStream, AcceptorRebuildsItsContextForNewSettings) {
    const TlsCerts& k = TlsCerts::Get();
    LogCapture log;
    // The missing directory does not stop the server from starting; the certificate is first
    // needed at Accept, which then fails.
    TlsServer server([&](CSslAcceptor& a) { a.SetPemPath((k.dir + "/nowhere").c_str()); });
    ASSERT_TRUE(server.ok);
    server.Run(2, [&](CSslStream* conn) {
        if (!conn)
            server.acceptor.SetPemPath(k.pemDir.c_str()); // takes effect at the next Accept
    });
    // The second client cannot overtake the new path: its handshake is served only by the next
    // Accept, which comes after the handler has set it.
    for (int expect : {-1, 0}) {
        CSslStream client;
        int limit = 3000;
        client.SetOption(4, 0, &limit);
        EXPECT_EQ(expect, client.Connect(server.Address(), nullptr));
    }
    server.Join();
    EXPECT_TRUE(log.contains("SSL_CTX_use_certificate_chain_file failed"));
    EXPECT_EQ(1, server.accepted.load());
}

TEST(CSslStream, AcceptorRefusesWithoutCertificate) {
    LogCapture log;
    TlsServer server([](CSslAcceptor&) {});
    ASSERT_TRUE(server.ok);
    server.Run(1, nullptr);
    CSslStream client;
    EXPECT_EQ(-1, client.Connect(server.Address(), nullptr));
    server.Join();
    EXPECT_TRUE(log.contains("server need the certificate compulsorily"));
    EXPECT_EQ(1, server.failed.load());
}

TEST(CSslStream, PemDirectoryCases) {
    const TlsCerts& k = TlsCerts::Get();
    struct Case {
        const char* name;
        // In the last case the 120 added slashes serve to lengthen the path; POSIX reads three or
        // more leading slashes as one, so they name no extra directory.
        std::string dir;
        int expect;
        const char* line;
    } cases[] = {
        {"no privkey.pem: no client certificate", k.dir, 0, "cacert.pem or privkey.pem is inexistent!"},
        {"complete directory", k.pemDir, 0, nullptr},
        {"too long is refused, never cut", std::string(120, '/') + k.pemDir, -1, "pem directory too long"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        TlsServer server;
        ASSERT_TRUE(server.ok);
        server.Run(1, nullptr);
        CSslStream client;
        client.SetPemPath(c.dir.c_str());
        EXPECT_EQ(c.expect, client.Connect(server.Address(), nullptr));
        server.Join();
        if (c.line) {
            EXPECT_TRUE(log.contains(c.line));
        }
    }
}

TEST(CSslStream, PeerResetDuringLargeSendLeavesProcessAlive) {
    TlsServer server;
    ASSERT_TRUE(server.ok);
    Latch reset;
    server.Run(1, [&](CSslStream* conn) {
        if (!conn)
            return;
        char buf[1024];
        conn->Recv_n(buf, sizeof buf, 5000000); // the first bytes arrived
        // Closed with unread data and no linger: the kernel answers with a reset.
        linger l{1, 0};
        setsockopt(conn->GetHandle(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
        reset.CountDown();
    });
    CSslStream client;
    ASSERT_EQ(0, client.Connect(server.Address(), nullptr));
    // 8 MiB is more than socket buffers usually hold, so a round is unlikely to finish before the
    // reset is noticed. The loop stops at the first negative result, or after 50 rounds.
    std::string big(8 << 20, 'b');
    int r = 0;
    for (int round = 0; round < 50 && r >= 0; ++round)
        r = client.Send_n(big.data(), static_cast<unsigned int>(big.size()), 200000);
    // Reaching this line matters as much as the value: writing to a reset connection raises
    // SIGPIPE, which by default ends the process.
    EXPECT_EQ(-1, r);
    server.Join();
    EXPECT_TRUE(reset.Wait());
}

TEST(CSslStream, WriteVRepeatsAWriteThatWouldBlock) {
    TlsServer server;
    ASSERT_TRUE(server.ok);
    // The server reads nothing until the client's socket is full; otherwise the write that would
    // block might never occur.
    Latch filled;
    std::string received;
    // 0 means the total is not known yet, so the handler goes on reading; the client sets it after
    // its last byte.
    std::atomic<size_t> expect{0};
    server.Run(1, [&](CSslStream* conn) {
        if (!conn)
            return;
        filled.Wait();
        char buf[65536];
        waitUntil([&] {
            const int n = conn->Recv_n(buf, sizeof buf, 100000);
            if (n > 0)
                received.append(buf, static_cast<size_t>(n));
            return n < 0 || (expect.load() != 0 && received.size() >= expect.load());
        });
    });
    CSslStream client;
    ASSERT_EQ(0, client.Connect(server.Address(), nullptr));
    client.SetSockSendBuf(4096);
    std::string sent;
    std::string chunk(16384, '\0');
    unsigned int seq = 0;
    int r = 1;
    // Fill the socket until a write would block.
    while (r > 0) {
        // The letters run on across chunks, so a lost, repeated or swapped piece shows in the
        // final comparison.
        for (char& c : chunk)
            c = static_cast<char>('a' + (seq++ % 26));
        r = client.Send(chunk.data(), static_cast<unsigned int>(chunk.size()));
        if (r > 0)
            sent.append(chunk, 0, static_cast<size_t>(r));
    }
    // 0 means that nothing of this chunk was taken. OpenSSL requires a write that would block to
    // be repeated with the same bytes, so the chunk is kept as pending and sent again.
    ASSERT_EQ(0, r);
    // Retry the same bytes split into a short first buffer and the rest.
    std::string pending = chunk;
    filled.CountDown();
    size_t off = 0;
    ASSERT_TRUE(waitUntil([&] {
        // With 16384 bytes pending and off 0 the buffers hold 100 and 16284 bytes. When 100 or
        // fewer remain the second is empty and WriteV gets a count of 1.
        iovec v[2] = {{const_cast<char*>(pending.data() + off), std::min<size_t>(100, pending.size() - off)},
                      {const_cast<char*>(pending.data() + off + std::min<size_t>(100, pending.size() - off)),
                       pending.size() - off - std::min<size_t>(100, pending.size() - off)}};
        const int n = client.WriteV(v, v[1].iov_len > 0 ? 2 : 1);
        if (n < 0)
            return true;
        // A result of 0 leaves off unchanged, so the next round offers the same bytes in the same
        // split.
        off += static_cast<size_t>(n);
        return off == pending.size();
    }));
    ASSERT_EQ(pending.size(), off);
    sent += pending;
    expect = sent.size();
    server.Join();
    EXPECT_EQ(sent.size(), received.size());
    EXPECT_TRUE(sent == received);
}
