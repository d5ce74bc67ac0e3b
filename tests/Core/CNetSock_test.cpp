#include "Core/CMultiplexer.h"
#include "Core/CNetSock.h"
#include "Core/CThreadPool.h"
#include "Core/NetThreadState.h"
#include "Core/SockDirectory.h"
#include "Socket/Plain/SockReactor.h"

#include "support/EchoServer.h"
#include "support/LogCapture.h"
#include "support/Loopback.h"
#include "support/PoolFixture.h"

#include <Quorix/CSockAcceptor.h>
#include <Quorix/CSockAddrIPv4.h>
#include <Quorix/CSockStream.h>
#include <Quorix/Types.h>

#include <Darazad/Ostra/Time.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <map>
#include <memory>
#include <mutex>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace Darazad::Quorix;
using QuorixTest::Latch;
using QuorixTest::LogCapture;

namespace {

class SockTest : public QuorixTest::PoolFixture {
protected:
    SockTest() : PoolFixture(4) {}
};

using Handler = QuorixTest::SockHandler;
using EchoServer = QuorixTest::EchoServer<CSockAcceptor, CSockStream>;

// Registers one stream and records what the reactor calls.
class Probe : public Handler {
public:
    explicit Probe(Latch* closed = nullptr) : Handler(closed) {}
    std::function<int(int)> onInput, onOutput, onException;
    std::atomic<int> inputs{0}, outputs{0}, exceptions{0}, inTimeouts{0}, outTimeouts{0};
    std::atomic<uint64_t> lastTimeoutAt{0};
    int handle_input(int fd) override {
        ++inputs;
        return onInput ? onInput(fd) : 0;
    }
    int handle_output(int fd) override {
        ++outputs;
        return onOutput ? onOutput(fd) : 0;
    }
    int handle_exception(int fd) override {
        ++exceptions;
        return onException ? onException(fd) : 0;
    }
    std::function<void()> onTimeout;
    int handle_input_timeout(int) override {
        lastTimeoutAt = Darazad::Ostra::CTime::getCurrentMilliSecond();
        ++inTimeouts;
        if (onTimeout)
            onTimeout();
        return 0;
    }
    int handle_output_timeout(int) override {
        ++outTimeouts;
        return 0;
    }
};

// A connected pair: `server` is a CSockStream accepted on the reactor side,
// `client` a plain blocking descriptor.
struct Pair {
    CSockAcceptor acceptor;
    CSockStream server;
    int client = -1;
    // A positive `client_rcvbuf` fixes the client's receive buffer.
    bool Open(int client_rcvbuf = 0) {
        unsigned short port = QuorixTest::OpenLoopbackAcceptor(acceptor);
        client = QuorixTest::ConnectLoopback(port, client_rcvbuf);
        return client >= 0 && QuorixTest::waitUntil([&] { return acceptor.Accept(server, nullptr) == 0; });
    }
    ~Pair() {
        if (client >= 0)
            close(client);
    }
};

// Returns once the pool has run a handler's close after everything queued
// before it: what the reactor was going to call by now has been called.
void settle() {
    Latch probe;
    auto* sentinel = new Handler(&probe);
    sentinel->Close();
    ASSERT_TRUE(probe.Wait());
}

// True once a readiness edge of `fd` met its record queued or in dispatch.
bool edgeNotedWhileQueued(int fd) {
    CThreadPool* pool = NetThreadState::Pool(0);
    const Darazad::Quorix::TableLock held = pool->Sockets().LockForReading(fd);
    const Darazad::Quorix::RecordLock rec = pool->Sockets().FindLocked(held, fd);
    return rec && (rec->m_mux_flags & CMultiplexer::kEdgeSeen) != 0;
}

} // namespace

TEST_F(SockTest, EchoManyConnectionsByteExact) {
    Latch closed;
    auto* server = new EchoServer(&closed);
    unsigned short port = server->Start();
    ASSERT_NE(0, port);
    constexpr int kConns = 64;
    constexpr size_t kBytes = 256 * 1024;
    std::vector<std::thread> clients;
    std::atomic<int> ok{0};
    for (int i = 0; i < kConns; ++i) {
        clients.emplace_back([&, i] {
            int fd = QuorixTest::ConnectLoopback(port);
            if (fd < 0)
                return;
            std::string data = QuorixTest::RandomBytes(kBytes, static_cast<unsigned int>(i));
            std::string back(kBytes, '\0');
            std::thread writer([&] { QuorixTest::WriteAll(fd, data.data(), data.size()); });
            bool got = QuorixTest::ReadExact(fd, &back[0], back.size(), 60000);
            writer.join();
            if (got && back == data)
                ++ok;
            close(fd);
        });
    }
    for (auto& t : clients)
        t.join();
    EXPECT_EQ(kConns, ok.load());
    EXPECT_TRUE(QuorixTest::waitUntil([&] { return server->closedConns.load() == kConns; }));
    server->Stop();
    EXPECT_TRUE(closed.Wait());
}

