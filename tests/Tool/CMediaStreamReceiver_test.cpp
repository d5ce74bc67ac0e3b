#include "Ostra/Processors.h"
#include "support/StreamTestKit.h"

#include <Quorix/CMediaStreamReceiver.h>
#include <Quorix/Types.h>

#include <Darazad/Ostra/Thread.h>
#include <Darazad/Ostra/Time.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <map>
#include <pthread.h>
#include <sched.h>
#include <set>
#include <thread>

using namespace Darazad::Quorix;
using MediaTest::Inbox;
using QuorixTest::LogCapture;
using QuorixTest::waitUntil;

namespace {

constexpr int64_t kPeriod = 20000; // us, ticks of modes 0 and 1
constexpr int64_t kItem = 40000;   // us, media time between paced items

uint64_t Now() { return Darazad::Ostra::CTime::getCurrentMicroSecond(); }

// The processors the calling thread may run on, as many as its cgroup's CPU
// quota lets it keep busy: one receiver thread each.
std::vector<int> AllowedCpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    EXPECT_EQ(0, sched_getaffinity(0, sizeof set, &set));
    std::vector<int> cpus;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (CPU_ISSET(cpu, &set))
            cpus.push_back(cpu);
    }
    const unsigned int quota = Darazad::Ostra::cgroupQuotaProcessors();
    if (quota != 0 && quota < cpus.size())
        cpus.resize(quota);
    return cpus;
}

// One receiver whose callbacks are set by the test; it records each call's
// thread and time and deletes itself when its handler is released.
class Receiver : public CMediaStreamReceiver {
public:
    struct Call {
        unsigned long tid;
        uint64_t at; // us
    };

    explicit Receiver(std::atomic<int>* closed) : m_closed(closed) {}

    std::function<int()> onInput;
    std::function<int64_t()> onPassive;
    std::function<int()> onWrite;

    int handle_stream_input() override { return Record(onInput ? onInput() : 0); }
    int64_t handle_passive_input() override { return Record(onPassive ? onPassive() : 0); }
    int handle_stream_write() override { return Record(onWrite ? onWrite() : 0); }
    int handle_close(CNetHandler*) override {
        std::atomic<int>* closed = m_closed;
        delete this;
        ++*closed;
        return 0;
    }

    std::vector<Call> Calls() const {
        std::lock_guard<std::mutex> l(m_mutex);
        return m_calls;
    }
    size_t CallCount() const {
        std::lock_guard<std::mutex> l(m_mutex);
        return m_calls.size();
    }
    bool WaitCalls(size_t n) const {
        return waitUntil([&] { return CallCount() >= n; });
    }

private:
    template <typename T>
    T Record(T result) {
        std::lock_guard<std::mutex> l(m_mutex);
        m_calls.push_back({Darazad::Ostra::CThread::getCurrentThreadID(), Now()});
        return result;
    }

    std::atomic<int>* m_closed;
    mutable std::mutex m_mutex;
    std::vector<Call> m_calls;
};

class ReceiverTest : public QuorixTest::PoolFixture {
protected:
    void SetUp() override {
        PoolFixture::SetUp();
        inbox = new Inbox(&inboxClosed);
    }
    void TearDown() override {
        CloseStarted();
        inbox->Close();
        EXPECT_TRUE(inboxClosed.Wait());
        PoolFixture::TearDown();
    }

    // A receiver in `mode`, closed by TearDown unless the test closes it.
    Receiver* Add(CMediaStreamReceiver::receiver_mode mode, bool closed_by_test = false) {
        Receiver* r = new Receiver(closed_by_test ? &testClosed : &startedClosed);
        EXPECT_EQ(0, r->SetReceiveMode(mode));
        r->WaitException(inbox->GetID());
        if (!closed_by_test)
            started.push_back(r);
        return r;
    }
    // Closes the receivers of Add and waits until all have ended.
    void CloseStarted() {
        for (Receiver* r : started)
            r->Close();
        EXPECT_TRUE(waitUntil([&] { return startedClosed.load() == static_cast<int>(started.size()); }));
        started.clear();
        startedClosed = 0;
    }
    bool WaitTestClosed(int n = 1) {
        return waitUntil([&] { return testClosed.load() >= n; });
    }

