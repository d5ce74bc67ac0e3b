/*
 * Checks the figures that GetReactorStats writes into an SReactorStats. The first test takes a
 * baseline, adds or removes sockets, timers and handlers, and compares by difference; it then
 * blocks all workers so that posted messages pile up, and lets them drain. The second test runs
 * without the pool fixture and expects zeros.
 */
#include "support/LogCapture.h"
#include "support/PoolFixture.h"

#include <Quorix/CNetThread.h>
#include <Quorix/CSockAcceptor.h>
#include <Quorix/CSockAddrIPv4.h>
#include <Quorix/Types.h>

#include <gtest/gtest.h>

using namespace Darazad::Quorix;
using QuorixTest::Latch;
using QuorixTest::TestHandler;

namespace {

class ReactorStatsTest : public QuorixTest::PoolFixture {
protected:
    // The queue check below depends on this worker count: it needs one blocking handler for each
    // worker.
    ReactorStatsTest() : PoolFixture(3) {}
};

class ListeningHandler : public TestHandler {
public:
    explicit ListeningHandler(Latch* closed) : TestHandler(0, closed) {}
    using CNetHandler::RegisterSock;
    using CNetHandler::RemoveSock;
    CSockAcceptor acceptor;
};

} // namespace

TEST_F(ReactorStatsTest, FiguresFollowWorkersSocketsTimersAndQueue) {
    SReactorStats s;
    CNetThread::GetReactorStats(s);
    EXPECT_EQ(1u, s.pools);
    EXPECT_EQ(3u, s.workers);
    // Later checks are relative to these, so sockets, timers and handlers that exist already do
    // not matter.
    const uint64_t sockets0 = s.sockets, timers0 = s.timers, handlers0 = s.handlers;

    Latch closed;
    auto* h = new ListeningHandler(&closed);
    ASSERT_EQ(0, h->acceptor.Open(CSockAddrIPv4("127.0.0.1", 0)));
    ASSERT_EQ(0, h->RegisterSock(h->acceptor, MASK_READ, 0));
    const long t1 = h->SetTimer(60000000);
    ASSERT_NE(-1, h->SetTimer(60000000));
    CNetThread::GetReactorStats(s);
    EXPECT_EQ(sockets0 + 1, s.sockets);
    EXPECT_EQ(timers0 + 2, s.timers);
    EXPECT_EQ(handlers0 + 1, s.handlers);
    h->DestroyTimer(t1);
    CNetThread::GetReactorStats(s);
    EXPECT_EQ(timers0 + 1, s.timers);

    // Three workers, all held in a callback (a handler takes one message at
    // a time, so three handlers); what is posted meanwhile waits.
    Latch busy(3), release, done(5), gone(3);
    // Keeps its worker inside the callback until release opens. It captures the latches by
    // reference, so the test waits for gone before they go out of scope.
    auto hold = [&](long, unsigned int, long) {
        busy.CountDown();
        release.Wait();
        return 0;
    };
    TestHandler* holders[] = {new TestHandler(0, &gone), new TestHandler(0, &gone), new TestHandler(0, &gone)};
    for (TestHandler* w : holders) {
        w->onMessage = hold;
        w->Notify(w->GetID(), 1, 0);
    }
    // Without this wait a worker could still be free and take some of the five messages posted
    // next.
    ASSERT_TRUE(busy.Wait());
    h->onMessage = [&](long, unsigned int, long) {
        done.CountDown();
        return 0;
    };
    for (int i = 0; i < 5; ++i)
        h->Notify(h->GetID(), 2, 0);
    CNetThread::GetReactorStats(s);
    EXPECT_GE(s.queued, 5u);
    release.CountDown();
    ASSERT_TRUE(done.Wait());
    // done is counted down inside the last callback, before it returns, so the figure is polled
    // instead of read once.
    ASSERT_TRUE(QuorixTest::waitUntil([&] {
        CNetThread::GetReactorStats(s);
        return s.queued == 0;
    }));
    for (TestHandler* w : holders)
        w->Close();
    ASSERT_TRUE(gone.Wait());

    h->RemoveSock(h->acceptor);
    h->Close();
    ASSERT_TRUE(closed.Wait());
}

TEST(ReactorStatsStopped, AllZeroWithoutTheLibrary) {
    SReactorStats s;
    // A non-zero start value shows that the call overwrites the field even when no pool runs.
    s.workers = 7;
    CNetThread::GetReactorStats(s);
    EXPECT_EQ(0u, s.pools);
    EXPECT_EQ(0u, s.workers);
    EXPECT_EQ(0u, s.sockets);
    EXPECT_EQ(0u, s.timers);
}