TEST_F(SockTest, TimeoutArithmeticAndUnregister) {
    Pair p;
    ASSERT_TRUE(p.Open());
    Latch closed;
    auto* h = new Probe(&closed);
    CNetSock::RecordInfo info;
    ASSERT_EQ(0, h->RegisterSock(p.server, MASK_READ, 2500));
    ASSERT_TRUE(CNetSock::Inspect(h, p.server.GetHandle(), info));
    EXPECT_EQ(2, info.set_time);
    EXPECT_TRUE(info.timer_armed);
    ASSERT_EQ(0, h->RegisterSock(p.server, MASK_WRITE, 999)); // adds Write, timeout 999/1000 = 0: none
    ASSERT_TRUE(CNetSock::Inspect(h, p.server.GetHandle(), info));
    EXPECT_EQ(unsigned(MASK_READ | MASK_WRITE), info.mask);
    EXPECT_FALSE(info.timer_armed);
    ASSERT_EQ(0, h->RegisterSock(p.server, MASK_READ, 5000000));
    ASSERT_EQ(0, h->UnregisterSock(p.server, MASK_READ | MASK_WRITE));
    ASSERT_TRUE(CNetSock::Inspect(h, p.server.GetHandle(), info));
    EXPECT_EQ(0u, info.mask);
    EXPECT_FALSE(info.timer_armed);
    EXPECT_EQ(0, h->RemoveSock(p.server));
    EXPECT_FALSE(CNetSock::Inspect(h, p.server.GetHandle(), info));
    EXPECT_EQ(0, h->RemoveSock(p.server)); // unknown: not an error
    h->Close();
    EXPECT_TRUE(closed.Wait());
}

TEST_F(SockTest, CallbackResultSetsRestartsOrCancelsTheTimeout) {
    Pair p;
    ASSERT_TRUE(p.Open());
    Latch closed;
    auto* h = new Probe(&closed);
    std::atomic<int64_t> result{3000000};
    h->onInput = [&](int fd) {
        char buf[64];
        while (p.server.Recv(buf, sizeof buf) > 0) {
        }
        return static_cast<int>(result.load());
    };
    ASSERT_EQ(0, h->RegisterSock(p.server, MASK_READ, 60000000));
    ASSERT_TRUE(QuorixTest::WriteAll(p.client, "a", 1));
    ASSERT_TRUE(QuorixTest::waitUntil([&] { return h->inputs.load() == 1; }));
    CNetSock::RecordInfo info;
    ASSERT_TRUE(QuorixTest::waitUntil([&] {
        return CNetSock::Inspect(h, p.server.GetHandle(), info) && info.revents == 0 && info.set_time == 3000;
    }));
    EXPECT_TRUE(info.timer_armed);
    result = -1;
    ASSERT_TRUE(QuorixTest::WriteAll(p.client, "b", 1));
    ASSERT_TRUE(QuorixTest::waitUntil([&] {
        return h->inputs.load() == 2 && CNetSock::Inspect(h, p.server.GetHandle(), info) && info.revents == 0 &&
               !info.timer_armed;
    }));
    EXPECT_EQ(0, h->inTimeouts.load());
    // Less than a millisecond still asks for a timeout: the shortest one.
    result = 500;
    ASSERT_TRUE(QuorixTest::WriteAll(p.client, "c", 1));
    EXPECT_TRUE(QuorixTest::waitUntil([&] { return h->inTimeouts.load() == 1; }));
    h->RemoveSock(p.server);
    h->Close();
    EXPECT_TRUE(closed.Wait());
}

TEST_F(SockTest, InputTimeoutFiresOnceWithinItsWindow) {
    Pair p;
    ASSERT_TRUE(p.Open());
    Latch closed;
    auto* h = new Probe(&closed);
    const uint64_t start = Darazad::Ostra::CTime::getCurrentMilliSecond();
    ASSERT_EQ(0, h->RegisterSock(p.server, MASK_READ, 1000000));
    ASSERT_TRUE(QuorixTest::waitUntil([&] { return h->inTimeouts.load() == 1; }));
    const uint64_t elapsed = h->lastTimeoutAt.load() - start;
    EXPECT_GE(elapsed, 1000u);
    EXPECT_LT(elapsed, 2600u);
    CNetSock::RecordInfo info;
    ASSERT_TRUE(QuorixTest::waitUntil(
        [&] { return CNetSock::Inspect(h, p.server.GetHandle(), info) && info.revents == 0; }));
    EXPECT_EQ(0, info.set_time); // one-shot
    EXPECT_FALSE(info.timer_armed);
    // Data still reaches the handler after the timeout.
    ASSERT_TRUE(QuorixTest::WriteAll(p.client, "x", 1));
    EXPECT_TRUE(QuorixTest::waitUntil([&] { return h->inputs.load() >= 1; }));
    EXPECT_EQ(1, h->inTimeouts.load());
    h->RemoveSock(p.server);
    h->Close();
    EXPECT_TRUE(closed.Wait());
}

TEST_F(SockTest, WriteOnlyRegistrationTimesOutIntoOutputTimeout) {
    Pair p;
    ASSERT_TRUE(p.Open());
    // The client never reads: every time the socket takes data, fill it
    // again, until no more goes out and the output timeout fires.
    p.server.SetSockSendBuf(4096);
    std::string chunk(65536, 'z');
    auto fill = [&] {
        while (p.server.Send(chunk.data(), static_cast<unsigned int>(chunk.size())) > 0) {
        }
    };
    fill();
    Latch closed;
    auto* h = new Probe(&closed);
    h->onOutput = [&](int) {
        fill();
        return 0;
    };
    ASSERT_EQ(0, h->RegisterSock(p.server, MASK_WRITE, 500000));
    EXPECT_TRUE(QuorixTest::waitUntil([&] { return h->outTimeouts.load() == 1; }));
    EXPECT_EQ(0, h->inTimeouts.load());
    h->RemoveSock(p.server);
    h->Close();
    EXPECT_TRUE(closed.Wait());
}

