#include "Core/CMessage.h"
#include "Core/CThreadPool.h"
#include "Core/NetThreadState.h"
#include "Core/ReactorSettings.h"
#include "Ostra/LogRateLimit.h"

#include "support/LogCapture.h"
#include "support/PoolFixture.h"

#include <Quorix/CNetThread.h>
#include <Quorix/ThreadPool.h>

#include <gtest/gtest.h>

#include <dirent.h>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

using namespace Darazad::Quorix;
using QuorixTest::LogCapture;

namespace {

// Names of this process's threads, from /proc.
std::vector<std::string> threadNames() {
    std::vector<std::string> names;
    DIR* d = opendir("/proc/self/task");
    while (dirent* e = d ? readdir(d) : nullptr) {
        if (e->d_name[0] == '.')
            continue;
        std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
        std::string name;
        std::getline(comm, name);
        names.push_back(name);
    }
    if (d)
        closedir(d);
    return names;
}

size_t countThreads(const std::string& prefix) {
    size_t n = 0;
    for (const auto& name : threadNames())
        if (name.compare(0, prefix.size(), prefix) == 0)
            ++n;
    return n;
}

bool libraryThreadsGone() {
    return QuorixTest::waitUntil([] { return countThreads("Quorix") == 0 && countThreads("Timer_Thread") == 0 && countThreads("Sock_Timer_Thre") == 0 && countThreads("Zurt_IoDispatc") == 0; });
}

} // namespace

TEST(CThreadPool, AdjustThreadNumber) {
    ASSERT_EQ(0, CNetThread::CreateThreadPool(0x80000002u, false));
    CThreadPool* pool = NetThreadState::Pool(0);
    ASSERT_NE(nullptr, pool);
    struct Case {
        unsigned int requested;
        unsigned int processors;
        unsigned int workers;
        bool warns;
    } cases[] = {
        {1, 8, 8, false},          {8, 8, 8, false},          {9, 8, 16, false},
        {0x80000003u, 8, 3, false}, {0x80000001u, 8, 2, true}, {0, 8, 8, false},
        {1, 1, 2, true},           {3, 1, 3, false},          {5, 0, 5, false},
    };
    for (const auto& c : cases) {
        LogCapture log;
        EXPECT_EQ(c.workers, pool->adjustThreadNumber(c.requested, c.processors)) << c.requested << "/" << c.processors;
        EXPECT_EQ(c.warns, log.contains("Too few threads to be created,It have been adjusted to: 2"));
    }
    EXPECT_EQ(0, CNetThread::DestroyThreadPool());
}

TEST(CThreadPool, ZeroThreadsIsReportedAndStillStartsWorkers) {
    LogCapture log;
    ASSERT_EQ(0, CNetThread::CreateThreadPool(0, false));
    EXPECT_TRUE(log.contains("Invalid thread num 0, Please check it!"));
    EXPECT_GE(NetThreadState::Pool(0)->ThreadCount(), 2u);
    EXPECT_EQ(0, CNetThread::DestroyThreadPool());
}

TEST(CThreadPool, ReferenceCountingTearsDownOnLastDestroyAndRestarts) {
    for (int round = 0; round < 2; ++round) {
        LogCapture log;
        ASSERT_EQ(0, CreateThreadPool(0x80000002u, 0));
        ASSERT_EQ(0, CreateThreadPool(0x80000002u, 0));
        EXPECT_EQ(2u, countThreads("Quorix0") - 1); // two workers plus the daemon
        EXPECT_EQ(1u, countThreads("Quorix0 daemon"));
        EXPECT_EQ(1u, countThreads("Zurt_IoDispatc"));
        // Timers are driven by the pools' waits: no thread of their own.
        EXPECT_EQ(0u, countThreads("Timer_Thread"));
        EXPECT_EQ(0u, countThreads("Sock_Timer_Thre"));
        EXPECT_EQ(0, DestroyThreadPool());
        EXPECT_TRUE(log.contains("Destroy Quorix thread pool! ret:0, ref:2"));
        EXPECT_NE(nullptr, NetThreadState::Pool(0));
        EXPECT_EQ(0, DestroyThreadPool());
        EXPECT_TRUE(log.contains("check_on_destroy, deleted thread pool"));
        EXPECT_EQ(nullptr, NetThreadState::Pool(0));
        EXPECT_TRUE(libraryThreadsGone());
    }
}

