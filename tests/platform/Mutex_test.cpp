/*
 * Checks the semaphore, the mutex and the read-write lock with real threads. Contention is
 * arranged rather than left to timing: the test holds a lock while another thread tries it, or
 * waits until the kernel shows the other thread asleep before looking at its flags. The last test
 * instead relies on load, with four threads raising a counter that only the lock protects.
 */
#include "support/LogCapture.h"

#include <Darazad/Ostra/Mutex.h>
#include <Darazad/Ostra/Time.h>

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <string>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace Darazad::Ostra;
using QuorixTest::waitUntil;

namespace {

// The scheduler state letter of a thread of this process ('S' while it
// sleeps, for instance blocked on a lock).
char threadState(pid_t tid) {
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string stat;
    std::getline(in, stat);
    // The thread name stands in parentheses and may itself contain ')', so the last one is
    // searched: "12 (a) b) S 1" gives 'S'. If the thread is gone, the text is empty and the result
    // is '?'.
    size_t close = stat.rfind(')');
    return close == std::string::npos || close + 2 >= stat.size() ? '?' : stat[close + 2];
}

TEST(SemaphoreTest, PendTimesOutThenSeesPosts) {
    CSemaphore sem;
    uint64_t before = CTime::getCurrentMilliSecond();
    EXPECT_FALSE(sem.pend(30));
    // Only the lower bound is checked, since a busy machine can stretch the wait.
    EXPECT_GE(CTime::getCurrentMilliSecond() - before, 30u);
    EXPECT_FALSE(sem.pend(0));

    sem.post();
    EXPECT_TRUE(sem.pend(0));
    EXPECT_FALSE(sem.pend(0)); // one post, one pend

    // The post may come before or after the wait begins; the count keeps it, so pend succeeds
    // either way.
    std::thread poster([&] { sem.post(); });
    EXPECT_TRUE(sem.pend(-1));
    poster.join();
    std::thread late([&] { sem.post(); });
    EXPECT_TRUE(sem.pend(20000));
    late.join();
}

TEST(SemaphoreTest, InitialCountIsAvailable) {
    CSemaphore sem(2);
    EXPECT_TRUE(sem.pend(0));
    EXPECT_TRUE(sem.pend(0));
    EXPECT_FALSE(sem.pend(1));
}

TEST(MutexTest, TryEnterFailsWhileAnotherThreadHoldsIt) {
    CMutex mutex;
    ASSERT_TRUE(mutex.tryEnter());
    // Starts as true so that false can only come from tryEnter in the other thread. The join makes
    // the plain bool readable here.
    bool taken = true;
    std::thread other([&] { taken = mutex.tryEnter(); });
    other.join();
    EXPECT_FALSE(taken);
    mutex.leave();
    {
        CGuard guard(mutex);
        std::thread again([&] { taken = mutex.tryEnter(); });
        again.join();
        EXPECT_FALSE(taken);
    }
    // Succeeds only if the guard gave the mutex back at the end of its block.
    EXPECT_TRUE(mutex.tryEnter());
    mutex.leave();
}

TEST(ReadWriteMutexTest, ReadersShareWritersExclude) {
    CReadWriteMutex lock;
    lock.enterReading();
    std::atomic<bool> second_reader{false};
    std::thread reader([&] {
        CReadGuard guard(lock); // does not wait for the first reader
        second_reader = true;
    });
    // The first read hold is still in place, so this join would hang if readers excluded each
    // other.
    reader.join();
    EXPECT_TRUE(second_reader);

    std::atomic<bool> writer_in{false};
    std::atomic<pid_t> writer_tid{0};
    std::thread writer([&] {
        // Published before asking for the lock, because a blocked thread can no longer report its
        // id.
        writer_tid = static_cast<pid_t>(syscall(SYS_gettid));
        CWriteGuard guard(lock);
        writer_in = true;
    });
    ASSERT_TRUE(waitUntil([&] { return writer_tid != 0 && threadState(writer_tid) == 'S'; }));
    EXPECT_FALSE(writer_in);

    // A waiting writer goes before readers that come later.
    std::atomic<bool> late_reader_in{false};
    std::atomic<bool> writer_was_first{false};
    std::atomic<pid_t> reader_tid{0};
    std::thread late_reader([&] {
        reader_tid = static_cast<pid_t>(syscall(SYS_gettid));
        CReadGuard guard(lock);
        // Read while holding the read lock, so true means that the writer got in first.
        writer_was_first = writer_in.load();
        late_reader_in = true;
    });
    ASSERT_TRUE(waitUntil([&] { return reader_tid != 0 && threadState(reader_tid) == 'S'; }));
    EXPECT_FALSE(late_reader_in);

    // Ends the first read hold, which lets the writer in and, after it, the late reader.
    lock.leave();
    writer.join();
    late_reader.join();
    EXPECT_TRUE(writer_in);
    EXPECT_TRUE(writer_was_first);
}

TEST(ReadWriteMutexTest, WritersAreMutuallyExclusiveUnderLoad) {
    CReadWriteMutex lock;
    long counter = 0; // plain on purpose: only the lock protects it
    std::atomic<bool> torn{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 2000; ++i) {
                {
                    CWriteGuard guard(lock);
                    // Reading and writing in separate steps makes a lost update likely without the
                    // lock; the total would then fall short of 4 * 2000 = 8000.
                    long seen = counter;
                    counter = seen + 1;
                }
                CReadGuard guard(lock);
                if (counter < 0)
                    torn = true;
            }
        });
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(counter, 8000);
    EXPECT_FALSE(torn);
}

} // namespace