TEST_F(SockTest, RemoveFromAnotherThreadDuringInputIsDeferred) {
    Pair p;
    ASSERT_TRUE(p.Open());
    Latch closed;
    auto* h = new Probe(&closed);
    Latch inside, release;
    h->onInput = [&](int) {
        inside.CountDown();
        release.Wait();
        return 0;
    };
    ASSERT_EQ(0, h->RegisterSock(p.server, MASK_READ | MASK_WRITE, 0));
    ASSERT_TRUE(QuorixTest::WriteAll(p.client, "q", 1));
    ASSERT_TRUE(inside.Wait());
    EXPECT_EQ(0, h->RemoveSock(p.server)); // returns at once
    CNetSock::RecordInfo info;
    EXPECT_FALSE(CNetSock::Inspect(h, p.server.GetHandle(), info));
    const int outputsBefore = h->outputs.load();
    release.CountDown();
    // The worker frees the record after handle_input; handle_output of the
    // same dispatch is skipped and nothing else is called.
    ASSERT_TRUE(QuorixTest::waitUntil([&] {
        CThreadPool* pool = NetThreadState::Pool(0);
        const Darazad::Quorix::TableLock held = pool->Sockets().LockForReading(p.server.GetHandle());
        return pool->Sockets().Find(held, p.server.GetHandle()) == nullptr;
    }));
    ASSERT_TRUE(QuorixTest::WriteAll(p.client, "more", 4));
    Latch probe;
    auto* sentinel = new Handler(&probe);
    sentinel->Close();
    ASSERT_TRUE(probe.Wait());
    EXPECT_EQ(1, h->inputs.load());
    EXPECT_EQ(outputsBefore, h->outputs.load());
    h->Close();
    EXPECT_TRUE(closed.Wait());
}

TEST_F(SockTest, NewRegistrationCancelsAPendingRemoval) {
    Pair p;
    ASSERT_TRUE(p.Open());
    Latch closed;
    auto* h = new Probe(&closed);
    Latch inside, release;
    std::atomic<bool> block{true};
    h->onInput = [&](int) {
        char buf[16];
        while (p.server.Recv(buf, sizeof buf) > 0) {
        }
        if (block.exchange(false)) {
            inside.CountDown();
            release.Wait();
        }
        return 0;
    };
    ASSERT_EQ(0, h->RegisterSock(p.server, MASK_READ, 0));
    ASSERT_TRUE(QuorixTest::WriteAll(p.client, "1", 1));
    ASSERT_TRUE(inside.Wait());
    EXPECT_EQ(0, h->RemoveSock(p.server));
    EXPECT_EQ(0, h->RegisterSock(p.server, MASK_READ, 0));
    release.CountDown();
    ASSERT_TRUE(QuorixTest::WriteAll(p.client, "2", 1));
    EXPECT_TRUE(QuorixTest::waitUntil([&] { return h->inputs.load() >= 2; }));
    h->RemoveSock(p.server);
    h->Close();
    EXPECT_TRUE(closed.Wait());
}

TEST_F(SockTest, ProtectedSocketRefusesOtherHandlers) {
    Pair p;
    ASSERT_TRUE(p.Open());
    Latch closed(2);
    auto* owner = new Probe(&closed);
    auto* other = new Probe(&closed);
    Latch inside, release;
    owner->onInput = [&](int) {
        inside.CountDown();
        release.Wait();
        return 0;
    };
    ASSERT_EQ(0, owner->RegisterSock(p.server, MASK_READ | MASK_PROTECT, 0));
    {
        LogCapture log;
        EXPECT_EQ(-1, other->RegisterSock(p.server, MASK_WRITE, 0));
        EXPECT_EQ(-1, other->UnregisterSock(p.server, MASK_READ));
        EXPECT_EQ(-1, other->RemoveSock(p.server));
        EXPECT_TRUE(log.contains("modify a protected socket event failed, socket:" +
                                 std::to_string(p.server.GetHandle())));
        EXPECT_TRUE(log.contains("unregister a protected socket event failed"));
        EXPECT_TRUE(log.contains("remove a protected socket failed"));
        EXPECT_TRUE(log.contains("owner type:"));
    }
    // Once the owner's own removal is pending, another handler may take it.
    ASSERT_TRUE(QuorixTest::WriteAll(p.client, "x", 1));
    ASSERT_TRUE(inside.Wait());
    EXPECT_EQ(0, owner->RemoveSock(p.server));
    EXPECT_EQ(0, other->RegisterSock(p.server, MASK_READ, 0));
    CNetSock::RecordInfo info;
    ASSERT_TRUE(CNetSock::Inspect(other, p.server.GetHandle(), info));
    EXPECT_EQ(static_cast<int64_t>(other->GetID()), info.owner);
    release.CountDown();
    EXPECT_TRUE(QuorixTest::waitUntil([&] { return other->inputs.load() >= 1; }));
    other->RemoveSock(p.server);
    owner->Close();
    other->Close();
    EXPECT_TRUE(closed.Wait());
}

