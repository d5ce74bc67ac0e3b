/*
 * Drives streams and listeners of the transport through the reactor inside a pool fixture.
 * Handlers run their callbacks on pool threads, while the test body plays the peer and follows
 * progress through latches, atomics and polling. Each test registers a socket, provokes readiness
 * or silence from the other side, then stops its handlers and waits for the closed latch before
 * its locals go out of scope.
 */
#include "support/ZurtTestKit.h"

#include "Core/CNetSock.h"
#include "Zurt/Zurt.h"

#include "support/EchoServer.h"
#include "support/LogCapture.h"
#include "support/Loopback.h"
#include "support/PoolFixture.h"
#include "support/SrtTsan.h"

#include <Quorix/CNetHandler.h>
#include <Quorix/CSockAddrIPv4.h>
#include <Quorix/CZurtAcceptor.h>
#include <Quorix/CZurtStream.h>
#include <Quorix/Types.h>

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace Darazad::Quorix;
namespace Z = Darazad::Zurt;
using QuorixTest::Latch;
using QuorixTest::waitUntil;

namespace {

class ZurtReactorTest : public QuorixTest::PoolFixture {
protected:
    ZurtReactorTest() : PoolFixture(4) {}
};

using Handler = QuorixTest::SockHandler;
using EchoServer = QuorixTest::EchoServer<CZurtAcceptor, CZurtStream>;

// Connects through the reactor: Connect, wait for Write, check the status,
// send a greeting and wait for it to come back on Read.
class Greeter : public Handler {
public:
    Greeter(Latch* closed, Latch* done) : Handler(closed), m_done(done) {}
    int Start(unsigned short port) {
        // Zero from Connect means only that the handshake has begun. GetConnectStatus tells how it
        // goes: -1 while in progress, 0 once connected.
        if (m_stream.Connect(CSockAddrIPv4("127.0.0.1", port), nullptr) != 0)
            return -1;
        // Read before RegisterSock: once registered, handle_output can run on a pool thread, and
        // the status would no longer be the one right after Connect.
        statusAtStart = m_stream.GetConnectStatus();
        return RegisterSock(m_stream, MASK_WRITE, 0);
    }
    void Stop() {
        RemoveSock(m_stream);
        Close();
    }
    int handle_output(int) override {
        statusOnWrite = m_stream.GetConnectStatus();
        // A connected stream stays writable, so with write interest left on the reactor would call
        // again and the greeting would go out more than once. Interest moves to reading before the
        // send, so the echo finds it in place.
        UnregisterSock(m_stream, MASK_WRITE);
        RegisterSock(m_stream, MASK_READ, 0);
        m_stream.Send("hello", 5, 0);
        return 0;
    }
    int handle_input(int) override {
        // The echo may arrive in pieces, so the bytes are collected across callbacks. If "he"
        // comes first and "llo" next, the size goes from 2 to 5 and only the second callback
        // counts the latch down.
        char buf[16];
        int n = m_stream.Recv(buf, sizeof buf, 0);
        if (n > 0)
            echoed.append(buf, static_cast<size_t>(n));
        if (echoed.size() >= 5)
            m_done->CountDown();
        return 0;
    }
    // The start value 1 is none of the results the test accepts, so a status that was never stored
    // fails the check. The echoed string has no lock: the test reads it only after the done latch.
    std::atomic<int> statusAtStart{1}, statusOnWrite{1};
    std::string echoed;

private:
    CZurtStream m_stream;
    Latch* m_done;
};

} // namespace

