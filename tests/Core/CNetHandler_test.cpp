/*
 * Checks the life of a handler: the id it gets, its closing, and its release. Close posts a
 * request that a reactor thread carries out by taking the handler out of the table and dropping
 * the table's reference; whichever thread drops the last reference runs handle_close. The tests
 * therefore wait on a latch or poll before they look at results. A TestHandler deletes itself when
 * released, while a KeptHandler stays readable and has to be deleted by its test.
 */
#include "Core/CMessage.h"
#include "Core/CThreadPool.h"
#include "Core/HandlerState.h"
#include "Core/NetThreadState.h"

#include <Quorix/Types.h>

#include "support/LogCapture.h"
#include "support/PoolFixture.h"

#include <Darazad/Ostra/Thread.h>

#include <gtest/gtest.h>

#include <thread>
#include <vector>

using namespace Darazad::Quorix;
using QuorixTest::Latch;
using QuorixTest::LogCapture;
using QuorixTest::TestHandler;

namespace {

class HandlerTest : public QuorixTest::PoolFixture {};

// A handler that records how often and where it was released, without
// deleting itself.
class KeptHandler : public CNetHandler {
public:
    std::atomic<int> closes{0};
    std::atomic<unsigned long> closeThread{0};
    int handle_close(CNetHandler*) override {
        // Stored before closes is raised, so a test that has seen closes reach 1 reads the thread
        // of that call.
        closeThread = Darazad::Ostra::CThread::getCurrentThreadID();
        ++closes;
        return 0;
    }
};

bool inTable(int64_t id) {
    CNetHandler* h = LookupHandler(id);
    // The lookup hands out a reference that must go back, or handle_close would never run. Callers
    // hold a reference of their own or ask after the release, so this is not the last one.
    if (h)
        h->DecRef();
    return h != nullptr;
}

} // namespace

TEST_F(HandlerTest, CloseReleasesOnAReactorThreadAndIdComesBackAfter1024Releases) {
    Latch first;
    auto* h = new TestHandler(0, &first);
    const long id = h->GetID();
    EXPECT_EQ(-102400, id);
    h->Close();
    ASSERT_TRUE(first.Wait());

    Latch others(1024);
    std::vector<TestHandler*> hs;
    // All 1024 exist before the first is closed, so each needs a place of its own and none may get
    // the one just released.
    for (int i = 0; i < 1024; ++i)
        hs.push_back(new TestHandler(0, &others));
    for (auto* x : hs)
        EXPECT_NE(id & ~0xFL, x->GetID() & ~0xFL);
    for (auto* x : hs)
        x->Close();
    ASSERT_TRUE(others.Wait());

    Latch last;
    auto* again = new TestHandler(0, &last);
    // The low four bits tell successive users of one place apart: -102400 has them at 0, so its
    // next user gets -102400 | 1 = -102399.
    EXPECT_EQ((id & ~0xFL) | 1, again->GetID());
    again->Close();
    EXPECT_TRUE(last.Wait());
}

TEST_F(HandlerTest, CloseTwicePostsOneRequest) {
    LogCapture log;
    // A KeptHandler, because a self-deleting one could be gone before the second Close.
    auto* h = new KeptHandler;
    h->Close();
    h->Close();
    ASSERT_TRUE(QuorixTest::waitUntil([&] { return h->closes.load() == 1; }));
    const std::string name = "Ready to close NetHandler object";
    EXPECT_EQ(1u, log.count(name));
    std::string thread;
    Darazad::Ostra::CThreadManager::instance().getThreadNameByID(h->closeThread, thread);
    EXPECT_EQ("Quorix0", thread);
    delete h;
}

TEST_F(HandlerTest, HandleCloseRunsOnceOnTheThreadDroppingTheLastReference) {
    auto* h = new KeptHandler;
    const int64_t id = HandlerAccess::Id(h);
    // Outlives the table's reference, so the handler can be out of the table with handle_close not
    // yet run.
    h->AddRef();
    h->Close();
    ASSERT_TRUE(QuorixTest::waitUntil([&] { return !inTable(id); }));
    EXPECT_EQ(0, h->closes.load());
    h->DecRef();
    EXPECT_EQ(1, h->closes.load());
    EXPECT_EQ(Darazad::Ostra::CThread::getCurrentThreadID(), h->closeThread.load());
    // Reaching zero again after an AddRef at zero does not call it twice.
    h->AddRef();
    h->DecRef();
    EXPECT_EQ(1, h->closes.load());
    delete h;
}