TEST_F(SockTest, SocketOfAClosedHandlerIsLeftAloneWithoutSpinning) {
    Pair p;
    ASSERT_TRUE(p.Open());
    Latch closed;
    {
        LogCapture log;
        auto* h = new Probe(&closed);
        ASSERT_EQ(0, h->RegisterSock(p.server, MASK_READ, 0));
        h->Close();
        ASSERT_TRUE(closed.Wait());
        EXPECT_TRUE(log.contains("some sockets registered on obj"));
    }
    // Unread data on a record whose owner is gone: dispatched once, then
    // left disarmed instead of being reported again and again.
    ASSERT_TRUE(QuorixTest::WriteAll(p.client, "data", 4));
    CThreadPool* pool = NetThreadState::Pool(0);
    const int fd = p.server.GetHandle();
    auto revents = [&] {
        const Darazad::Quorix::TableLock held = pool->Sockets().LockForReading(fd);
        const Darazad::Quorix::RecordLock rec = pool->Sockets().FindLocked(held, fd);
        if (!rec)
            return -1;
        return static_cast<int>(rec->m_revents);
    };
    const int64_t before = pool->Activity();
    // Give the reactor a chance to report it; then activity settles.
    Latch probe;
    auto* sentinel = new Handler(&probe);
    sentinel->Close();
    ASSERT_TRUE(probe.Wait());
    ASSERT_TRUE(QuorixTest::waitUntil([&] { return revents() == 0; }));
    const int64_t settled = pool->Activity();
    Latch probe2;
    auto* sentinel2 = new Handler(&probe2);
    sentinel2->Close();
    ASSERT_TRUE(probe2.Wait());
    EXPECT_LT(pool->Activity() - settled, 50) << "the reactor keeps dispatching an orphaned socket";
    EXPECT_GE(settled, before);
    // Another handler can still take the socket over.
    Latch closed2;
    auto* h2 = new Probe(&closed2);
    ASSERT_EQ(0, h2->RegisterSock(p.server, MASK_READ, 0));
    EXPECT_TRUE(QuorixTest::waitUntil([&] { return h2->inputs.load() >= 1; }));
    h2->RemoveSock(p.server);
    h2->Close();
    EXPECT_TRUE(closed2.Wait());
}

TEST_F(SockTest, ClosingARegisteredDescriptorRemovesItsRegistration) {
    Latch closed;
    auto* h = new Probe(&closed);
    auto p = std::make_unique<Pair>();
    ASSERT_TRUE(p->Open());
    const int fd = p->server.GetHandle();
    ASSERT_EQ(0, h->RegisterSock(p->server, MASK_READ | MASK_PROTECT, 0));
    EXPECT_EQ(0, p->server.Close());
    CNetSock::RecordInfo info;
    EXPECT_FALSE(CNetSock::Inspect(h, fd, info));
    // The number comes back for a new socket, which must start clean.
    Pair q;
    ASSERT_TRUE(q.Open());
    Latch closed2;
    auto* h2 = new Probe(&closed2);
    EXPECT_EQ(0, h2->RegisterSock(q.server, MASK_READ, 0));
    h2->RemoveSock(q.server);
    h->Close();
    h2->Close();
    EXPECT_TRUE(closed.Wait());
    EXPECT_TRUE(closed2.Wait());
}

TEST_F(SockTest, UrgentDataNeitherStarvesInputNorSpins) {
    Pair p;
    ASSERT_TRUE(p.Open());
    Latch closed;
    auto* h = new Probe(&closed);
    std::atomic<int> bytes{0};
    h->onInput = [&](int) {
        char buf[64];
        int n;
        while ((n = p.server.Recv(buf, sizeof buf)) > 0)
            bytes += n;
        return 0;
    };
    ASSERT_EQ(0, h->RegisterSock(p.server, MASK_READ | MASK_EXCEPT, 0));
    ASSERT_EQ(1, send(p.client, "!", 1, MSG_OOB));
    ASSERT_TRUE(QuorixTest::WriteAll(p.client, "hello", 5));
    EXPECT_TRUE(QuorixTest::waitUntil([&] { return bytes.load() >= 5; }));
    const int exceptions = h->exceptions.load();
    EXPECT_GE(exceptions, 1);
    Latch probe;
    auto* sentinel = new Handler(&probe);
    sentinel->Close();
    ASSERT_TRUE(probe.Wait());
    EXPECT_LE(h->exceptions.load(), exceptions + 1) << "urgent data reported again and again";
    h->RemoveSock(p.server);
    h->Close();
    EXPECT_TRUE(closed.Wait());
}

TEST_F(SockTest, PeerHangUpReachesTheReadCallback) {
    Pair p;
    ASSERT_TRUE(p.Open());
    Latch closed;
    auto* h = new Probe(&closed);
    std::atomic<int> resets{0};
    h->onInput = [&](int) {
        char buf[16];
        if (p.server.Recv(buf, sizeof buf) < 0 && errno == ECONNRESET) {
            ++resets;
            h->RemoveSock(p.server);
        }
        return 0;
    };
    ASSERT_EQ(0, h->RegisterSock(p.server, MASK_READ, 0));
    close(p.client);
    p.client = -1;
    EXPECT_TRUE(QuorixTest::waitUntil([&] { return resets.load() == 1; }));
    h->Close();
    EXPECT_TRUE(closed.Wait());
}

