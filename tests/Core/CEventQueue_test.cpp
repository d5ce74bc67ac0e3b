// The main queue on its own: records appended without the lock and under it
// come out in append order, none is lost, and a worker that goes idle while
// records are being pushed is either told to come (a wake) or takes them.
#include "Core/CEventQueue.h"

#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

using namespace Darazad::Quorix;

namespace {

// Stands in for the epoll set's wake channel: each wake lets one idle taker
// return from its wait.
class WakeChannel {
public:
    void Signal() {
        std::lock_guard<std::mutex> l(m_mutex);
        ++m_signals;
        m_cv.notify_one();
    }
    void Wait() {
        std::unique_lock<std::mutex> l(m_mutex);
        m_cv.wait(l, [&] { return m_signals > 0; });
        --m_signals;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    int m_signals = 0;
};

// Yields until `count` reaches `target` (hand-offs take microseconds, so
// the test kit's waitUntil, polling every 2 ms, would make a paced run
// crawl); false after 20 s.
bool caught_up(const std::atomic<int>& count, int target) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (count.load() < target) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::yield();
    }
    return true;
}

// Stays busy for `cycles` of the queue's clock, as a callback would.
void busy_for(uint64_t cycles) {
    const uint64_t start = CEventQueue::Stamp();
    while (CEventQueue::Stamp() - start < cycles) {
    }
}

// A spread of values below `range` for the steps n of a run.
uint64_t vary(int n, unsigned range) { return (static_cast<uint64_t>(n) * 2654435761u) % range; }

// Appends `ops` in one thread: 'p' one record by Push, 'c' a chain of two
// by AppendChain, 'n' one record without a wake decision. Each record
// carries its append position in m_attach.
struct OrderCase {
    const char* ops;
};

class QueueOrder : public ::testing::TestWithParam<OrderCase> {};

TEST_P(QueueOrder, RecordsComeOutInAppendOrderWhateverWayTheyWentIn) {
    CEventQueue q;
    std::vector<std::unique_ptr<SEvent>> recs;
    auto make = [&] {
        recs.push_back(std::make_unique<SEvent>());
        recs.back()->m_attach = static_cast<int64_t>(recs.size() - 1);
        return recs.back().get();
    };
    for (const char* op = GetParam().ops; *op; ++op) {
        if (*op == 'p') {
            (void)q.Push(make());
        } else if (*op == 'c') {
            SEvent* a = make();
            SEvent* b = make();
            a->m_next = b;
            (void)q.AppendChain(a, b, 2);
        } else {
            q.AppendOneNoPost(make());
        }
    }
    ASSERT_EQ(recs.size(), q.Size());
    // The first half one by one, the rest in one go.
    const size_t half = recs.size() / 2;
    for (size_t i = 0; i < half; ++i) {
        SEvent* ev = q.TakeIfAny();
        ASSERT_NE(nullptr, ev);
        EXPECT_EQ(static_cast<int64_t>(i), ev->m_attach);
        EXPECT_EQ(nullptr, ev->m_next);
    }
    size_t next = half;
    for (SEvent* ev = q.TakeAll(); ev; ev = ev->m_next)
        EXPECT_EQ(static_cast<int64_t>(next++), ev->m_attach);
    EXPECT_EQ(recs.size(), next);
    EXPECT_EQ(0u, q.Size());
    EXPECT_EQ(nullptr, q.TakeIfAny());
}

INSTANTIATE_TEST_SUITE_P(Sequences, QueueOrder,
                         ::testing::Values(OrderCase{"pppp"}, OrderCase{"pcp"}, OrderCase{"cpcpp"}, OrderCase{"pnpcnp"},
                                           OrderCase{"nnpp"}, OrderCase{"ppcc"}));

// Posters append concurrently (every `chain_every`-th append a chain of two
// under the lock, the rest one record each without it) while takers take as
// pool workers do: with the queue empty a taker waits for a wake, and
// whoever is told to wake one signals the channel. A lost wake leaves a
// taker asleep with records queued, and the count of taken records stops.
// A paced poster waits until its last `burst` records were taken before it
// appends more, so every burst meets takers on their way to idle. With
// `jitter` the records are costly socket records (a taker stays busy for a
// while on each, as for a callback, and does not look for more before it
// goes idle), and after each record the taker waits a varying few cycles
// (up to `jitter`) before it takes again, so that the poster's next append
// lands at every point of the taker's way from its record to its wait.
struct FlowCase {
    int posters;
    int takers;
    int chain_every; // 0: single records only
    int burst;       // 0: as fast as possible
    unsigned jitter = 0;
};

class QueueFlow : public ::testing::TestWithParam<FlowCase> {};

