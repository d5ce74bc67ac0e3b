/*
 * Follows CThread and CThreadLite objects through start, request to stop, end and restart, along
 * with the manager that maps thread ids to names. Most tests use LoopThread, whose body publishes
 * what it sees in atomics and runs until looping() turns false. Tests wait on those atomics before
 * checking anything the body sets. The remaining tests cover a body that deletes its own object,
 * the watchdog, stack sizes and sleeping.
 */
#include "support/LogCapture.h"

#include <Darazad/Ostra/Thread.h>

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <pthread.h>
#include <string>

using namespace Darazad::Ostra;
using QuorixTest::waitUntil;

namespace {

// The file holds one line, whose newline getline removes. A thread that no longer exists gives an
// empty string.
std::string osThreadName(unsigned long tid) {
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/comm");
    std::string name;
    std::getline(in, name);
    return name;
}

// The marker keeps an unknown id apart from a thread registered with an empty name, which is one
// of the cases below.
std::string managedName(unsigned long tid) {
    std::string name;
    return CThreadManager::instance().getThreadNameByID(tid, name) ? name : "<none>";
}

// A body that runs until asked to stop, reporting what it saw.
class LoopThread : public CThread {
public:
    explicit LoopThread(const char* name, int stack = 0) : CThread(name, 64, 0, stack) {}
    // The thread must be stopped here and not in the base destructor, because the body uses
    // members of this class that are destroyed before the base part.
    ~LoopThread() override { destroyThread(); }