TEST(CThreadPool, UnmatchedDestroyIsRefused) {
    LogCapture log;
    EXPECT_EQ(-1, CNetThread::DestroyThreadPool());
    ASSERT_EQ(1, CNetThread::CreatePrivatePool(0x80000002u, false));
    EXPECT_EQ(-1, CNetThread::DestroyThreadPool()); // the library's own reference stays
    EXPECT_EQ(0, CNetThread::DestroyPrivatePool(1));
    EXPECT_EQ(nullptr, NetThreadState::Pool(0));
}

TEST(CThreadPool, PrivatePoolKeepsLibraryAliveUntilItGoes) {
    ASSERT_EQ(0, CNetThread::CreateThreadPool(0x80000002u, false));
    int slot = CNetThread::CreatePrivatePool(0x80000002u, false);
    ASSERT_EQ(1, slot);
    EXPECT_EQ(0, CNetThread::DestroyThreadPool());
    EXPECT_NE(nullptr, NetThreadState::Pool(0));
    EXPECT_NE(nullptr, NetThreadState::Pool(1));
    EXPECT_EQ(0, CNetThread::DestroyPrivatePool(slot));
    EXPECT_EQ(nullptr, NetThreadState::Pool(0));
    EXPECT_TRUE(libraryThreadsGone());
}

TEST(CThreadPool, SixtyThreePrivatePoolsAtMost) {
    ASSERT_EQ(0, CNetThread::CreateThreadPool(0x80000002u, false));
    std::vector<int> slots;
    for (int i = 0; i < 63; ++i) {
        int slot = CNetThread::CreatePrivatePool(0x80000002u, false);
        ASSERT_EQ(i + 1, slot);
        slots.push_back(slot);
    }
    {
        LogCapture log;
        EXPECT_EQ(-1, CNetThread::CreatePrivatePool(0x80000002u, false));
        EXPECT_TRUE(log.contains("No more private pool can be created!"));
    }
    {
        LogCapture log;
        EXPECT_EQ(-1, CNetThread::DestroyPrivatePool(0));
        EXPECT_EQ(-1, CNetThread::DestroyPrivatePool(64));
        EXPECT_TRUE(log.lines().empty());
    }
    // A freed slot is reused lowest first.
    EXPECT_EQ(0, CNetThread::DestroyPrivatePool(7));
    {
        LogCapture log;
        EXPECT_EQ(-1, CNetThread::DestroyPrivatePool(7));
        EXPECT_TRUE(log.contains("The private pool 7 not exist! Can't close it!"));
    }
    EXPECT_EQ(7, CNetThread::CreatePrivatePool(0x80000002u, false));
    for (int slot : slots)
        EXPECT_EQ(0, CNetThread::DestroyPrivatePool(slot));
    EXPECT_EQ(0, CNetThread::DestroyThreadPool());
    EXPECT_TRUE(libraryThreadsGone());
}