TEST_F(HandlerTest, MessagesBeforeTheCloseRequestArriveLaterOnesAreDropped) {
    // Of the two workers one is held in a callback of another handler, so
    // the other dispatches everything in queue order.
    Latch held, release, blocker_gone;
    auto* blocker = new TestHandler(0, &blocker_gone);
    blocker->onMessage = [&](long, unsigned int, long) {
        held.CountDown();
        release.Wait();
        return 0;
    };
    blocker->Notify(blocker->GetID(), 1, 0);
    ASSERT_TRUE(held.Wait());
    std::vector<unsigned int> got;
    std::mutex m;
    Latch closed;
    auto* h = new TestHandler(0, &closed);
    h->onMessage = [&](long, unsigned int type, long) {
        std::lock_guard<std::mutex> l(m);
        got.push_back(type);
        return 0;
    };
    // Kept apart because h is freed after its close, and message 3 is still addressed to this id.
    const long id = h->GetID();
    h->Notify(id, 1, 0);
    h->Notify(id, 2, 0);
    h->Close();
    ASSERT_TRUE(closed.Wait());
    CMessage::Notify(-5, id, 3, 0, false); // to a closed handler: dropped silently
    Latch probe;
    auto* p = new TestHandler(0, &probe);
    p->Close();
    ASSERT_TRUE(probe.Wait()); // everything queued before has been dispatched
    // Not earlier: with both workers free, one could finish the probe's close while the other
    // still had message 3 in hand.
    release.CountDown();
    blocker->Close();
    ASSERT_TRUE(blocker_gone.Wait());
    std::lock_guard<std::mutex> l(m);
    EXPECT_EQ((std::vector<unsigned int>{1, 2}), got);
}

TEST_F(HandlerTest, CloseRequestPostedByAnotherPartyMarksTheHandlerClosed) {
    // The handler deletes itself in handle_close; its destructor requires the
    // closing state, which the close step must have set.
    Latch closed;
    auto* h = new TestHandler(0, &closed);
    const long id = h->GetID();
    CMessage::Notify(id, id, MSG_CLOSE_OBJ, 0, false);
    EXPECT_TRUE(closed.Wait());
    EXPECT_FALSE(inTable(id));
}

TEST_F(HandlerTest, DestroyingWithRegisteredSocketsLogsAndStillFrees) {
    LogCapture log;
    auto* h = new KeptHandler;
    // No socket is behind this, and nothing undoes it before the delete below, which has to log
    // it.
    h->AddSock();
    h->Close();
    ASSERT_TRUE(QuorixTest::waitUntil([&] { return h->closes.load() == 1; }));
    delete h;
    EXPECT_TRUE(log.contains("some sockets registered on obj"));
}

TEST_F(HandlerTest, ManyHandlersClosedFromManyThreadsAreReleasedExactlyOnce) {
    constexpr int kThreads = 4;
    constexpr int kPerThread = 2500;
    std::atomic<int> released{0};
    std::atomic<int> messages{0};
    struct Counted : CNetHandler {
        std::atomic<int>* released;
        std::atomic<int>* messages;
        // Counted per object, so a second release of one handler shows here even if the total
        // happens to fit.
        std::atomic<int> calls{0};
        int handle_message(long, unsigned int, long) override {
            ++*messages;
            return 0;
        }
        int handle_close(CNetHandler*) override {
            EXPECT_EQ(1, ++calls);
            ++*released;
            delete this;
            return 0;
        }
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i) {
                auto* h = new Counted;
                // Both pointers are set before anything is posted, since a worker may run a
                // callback at once.
                h->released = &released;
                h->messages = &messages;
                CMessage::Notify(-1, h->GetID(), 7, 0, false);
                // Adding t shifts the choice between threads: thread 0 holds a reference at i = 0,
                // 3, 6, thread 1 at i = 2, 5, 8. In either branch h may be freed by the last call,
                // so it is not touched afterwards.
                if ((i + t) % 3 == 0) {
                    // Hold a reference across the close so the release may
                    // happen on this thread instead of a worker.
                    h->AddRef();
                    h->Close();
                    h->DecRef();
                } else {
                    h->Close();
                }
            }
        });
    }
    for (auto& th : threads)
        th.join();
    EXPECT_TRUE(QuorixTest::waitUntil([&] { return released.load() == kThreads * kPerThread; },
                                      std::chrono::seconds(60)));
    // Needs no wait: a handler leaves the table before its last reference goes, so 10000 releases
    // mean an empty table.
    EXPECT_EQ(0u, NetThreadState::Pool(0)->HandlerCount());
}

TEST(HandlerDeath, HandlerWithoutPoolIsABrokenInvariant) {
    // The threadsafe style runs the death test in a freshly started process instead of a bare fork
    // of this one, which may have threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH({ new TestHandler(70); }, "Can't find the thread pool 70, create thread pool first!");
}