    std::atomic<int> runs{0};
    std::atomic<bool> in_body{false};
    std::atomic<unsigned long> seen_tid{0};
    std::atomic<bool> stop_self{false};
    std::atomic<size_t> stack_size{0};

protected:
    void threadProc() override {
        seen_tid = getCurrentThreadID();
        pthread_attr_t attr;
        // Asks for the attributes of the running thread, so the size is the one really in use.
        // They are destroyed only after a successful call, which is what fills them.
        if (pthread_getattr_np(pthread_self(), &attr) == 0) {
            size_t size = 0;
            pthread_attr_getstacksize(&attr, &size);
            stack_size = size;
            pthread_attr_destroy(&attr);
        }
        ++runs;
        // Set after the id and the stack size, so a test that has seen in_body can read both.
        in_body = true;
        while (looping()) {
            if (stop_self)
                destroyThread(); // from the thread itself: only asks
            sleep(1);
        }
        in_body = false;
    }
};

// Linux keeps 16 bytes for a thread name including the terminator, which leaves 15 characters:
// "Sock_Timer_Thread" loses its last two. The manager has no such limit.
TEST(ThreadTest, OsNameIsCutToFifteenAndManagerKeepsTheFullName) {
    struct Case {
        const char* name;
        const char* os_name;
    } cases[] = {
        {"Quorix12 daemon with a long tail", "Quorix12 daemon"},
        {"Sock_Timer_Thread", "Sock_Timer_Thre"},
        {"Short", "Short"},
        {"", ""},
    };
    for (const auto& c : cases) {
        LoopThread t(c.name);
        ASSERT_TRUE(t.createThread()) << c.name;
        // Known as soon as createThread returns.
        unsigned long tid = t.getThreadID();
        ASSERT_NE(tid, 0u);
        EXPECT_EQ(osThreadName(tid), c.os_name);
        EXPECT_EQ(managedName(tid), c.name);
        // The id and names are ready when createThread returns, but seen_tid is written by the
        // body and has to be waited for.
        ASSERT_TRUE(waitUntil([&] { return t.in_body.load(); }));
        EXPECT_EQ(t.seen_tid.load(), tid);
        ASSERT_TRUE(t.destroyThread());
        // Once destroyThread has returned, the manager has forgotten the id and the object reports
        // 0 again.
        EXPECT_EQ(managedName(tid), "<none>");
        EXPECT_EQ(t.getThreadID(), 0u);
    }
}

TEST(ThreadTest, ManagerLooksUpRegisteredIdsOnly) {
    std::string name = "unchanged";
    EXPECT_FALSE(CThreadManager::instance().getThreadNameByID(0, name));
    EXPECT_FALSE(CThreadManager::instance().getThreadNameByID(CThread::getCurrentThreadID(), name));
    // A failed lookup leaves the caller's string as it was.
    EXPECT_EQ(name, "unchanged");

    // The test's own thread is not registered, as the lookup above showed, so it can be added by
    // hand. Removing it at the end keeps the entry out of later tests.
    CThreadManager::instance().registerThread(CThread::getCurrentThreadID(), "test main thread");
    EXPECT_EQ(managedName(CThread::getCurrentThreadID()), "test main thread");
    auto ids = CThreadManager::instance().getThreadIDs();
    EXPECT_NE(std::find(ids.begin(), ids.end(), CThread::getCurrentThreadID()), ids.end());
    CThreadManager::instance().unregisterThread(CThread::getCurrentThreadID());
    EXPECT_EQ(managedName(CThread::getCurrentThreadID()), "<none>");
}

TEST(ThreadTest, LifecycleOfStartCancelAndDestroy) {
    LoopThread t("lifecycle");
    EXPECT_TRUE(t.isThreadOver()); // before it started
    EXPECT_FALSE(t.looping());
    ASSERT_TRUE(t.createThread());
    EXPECT_FALSE(t.isThreadOver());
    EXPECT_TRUE(t.looping());
    EXPECT_FALSE(t.createThread()); // already running

    // cancelThread only asks; the body ends on its own.
    ASSERT_TRUE(waitUntil([&] { return t.in_body.load(); }));
    EXPECT_TRUE(t.cancelThread());
    // Turns false at once, although the body may need a moment to notice; only isThreadOver tells
    // that it has ended.
    EXPECT_FALSE(t.looping());
    ASSERT_TRUE(waitUntil([&] { return t.isThreadOver(); }));
    EXPECT_FALSE(t.in_body);

    // A thread that ended on its own can be started again.
    ASSERT_TRUE(t.createThread());
    // The body counts its entries, so 2 proves that it ran again and that the first run is not
    // being seen.
    ASSERT_TRUE(waitUntil([&] { return t.runs == 2; }));
    EXPECT_TRUE(t.destroyThread()); // waits for the end
    EXPECT_TRUE(t.isThreadOver());
    EXPECT_FALSE(t.in_body);
    EXPECT_TRUE(t.destroyThread()); // nothing left to stop
}

TEST(ThreadTest, DestroyFromTheThreadItselfOnlyAsks) {
    LoopThread t("self stop");
    ASSERT_TRUE(t.createThread());
    t.stop_self = true;
    // Nothing outside asks for the end, so this passes only if the call from the body made
    // looping() false. A call that waited for its own thread would never get here.
    ASSERT_TRUE(waitUntil([&] { return t.isThreadOver(); }));
    EXPECT_FALSE(t.looping());
}

TEST(ThreadTest, DestructorJoinsARunningThread) {
    // Lives outside the block so that it can be read after the thread object is gone. It is true
    // only if the destructor both asked the body to stop and waited for its end.
    std::atomic<bool> ended{false};
    {
        CThreadLite t(
            [&](CThreadLite* self) {
                while (self->looping())
                    CThread::sleep(1);
                ended = true;
            },
            "joined");
        ASSERT_TRUE(t.createThread());
    }
    EXPECT_TRUE(ended);
}

TEST(ThreadTest, LiteCallbackGetsItsThread) {
    std::atomic<CThreadLite*> given{nullptr};
    std::atomic<unsigned long> tid{0};
    CThreadLite t(
        [&](CThreadLite* self) {
            tid = CThread::getCurrentThreadID();
            given = self;
        },
        "lite");
    ASSERT_TRUE(t.createThread());
    // Both values are written by the callback, so the test waits for its end before comparing
    // them.
    ASSERT_TRUE(waitUntil([&] { return t.isThreadOver(); }));
    EXPECT_EQ(given.load(), &t);
    EXPECT_NE(tid.load(), CThread::getCurrentThreadID());
}

// A body deleting its own object must not touch it afterwards.
class SelfDeletingThread : public CThread {
public:
    SelfDeletingThread(std::atomic<unsigned long>& tid, std::atomic<bool>& gone)
        : CThread("self delete"), m_tid(tid), m_gone(gone) {}

protected:
    void threadProc() override {
        // Taken before the delete, since m_gone is a member and disappears with the object. The
        // flag it refers to belongs to the test and lives on.
        std::atomic<bool>& gone = m_gone;
        m_tid = getCurrentThreadID();
        delete this;
        gone = true;
    }

private:
    std::atomic<unsigned long>& m_tid;
    std::atomic<bool>& m_gone;
};

TEST(ThreadTest, BodyMayDeleteItsOwnObject) {
    std::atomic<unsigned long> tid{0};
    std::atomic<bool> gone{false};
    // No pointer is kept: the body deletes the object, possibly before createThread has returned.
    ASSERT_TRUE((new SelfDeletingThread(tid, gone))->createThread());
    ASSERT_TRUE(waitUntil([&] { return gone.load(); }));
    // A separate wait, because the id may still be registered for a moment after the body has set
    // gone.
    ASSERT_TRUE(waitUntil([&] { return managedName(tid) == "<none>"; }));
}

TEST(ThreadTest, WatchdogTurnsOnOnlyAfterAnArmedLimitPassed) {
    LoopThread t("watchdog");
    EXPECT_FALSE(t.isTimeout()); // never armed
    // One hour, far longer than the test runs, so the limit cannot pass by accident. A limit of 1
    // ms below is certain to pass.
    t.setTimeout(60 * 60 * 1000);
    EXPECT_FALSE(t.isTimeout());
    t.setTimeout(1);
    ASSERT_TRUE(waitUntil([&] { return t.isTimeout(); }));
    t.setTimeout(60 * 60 * 1000); // re-armed
    EXPECT_FALSE(t.isTimeout());
    t.setTimeout(1);
    ASSERT_TRUE(waitUntil([&] { return t.isTimeout(); }));
    // Comes after a limit has passed, so false shows that 0 clears the timeout. A negative value
    // also leaves the watchdog off.
    t.setTimeout(0); // disarmed
    EXPECT_FALSE(t.isTimeout());
    t.setTimeout(-5);
    EXPECT_FALSE(t.isTimeout());
}

TEST(ThreadTest, StackSizeRequests) {
    struct Case {
        int stack;
        size_t at_least;
    } cases[] = {
        {0, 0},                       // system default
        {1, PTHREAD_STACK_MIN},       // raised to what a thread needs
        {1 << 20, size_t(1) << 20},   // honoured
        {(1 << 20) + 1, (1 << 20) + 1}, // rounded up, never down
    };
    // Only a lower bound is checked, as the system may give more. A request of 1048577 bytes is no
    // multiple of the page size and must not shrink to 1048576.
    for (const auto& c : cases) {
        LoopThread t("stack", c.stack);
        ASSERT_TRUE(t.createThread()) << c.stack;
        ASSERT_TRUE(waitUntil([&] { return t.in_body.load(); }));
        EXPECT_GE(t.stack_size.load(), c.at_least) << c.stack;
        t.destroyThread();
    }
}

TEST(ThreadTest, SleepWaitsAtLeastTheTime) {
    // steady_clock is not moved by changes of the system time, so the measured difference is real
    // waiting time.
    auto before = std::chrono::steady_clock::now();
    CThread::sleep(20);
    EXPECT_GE(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(20));
}

} // namespace