TEST(CThreadPool, ThreadSettingsAreCheckedAndApplyToNextPoolOnly) {
    LogCapture log;
    EXPECT_EQ(-1, CNetThread::SetThreadPriority(2, 0, 0));
    EXPECT_TRUE(log.contains("Darazad::Quorix::CNetThread::SetThreadPriority : Thread priority set error!"));
    EXPECT_EQ(-1, CNetThread::SetThreadPriority(64, 2, 0));
    EXPECT_EQ(-1, CNetThread::SetThreadPriority(64, -1, 0));
    EXPECT_TRUE(log.contains("Darazad::Quorix::CNetThread::SetThreadPriority : Thread policy set error!"));
    EXPECT_EQ(-1, CNetThread::SetRecvThreadPriority(1, 5, 0));
    EXPECT_EQ(0, CNetThread::SetRecvThreadPriority(99, 1, 0));
    EXPECT_EQ(99, ReactorSettings::RecvThreadSettings().priority);

    // Low priority and the real-time policy never keep an unprivileged pool from starting.
    EXPECT_EQ(0, CNetThread::SetThreadPriority(127, 1, 256 * 1024));
    ASSERT_EQ(0, CNetThread::CreateThreadPool(0x80000002u, false));
    EXPECT_EQ(0, CNetThread::SetThreadPriority(1, 0, 0));
    int slot = CNetThread::CreatePrivatePool(0x80000002u, false);
    EXPECT_GT(slot, 0);
    EXPECT_EQ(0, CNetThread::DestroyPrivatePool(slot));
    EXPECT_EQ(0, CNetThread::DestroyThreadPool());
}

TEST(CThreadPool, ReceiveBudget) {
    struct Case {
        int level;
        int budget;
    } cases[] = {{0, 10000}, {1, 20000}, {2, 25000}, {3, 30000}, {7, 20000}, {-1, 20000}};
    for (const auto& c : cases) {
        CNetThread::SetRcvPriority(c.level);
        EXPECT_EQ(c.budget, ReactorSettings::RcvBudget()) << c.level;
    }
}

TEST(CThreadPool, DaemonReportsDeadlockWhenEveryWorkerIsStuck) {
    CThreadPool::SetDaemonTiming(20, 300);
    LogCapture log;
    // Three workers, all stuck in callbacks: none is left to take the
    // daemon's heartbeats.
    ASSERT_EQ(0, CNetThread::CreateThreadPool(0x80000003u, false));
    QuorixTest::Latch release;
    QuorixTest::Latch closed(3);
    std::atomic<int> stuck{0};
    std::vector<QuorixTest::TestHandler*> handlers;
    for (int i = 0; i < 3; ++i) {
        auto* h = new QuorixTest::TestHandler(0, &closed);
        h->onMessage = [&](long, unsigned int, long) {
            ++stuck;
            release.Wait(60000);
            return 0;
        };
        handlers.push_back(h);
    }
    for (auto* h : handlers)
        h->Notify(h->GetID(), 1, 0);
    ASSERT_TRUE(QuorixTest::waitUntil([&] {
        return stuck.load() == 3;
    })) << "workers did not block";
    EXPECT_TRUE(log.waitFor("All Quorix Thread deadlock !!!!!!"));
    EXPECT_TRUE(log.waitFor("thread module info"));
    EXPECT_TRUE(log.waitFor("module[QuorixTest::TestHandler]"));
    release.CountDown();
    for (auto* h : handlers)
        h->Close();
    EXPECT_TRUE(closed.Wait());
    EXPECT_EQ(0, CNetThread::DestroyThreadPool());
    CThreadPool::SetDaemonTiming(5000, 60000);
}

TEST(CThreadPool, ConsoleCommandIsRegisteredByTheDaemon) {
    // The daemon of every pool made before in this program logged the same
    // line; the log's rate limit must not drop this one.
    const unsigned int limit = Darazad::Ostra::CLogRateLimit::Limit();
    Darazad::Ostra::CLogRateLimit::SetLimit(0);
    LogCapture log;
    ASSERT_EQ(0, CNetThread::CreateThreadPool(0x80000002u, false));
    EXPECT_TRUE(log.waitFor("InitConsoleDebug ok! run happy."));
    EXPECT_EQ(0, CNetThread::DestroyThreadPool());
    Darazad::Ostra::CLogRateLimit::SetLimit(limit);
}

