/*
 * Runs real timers on a live pool: a test arms timers on a heap-allocated TestHandler and records
 * what its onTimeout callback sees. The callback's result steers the timer: 0 keeps the period, a
 * positive number is the next interval in microseconds, and -1 ends it. Callbacks run on pool
 * workers, so results come back through atomics, latches or the mutex in Firings. Each test closes
 * its handlers and waits on the closed latch before returning, because callbacks may refer to
 * locals of the test body.
 */
#include "Core/CNetTimer.h"

#include "support/LogCapture.h"
#include "support/PoolFixture.h"

#include <Darazad/Ostra/Time.h>

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

using namespace Darazad::Quorix;
using Darazad::Ostra::CTime;
using QuorixTest::Latch;
using QuorixTest::LogCapture;
using QuorixTest::TestHandler;

namespace {

class TimerTest : public QuorixTest::PoolFixture {
protected:
    TimerTest() : PoolFixture(3) {}
};

// Records the clock at every expiry of a timer.
struct Firings {
    std::mutex m;
    std::vector<uint64_t> at;
    void add() {
        std::lock_guard<std::mutex> l(m);
        at.push_back(CTime::getCurrentMicroSecond());
    }
    // Takes the mutex itself, and the mutex is not recursive, so it must not be called from code
    // that already holds it.
    size_t size() {
        std::lock_guard<std::mutex> l(m);
        return at.size();
    }
};

} // namespace

TEST_F(TimerTest, OversizedAndNegativeIntervalsAreClampedTo24Hours) {
    LogCapture log;
    Latch closed;
    auto* h = new TestHandler(0, &closed);
    // 100000000000 microseconds is about 27.8 hours, above the limit of 86400000000. The value is
    // reduced, not refused: a timer is armed and its id, a negative number, comes back.
    EXPECT_LT(h->SetTimer(100000000000LL), 0);
    EXPECT_EQ(1u, log.count("Set timer's value is too big,it will be reduce to 24h."));
    long t2 = h->SetTimer(-5);
    EXPECT_EQ(2u, log.count("Set timer's value is too big,it will be reduce to 24h."));
    // Neither clamped timer can expire while the test runs, so the armed count is exact.
    EXPECT_EQ(2, CNetTimer::ArmedCount());
    h->DestroyTimer(t2);
    EXPECT_EQ(1, CNetTimer::ArmedCount());
    h->Close();
    EXPECT_TRUE(closed.Wait());
}

TEST_F(TimerTest, ResultKeepsChangesOrEndsThePeriod) {
    Firings keep, change;
    Latch closed;
    Latch ended;
    auto* h = new TestHandler(0, &closed);
    long keepId = 0, changeId = 0;
    h->onTimeout = [&](long id) -> int64_t {
        if (id == keepId) {
            keep.add();
            // Four results of 0 and a final -1 leave five stamps, hence four gaps to check below.
            if (keep.size() == 5) {
                ended.CountDown();
                return -1;
            }
            return 0;
        }
        change.add();
        // The first expiry asks for half a second, the second ends the timer, so exactly two
        // stamps are taken.
        return change.size() == 1 ? 500000 : -1;
    };
    keepId = h->SetTimer(20000);
    changeId = h->SetTimer(10000);
    ASSERT_TRUE(ended.Wait());
    // The latch covers only the 20 ms timer, which is done after about 100 ms; the other needs
    // about 510 ms. Once nothing is armed, the stamps are read without the mutex.
    ASSERT_TRUE(QuorixTest::waitUntil([&] { return change.size() == 2 && CNetTimer::ArmedCount() == 0; }));
    for (size_t i = 1; i < keep.at.size(); ++i)
        EXPECT_GE(keep.at[i] - keep.at[i - 1], 17000u) << "period kept from the end of the callback";
    EXPECT_GE(change.at[1] - change.at[0], 497000u) << "result 500000 sets the next interval";
    EXPECT_NE(keepId, changeId);
    h->Close();
    EXPECT_TRUE(closed.Wait());
}

TEST_F(TimerTest, DestroyTimerPreventsTheCallback) {
    std::atomic<int> destroyedFired{0};
    Latch sentinel;
    Latch closed;
    auto* h = new TestHandler(0, &closed);
    long doomed = 0;
    h->onTimeout = [&](long id) -> int64_t {
        if (id == doomed)
            ++destroyedFired;
        else
            sentinel.CountDown();
        return -1;
    };
    doomed = h->SetTimer(30000);
    h->DestroyTimer(doomed);
    h->DestroyTimer(-999999999); // never set: no effect
    // Fires 50 ms after the destroyed timer would have, so a count of zero then means prevented
    // and not merely early.
    h->SetTimer(80000);
    ASSERT_TRUE(sentinel.Wait());
    EXPECT_EQ(0, destroyedFired.load());
    h->Close();
    EXPECT_TRUE(closed.Wait());
}

