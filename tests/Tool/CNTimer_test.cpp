#include "support/StreamTestKit.h"

#include <Quorix/CNTimer.h>
#include <Quorix/CNTimerEvent.h>

#include <Darazad/Ostra/Time.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

using namespace Darazad::Quorix;
using MediaTest::WaitGone;
using QuorixTest::LogCapture;
using QuorixTest::waitUntil;

namespace {

uint64_t Now() { return Darazad::Ostra::CTime::getCurrentMicroSecond(); }

// What a test sees of one event; it outlives the event.
struct Probe {
    std::atomic<int> calls{0};
    std::atomic<bool> closed{false};
    std::function<void(int call)> onCall; // set before the event starts
    mutable std::mutex mutex;
    std::vector<uint64_t> times; // us, one per call

    std::vector<uint64_t> Times() const {
        std::lock_guard<std::mutex> l(mutex);
        return times;
    }
    bool WaitCalls(int n, std::chrono::milliseconds limit = std::chrono::seconds(20)) const {
        return waitUntil([&] { return calls.load() >= n; }, limit);
    }
    bool WaitClosed() const {
        return waitUntil([&] { return closed.load(); });
    }
};

// Shares its probe with the test, so that a failed test's early return
// leaves nothing dangling.
class Event : public CNTimerEvent {
public:
    explicit Event(std::shared_ptr<Probe> probe) : m_probe(std::move(probe)) {}