TEST(CThreadPool, HandlerClosedJustBeforeTheLastDestroyIsReleased) {
    // The one dispatching worker is busy while the close request is queued
    // and the pool is destroyed: the request is carried out by the teardown
    // instead of being dropped with the queue (which would leak the handler).
    ASSERT_EQ(0, CNetThread::CreateThreadPool(0x80000002u, false));
    std::atomic<bool> released{false};
    struct Noted : CNetHandler {
        std::atomic<bool>* flag = nullptr;
        QuorixTest::Latch* inside = nullptr;
        std::atomic<bool>* go = nullptr;
        int handle_message(long, unsigned int, long) override {
            inside->CountDown();
            while (!go->load())
                std::this_thread::yield();
            return 0;
        }
        int handle_close(CNetHandler*) override {
            if (flag)
                *flag = true;
            delete this;
            return 0;
        }
    };
    QuorixTest::Latch inside;
    std::atomic<bool> go{false}, blocker_gone{false};
    auto* blocker = new Noted;
    blocker->inside = &inside;
    blocker->go = &go;
    blocker->flag = &blocker_gone;
    auto* h = new Noted;
    h->flag = &released;
    Darazad::Quorix::CMessage::Notify(-1, blocker->GetID(), 1, 0, false);
    ASSERT_TRUE(inside.Wait());
    h->Close();
    blocker->Close();
    std::thread releaser([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100)); // let the teardown start first
        go = true;
    });
    ASSERT_EQ(0, CNetThread::DestroyThreadPool());
    releaser.join();
    EXPECT_TRUE(released.load());
    EXPECT_TRUE(blocker_gone.load());
}

TEST(CThreadPool, TeardownWithALongQueueReleasesEveryClosedHandler) {
    // Workers take records from a long queue several at a time; whatever a
    // worker holds when the pool stops must still reach the teardown, so
    // every close request queued behind the flood releases its handler.
    ASSERT_EQ(0, CNetThread::CreateThreadPool(0x80000002u, false));
    for (const unsigned int workers : {2u, 4u}) {
        SCOPED_TRACE(workers);
        const int slot = CNetThread::CreatePrivatePool(0x80000000u | workers, false);
        ASSERT_GT(slot, 0);
        constexpr int kHandlers = 64;
        constexpr int kMessages = 500;
        QuorixTest::Latch closed(kHandlers);
        std::vector<QuorixTest::TestHandler*> handlers;
        for (int i = 0; i < kHandlers; ++i)
            handlers.push_back(new QuorixTest::TestHandler(slot, &closed));
        for (int m = 0; m < kMessages; ++m)
            for (auto* h : handlers)
                h->Notify(h->GetID(), 1, m);
        for (auto* h : handlers)
            h->Close();
        EXPECT_EQ(0, CNetThread::DestroyPrivatePool(slot));
        EXPECT_TRUE(closed.Wait());
    }
    EXPECT_EQ(0, CNetThread::DestroyThreadPool());
}