// Input a callback leaves unread is reported again without new data, as
// often as it takes and not once more, whether the callback's reads come
// through the stream or straight from the descriptor.
TEST_F(SockTest, InputLeftUnreadIsReportedAgainUntilRead) {
    struct Case {
        const char* name;
        bool through_stream;
        int chunk;
        int callbacks; // for 10 bytes
    };
    const Case cases[] = {
        {"one byte per callback, raw recv", false, 1, 10},
        {"three bytes per callback, stream", true, 3, 4},
        {"read to empty, stream", true, 64, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Pair p;
        ASSERT_TRUE(p.Open());
        Latch closed;
        auto* h = new Probe(&closed);
        std::atomic<int> bytes{0};
        h->onInput = [&](int fd) {
            char buf[64];
            const int n = c.through_stream ? p.server.Recv(buf, static_cast<unsigned int>(c.chunk))
                                           : static_cast<int>(::recv(fd, buf, static_cast<size_t>(c.chunk), MSG_DONTWAIT));
            if (n > 0)
                bytes += n;
            if (c.chunk == 64) // and once more, to find it empty
                p.server.Recv(buf, sizeof buf);
            return 0;
        };
        ASSERT_EQ(0, h->RegisterSock(p.server, MASK_READ, 0));
        ASSERT_TRUE(QuorixTest::WriteAll(p.client, "0123456789", 10));
        ASSERT_TRUE(QuorixTest::waitUntil([&] { return bytes.load() == 10; }));
        settle();
        EXPECT_EQ(c.callbacks, h->inputs.load());
        h->RemoveSock(p.server);
        h->Close();
        EXPECT_TRUE(closed.Wait());
    }
}

// A callback that reads once and gets less than it asked for may return:
// it is called again for input that comes later, and also for what a short
// read stops before without a new arrival: the end of a peer that closed
// right after its data, and the data behind an urgent byte.
TEST_F(SockTest, ShortReadEndsACallbackWithoutLosingInput) {
    enum class Peer { PausesThenSendsMore, ClosesAfterItsData, SendsAnUrgentByteInside };
    struct Case {
        const char* name;
        Peer peer;
        const char* expected;
        bool closes;
    };
    const Case cases[] = {
        {"more input after a pause", Peer::PausesThenSendsMore, "abcd", false},
        {"peer closes right after its data", Peer::ClosesAfterItsData, "ab", true},
        {"urgent byte inside the data", Peer::SendsAnUrgentByteInside, "abcd", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Pair p;
        ASSERT_TRUE(p.Open());
        Latch closed;
        auto* h = new Probe(&closed);
        std::string got;
        std::mutex got_lock;
        std::atomic<bool> end_seen{false};
        h->onInput = [&](int) {
            char buf[64];
            const int n = p.server.Recv(buf, sizeof buf); // once: short, as nothing sends 64 bytes
            if (n > 0) {
                const std::lock_guard<std::mutex> l(got_lock);
                got.append(buf, static_cast<size_t>(n));
            } else if (n < 0) {
                end_seen = true;
                h->RemoveSock(p.server);
            }
            return 0;
        };
        auto received = [&](const std::string& want) {
            return QuorixTest::waitUntil([&] {
                const std::lock_guard<std::mutex> l(got_lock);
                return got == want;
            });
        };
        // What a short read stops before is there before the socket is
        // registered, so that no arrival follows the first callback.
        if (c.peer == Peer::ClosesAfterItsData) {
            ASSERT_TRUE(QuorixTest::WriteAll(p.client, "ab", 2));
            ASSERT_EQ(0, shutdown(p.client, SHUT_WR));
        } else if (c.peer == Peer::SendsAnUrgentByteInside) {
            ASSERT_TRUE(QuorixTest::WriteAll(p.client, "ab", 2));
            ASSERT_EQ(1, send(p.client, "u", 1, MSG_OOB));
            ASSERT_TRUE(QuorixTest::WriteAll(p.client, "cd", 2));
        }
        ASSERT_TRUE(QuorixTest::waitUntil([&] {
            char b[8];
            return c.peer == Peer::PausesThenSendsMore || recv(p.server.GetHandle(), b, sizeof b, MSG_PEEK) > 0;
        }));
        ASSERT_EQ(0, h->RegisterSock(p.server, MASK_READ, 0));
        if (c.peer == Peer::PausesThenSendsMore) {
            ASSERT_TRUE(QuorixTest::WriteAll(p.client, "ab", 2));
            ASSERT_TRUE(received("ab"));
            settle();
            ASSERT_TRUE(QuorixTest::WriteAll(p.client, "cd", 2));
        }
        EXPECT_TRUE(received(c.expected));
        if (c.closes) {
            EXPECT_TRUE(QuorixTest::waitUntil([&] { return end_seen.load(); })) << "the close was never reported";
        }
        if (!end_seen.load())
            h->RemoveSock(p.server);
        h->Close();
        EXPECT_TRUE(closed.Wait());
    }
}

// Data that arrives while a callback runs reaches a callback after it, also
// when the running one had read everything before and when it is a timeout
// callback (the socket stays watched while its record is queued).
TEST_F(SockTest, InputArrivingDuringACallbackIsNotLost) {
    for (const bool timeout_first : {false, true}) {
        SCOPED_TRACE(timeout_first ? "during an input timeout" : "during an input that read to empty");
        Pair p;
        ASSERT_TRUE(p.Open());
        Latch closed;
        auto* h = new Probe(&closed);
        Latch inside, release;
        std::string got;
        std::mutex got_lock;
        auto drain = [&] {
            char buf[64];
            int n;
            while ((n = p.server.Recv(buf, sizeof buf)) > 0) {
                const std::lock_guard<std::mutex> l(got_lock);
                got.append(buf, static_cast<size_t>(n));
            }
        };
        h->onInput = [&](int) {
            drain();
            if (h->inputs.load() == 1 && !timeout_first) {
                inside.CountDown();
                release.Wait();
            }
            return 0;
        };
        h->onTimeout = [&] {
            inside.CountDown();
            release.Wait();
        };
        ASSERT_EQ(0, h->RegisterSock(p.server, MASK_READ, timeout_first ? 500000 : 0));
        if (!timeout_first) {
            ASSERT_TRUE(QuorixTest::WriteAll(p.client, "a", 1));
        }
        ASSERT_TRUE(inside.Wait());
        ASSERT_TRUE(QuorixTest::WriteAll(p.client, "b", 1));
        // Let the waiting worker see the edge while the record is busy.
        EXPECT_TRUE(QuorixTest::waitUntil([&] { return edgeNotedWhileQueued(p.server.GetHandle()); }));
        release.CountDown();
        EXPECT_TRUE(QuorixTest::waitUntil([&] {
            const std::lock_guard<std::mutex> l(got_lock);
            return got == (timeout_first ? "b" : "ab");
        }));
        h->RemoveSock(p.server);
        h->Close();
        EXPECT_TRUE(closed.Wait());
    }
}

// Input paused by dropping Read for Write in a callback while the socket
// cannot send (as an echo does while its peer does not read): Write is
// reported once the peer reads, then after every callback until it is
// dropped, and not after that; the paused input is reported once Read is
// registered again, though no new byte came.
TEST_F(SockTest, WriteInterestAndPausedInputFollowTheRegistration) {
    Pair p;
    ASSERT_TRUE(p.Open(4096)); // a client that does not read stops the server's socket
    p.server.SetSockSendBuf(4096);
    std::string chunk(65536, 'z');
    size_t filled = 0;
    int n;
    while ((n = p.server.Send(chunk.data(), static_cast<unsigned int>(chunk.size()))) > 0)
        filled += static_cast<size_t>(n);
    Latch closed;
    auto* h = new Probe(&closed);
    std::atomic<int> bytes{0};
    h->onInput = [&](int) {
        if (h->inputs.load() == 1) { // pause: leave the input unread
            h->UnregisterSock(p.server, MASK_READ);
            h->RegisterSock(p.server, MASK_WRITE, 0);
            return 0;
        }
        char buf[64];
        int got;
        while ((got = p.server.Recv(buf, sizeof buf)) > 0)
            bytes += got;
        return 0;
    };
    h->onOutput = [&](int) {
        if (h->outputs.load() == 5) {
            h->UnregisterSock(p.server, MASK_WRITE);
            h->RegisterSock(p.server, MASK_READ, 0);
        }
        return 0;
    };
    ASSERT_EQ(0, h->RegisterSock(p.server, MASK_READ, 0));
    ASSERT_TRUE(QuorixTest::WriteAll(p.client, "paused", 6));
    // Paused while full (the acknowledgements of the last bytes out may
    // still free some room, so Write can be reported before the client reads).
    ASSERT_TRUE(QuorixTest::waitUntil([&] { return h->inputs.load() == 1; }));
    std::string sink(filled, '\0');
    ASSERT_TRUE(QuorixTest::ReadExact(p.client, &sink[0], sink.size(), 20000));
    ASSERT_TRUE(QuorixTest::waitUntil([&] { return bytes.load() == 6; }));
    settle();
    EXPECT_EQ(5, h->outputs.load());
    EXPECT_EQ(2, h->inputs.load());
    h->RemoveSock(p.server);
    h->Close();
    EXPECT_TRUE(closed.Wait());
}

TEST_F(SockTest, CheckSockDropsWriteOrRemoves) {
    Pair p;
    ASSERT_TRUE(p.Open());
    Latch closed;
    auto* h = new Probe(&closed);
    CNetSock::RecordInfo info;
    ASSERT_EQ(0, h->RegisterSock(p.server, MASK_READ | MASK_WRITE, 0));
    EXPECT_EQ(0, h->CheckSock(p.server));
    ASSERT_TRUE(QuorixTest::waitUntil(
        [&] { return CNetSock::Inspect(h, p.server.GetHandle(), info) && info.mask == MASK_READ; }));
    ASSERT_EQ(0, h->UnregisterSock(p.server, MASK_READ));
    ASSERT_EQ(0, h->RegisterSock(p.server, MASK_WRITE, 0));
    EXPECT_EQ(0, h->CheckSock(p.server));
    EXPECT_TRUE(QuorixTest::waitUntil([&] { return !CNetSock::Inspect(h, p.server.GetHandle(), info); }));
    EXPECT_EQ(0, h->CheckSock(p.server)); // not registered
    h->Close();
    EXPECT_TRUE(closed.Wait());
}

TEST_F(SockTest, InvalidDescriptorsAndTransportRange) {
    LogCapture log;
    Latch closed;
    auto* h = new Probe(&closed);
    CSock empty;
    EXPECT_EQ(-1, h->RegisterSock(empty, MASK_READ, 0));
    EXPECT_TRUE(log.contains("RegisterSock sock fd error, fd: -1"));
    EXPECT_TRUE(log.contains("CNetSock Register an invalid sock"));
    h->Close();
    EXPECT_TRUE(closed.Wait());
}

TEST_F(SockTest, TenThousandConnectionsAreAllReported) {
    constexpr int kConns = 10000;
    // The clients run in a child process, so each side needs only its own
    // ten thousand descriptors.
    if (QuorixTest::RaiseFdLimit(kConns + 200) < kConns + 100)
        GTEST_SKIP() << "descriptor limit too low for this test";
    Latch closed;
    auto* server = new EchoServer(&closed);
    unsigned short port = server->Start();
    ASSERT_NE(0, port);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        std::vector<int> clients;
        clients.reserve(kConns);
        for (int i = 0; i < kConns; ++i) {
            int fd = QuorixTest::ConnectLoopback(port);
            if (fd < 0)
                _exit(2);
            clients.push_back(fd);
        }
        for (int fd : clients)
            if (!QuorixTest::WriteAll(fd, "p", 1))
                _exit(3);
        for (int fd : clients) {
            char c = 0;
            if (!QuorixTest::ReadExact(fd, &c, 1, 60000) || c != 'p')
                _exit(4);
        }
        for (int fd : clients)
            close(fd);
        _exit(0);
    }
    int status = -1;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(0, WEXITSTATUS(status)) << "2: connect failed, 3: write failed, 4: echo missing";
    EXPECT_EQ(kConns, server->accepted.load());
    EXPECT_TRUE(QuorixTest::waitUntil([&] { return server->closedConns.load() == kConns; }, std::chrono::seconds(60)));
    server->Stop();
    EXPECT_TRUE(closed.Wait());
}

// A listening socket's registration and removal are logged whatever the
// trace filter says, at Info: routine, below a server's warnings.
TEST_F(SockTest, ListeningSocketRegistrationIsLoggedAtInfo) {
    LogCapture log(4);
    Latch closed;
    auto* h = new Probe(&closed);
    CSockAcceptor acc;
    ASSERT_NE(0, QuorixTest::OpenLoopbackAcceptor(acc));
    ASSERT_EQ(0, h->RegisterSock(acc, MASK_READ, 0));
    EXPECT_TRUE(log.contains("<Quorix Debug>CNetSock::RegisterSock obj:"));
    EXPECT_EQ(0, h->RemoveSock(acc));
    EXPECT_TRUE(log.contains("<Quorix Debug>CNetSock::RemoveSock obj:"));
    for (const std::string& line : log.lines()) {
        if (line.find("<Quorix Debug>CNetSock::") != std::string::npos) {
            EXPECT_NE(std::string::npos, line.find("[Info]")) << line;
        }
    }
    h->Close();
    EXPECT_TRUE(closed.Wait());
}

namespace {

// The record of `fd` in pool `slot`, nullptr when it has none.
const SEvent* recordOf(int fd, unsigned int slot = 0) {
    CThreadPool* pool = NetThreadState::Pool(slot);
    const Darazad::Quorix::TableLock held = pool->Sockets().LockForReading(fd);
    return pool->Sockets().Find(held, fd);
}

} // namespace

// A helper parks its registration and the next owner takes it over: in
// every order of park and take-over against the helper's own dispatch, the
// input that came while parked reaches the new owner and nobody else, the
// record is the one the helper registered, and the socket counts go along
// (neither handler is left with a registration it no longer has).
TEST_F(SockTest, ParkedRegistrationIsTakenOverInPlace) {
    enum class Way { ParkedIdle, BothInHelperDispatch, ParkedInDispatchTakenAfter };
    struct Case {
        Way way;
        const char* name;
    };
    for (const Case& c : {Case{Way::ParkedIdle, "parked and taken over while idle"},
                          Case{Way::BothInHelperDispatch, "parked and taken over in the helper's callback"},
                          Case{Way::ParkedInDispatchTakenAfter, "parked in the helper's callback, taken over after"}}) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        Pair p;
        ASSERT_TRUE(p.Open());
        const int fd = p.server.GetHandle();
        Latch closed(2);
        auto* helper = new Probe(&closed);
        auto* app = new Probe(&closed);
        std::string got;
        std::mutex got_lock;
        app->onInput = [&](int) {
            char buf[16];
            int n;
            while ((n = p.server.Recv(buf, sizeof buf)) > 0) {
                const std::lock_guard<std::mutex> l(got_lock);
                got.append(buf, static_cast<size_t>(n));
            }
            return 0;
        };
        std::atomic<int> parked{-2}, taken{-2};
        helper->onInput = [&](int) {
            char first = 0;
            p.server.Recv(&first, 1);
            parked = CNetSock::ParkSock(helper, ReactorRef(p.server));
            if (c.way == Way::BothInHelperDispatch)
                taken = CNetSock::TakeOverSock(app, ReactorRef(p.server), MASK_READ, 0);
            return 0;
        };
        ASSERT_EQ(0, helper->RegisterSock(p.server, MASK_READ, 200000));
        const SEvent* registered = recordOf(fd);
        ASSERT_NE(nullptr, registered);
        if (c.way == Way::ParkedIdle) {
            parked = CNetSock::ParkSock(helper, ReactorRef(p.server));
        } else {
            ASSERT_TRUE(QuorixTest::WriteAll(p.client, "h", 1));
            if (c.way == Way::BothInHelperDispatch) {
                ASSERT_TRUE(QuorixTest::waitUntil([&] { return taken.load() != -2; }));
            }
        }
        ASSERT_TRUE(QuorixTest::waitUntil([&] { return parked.load() != -2; }));
        EXPECT_EQ(0, parked.load());
        CNetSock::RecordInfo info;
        if (c.way != Way::BothInHelperDispatch) {
            settle(); // the helper's dispatch has ended
            EXPECT_FALSE(CNetSock::Inspect(helper, fd, info) && info.owner == helper->GetID());
            ASSERT_TRUE(QuorixTest::WriteAll(p.client, "a", 1));
            settle(); // input while parked is nobody's to handle
            EXPECT_EQ(0, app->inputs.load());
            taken = CNetSock::TakeOverSock(app, ReactorRef(p.server), MASK_READ, 0);
        } else {
            ASSERT_TRUE(QuorixTest::WriteAll(p.client, "a", 1));
        }
        EXPECT_EQ(0, taken.load());
        EXPECT_TRUE(QuorixTest::waitUntil([&] {
            const std::lock_guard<std::mutex> l(got_lock);
            return got == "a";
        }));
        EXPECT_EQ(registered, recordOf(fd));
        ASSERT_TRUE(CNetSock::Inspect(app, fd, info));
        EXPECT_EQ(app->GetID(), info.owner);
        EXPECT_EQ(static_cast<uint32_t>(MASK_READ), info.mask);
        EXPECT_EQ(c.way == Way::ParkedIdle ? 0 : 1, helper->inputs.load());
        EXPECT_EQ(0, helper->inTimeouts.load());
        // Nothing more to take over: the usual registration path applies.
        EXPECT_EQ(1, CNetSock::TakeOverSock(helper, ReactorRef(p.server), MASK_READ, 0));
        EXPECT_EQ(0, app->RemoveSock(p.server));
        helper->Close();
        app->Close();
        EXPECT_TRUE(closed.Wait());
        EXPECT_FALSE(log.contains("has not been removed"));
    }
}

