// How ready sockets reach their callbacks across a pool's workers: a busy
// pool still watches its sockets, sockets ready together spread over the
// idle workers, and one flooding connection starves no other.

#include "support/EchoServer.h"
#include "support/LogCapture.h"
#include "support/Loopback.h"
#include "support/PoolFixture.h"

#include <Quorix/CNetThread.h>
#include <Quorix/CSockAcceptor.h>
#include <Quorix/CSockStream.h>
#include <Quorix/Types.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace Darazad::Quorix;
using QuorixTest::Latch;

namespace {

// A connected pair: `server` accepted on the reactor side, `client` a plain
// blocking descriptor.
struct Pair {
    CSockAcceptor acceptor;
    CSockStream server;
    int client = -1;
    bool Open() {
        const unsigned short port = QuorixTest::OpenLoopbackAcceptor(acceptor);
        client = QuorixTest::ConnectLoopback(port);
        return client >= 0 && QuorixTest::waitUntil([&] { return acceptor.Accept(server, nullptr) == 0; });
    }
    ~Pair() {
        if (client >= 0)
            close(client);
    }
};

// Runs `onInput` for every input of its sockets (reading is left to it).
class InputProbe : public QuorixTest::TestHandler {
public:
    InputProbe(int pool, Latch* closed) : TestHandler(pool, closed) {}
    std::function<void(int fd)> onInput;
    int handle_input(int fd) override {
        onInput(fd);
        return 0;
    }
    using CNetHandler::RegisterSock;
    using CNetHandler::RemoveSock;
};

void drain(int fd) {
    char buf[4096];
    while (recv(fd, buf, sizeof buf, MSG_DONTWAIT) > 0) {
    }
}

enum class BusyWith { Messages, SocketCallbacks };

struct BusyCase {
    unsigned int workers;
    BusyWith busy;
};

} // namespace

// Every worker but one is held in a callback; a socket that becomes ready
// then must still reach its callback, and again after that callback (the
// one free worker never keeps the watch for itself while it dispatches).
TEST(SocketDispatch, BusyPoolStillWatchesItsSockets) {
    const BusyCase cases[] = {
        {2, BusyWith::Messages},
        {2, BusyWith::SocketCallbacks},
        {4, BusyWith::Messages},
        {4, BusyWith::SocketCallbacks},
    };
    ASSERT_EQ(0, CNetThread::CreateThreadPool(0x80000002u, false));
    for (const BusyCase& c : cases) {
        SCOPED_TRACE(testing::Message() << c.workers << " workers, busy in "
                                        << (c.busy == BusyWith::Messages ? "messages" : "socket callbacks"));
        const int slot = CNetThread::CreatePrivatePool(0x80000000u | c.workers, false);
        ASSERT_GT(slot, 0);
        const int held = static_cast<int>(c.workers) - 1;
        Latch entered(held), release, closed;
        std::atomic<int> served{0};
        auto* h = new InputProbe(slot, &closed);
        std::vector<std::unique_ptr<Pair>> blockers;
        Pair watched;
        ASSERT_TRUE(watched.Open());
        const int watched_fd = watched.server.GetHandle();
        h->onInput = [&](int fd) {
            if (fd == watched_fd) {
                drain(fd);
                ++served;
                return;
            }
            drain(fd);
            entered.CountDown();
            release.Wait();
        };
        h->onMessage = [&](long, unsigned int, long) {
            entered.CountDown();
            release.Wait();
            return 0;
        };
        for (int i = 0; i < held; ++i) {
            if (c.busy == BusyWith::Messages) {
                h->Notify(h->GetID(), 1, 0);
            } else {
                blockers.push_back(std::make_unique<Pair>());
                ASSERT_TRUE(blockers.back()->Open());
                ASSERT_EQ(0, h->RegisterSock(blockers.back()->server, MASK_READ, 0));
                ASSERT_TRUE(QuorixTest::WriteAll(blockers.back()->client, "b", 1));
            }
        }
        ASSERT_TRUE(entered.Wait());
        ASSERT_EQ(0, h->RegisterSock(watched.server, MASK_READ, 0));
        for (int round = 1; round <= 3; ++round) {
            ASSERT_TRUE(QuorixTest::WriteAll(watched.client, "w", 1));
            EXPECT_TRUE(QuorixTest::waitUntil([&] { return served.load() >= round; })) << "round " << round;
        }
        release.CountDown();
        h->RemoveSock(watched.server);
        for (auto& b : blockers)
            h->RemoveSock(b->server);
        h->Close();
        ASSERT_TRUE(closed.Wait());
        EXPECT_EQ(0, CNetThread::DestroyPrivatePool(slot));
    }
    EXPECT_EQ(0, CNetThread::DestroyThreadPool());
}

