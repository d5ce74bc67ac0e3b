/*
 * Checks the threads that run file work apart from the reactor: their number, their start and stop
 * with the pools, the order in which they run requests, and what becomes of work still queued at
 * teardown. Tests on the fixture find file threads running, while the FileThreadLifeTest ones
 * create and destroy pools themselves because they check those very steps. A handler is closed and
 * its latch awaited before the locals its callbacks use go out of scope.
 */
#include "Core/CFileThread.h"

#include "Core/CMessage.h"
#include "Core/ReactorSettings.h"

#include "support/LogCapture.h"
#include "support/PoolFixture.h"

#include <Darazad/Ostra/Thread.h>

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

using namespace Darazad::Quorix;
using Darazad::Ostra::CThread;
using Darazad::Ostra::CThreadManager;
using QuorixTest::Latch;
using QuorixTest::TestHandler;
using QuorixTest::waitUntil;

namespace {

class FileThreadTest : public QuorixTest::PoolFixture {
protected:
    FileThreadTest() : PoolFixture(2, true) {}
};

std::string current_thread_name() {
    std::string name;
    CThreadManager::instance().getThreadNameByID(CThread::getCurrentThreadID(), name);
    return name;
}

// An id whose name can no longer be looked up is left out, so a thread that ends between the
// listing and the lookup is not counted.
size_t threads_named(const std::string& wanted) {
    size_t n = 0;
    for (unsigned long id : CThreadManager::instance().getThreadIDs()) {
        std::string name;
        if (CThreadManager::instance().getThreadNameByID(id, name) && name == wanted)
            ++n;
    }
    return n;
}

// A file served by the file threads that records how its requests ran.
class RecordingTarget : public CFileRequestTarget {
public:
    explicit RecordingTarget(Latch* closed) : m_handler(new TestHandler(0, closed)) {}
    // The handler ends once no request holds it any more.
    void CloseHandler() { m_handler->Close(); }

    CNetHandler* Handler() override { return m_handler; }
    int handle_read_file() override { return record('r'); }
    // The log keeps the notify value visible: 0 is written as 'w' and anything else as 'W', which
    // shows that the value given to Post arrived with its request.
    int handle_write_file(uint64_t notify) override { return record(notify ? 'W' : 'w'); }
    int handle_close_file() override { return record('c'); }

    std::string Log() {
        std::lock_guard<std::mutex> l(m_mutex);
        return m_log;
    }
    std::atomic<int> overlaps{0};
    std::atomic<int> runs{0};

private:
    // fetch_add returns the count before it, so 0 means this request is alone. If a second one
    // enters before the first has left, it gets 1 and overlaps goes up. runs is raised last, so
    // whoever sees the full number of runs also finds every mark in the log.
    int record(char c) {
        if (m_inside.fetch_add(1) != 0)
            ++overlaps;
        {
            std::lock_guard<std::mutex> l(m_mutex);
            m_log += c;
        }
        std::this_thread::yield(); // widen the window for an overlap
        m_inside.fetch_sub(1);
        ++runs;
        return 1;
    }

    // Not deleted by this class: the handler frees itself once it is closed and the last reference
    // is gone.
    TestHandler* m_handler;
    std::atomic<int> m_inside{0};
    std::mutex m_mutex;
    std::string m_log;
};

} // namespace

TEST_F(FileThreadTest, TwicePerProcessorNamedAndStoppedAtTeardown) {
    const unsigned int expected = 2 * ReactorSettings::ProcessorCount();
    EXPECT_TRUE(CFileThread::Running());
    EXPECT_EQ(expected, CFileThread::ThreadCount());
    EXPECT_TRUE(waitUntil([&] { return threads_named("Quorix::FileThread") == expected; }));

    // A second reference neither starts more nor stops them when dropped.
    ASSERT_EQ(0, CNetThread::CreateThreadPool(2, true));
    EXPECT_EQ(expected, CFileThread::ThreadCount());
    ASSERT_EQ(0, CNetThread::DestroyThreadPool());
    EXPECT_TRUE(CFileThread::Running());
}

TEST(FileThreadLifeTest, StoppedByTheLastDestroy) {
    QuorixTest::LogCapture log;
    ASSERT_EQ(0, CNetThread::CreateThreadPool(0x80000002u, true));
    ASSERT_TRUE(CFileThread::Running());
    ASSERT_EQ(0, CNetThread::DestroyThreadPool());
    EXPECT_FALSE(CFileThread::Running());
    EXPECT_EQ(0u, CFileThread::ThreadCount());
    EXPECT_EQ(0u, threads_named("Quorix::FileThread"));
    // With the threads gone the refusal shows in the result alone; the log must not carry the
    // message checked below.
    EXPECT_FALSE(CFileThread::Post(CFileThread::KIND_IO_MESSAGE, 0, nullptr));
    EXPECT_FALSE(log.contains("file threads are not available"));
}