// The new owner's time-out replaces the helper's, and a registration that
// is never taken over goes with its descriptor, counted for nobody.
TEST_F(SockTest, ParkedRegistrationKeepsNoTimeoutAndGoesWithItsDescriptor) {
    LogCapture log;
    Latch closed(2);
    auto* helper = new Probe(&closed);
    auto* app = new Probe(&closed);
    {
        Pair p;
        ASSERT_TRUE(p.Open());
        // The helper's 50 ms would have run out long before the owner's 300 ms.
        ASSERT_EQ(0, helper->RegisterSock(p.server, MASK_READ, 50000));
        ASSERT_EQ(0, CNetSock::ParkSock(helper, ReactorRef(p.server)));
        const uint64_t taken_at = Darazad::Ostra::CTime::getCurrentMilliSecond();
        ASSERT_EQ(0, CNetSock::TakeOverSock(app, ReactorRef(p.server), MASK_READ, 300000));
        ASSERT_TRUE(QuorixTest::waitUntil([&] { return app->inTimeouts.load() == 1; }));
        EXPECT_GE(app->lastTimeoutAt.load(), taken_at + 290);
        EXPECT_EQ(0, helper->inTimeouts.load());
        EXPECT_EQ(0, app->RemoveSock(p.server));
    }
    {
        Pair p;
        ASSERT_TRUE(p.Open());
        const int fd = p.server.GetHandle();
        ASSERT_EQ(0, helper->RegisterSock(p.server, MASK_READ, 0));
        ASSERT_EQ(0, CNetSock::ParkSock(helper, ReactorRef(p.server)));
        EXPECT_EQ(-1, CNetSock::ParkSock(helper, ReactorRef(p.server))); // no longer the helper's
        p.server.Close();
        EXPECT_EQ(nullptr, recordOf(fd));
    }
    helper->Close();
    app->Close();
    EXPECT_TRUE(closed.Wait());
    EXPECT_FALSE(log.contains("has not been removed"));
}