    std::atomic<int> startedClosed{0};
    std::atomic<int> testClosed{0};
    QuorixTest::Latch inboxClosed;
    Inbox* inbox = nullptr;
    std::vector<Receiver*> started;
};

TEST_F(ReceiverTest, RefusedCallsChangeNothing) {
    struct Case {
        const char* name;
        std::function<int(Receiver*)> call;
        const char* line;
    };
    const Case cases[] = {
        {"rate too small", [](Receiver* r) { return r->StartReceive(0, 0.00005f); },
         "StartReceive failed! Invalid parameter, fast_start_ts:0, rate:0.000050"},
        {"negative head start", [](Receiver* r) { return r->StartReceive(-1, 1.0f); },
         "StartReceive failed! Invalid parameter, fast_start_ts:-1, rate:1.000000"},
        {"mode 3", [](Receiver* r) { return r->SetReceiveMode(static_cast<CMediaStreamReceiver::receiver_mode>(3)); },
         "SetReceiveMode failed! Invalid parameter!"},
        {"stop before start", [](Receiver* r) { return r->StopReceive(); },
         "Can't stop a receiver not in running state!"},
        {"positive exception receiver",
         [](Receiver* r) {
             r->WaitException(7);
             return -1;
         },
         "CMediaStreamReceiver::WaitException, invalid receiver id: 7"},
        {"frame rate", [](Receiver* r) { return r->SetFrameRate(25); }, "SetFrameRate is discarded!!"},
    };
    Receiver* r = Add(CMediaStreamReceiver::MODE_INPUT, true);
    for (const Case& c : cases) {
        LogCapture log;
        EXPECT_EQ(-1, c.call(r)) << c.name;
        EXPECT_TRUE(log.contains(c.line)) << c.name;
    }
    // Still never started: Close ends it at once, with message 5 and no call.
    const long id = r->GetID();
    r->Close();
    EXPECT_TRUE(WaitTestClosed());
    ASSERT_TRUE(inbox->WaitCount(MSG_RECEIVER_REMOVED, 1));
    EXPECT_EQ(id, inbox->Messages().back().sender);
    EXPECT_EQ(0u, inbox->Count(MSG_FAILURE));
}