// Twelve clients send and receive at once through one echo server, and a client counts as good
// only if its own bytes come back unchanged.
TEST_F(ZurtReactorTest, EchoManyStreamsByteExactAndSeePeersClose) {
    Latch closed;
    auto* server = new EchoServer(&closed, 0);
    const unsigned short port = server->Start();
    ASSERT_NE(0, port);
    constexpr int kConns = 12;
    constexpr size_t kBytes = 512 * 1024; // 6 MiB through the reactor in all
    std::vector<std::thread> clients;
    std::atomic<int> ok{0};
    for (int i = 0; i < kConns; ++i) {
        clients.emplace_back([&, i] {
            CZurtStream s;
            if (s.Connect(CSockAddrIPv4("127.0.0.1", port), nullptr) != 0 ||
                !waitUntil([&] { return s.GetConnectStatus() == 0; }))
                return;
            // The connection's index is the seed, so bytes echoed to the wrong client would not
            // match its data.
            const std::string data = QuorixTest::RandomBytes(kBytes, static_cast<unsigned int>(i));
            std::string back;
            std::atomic<bool> sent{false};
            // Sending and receiving overlap because the server echoes while data is still going
            // out. If nobody read the echo, buffers could fill in both directions and the transfer
            // would stall.
            std::thread writer([&] { sent = QuorixTest::ZurtSendAll(s, data, std::chrono::seconds(60)); });
            const bool got = QuorixTest::ZurtRecvExact(s, back, kBytes, std::chrono::seconds(60));
            // The writer uses the stream, the data and the flag by reference, so it must end
            // before the result is judged and these locals are destroyed.
            writer.join();
            if (sent && got && back == data)
                ++ok;
        });
    }
    for (auto& t : clients)
        t.join();
    EXPECT_EQ(kConns, ok.load());
    EXPECT_EQ(kConns, server->accepted.load());
    // The clients closed their streams when their lambdas returned, but the server learns of it
    // through later callbacks, so the count is polled instead of read once.
    EXPECT_TRUE(waitUntil([&] { return server->closedConns.load() == kConns; }, std::chrono::seconds(30)));
    EXPECT_EQ(0, server->timedOut.load());
    server->Stop();
    EXPECT_TRUE(closed.Wait());
}

TEST_F(ZurtReactorTest, ConnectCompletesThroughWriteReadiness) {
    // Two handlers share this latch, the echo server and the greeter, so it opens only after both
    // have closed.
    Latch closed(2), done;
    auto* server = new EchoServer(&closed, 0);
    const unsigned short port = server->Start();
    ASSERT_NE(0, port);
    auto* greeter = new Greeter(&closed, &done);
    ASSERT_EQ(0, greeter->Start(port));
    ASSERT_TRUE(done.Wait());
    // Right after Connect the handshake is on its way; on a loaded machine it
    // may have finished before the first look, but it never failed.
    const int atStart = greeter->statusAtStart.load();
    EXPECT_TRUE(atStart == -1 || atStart == 0) << atStart;
    EXPECT_EQ(0, greeter->statusOnWrite.load());
    EXPECT_EQ("hello", greeter->echoed);
    greeter->Stop();
    server->Stop();
    EXPECT_TRUE(closed.Wait());
}