TEST_F(FileThreadTest, IOMessagesAreDeliveredOnFileThreads) {
    constexpr int kMessages = 200;
    Latch all(kMessages);
    Latch closed;
    std::atomic<int> elsewhere{0};
    auto* h = new TestHandler(0, &closed);
    h->onMessage = [&](long sender, unsigned int type, long attach) {
        if (current_thread_name() != "Quorix::FileThread" || sender != h->GetID() || type != 3 || attach != 9)
            ++elsewhere;
        all.CountDown();
        return 0;
    };
    for (int i = 0; i < kMessages; ++i)
        h->NotifyIO(h->GetID(), 3, 9);
    EXPECT_TRUE(all.Wait());
    EXPECT_EQ(0, elsewhere.load());
    // The last callback counts the latch down before it returns, so the pending count may reach
    // zero a little later.
    EXPECT_TRUE(waitUntil([] { return CMessage::PendingIOMessages() == 0; }));
    h->Close();
    EXPECT_TRUE(closed.Wait());
}

TEST(FileThreadLifeTest, MessagesQueuedBeforeTheFileThreadsAreDeliveredWhenTheyStart) {
    ASSERT_EQ(0, CNetThread::CreateThreadPool(0x80000002u, false));
    Latch got(3);
    Latch closed;
    auto* h = new TestHandler(0, &closed);
    h->onMessage = [&](long, unsigned int, long) {
        got.CountDown();
        return 0;
    };
    for (int i = 0; i < 3; ++i)
        h->NotifyIO(h->GetID(), 1, i);
    EXPECT_FALSE(got.Wait(50)); // nothing delivers them yet
    ASSERT_EQ(0, CNetThread::CreateThreadPool(2, true)); // adds the file threads
    EXPECT_TRUE(got.Wait());
    h->Close();
    EXPECT_TRUE(closed.Wait());
    // Two creates were made above, so it takes two destroys to drop the pool.
    ASSERT_EQ(0, CNetThread::DestroyThreadPool());
    ASSERT_EQ(0, CNetThread::DestroyThreadPool());
}

TEST_F(FileThreadTest, RequestsOfOneFileRunOneAtATimeInPostOrder) {
    constexpr int kRounds = 300;
    Latch closed(2);
    {
        RecordingTarget a(&closed), b(&closed);
        std::string expectA, expectB;
        const CFileThread::Kind kinds[] = {CFileThread::KIND_WRITE, CFileThread::KIND_READ, CFileThread::KIND_WRITE};
        const char marks[] = {'w', 'r', 'W'};
        for (int i = 0; i < kRounds; ++i) {
            // Round 5 gives k = 2: a write with notify 1, logged as 'W'. Over 300 rounds each file
            // must log "wrW" 100 times; the order between a and b is left open.
            const int k = i % 3;
            ASSERT_TRUE(CFileThread::Post(kinds[k], k == 2 ? 1 : 0, &a));
            ASSERT_TRUE(CFileThread::Post(kinds[k], k == 2 ? 1 : 0, &b));
            expectA += marks[k];
            expectB += marks[k];
        }
        // The close of a file runs after every request posted before it,
        // without waiting in the queue for its turn again and again.
        ASSERT_TRUE(CFileThread::Post(CFileThread::KIND_CLOSE, 1, &a));
        expectA += 'c';
        EXPECT_TRUE(waitUntil([&] { return a.runs == kRounds + 1 && b.runs == kRounds; }));
        // runs goes up inside the request, before the file thread is done with it. Both counts
        // must be zero before a and b go out of scope.
        EXPECT_TRUE(waitUntil([&] { return CFileThread::Count(&a) == 0 && CFileThread::Count(&b) == 0; }));
        EXPECT_EQ(0, a.overlaps.load());
        EXPECT_EQ(0, b.overlaps.load());
        EXPECT_EQ(expectA, a.Log());
        EXPECT_EQ(expectB, b.Log());
        a.CloseHandler();
        b.CloseHandler();
        EXPECT_TRUE(closed.Wait());
    }
}

TEST(FileThreadLifeTest, TeardownRunsWhatIsStillQueued) {
    ASSERT_EQ(0, CNetThread::CreateThreadPool(0x80000002u, true));
    Latch closed;
    RecordingTarget target(&closed);
    for (int i = 0; i < 500; ++i)
        ASSERT_TRUE(CFileThread::Post(CFileThread::KIND_WRITE, 0, &target));
    target.CloseHandler(); // the queued requests keep the handler alive
    ASSERT_EQ(0, CNetThread::DestroyThreadPool());
    // Read without waiting: DestroyThreadPool must not return before all 500 queued writes have
    // run.
    EXPECT_EQ(500, target.runs.load());
    EXPECT_TRUE(closed.Wait(0)); // and released it
}