TEST(CThreadPool, IdleWorkersWaitingForSocketsTakeWhatIsPosted) {
    // Idle workers wait for sockets, not on the queue: what is posted must
    // still reach them. A burst spreads over every idle worker (each message
    // waits until all are running at once), posts reach the one worker left
    // while the others are held in callbacks, and the pool stops with its
    // workers waiting.
    ASSERT_EQ(0, CNetThread::CreateThreadPool(0x80000002u, false));
    for (unsigned int workers : {2u, 3u, 8u}) {
        SCOPED_TRACE(workers);
        const int slot = CNetThread::CreatePrivatePool(0x80000000u | workers, false);
        ASSERT_GT(slot, 0);
        QuorixTest::Latch closed(static_cast<int>(workers) + 1);
        std::vector<QuorixTest::TestHandler*> holders;
        for (unsigned int i = 0; i < workers; ++i)
            holders.push_back(new QuorixTest::TestHandler(slot, &closed));
        auto* free_one = new QuorixTest::TestHandler(slot, &closed);

        QuorixTest::Latch all_running(static_cast<int>(workers));
        std::atomic<bool> spread{true};
        QuorixTest::Latch held(static_cast<int>(workers) - 1), release;
        // One callback for both rounds, set before the first: a worker may
        // still be returning from round 1 when round 2 is posted.
        for (auto* h : holders) {
            h->onMessage = [&](long, unsigned int type, long) {
                if (type == 1) {
                    all_running.CountDown();
                    if (!all_running.Wait())
                        spread = false;
                } else {
                    held.CountDown();
                    release.Wait();
                }
                return 0;
            };
            h->Notify(h->GetID(), 1, 0);
        }
        ASSERT_TRUE(all_running.Wait()) << "a burst left idle workers asleep";

        for (unsigned int i = 0; i + 1 < workers; ++i)
            holders[i]->Notify(holders[i]->GetID(), 2, 0);
        ASSERT_TRUE(held.Wait());
        constexpr int kPosts = 200;
        QuorixTest::Latch taken(kPosts);
        free_one->onMessage = [&](long, unsigned int, long) {
            taken.CountDown();
            return 0;
        };
        for (int i = 0; i < kPosts; ++i) {
            free_one->Notify(free_one->GetID(), 3, i);
            if (i % 50 == 0) // also posts that find the last worker back in its wait
                std::this_thread::yield();
        }
        EXPECT_TRUE(taken.Wait()) << "posts waited behind held callbacks";
        release.CountDown();
        EXPECT_TRUE(spread.load());

        for (auto* h : holders)
            h->Close();
        free_one->Close();
        ASSERT_TRUE(closed.Wait());
        ASSERT_TRUE(QuorixTest::waitUntil([&] { return NetThreadState::Pool(slot)->QueuedCount() == 0; }));
        EXPECT_EQ(0, CNetThread::DestroyPrivatePool(slot));
    }
    EXPECT_EQ(0, CNetThread::DestroyThreadPool());
}

TEST(CThreadPool, TakerOfCheapRecordsThatStallsHoldsNothingBackWhileRecordsComeIn) {
    // One worker takes a stream of cheap messages (the other is held
    // meanwhile) and keeps the queue to itself; once one of its callbacks
    // stalls, later posts must reach the other worker, now idle, or the
    // stalled callback (waiting for them here) never returns.
    ASSERT_EQ(0, CNetThread::CreateThreadPool(0x80000002u, false));
    QuorixTest::Latch closed(3), held, release, stalled;
    std::atomic<long> cheap_seen{0}, late_seen{0};
    auto* blocker = new QuorixTest::TestHandler(0, &closed);
    auto* stream = new QuorixTest::TestHandler(0, &closed);
    auto* late = new QuorixTest::TestHandler(0, &closed);
    blocker->onMessage = [&](long, unsigned int, long) {
        held.CountDown();
        release.Wait();
        return 0;
    };
    constexpr long kCheap = 20000;
    stream->onMessage = [&](long, unsigned int type, long) {
        if (type == 1) {
            cheap_seen.fetch_add(1);
            return 0;
        }
        stalled.CountDown();
        QuorixTest::waitUntil([&] { return late_seen.load() > 0; });
        return 0;
    };
    late->onMessage = [&](long, unsigned int, long) {
        late_seen.fetch_add(1);
        return 0;
    };
    blocker->Notify(blocker->GetID(), 1, 0);
    ASSERT_TRUE(held.Wait());
    for (long i = 0; i < kCheap; ++i)
        stream->Notify(stream->GetID(), 1, i);
    stream->Notify(stream->GetID(), 2, 0);
    ASSERT_TRUE(stalled.Wait());
    EXPECT_EQ(kCheap, cheap_seen.load());
    release.CountDown();
    // Posting from the second look on, the released worker has had time to
    // find the queue empty and go idle (if it takes the first post itself,
    // nothing is lost but the case is not met).
    int looks = 0;
    EXPECT_TRUE(QuorixTest::waitUntil([&] {
        if (looks++ > 0)
            late->Notify(late->GetID(), 3, 0);
        return late_seen.load() > 0;
    })) << "posts waited behind the stalled callback";
    blocker->Close();
    stream->Close();
    late->Close();
    ASSERT_TRUE(closed.Wait());
    EXPECT_EQ(0, CNetThread::DestroyThreadPool());
}