TEST_F(ZurtReactorTest, SilentStreamTimesOutWhileBusyOnesDoNot) {
    Latch closed;
    // The limit is given in microseconds: 1000000 is the one second that the silent stream may
    // stay quiet.
    auto* server = new EchoServer(&closed, 1000000);
    const unsigned short port = server->Start();
    ASSERT_NE(0, port);
    CZurtStream silent, busy;
    ASSERT_EQ(0, silent.Connect(CSockAddrIPv4("127.0.0.1", port), nullptr));
    ASSERT_EQ(0, busy.Connect(CSockAddrIPv4("127.0.0.1", port), nullptr));
    ASSERT_TRUE(waitUntil([&] { return silent.GetConnectStatus() == 0 && busy.GetConnectStatus() == 0; }));
    // Both connections must be accepted before the loop starts, so that the server holds the
    // silent stream as well as the busy one.
    ASSERT_TRUE(waitUntil([&] { return server->accepted.load() == 2; }));
    // The busy stream talks every 100 ms, well within its one-second limit,
    // until the silent one has timed out.
    std::string back;
    while (server->timedOut.load() == 0) {
        ASSERT_TRUE(QuorixTest::ZurtSendAll(busy, "tick"));
        ASSERT_TRUE(QuorixTest::ZurtRecvExact(busy, back, 4));
        ASSERT_EQ("tick", back);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // One closed connection in all: the silent one was dropped, and the busy one outlived that
    // limit because its ticks kept arriving.
    EXPECT_EQ(1, server->closedConns.load());
    // The dropped stream's descriptor was closed: its peer sees the end.
    char c;
    EXPECT_TRUE(waitUntil([&] { return silent.Recv(&c, 1, 0) < 0; }));
    // Now silent too, the busy one follows.
    EXPECT_TRUE(waitUntil([&] { return server->timedOut.load() == 2; }));
    EXPECT_TRUE(waitUntil([&] { return busy.Recv(&c, 1, 0) < 0; }));
    server->Stop();
    EXPECT_TRUE(closed.Wait());
}

TEST_F(ZurtReactorTest, ClosingARegisteredStreamEndsItsRegistration) {
    Latch closed;
    // This echo server is never started. It serves only as a handler on which the pair's server
    // stream is registered directly.
    auto* h = new EchoServer(&closed, 0);
    QuorixTest::ZurtPair p;
    ASSERT_TRUE(p.Open());
    ASSERT_EQ(0, h->RegisterSock(p.server, MASK_READ, 5000000));
    // The number is kept because the stream gives up its handle on Close, while Inspect needs it
    // afterwards to look for the record.
    const int fd = p.server.GetHandle();
    CNetSock::RecordInfo info;
    ASSERT_TRUE(CNetSock::Inspect(h, fd, info));
    EXPECT_EQ(unsigned(MASK_READ), info.mask);
    // Closed without RemoveSock: the reactor forgets the descriptor, so a
    // later transport socket with the same number is not mistaken for it.
    EXPECT_EQ(0, p.server.Close());
    // Inspect returns false once no record is left for this handler and descriptor. The wait
    // allows for the reactor dropping it some time after Close has returned.
    EXPECT_TRUE(waitUntil([&] { return !CNetSock::Inspect(h, fd, info); }));
    h->Stop();
    EXPECT_TRUE(closed.Wait());
}

// A connection that arrives while the listener's own dispatch runs (the
// listener out of the collector's set meanwhile) is still reported once it
// is back: one accept per callback takes both.
TEST_F(ZurtReactorTest, ConnectionArrivingDuringTheListenersDispatchIsReported) {
    struct OneAccept : Handler {
        OneAccept(Latch* closed) : Handler(closed) {}
        CZurtAcceptor acceptor;
        Latch inside, release;
        std::atomic<int> accepted{0};
        std::atomic<bool> first{true};
        std::vector<std::unique_ptr<CZurtStream>> streams;
        int handle_input(int) override {
            // The exchange yields true for one callback only. That one reports that it is inside
            // and then blocks until released; later callbacks go straight on to accept.
            if (first.exchange(false)) {
                inside.CountDown();
                release.Wait();
            }
            // One accept per callback is the point of the test: taking connections in a loop would
            // hide a lost report for the second one.
            auto s = std::make_unique<CZurtStream>();
            if (acceptor.Accept(*s, nullptr) == 0) {
                // The stream is stored before the count goes up, so a test that sees 2 also finds
                // both streams in the vector.
                streams.push_back(std::move(s));
                ++accepted;
            }
            return 0;
        }
    };
    Latch closed;
    auto* h = new OneAccept(&closed);
    const unsigned short port = QuorixTest::OpenLoopbackAcceptor(h->acceptor);
    ASSERT_NE(0, port);
    ASSERT_EQ(0, h->RegisterSock(h->acceptor, MASK_READ, 0));
    CZurtStream a, b;
    ASSERT_EQ(0, a.Connect(CSockAddrIPv4("127.0.0.1", port), nullptr));
    // From here until the release the listener's callback is held, so the second connect is
    // certain to fall into the dispatch.
    ASSERT_TRUE(h->inside.Wait());
    ASSERT_EQ(0, b.Connect(CSockAddrIPv4("127.0.0.1", port), nullptr));
    // The second handshake has finished before the release, so its arrival belongs to the time
    // when the listener was out of the set.
    ASSERT_TRUE(waitUntil([&] { return b.GetConnectStatus() == 0; }));
    h->release.CountDown();
    EXPECT_TRUE(waitUntil([&] { return h->accepted.load() == 2; }));
    // The listener leaves the reactor first, so no further callback can add to the streams while
    // the loop below closes them.
    h->RemoveSock(h->acceptor);
    h->acceptor.Close();
    for (auto& s : h->streams)
        s->Close();
    h->Close();
    EXPECT_TRUE(closed.Wait());
}
