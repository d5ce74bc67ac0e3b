/*
 * Drives CTimer from the outside by giving it callbacks that report back through their one numeric
 * parameter, which carries the address of a struct on the test's stack. Most tests fill in a
 * Probe, start the timer with onTimer and poll the counters with waitUntil. The Probe's switches
 * make the callback block, stop its timer or start it again. Since the callback runs on another
 * thread, a Probe is declared before its timer and so destroyed after it. A second callback
 * deletes the timer it was called by.
 */
#include "support/LogCapture.h"

#include <Darazad/Ostra/Thread.h>
#include <Darazad/Ostra/Timer.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

using namespace Darazad::Ostra;
using QuorixTest::waitUntil;

namespace {

// What the callbacks of a test share; reached through the timer parameter.
struct Probe {
    CTimer* timer = nullptr;
    // Goes up at the start of a call, so calls == 3 means that the third call has begun, not that
    // it has ended.
    std::atomic<int> calls{0};
    std::atomic<unsigned long> last_param{0};
    std::atomic<unsigned long> thread{0};
    // The first call has number 1, so -1 matches no call and leaves the timer alone.
    int stop_at = -1;     // stop() from inside the call with this number
    int restart_up_to = 0; // once timer: start() again from inside until this many calls
    bool stop_and_wait = false;
    std::string thread_name;