// Paced playback of 40 ms items for 10 s at rates 1 and 2, with and without a
// head start (which only a rate of 1 uses), all at once. An item follows the
// previous one when the scaled wall clock has come within one tick of the
// previous item's media time; so, measured from the first item, each item
// goes out a constant lead ahead of its media time (the head start plus one
// to two ticks for 40 ms items at rate 1, up to one tick at rate 2), and the
// lead must neither drift nor scatter.
TEST_F(ReceiverTest, PacedPlaybackKeepsToTheMediaTimes) {
    struct Case {
        float rate;
        int64_t head_start;         // us
        int64_t lead_min, lead_max; // us
    };
    const Case cases[] = {
        {1.0f, 0, kPeriod, 2 * kPeriod},
        {2.0f, 0, 0, kPeriod},
        {1.0f, 400000, 400000 + kPeriod, 400000 + 2 * kPeriod},
        {2.0f, 400000, 0, kPeriod},
    };
    constexpr int64_t kSpan = 10000000; // us of scaled media time
    // Each thread of the group ticks on its grid before the paced receivers
    // join, so that their first item comes on a grid tick.
    std::vector<Receiver*> witnesses;
    for (size_t i = 0; i < AllowedCpus().size(); ++i) {
        witnesses.push_back(Add(CMediaStreamReceiver::MODE_INPUT));
        ASSERT_EQ(0, witnesses.back()->StartReceive(0, 1.0f));
    }
    for (Receiver* w : witnesses)
        ASSERT_TRUE(w->WaitCalls(10));

    struct Run {
        Receiver* receiver;
        std::atomic<int64_t> items{0};
        std::atomic<bool> done{false};
    };
    // Shared with the callbacks, which may outlive a failed test's body.
    std::vector<std::shared_ptr<Run>> runs;
    for (const Case& c : cases) {
        runs.push_back(std::make_shared<Run>());
        std::shared_ptr<Run> run = runs.back();
        run->receiver = Add(CMediaStreamReceiver::MODE_PASSIVE);
        const float rate = c.rate;
        run->receiver->onPassive = [run, rate]() -> int64_t {
            int64_t n = ++run->items;
            // The first item is held half a tick, which puts the receiver's
            // clock between two ticks: the deliveries then stay clear of the
            // tick boundaries.
            if (n == 1)
                std::this_thread::sleep_for(std::chrono::microseconds(kPeriod / 2));
            if (static_cast<double>((n - 1) * kItem) / rate >= kSpan)
                run->done = true;
            return n * kItem;
        };
        ASSERT_EQ(0, run->receiver->StartReceive(c.head_start, c.rate));
        ASSERT_TRUE(run->receiver->WaitCalls(1));
    }
    for (auto& run : runs)
        ASSERT_TRUE(waitUntil([&] { return run->done.load(); }, std::chrono::seconds(40)));
    std::vector<std::vector<Receiver::Call>> all_calls;
    for (auto& run : runs)
        all_calls.push_back(run->receiver->Calls());

    for (size_t i = 0; i < runs.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(::testing::Message() << "rate " << c.rate << ", head start " << c.head_start);
        const std::vector<Receiver::Call>& calls = all_calls[i];
        // Calls record their return time; call k delivered media time k x 40 ms.
        std::vector<double> offset; // us: wall time minus scaled media time, from the first item
        std::vector<double> media;
        for (size_t k = 0; k < calls.size(); ++k) {
            double m = static_cast<double>(k * kItem) / c.rate;
            if (m > kSpan)
                break;
            offset.push_back(static_cast<double>(calls[k].at - calls[0].at) - m);
            media.push_back(m);
        }
        // Past the first second (start-up and head start), all of it.
        std::vector<double> steady;
        std::vector<double> early, late;
        for (size_t k = 0; k < offset.size(); ++k) {
            if (media[k] < 1e6)
                continue;
            steady.push_back(offset[k]);
            if (media[k] < 3e6)
                early.push_back(offset[k]);
            if (media[k] >= 8e6)
                late.push_back(offset[k]);
        }
        ASSERT_GT(steady.size(), 200u);
        std::vector<double> sorted = steady;
        std::sort(sorted.begin(), sorted.end());
        const double median = sorted[sorted.size() / 2];
        double scatter = 0;
        for (double o : steady)
            scatter += std::fabs(o - median);
        scatter /= static_cast<double>(steady.size());
        auto mean = [](const std::vector<double>& v) {
            double s = 0;
            for (double x : v)
                s += x;
            return s / static_cast<double>(v.size());
        };
        EXPECT_GE(median, -static_cast<double>(c.lead_max) - 3000.0);
        EXPECT_LE(median, -static_cast<double>(c.lead_min) + 3000.0);
        EXPECT_LT(scatter, 4000.0);
        EXPECT_NEAR(mean(early), mean(late), 4000.0);
    }
}