TEST_P(QueueFlow, EveryRecordIsTakenOnceAndEachPostersOrderHolds) {
    const FlowCase c = GetParam();
    const int kPerPoster = c.burst && !c.jitter ? 4000 : 20000;
    const int total = c.posters * kPerPoster;
    std::unique_ptr<SEvent[]> recs(new SEvent[total]);
    std::unique_ptr<std::atomic<int>[]> seen(new std::atomic<int>[total]);
    for (int i = 0; i < total; ++i) {
        recs[i].m_sender = i / kPerPoster; // poster
        recs[i].m_attach = i % kPerPoster; // its sequence
        if (c.jitter)
            recs[i].m_key = 1; // a descriptor
        seen[i].store(0);
    }

    CEventQueue q;
    WakeChannel chan;
    std::atomic<bool> stop{false};
    std::atomic<int> taken{0};
    std::unique_ptr<std::atomic<int>[]> taken_of(new std::atomic<int>[c.posters]);
    for (int p = 0; p < c.posters; ++p)
        taken_of[p].store(0);
    std::atomic<bool> stranded{false};
    std::atomic<int> out_of_order{0};
    auto wake = [&](bool must) {
        if (must)
            chan.Signal();
    };

    std::vector<std::thread> takers;
    for (int t = 0; t < c.takers; ++t)
        takers.emplace_back([&] {
            CEventQueue::Taker me;
            std::vector<int64_t> last(static_cast<size_t>(c.posters), -1);
            while (!stop.load()) {
                const CEventQueue::Taken got = q.Take(me);
                wake(got.wake);
                if (!got.ev) {
                    chan.Wait();
                    q.Woken();
                    (void)q.SignalTaken(false);
                    continue;
                }
                for (SEvent* ev = got.ev; ev;) {
                    SEvent* next = ev == got.ev ? got.more : ev->m_next;
                    const int64_t poster = ev->m_sender;
                    // With one taker every poster's records arrive in its order.
                    if (c.takers == 1 && ev->m_attach <= last[static_cast<size_t>(poster)])
                        out_of_order.fetch_add(1);
                    last[static_cast<size_t>(poster)] = ev->m_attach;
                    seen[poster * kPerPoster + ev->m_attach].fetch_add(1);
                    if (c.jitter)
                        busy_for(2 * CEventQueue::kCheapCycles);
                    taken_of[poster].fetch_add(1);
                    const int n = taken.fetch_add(1);
                    if (c.jitter)
                        busy_for(vary(n, c.jitter));
                    ev = next;
                }
            }
        });

    std::vector<std::thread> posters;
    for (int p = 0; p < c.posters; ++p)
        posters.emplace_back([&, p] {
            SEvent* mine = &recs[p * kPerPoster];
            for (int i = 0; i < kPerPoster && !stranded.load();) {
                if (c.burst && i % c.burst == 0) {
                    if (!caught_up(taken_of[p], i)) {
                        stranded.store(true);
                        break;
                    }
                }
                if (c.chain_every && i % c.chain_every == 0 && i + 1 < kPerPoster) {
                    mine[i].m_next = &mine[i + 1];
                    wake(q.AppendChain(&mine[i], &mine[i + 1], 2));
                    i += 2;
                } else {
                    wake(q.Push(&mine[i]));
                    ++i;
                }
            }
        });
    for (auto& t : posters)
        t.join();

    EXPECT_FALSE(stranded.load()) << "a burst stayed queued with every taker idle";
    EXPECT_TRUE(QuorixTest::waitUntil([&] { return taken.load() >= total; }))
        << "taken " << taken.load() << " of " << total << ", queued " << q.Size();
    stop.store(true);
    for (int t = 0; t < c.takers; ++t)
        chan.Signal();
    for (auto& t : takers)
        t.join();

    EXPECT_EQ(total, taken.load());
    EXPECT_EQ(0, out_of_order.load());
    int twice = 0;
    for (int i = 0; i < total; ++i)
        twice += seen[i].load() != 1;
    EXPECT_EQ(0, twice);
    EXPECT_EQ(0u, q.Size());
}

INSTANTIATE_TEST_SUITE_P(Shapes, QueueFlow,
                         ::testing::Values(FlowCase{1, 1, 0, 0}, FlowCase{4, 1, 0, 0}, FlowCase{4, 1, 3, 0},
                                           FlowCase{1, 2, 0, 0}, FlowCase{4, 2, 0, 0}, FlowCase{3, 3, 5, 0},
                                           FlowCase{1, 1, 0, 1}, FlowCase{2, 2, 0, 1}, FlowCase{4, 2, 3, 4},
                                           FlowCase{1, 1, 0, 1, 1500}, FlowCase{2, 1, 3, 1, 1500}));

} // namespace

// With many records waiting, a worker whose last records were cheap takes a
// few at once; one whose last record took long (a socket callback's system
// calls) takes one at a time, so the rest are not held behind it while
// other workers may find the queue empty.
TEST(QueueBatch, OnlyAWorkerOfCheapRecordsTakesSeveral) {
    CEventQueue q;
    std::vector<SEvent> recs(20000);
    for (SEvent& r : recs)
        (void)q.Push(&r);
    CEventQueue::Taker me;
    auto take = [&] {
        CEventQueue::Taken t = q.Take(me);
        EXPECT_NE(nullptr, t.ev);
        unsigned int n = t.ev ? 1 : 0;
        for (SEvent* e = t.more; e; e = e->m_next)
            ++n;
        return n;
    };
    // Cheap: taken right after each other (a loaded machine may stretch
    // some takes, so several tries).
    bool batched = false;
    for (int i = 0; i < 10000 && !batched; ++i)
        batched = take() > 1;
    EXPECT_TRUE(batched);
    for (int i = 0; i < 5; ++i) {
        busy_for(CEventQueue::kStallCycles);
        EXPECT_EQ(1u, take());
    }
}