    // Blocks the callback until opened.
    std::mutex mutex;
    std::condition_variable cv;
    // Open by default, so the wait in onTimer falls straight through unless a test shuts the gate
    // before starting the timer.
    bool gate_open = true;
    bool in_call = false;
    bool call_done = false;
};

unsigned long paramOf(Probe& p) { return reinterpret_cast<unsigned long>(&p); }

void onTimer(unsigned long param) {
    Probe& p = *reinterpret_cast<Probe*>(param);
    int n = ++p.calls;
    p.last_param = param;
    p.thread = CThread::getCurrentThreadID();
    {
        std::unique_lock<std::mutex> lock(p.mutex);
        CThreadManager::instance().getThreadNameByID(CThread::getCurrentThreadID(), p.thread_name);
        p.in_call = true;
        p.cv.notify_all();
        // Waiting releases the mutex, which lets the test look at in_call and open the gate while
        // the callback is held here.
        p.cv.wait(lock, [&] { return p.gate_open; });
    }
    if (n == p.stop_at) {
        if (p.stop_and_wait)
            p.timer->stopAndWait(); // must not wait for itself
        else
            p.timer->stop();
    }
    // With a limit of 4, calls 1, 2 and 3 each start the timer again and call 4 does not.
    if (n < p.restart_up_to) {
        EXPECT_TRUE(p.timer->start(onTimer, 0, 0, param));
    }
    std::lock_guard<std::mutex> lock(p.mutex);
    p.in_call = false;
    p.call_done = true;
    p.cv.notify_all();
}

TEST(TimerTest, OnceRunsOnceOnItsNamedThread) {
    Probe p; // outlives the timer and its last call
    CTimer timer("OnceTimerWithALongName");
    p.timer = &timer;
    ASSERT_TRUE(timer.start(onTimer, 10, 0, paramOf(p)));
    ASSERT_TRUE(waitUntil([&] { return p.calls == 1 && !timer.isRunning(); }));
    // isRunning() can turn false while the call is still finishing. Waiting for its end makes it
    // sound to read thread_name, a plain string, without the mutex.
    timer.stopAndWait();
    EXPECT_EQ(p.calls, 1);
    EXPECT_EQ(p.last_param.load(), paramOf(p));
    EXPECT_NE(p.thread.load(), CThread::getCurrentThreadID());
    EXPECT_EQ(p.thread_name, "OnceTimerWithALongName");

    // Fired once timers can be started again.
    ASSERT_TRUE(timer.start(onTimer, 0, 0, paramOf(p)));
    ASSERT_TRUE(waitUntil([&] { return p.calls == 2; }));
}

TEST(TimerTest, PeriodicRunsUntilStopped) {
    Probe p; // outlives the timer and its last call
    CTimer timer("periodic");
    p.timer = &timer;
    ASSERT_TRUE(timer.start(onTimer, 0, 2, paramOf(p)));
    EXPECT_TRUE(timer.isRunning());
    EXPECT_FALSE(timer.start(onTimer, 0, 2, paramOf(p))); // already running
    ASSERT_TRUE(waitUntil([&] { return p.calls >= 5; }));
    EXPECT_TRUE(timer.isRunning());
    timer.stopAndWait();
    EXPECT_FALSE(timer.isRunning());
    // Taken after stopAndWait, so a higher count later on would mean a call that began after the
    // stop.
    int calls = p.calls;
    {
        std::lock_guard<std::mutex> lock(p.mutex);
        EXPECT_FALSE(p.in_call);
    }
    CThread::sleep(30); // a stopped timer stays quiet
    EXPECT_EQ(p.calls, calls);
}

TEST(TimerTest, RejectsAnEmptyCallback) {
    CTimer timer("empty");
    EXPECT_FALSE(timer.start(nullptr, 0, 0, 0));
    EXPECT_FALSE(timer.isRunning());
}

TEST(TimerTest, StopFromInsideTheCallback) {
    for (bool and_wait : {false, true}) {
        SCOPED_TRACE(and_wait ? "stopAndWait" : "stop");
        Probe p; // outlives the timer and its last call
        CTimer timer("stop inside");
        p.timer = &timer;
        p.stop_at = 3;
        p.stop_and_wait = and_wait;
        ASSERT_TRUE(timer.start(onTimer, 0, 1, paramOf(p)));
        ASSERT_TRUE(waitUntil([&] { return !timer.isRunning(); }));
        timer.stopAndWait();
        EXPECT_EQ(p.calls, 3);
        // And the timer is usable again.
        ASSERT_TRUE(timer.start(onTimer, 0, 0, paramOf(p)));
        // stop_at is still 3, so the fourth call runs through without stopping anything.
        ASSERT_TRUE(waitUntil([&] { return p.calls == 4; }));
    }
}

TEST(TimerTest, OnceCallbackMayStartItsTimerAgain) {
    Probe p; // outlives the timer and its last call
    CTimer timer("restart");
    p.timer = &timer;
    p.restart_up_to = 4;
    ASSERT_TRUE(timer.start(onTimer, 0, 0, paramOf(p)));
    ASSERT_TRUE(waitUntil([&] { return p.calls == 4 && !timer.isRunning(); }));
}

TEST(TimerTest, StopAndWaitWaitsForTheCallInProgress) {
    Probe p; // outlives the timer and its last call
    CTimer timer("wait call");
    p.timer = &timer;
    p.gate_open = false;
    ASSERT_TRUE(timer.start(onTimer, 0, 1, paramOf(p)));
    {
        std::unique_lock<std::mutex> lock(p.mutex);
        ASSERT_TRUE(p.cv.wait_for(lock, std::chrono::seconds(20), [&] { return p.in_call; }));
    }
    std::atomic<bool> returned{false};
    std::thread stopper([&] {
        timer.stopAndWait();
        std::lock_guard<std::mutex> lock(p.mutex);
        EXPECT_TRUE(p.call_done); // the call had ended before stopAndWait returned
        returned = true;
    });
    // The timer counts as stopped from the request on, even though its callback is still held at
    // the gate.
    ASSERT_TRUE(waitUntil([&] { return !timer.isRunning(); })); // stopped at once
    EXPECT_FALSE(returned);
    {
        std::lock_guard<std::mutex> lock(p.mutex);
        p.gate_open = true;
        p.cv.notify_all();
    }
    stopper.join();
    EXPECT_TRUE(returned);
    // The period is 1 and the gate was shut for much longer, yet no second call follows the
    // blocked one.
    EXPECT_EQ(p.calls, 1);
}

TEST(TimerTest, DestructorStopsAPendingTimer) {
    Probe p;
    {
        CTimer timer("pending");
        p.timer = &timer;
        // The delay is far longer than the test, so leaving the scope destroys the timer while its
        // first call is still to come.
        ASSERT_TRUE(timer.start(onTimer, 60 * 60 * 1000, 0, paramOf(p)));
    }
    EXPECT_EQ(p.calls, 0);
}

struct SelfDelete {
    CTimer* timer = nullptr;
    std::atomic<bool> deleted{false};
};

void deleteOwnTimer(unsigned long param) {
    auto* s = reinterpret_cast<SelfDelete*>(param);
    // The SelfDelete object belongs to the test, not to the timer, so it can still be written
    // after this line.
    delete s->timer;
    s->deleted = true;
}

TEST(TimerTest, CallbackMayDeleteItsTimer) {
    SelfDelete s;
    s.timer = new CTimer("self delete timer");
    ASSERT_TRUE(s.timer->start(deleteOwnTimer, 0, 0, reinterpret_cast<unsigned long>(&s)));
    ASSERT_TRUE(waitUntil([&] { return s.deleted.load(); }));
    // Its thread ends on its own.
    ASSERT_TRUE(waitUntil([] {
        // A thread may end between the listing and the name query, so a name counts only if the
        // query succeeds.
        for (unsigned long id : CThreadManager::instance().getThreadIDs()) {
            std::string name;
            if (CThreadManager::instance().getThreadNameByID(id, name) && name == "self delete timer")
                return false;
        }
        return true;
    }));
}

} // namespace