// A paced receiver that starts its thread anywhere in the clock's 100 ms
// cycle asks for each item no earlier than one tick before the media time
// of the item before it.
TEST_F(ReceiverTest, PacedReceiverNeverAsksEarlyAtAnyStartPhase) {
    constexpr int kCalls = 7;
    int closed = 0;
    for (int64_t phase : {5000, 25000, 45000, 65000, 85000}) {
        SCOPED_TRACE(::testing::Message() << "start " << phase / 1000 << " ms into the cycle");
        Receiver* r = Add(CMediaStreamReceiver::MODE_PASSIVE, true);
        auto items = std::make_shared<std::atomic<int64_t>>(0); // shared with the callback
        r->onPassive = [items]() -> int64_t { return ++*items * kItem; };
        // The receiver's thread is idle: its new run starts with this receiver.
        while (static_cast<int64_t>(Now() % 100000) / 2000 != phase / 2000)
            std::this_thread::yield();
        ASSERT_EQ(0, r->StartReceive(0, 1.0f));
        ASSERT_TRUE(r->WaitCalls(kCalls));
        const std::vector<Receiver::Call> calls = r->Calls();
        r->Close();
        ASSERT_TRUE(WaitTestClosed(++closed)); // its thread's run ends with it
        for (int k = 1; k < kCalls; ++k) {
            // Call k comes when the clock has reached item k - 1 (k - 1 items
            // after the first), within a tick; a little more late on a busy
            // machine.
            const int64_t since_first = static_cast<int64_t>(calls[k].at - calls[0].at);
            const int64_t due = (k - 1) * kItem;
            EXPECT_GE(since_first, due - kPeriod - 2000) << "call " << k;
            EXPECT_LE(since_first, due + kPeriod + 100000) << "call " << k;
        }
    }
}

TEST_F(ReceiverTest, ReceiversSpreadOverPinnedThreads) {
    const std::vector<int> cpus = AllowedCpus();
    const size_t n = cpus.size();
    struct Seen {
        unsigned long tid = 0;
        int cpus = 0; // processors in its affinity mask
        int cpu = -1;
        std::atomic<bool> set{false};
    };
    std::vector<std::shared_ptr<Seen>> seen; // shared with the callbacks
    std::vector<Receiver*> inputs;
    auto note = [](Seen* s) {
        if (s->set.load())
            return;
        cpu_set_t mask;
        CPU_ZERO(&mask);
        pthread_getaffinity_np(pthread_self(), sizeof mask, &mask);
        s->cpus = CPU_COUNT(&mask);
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
            if (CPU_ISSET(cpu, &mask))
                s->cpu = cpu;
        }
        s->tid = Darazad::Ostra::CThread::getCurrentThreadID();
        s->set = true;
    };
    for (size_t i = 0; i <= n + 1; ++i) {
        seen.push_back(std::make_shared<Seen>());
        std::shared_ptr<Seen> s = seen.back();
        Receiver* r = Add(i == n + 1 ? CMediaStreamReceiver::MODE_WRITE : CMediaStreamReceiver::MODE_INPUT);
        (i == n + 1 ? r->onWrite : r->onInput) = [s, note] {
            note(s.get());
            return 0;
        };
        ASSERT_EQ(0, r->StartReceive(0, 1.0f));
        inputs.push_back(r);
    }
    for (auto& s : seen)
        ASSERT_TRUE(waitUntil([&] { return s->set.load(); }));

    // n + 1 input receivers: one thread per processor, the first one twice.
    std::map<unsigned long, int> per_thread;
    std::set<int> pinned_to;
    for (size_t i = 0; i <= n; ++i) {
        ++per_thread[seen[i]->tid];
        EXPECT_EQ(1, seen[i]->cpus) << "receiver " << i;
        EXPECT_TRUE(std::count(cpus.begin(), cpus.end(), seen[i]->cpu)) << "receiver " << i;
        pinned_to.insert(seen[i]->cpu);
    }
    EXPECT_EQ(n, per_thread.size());
    EXPECT_EQ(2, per_thread[seen[0]->tid]);
    EXPECT_EQ(seen[0]->tid, seen[n]->tid);
    EXPECT_EQ(n, pinned_to.size());
    // The write receiver has a thread of its own group.
    EXPECT_EQ(0u, per_thread.count(seen[n + 1]->tid));
    for (unsigned long tid : {seen[0]->tid, seen[n + 1]->tid}) {
        std::string full;
        EXPECT_TRUE(Darazad::Ostra::CThreadManager::instance().getThreadNameByID(tid, full));
        EXPECT_EQ("stream_receiver_thread", full);
        std::ifstream comm("/proc/self/task/" + std::to_string(tid) + "/comm");
        std::string os_name;
        std::getline(comm, os_name);
        EXPECT_EQ("stream_receiver", os_name);
    }

    // Average periods past the start-up: 20 ms for input, 40 ms for write.
    struct Period {
        Receiver* r;
        double us;
    };
    for (const Period& p : {Period{inputs[0], 20000.0}, Period{inputs[n + 1], 40000.0}}) {
        const size_t from = 5;
        const size_t to = from + static_cast<size_t>(1200000 / p.us);
        ASSERT_TRUE(p.r->WaitCalls(to + 1));
        std::vector<Receiver::Call> calls = p.r->Calls();
        double avg = static_cast<double>(calls[to].at - calls[from].at) / static_cast<double>(to - from);
        EXPECT_NEAR(p.us, avg, p.us * 0.02);
    }
}

