// Record hand-off of the reactor spine: messages posted to a pool by 1, 2 and
// 4 threads and dispatched by its workers. Reports records per second.
#include "Core/CMessage.h"

#include <Quorix/CNetHandler.h>
#include <Quorix/CNetThread.h>

#include <Darazad/Ostra/Log.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

using namespace Darazad::Quorix;

namespace {

// Counts dispatched records and lets the benchmark thread wait until the handler has been closed.
class Sink : public CNetHandler {
public:
    // Workers add to it concurrently. Relaxed order suffices because only the total is compared
    // and no other data is published through it.
    std::atomic<long> received{0};
    int handle_message(long, unsigned int, long) override {
        received.fetch_add(1, std::memory_order_relaxed);
        return 0;
    }
    int handle_close(CNetHandler*) override {
        // Notifying under the lock keeps WaitClosed from returning, and the sink from being
        // deleted, before notify_all has finished.
        std::lock_guard<std::mutex> l(m);
        closed = true;
        cv.notify_all();
        return 0;
    }
    void WaitClosed() {
        std::unique_lock<std::mutex> l(m);
        cv.wait(l, [&] { return closed; });
    }

private:
    std::mutex m;
    std::condition_variable cv;
    bool closed = false;
};

void BM_PostAndDispatch(benchmark::State& state) {
    const int posters = static_cast<int>(state.range(0));
    const unsigned int workers = static_cast<unsigned int>(state.range(1));
    constexpr long kPerPoster = 100000;
    Darazad::Ostra::setLogLevel(Darazad::Ostra::LOG_WARN);
    CNetThread::CreateThreadPool(0x80000000u | workers, false);
    auto* sink = new Sink;
    const long id = sink->GetID();
    long expected = 0;
    for (auto _ : state) {
        // The count is never reset, so the target accumulates: with 2 posters it is 200000 after
        // the first iteration and 400000 after the second.
        expected += posters * kPerPoster;
        std::vector<std::thread> threads;
        for (int p = 0; p < posters; ++p)
            threads.emplace_back([id] {
                for (long i = 0; i < kPerPoster; ++i)
                    CMessage::Notify(-1, id, 1, i, false);
            });
        for (auto& t : threads)
            t.join();
        // An iteration ends only when its last record has been dispatched, so the timing covers
        // both posting and handling.
        while (sink->received.load(std::memory_order_relaxed) < expected)
            std::this_thread::yield();
    }
    state.SetItemsProcessed(expected);
    state.counters["posters"] = posters;
    state.counters["workers"] = workers;
    // The order matters: the sink is deleted only after handle_close has run, and the pool that
    // dispatches to it goes last.
    sink->Close();
    sink->WaitClosed();
    delete sink;
    CNetThread::DestroyThreadPool();
}

} // namespace

// Real time is used because the work happens in poster and worker threads, not on the benchmark
// thread.
BENCHMARK(BM_PostAndDispatch)
    ->ArgNames({"posters", "workers"})
    ->Args({1, 2})
    ->Args({2, 2})
    ->Args({4, 2})
    ->Args({1, 4})
    ->Args({2, 4})
    ->Args({4, 4})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

BENCHMARK_MAIN();