// A socket is watched by one pool at a time: taken over by a handler of
// another pool, the parked registration goes and the caller registers anew.
TEST_F(SockTest, ClosingADescriptorRemovesItsRegistrationInEveryPoolThatHoldsOne) {
    const int slot = CNetThread::CreatePrivatePool(0x80000000u | 2u, false);
    ASSERT_GT(slot, 0);
    {
        Pair p;
        ASSERT_TRUE(p.Open());
        const int fd = p.server.GetHandle();
        Latch closed(2);
        auto* pub = new Probe(&closed);
        auto* priv = new Handler(&closed, slot);
        EXPECT_EQ(0u, SockDirectory::Pools(fd));
        ASSERT_EQ(0, pub->RegisterSock(p.server, MASK_READ, 0));
        EXPECT_EQ(1u, SockDirectory::Pools(fd));
        ASSERT_EQ(0, priv->RegisterSock(p.server, MASK_READ, 0));
        EXPECT_EQ(1u | (uint64_t(1) << slot), SockDirectory::Pools(fd));
        // A hold reaches the registration of each pool.
        CNetSock::SetInputHeld(fd, true);
        CNetSock::SetInputHeld(fd, false);
        ASSERT_EQ(0, p.server.Close());
        CNetSock::RecordInfo info;
        EXPECT_FALSE(CNetSock::Inspect(pub, fd, info));
        EXPECT_FALSE(CNetSock::Inspect(priv, fd, info));
        // A registration the hold had queued goes when its dispatch ends.
        EXPECT_TRUE(QuorixTest::waitUntil([&] { return SockDirectory::Pools(fd) == 0; }));
        pub->Close();
        priv->Close();
        EXPECT_TRUE(closed.Wait());
    }
    EXPECT_EQ(0, CNetThread::DestroyPrivatePool(slot));
}

TEST_F(SockTest, ParkedRegistrationInAnotherPoolIsRemoved) {
    const int slot = CNetThread::CreatePrivatePool(0x80000000u | 1u, false);
    ASSERT_GT(slot, 0);
    {
        Pair p;
        ASSERT_TRUE(p.Open());
        const int fd = p.server.GetHandle();
        Latch closed(2);
        auto* helper = new Probe(&closed);
        auto* other = new QuorixTest::TestHandler(slot, &closed);
        ASSERT_EQ(0, helper->RegisterSock(p.server, MASK_READ, 0));
        ASSERT_EQ(0, CNetSock::ParkSock(helper, ReactorRef(p.server)));
        EXPECT_EQ(1, CNetSock::TakeOverSock(other, ReactorRef(p.server), MASK_READ, 0));
        EXPECT_EQ(nullptr, recordOf(fd));
        EXPECT_EQ(nullptr, recordOf(fd, static_cast<unsigned int>(slot)));
        helper->Close();
        other->Close();
        EXPECT_TRUE(closed.Wait());
    }
    EXPECT_EQ(0, CNetThread::DestroyPrivatePool(slot));
}