// With the calling thread restricted to one processor (as in a container
// granting fewer processors than the machine has), every receiver shares the
// one thread of its group, pinned to that processor.
TEST_F(ReceiverTest, RestrictedProcessorsGiveOneThread) {
    cpu_set_t saved;
    ASSERT_EQ(0, sched_getaffinity(0, sizeof saved, &saved));
    const int only = AllowedCpus().back();
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(only, &one);
    ASSERT_EQ(0, sched_setaffinity(0, sizeof one, &one));
    struct Seen {
        std::mutex m;
        std::set<unsigned long> tids;
        std::set<int> cpus;
    };
    auto seen = std::make_shared<Seen>(); // shared with the callbacks
    for (int i = 0; i < 3; ++i) {
        Receiver* r = Add(CMediaStreamReceiver::MODE_INPUT);
        r->onInput = [seen] {
            std::lock_guard<std::mutex> l(seen->m);
            seen->tids.insert(Darazad::Ostra::CThread::getCurrentThreadID());
            seen->cpus.insert(sched_getcpu());
            return 0;
        };
        EXPECT_EQ(0, r->StartReceive(0, 1.0f));
    }
    EXPECT_EQ(0, sched_setaffinity(0, sizeof saved, &saved));
    for (Receiver* r : started)
        ASSERT_TRUE(r->WaitCalls(3));
    std::lock_guard<std::mutex> l(seen->m);
    EXPECT_EQ(1u, seen->tids.size());
    EXPECT_EQ(std::set<int>{only}, seen->cpus);
}

TEST_F(ReceiverTest, StopAndResume) {
    Receiver* witness = Add(CMediaStreamReceiver::MODE_INPUT);
    Receiver* r = Add(CMediaStreamReceiver::MODE_INPUT);
    ASSERT_EQ(0, witness->StartReceive(0, 1.0f));
    ASSERT_EQ(0, r->StartReceive(0, 1.0f));
    ASSERT_TRUE(r->WaitCalls(5));
    {
        LogCapture log;
        EXPECT_EQ(-1, r->StartReceive(0, 1.0f));
        EXPECT_TRUE(log.contains("this receiver already started!"));
    }
    ASSERT_EQ(0, r->StopReceive());
    // A call under way when StopReceive returned may still finish; none
    // starts after the next few ticks.
    size_t w = witness->CallCount();
    ASSERT_TRUE(witness->WaitCalls(w + 3));
    const size_t stopped_at = r->CallCount();
    w = witness->CallCount();
    ASSERT_TRUE(witness->WaitCalls(w + 15));
    EXPECT_EQ(stopped_at, r->CallCount());
    {
        LogCapture log;
        EXPECT_EQ(-1, r->StopReceive());
        EXPECT_TRUE(log.contains("Can't stop a receiver not in running state!"));
    }
    // Resumed on the same thread.
    ASSERT_EQ(0, r->StartReceive(0, 1.0f));
    ASSERT_TRUE(r->WaitCalls(stopped_at + 5));
    std::vector<Receiver::Call> calls = r->Calls();
    EXPECT_EQ(calls.front().tid, calls.back().tid);
}