// Sockets that become ready together while every worker is idle run on
// every worker at once (the first callbacks wait until all workers are in
// one), and those beyond the worker count are served once the workers come
// back; then all of them once more.
TEST(SocketDispatch, ReadySocketsSpreadOverIdleWorkers) {
    struct SpreadCase {
        unsigned int workers;
        int sockets;
    };
    const SpreadCase cases[] = {{2, 2}, {4, 4}, {4, 12}, {8, 8}};
    ASSERT_EQ(0, CNetThread::CreateThreadPool(0x80000002u, false));
    for (const SpreadCase& c : cases) {
        SCOPED_TRACE(testing::Message() << c.workers << " workers, " << c.sockets << " sockets");
        const int slot = CNetThread::CreatePrivatePool(0x80000000u | c.workers, false);
        ASSERT_GT(slot, 0);
        const int workers = static_cast<int>(c.workers);
        Latch closed, all_running(workers);
        std::atomic<int> entered{0}, served{0};
        std::atomic<bool> spread{true};
        auto* h = new InputProbe(slot, &closed);
        h->onInput = [&](int fd) {
            drain(fd);
            if (entered.fetch_add(1) < workers) {
                all_running.CountDown();
                if (!all_running.Wait())
                    spread = false;
            }
            ++served;
        };
        std::vector<std::unique_ptr<Pair>> pairs;
        for (int i = 0; i < c.sockets; ++i) {
            pairs.push_back(std::make_unique<Pair>());
            ASSERT_TRUE(pairs.back()->Open());
            ASSERT_EQ(0, h->RegisterSock(pairs.back()->server, MASK_READ, 0));
        }
        for (int round = 1; round <= 2; ++round) {
            for (auto& p : pairs)
                ASSERT_TRUE(QuorixTest::WriteAll(p->client, "r", 1));
            EXPECT_TRUE(QuorixTest::waitUntil([&] { return served.load() >= round * c.sockets; }))
                << "round " << round << ": " << served.load() << " served";
        }
        EXPECT_TRUE(spread.load()) << "ready sockets waited for a busy worker while others slept";
        for (auto& p : pairs)
            h->RemoveSock(p->server);
        h->Close();
        ASSERT_TRUE(closed.Wait());
        EXPECT_EQ(0, CNetThread::DestroyPrivatePool(slot));
    }
    EXPECT_EQ(0, CNetThread::DestroyThreadPool());
}

// One connection sends as fast as the echo takes it while 100 others each
// do one small request per millisecond: every one of them keeps being
// served, none waits long for its echo.
TEST(SocketDispatch, FloodingConnectionStarvesNoOther) {
    for (unsigned int workers : {2u, 4u}) {
        SCOPED_TRACE(testing::Message() << workers << " workers");
        ASSERT_EQ(0, CNetThread::CreateThreadPool(0x80000000u | workers, false));
        Latch closed;
        auto* server = new QuorixTest::EchoServer<CSockAcceptor, CSockStream>(&closed);
        const unsigned short port = server->Start();
        ASSERT_NE(0, port);

        constexpr int kQuiet = 100;
        constexpr int kRounds = 100;
        std::vector<int> quiet;
        for (int i = 0; i < kQuiet; ++i) {
            quiet.push_back(QuorixTest::ConnectLoopback(port));
            ASSERT_GE(quiet.back(), 0);
        }
        const int flood = QuorixTest::ConnectLoopback(port);
        ASSERT_GE(flood, 0);

        std::atomic<bool> stop{false};
        std::atomic<long long> flooded{0};
        std::thread flooder([&] {
            std::string chunk(16384, 'f');
            char back[16384];
            while (!stop.load()) {
                if (!QuorixTest::WriteAll(flood, chunk.data(), chunk.size()) ||
                    !QuorixTest::ReadExact(flood, back, sizeof back))
                    return;
                flooded += static_cast<long long>(sizeof back);
            }
        });
        // Waits until the flood runs, so that the quiet requests meet it.
        ASSERT_TRUE(QuorixTest::waitUntil([&] { return flooded.load() > 0; }));

        // Each round: one byte on every quiet connection, all echoes back,
        // then the next millisecond.
        using Clock = std::chrono::steady_clock;
        Clock::duration worst{0};
        bool all_answered = true;
        for (int round = 0; round < kRounds && all_answered; ++round) {
            const Clock::time_point sent = Clock::now();
            for (int fd : quiet)
                ASSERT_TRUE(QuorixTest::WriteAll(fd, "q", 1));
            for (int fd : quiet) {
                char b;
                if (!QuorixTest::ReadExact(fd, &b, 1) || b != 'q') {
                    all_answered = false;
                    break;
                }
            }
            const Clock::duration took = Clock::now() - sent;
            if (took > worst)
                worst = took;
            std::this_thread::sleep_until(sent + std::chrono::milliseconds(1));
        }
        const long long before_stop = flooded.load();
        stop = true;
        flooder.join();
        EXPECT_TRUE(all_answered);
        // Generous for a loaded machine: a starved connection waits for ever.
        EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(worst).count(), 5000);
        EXPECT_GT(before_stop, 0);

        for (int fd : quiet)
            close(fd);
        close(flood);
        // Stop destroys the streams: no callback may still be reading them.
        EXPECT_TRUE(QuorixTest::waitUntil([&] { return server->closedConns.load() == kQuiet + 1; }));
        server->Stop();
        ASSERT_TRUE(closed.Wait());
        EXPECT_EQ(0, CNetThread::DestroyThreadPool());
    }
}