TEST_F(TimerTest, TimerDestroyedDuringItsCallbackIsNotRearmed) {
    std::atomic<int> fired{0};
    Latch once;
    Latch closed;
    auto* h = new TestHandler(0, &closed);
    h->onTimeout = [&](long id) -> int64_t {
        ++fired;
        h->DestroyTimer(id);
        once.CountDown();
        return 0; // would keep the period
    };
    h->SetTimer(5000);
    ASSERT_TRUE(once.Wait());
    // The latch opens inside the callback, before the worker has seen the result, so the armed
    // count is polled.
    EXPECT_TRUE(QuorixTest::waitUntil([] { return CNetTimer::ArmedCount() == 0; }));
    // A second, later timer proves the pool kept running past the old period.
    Latch later;
    h->onTimeout = [&](long) -> int64_t {
        later.CountDown();
        return -1;
    };
    h->SetTimer(50000);
    ASSERT_TRUE(later.Wait());
    EXPECT_EQ(1, fired.load());
    h->Close();
    EXPECT_TRUE(closed.Wait());
}

TEST_F(TimerTest, TimersOfAClosedHandlerAreDroppedWithoutCallback) {
    std::atomic<int> fired{0};
    Latch closed;
    auto* h = new TestHandler(0, &closed);
    h->onTimeout = [&](long) -> int64_t {
        ++fired;
        return 0;
    };
    h->SetTimer(30000);
    h->Close();
    ASSERT_TRUE(closed.Wait());
    EXPECT_TRUE(QuorixTest::waitUntil([] { return CNetTimer::ArmedCount() == 0; }));
    EXPECT_EQ(0, fired.load());
}

TEST_F(TimerTest, ManyTimersWithOneDeadlineFireInOneRound) {
    constexpr int kTimers = 200;
    Firings all;
    Latch done(kTimers);
    Latch closed;
    auto* h = new TestHandler(0, &closed);
    h->onTimeout = [&](long) -> int64_t {
        all.add();
        done.CountDown();
        return -1;
    };
    for (int i = 0; i < kTimers; ++i)
        h->SetTimer(100000);
    // Each callback stores its stamp before counting down, so all 200 are present once the latch
    // opens.
    ASSERT_TRUE(done.Wait());
    uint64_t lo = all.at.front(), hi = all.at.front();
    for (uint64_t t : all.at) {
        lo = std::min(lo, t);
        hi = std::max(hi, t);
    }
    EXPECT_LT(hi - lo, 50000u); // one expiry round, dispatched back to back
    h->Close();
    EXPECT_TRUE(closed.Wait());
}

TEST_F(TimerTest, SetTimerOnAClosingHandlerFails) {
    Latch closed;
    auto* h = new TestHandler(0, &closed);
    // The extra reference keeps the handler valid after Close, so that SetTimer can still be
    // called on it.
    h->AddRef();
    h->Close();
    EXPECT_EQ(-1, h->SetTimer(1000));
    h->DecRef();
    EXPECT_TRUE(closed.Wait());
}

// A pool leaves its slot before its workers stop: timers of handlers closed
// just before (still armed, their next expiry due while the pool goes) are
// dispatched by workers whose pool no slot names any more, and dropped
// without a callback.
TEST(TimerTeardown, ExpiriesDuringAPrivatePoolsDestructionAreDropped) {
    ASSERT_EQ(0, Darazad::Quorix::CNetThread::CreateThreadPool(0x80000000u | 2u, false));
    for (int round = 0; round < 100; ++round) {
        const int slot = Darazad::Quorix::CNetThread::CreatePrivatePool(0x80000000u | 2u, false);
        ASSERT_GT(slot, 0);
        constexpr int kTimers = 200;
        Latch closed(kTimers);
        for (int i = 0; i < kTimers; ++i) {
            auto* h = new TestHandler(slot, &closed);
            h->onTimeout = [](long) -> int64_t { return 0; };
            // Deadlines run from 3 ms to 12.95 ms in steps of 50 microseconds.
            h->SetTimer(3000 + 50 * i); // expiring all through the destruction
            h->Close();
        }
        ASSERT_TRUE(closed.Wait());
        EXPECT_EQ(0, Darazad::Quorix::CNetThread::DestroyPrivatePool(slot));
    }
    EXPECT_EQ(0, Darazad::Quorix::CNetThread::DestroyThreadPool());
}