// A failing turn sends message 2 and the receiver goes on; Close from a
// callback is carried out on the thread's next tick, with message 5, and the
// receiver is never called again.
TEST_F(ReceiverTest, FailureAndCloseMessages) {
    Receiver* r = Add(CMediaStreamReceiver::MODE_INPUT, true);
    const long id = r->GetID();
    struct Seen {
        std::atomic<int> calls{0};
        std::atomic<bool> removed_before_next_tick{false};
        std::atomic<bool> called_after_close{false};
    };
    auto seen = std::make_shared<Seen>(); // shared with the callback
    Inbox* inbox_ = inbox;
    r->onInput = [seen, r, inbox_]() -> int {
        int n = ++seen->calls;
        if (n > 6)
            seen->called_after_close = true;
        if (n == 3)
            return -1;
        if (n == 6) {
            r->Close();
            // This thread removes it, and not before its next tick.
            seen->removed_before_next_tick = inbox_->Count(MSG_RECEIVER_REMOVED) != 0;
        }
        return 0;
    };
    ASSERT_EQ(0, r->StartReceive(0, 1.0f));
    ASSERT_TRUE(inbox->WaitCount(MSG_RECEIVER_REMOVED, 1));
    EXPECT_TRUE(WaitTestClosed());
    EXPECT_FALSE(seen->removed_before_next_tick.load());
    EXPECT_FALSE(seen->called_after_close.load());
    EXPECT_EQ(6, seen->calls.load());
    std::vector<Inbox::Msg> msgs = inbox->Messages();
    ASSERT_EQ(2u, msgs.size());
    EXPECT_EQ(MSG_FAILURE, msgs[0].type);
    EXPECT_EQ(MSG_RECEIVER_REMOVED, msgs[1].type);
    for (const Inbox::Msg& m : msgs) {
        EXPECT_EQ(id, m.sender);
        EXPECT_EQ(0, m.attach);
    }
}

// A thread that falls more than 20 ticks behind starts a fresh grid (aligned
// to 100 ms, so at most five ticks are caught up); a shorter delay is caught
// up with all the missed ticks in quick succession.
TEST_F(ReceiverTest, LongStallRebasesShortStallCatchesUp) {
    struct Case {
        int stall_ms;
        bool burst;
    };
    int closed = 0;
    for (const Case c : {Case{300, true}, Case{700, false}}) {
        SCOPED_TRACE(c.stall_ms);
        Receiver* r = Add(CMediaStreamReceiver::MODE_INPUT, true);
        struct Seen {
            std::atomic<int> n{0};
            std::atomic<uint64_t> stall_end{0};
        };
        auto seen = std::make_shared<Seen>(); // shared with the callback
        r->onInput = [seen, c] {
            if (++seen->n == 10) {
                std::this_thread::sleep_for(std::chrono::milliseconds(c.stall_ms));
                seen->stall_end = Now();
            }
            return 0;
        };
        ASSERT_EQ(0, r->StartReceive(0, 1.0f));
        ASSERT_TRUE(waitUntil([&] { return seen->stall_end.load() != 0; }));
        const uint64_t end = seen->stall_end.load();
        ASSERT_TRUE(waitUntil([&] {
            std::vector<Receiver::Call> calls = r->Calls();
            return calls.back().at > end + 150000;
        }));
        std::vector<Receiver::Call> calls = r->Calls();
        int within_50ms = 0;
        for (const Receiver::Call& call : calls)
            within_50ms += call.at > end && call.at <= end + 50000;
        if (c.burst)
            EXPECT_GE(within_50ms, 13);
        else
            EXPECT_LE(within_50ms, 9);
        r->Close();
        ASSERT_TRUE(WaitTestClosed(++closed));
    }
}

} // namespace