    int handle_timer_event() override {
        int n = ++m_probe->calls;
        {
            std::lock_guard<std::mutex> l(m_probe->mutex);
            m_probe->times.push_back(Now());
        }
        if (m_probe->onCall)
            m_probe->onCall(n);
        return 0;
    }
    int handle_close(CNetHandler*) override {
        std::shared_ptr<Probe> p = m_probe;
        delete this;
        p->closed = true;
        return 0;
    }

private:
    std::shared_ptr<Probe> m_probe;
};

using UserTimerTest = QuorixTest::PoolFixture;

// Closes the timer and waits until it and its events are gone.
void CloseTimer(CNTimer* timer, std::initializer_list<std::shared_ptr<Probe>> events) {
    const long id = timer->GetID();
    timer->Close();
    EXPECT_TRUE(WaitGone(id));
    for (const std::shared_ptr<Probe>& p : events)
        EXPECT_TRUE(p->WaitClosed());
}

// A 20 ms timer whose callbacks take 0 to 9 ms keeps its average period over
// 10 s within 1 %; a 500 us timer meanwhile never ticks faster than every
// 2 ms.
TEST_F(UserTimerTest, FixedGridKeepsTheAveragePeriod) {
    CNTimer* timer = CNTimer::Create(20000);
    CNTimer* fast = CNTimer::Create(500);
    ASSERT_NE(nullptr, timer);
    ASSERT_NE(nullptr, fast);
    auto slow_probe = std::make_shared<Probe>();
    auto fast_probe = std::make_shared<Probe>();
    slow_probe->onCall = [seed = 12345u](int) mutable {
        seed = seed * 1103515245u + 12345u;
        std::this_thread::sleep_for(std::chrono::microseconds((seed >> 16) % 10000));
    };
    Event* e = new Event(slow_probe);
    Event* f = new Event(fast_probe);
    ASSERT_EQ(0, timer->PushTimerEvent(e));
    ASSERT_EQ(0, fast->PushTimerEvent(f));
    ASSERT_EQ(0, e->Start());
    ASSERT_EQ(0, f->Start());
    ASSERT_TRUE(slow_probe->WaitCalls(501, std::chrono::seconds(40)));
    CloseTimer(timer, {slow_probe});
    CloseTimer(fast, {fast_probe});

    std::vector<uint64_t> t = slow_probe->Times();
    EXPECT_NEAR(20000.0, static_cast<double>(t[500] - t[0]) / 500.0, 200.0);
    std::vector<uint64_t> ft = fast_probe->Times();
    ASSERT_GT(ft.size(), 100u);
    const double fast_mean = static_cast<double>(ft.back() - ft.front()) / static_cast<double>(ft.size() - 1);
    EXPECT_GE(fast_mean, 2000.0);
    // The pool's wait wakes for the deadline itself: no poll of a few ms
    // stretches the shortest interval.
    EXPECT_LT(fast_mean, 3000.0);
}

TEST_F(UserTimerTest, StateErrorsAreLoggedAndChangeNothing) {
    {
        LogCapture log;
        EXPECT_EQ(nullptr, CNTimer::Create(0));
        EXPECT_TRUE(log.contains("Create failed! Invalid parameter, period:0"));
    }
    CNTimer* timer = CNTimer::Create(20000);
    auto once = std::make_shared<Probe>();
    auto control = std::make_shared<Probe>();
    auto unpushed = std::make_shared<Probe>();
    Event* twice = new Event(once);
    Event* c = new Event(control);
    Event* u = new Event(unpushed);
    ASSERT_EQ(0, timer->PushTimerEvent(twice));
    ASSERT_EQ(0, timer->PushTimerEvent(c));
    struct Case {
        const char* name;
        std::function<int()> call;
        const char* line;
    };
    const Case cases[] = {
        {"push twice", [&] { return timer->PushTimerEvent(twice); }, "this timer event already started!"},
        {"push null", [&] { return timer->PushTimerEvent(nullptr); }, "PushTimerEvent failed! Invalid parameter"},
        {"start unpushed", [&] { return u->Start(); }, "this timer event not ready for start!"},
        {"stop pushed", [&] { return twice->Stop(); }, "Can't stop a timer event not in running state!"},
        {"start running",
         [&] {
             EXPECT_EQ(0, twice->Start());
             return twice->Start();
         },
         "this timer event already started!"},
    };
    for (const Case& k : cases) {
        LogCapture log;
        EXPECT_EQ(-1, k.call()) << k.name;
        EXPECT_TRUE(log.contains(k.line)) << k.name;
    }
    // Pushed once: called once per tick, like the event behind it.
    ASSERT_EQ(0, c->Start());
    ASSERT_TRUE(control->WaitCalls(1));
    const int once_from = once->calls.load();
    const int control_from = control->calls.load();
    ASSERT_TRUE(control->WaitCalls(control_from + 20));
    EXPECT_NEAR(control->calls.load() - control_from, once->calls.load() - once_from, 1);
    EXPECT_EQ(0, unpushed->calls.load());
    u->Close(); // never pushed: closed at once
    EXPECT_TRUE(unpushed->WaitClosed());
    CloseTimer(timer, {once, control});
}

// Events pushed but not started, stopped, closed from outside or from their
// own callback are not called again; closed events are retired within a
// second; an event pushed from a callback joins the same timer; closing the
// timer closes the events still on it.
TEST_F(UserTimerTest, StoppedAndClosedEventsAreNeverCalledAgain) {
    CNTimer* timer = CNTimer::Create(20000);
    auto idle = std::make_shared<Probe>();
    auto stopped = std::make_shared<Probe>();
    auto outside = std::make_shared<Probe>();
    auto self = std::make_shared<Probe>();
    auto control = std::make_shared<Probe>();
    auto late = std::make_shared<Probe>();
    Event* i = new Event(idle);
    Event* s = new Event(stopped);
    Event* o = new Event(outside);
    Event* own = new Event(self);
    Event* c = new Event(control);
    Event* l = new Event(late);
    self->onCall = [own](int n) {
        if (n == 3)
            own->Close();
    };
    control->onCall = [timer, l](int n) {
        if (n == 5) {
            EXPECT_EQ(0, timer->PushTimerEvent(l));
            EXPECT_EQ(0, l->Start());
        }
    };
    for (Event* e : {i, s, o, own, c})
        ASSERT_EQ(0, timer->PushTimerEvent(e));
    for (Event* e : {s, o, own, c})
        ASSERT_EQ(0, e->Start());
    ASSERT_TRUE(stopped->WaitCalls(5));
    ASSERT_TRUE(outside->WaitCalls(5));
    ASSERT_EQ(0, s->Stop());
    const uint64_t closed_at = Now();
    o->Close();
    // A call under way may still finish; after two more ticks none starts.
    ASSERT_TRUE(control->WaitCalls(control->calls.load() + 2));
    const int stopped_calls = stopped->calls.load();
    const int outside_calls = outside->calls.load();
    ASSERT_TRUE(outside->WaitClosed());
    EXPECT_LT(Now() - closed_at, 1500000u);
    ASSERT_TRUE(self->WaitClosed());
    ASSERT_TRUE(late->WaitCalls(5));
    ASSERT_TRUE(control->WaitCalls(control->calls.load() + 10));
    EXPECT_EQ(stopped_calls, stopped->calls.load());
    EXPECT_EQ(outside_calls, outside->calls.load());
    EXPECT_EQ(3, self->calls.load());
    EXPECT_EQ(0, idle->calls.load());
    // Started again, the stopped event runs on.
    ASSERT_EQ(0, s->Start());
    ASSERT_TRUE(stopped->WaitCalls(stopped_calls + 3));
    CloseTimer(timer, {idle, stopped, control, late});
}

// After a callback held the timer for longer than 20 periods the next
// interval is one period; a shorter hold is caught up with quick ticks.
TEST_F(UserTimerTest, LongStallRebasesShortStallCatchesUp) {
    struct Case {
        int stall_ms;
        bool burst;
    };
    for (const Case k : {Case{250, true}, Case{700, false}}) {
        SCOPED_TRACE(k.stall_ms);
        CNTimer* timer = CNTimer::Create(20000);
        auto p = std::make_shared<Probe>();
        auto stall_end = std::make_shared<std::atomic<uint64_t>>(0); // shared with the callback
        p->onCall = [stall_end, k](int n) {
            if (n == 10) {
                std::this_thread::sleep_for(std::chrono::milliseconds(k.stall_ms));
                *stall_end = Now();
            }
        };
        Event* e = new Event(p);
        ASSERT_EQ(0, timer->PushTimerEvent(e));
        ASSERT_EQ(0, e->Start());
        ASSERT_TRUE(waitUntil([&] { return stall_end->load() != 0; }));
        const uint64_t end = stall_end->load();
        ASSERT_TRUE(waitUntil([&] { return p->Times().back() > end + 150000; }));
        CloseTimer(timer, {p});
        int within_100ms = 0;
        for (uint64_t t : p->Times())
            within_100ms += t > end && t <= end + 100000;
        if (k.burst)
            EXPECT_GE(within_100ms, 9);
        else
            EXPECT_LE(within_100ms, 7);
    }
}

} // namespace
