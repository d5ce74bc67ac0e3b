// Cross-thread message hand-off: our Notify into a pool of exactly N workers
// against Boost.Asio's post on an io_context run by N threads, in one
// program, reported side by side with ratios.
//
// Two phases per case:
//   flood  - every sender thread posts its share as fast as it can; gives
//            messages per second, process CPU per message and the latency
//            (post to handler) of messages that waited in a growing queue;
//   paced  - every sender keeps one message in flight (posts, waits for the
//            handler to see it, posts the next); gives the hand-off latency
//            of an idle reactor, wake-up included.
//
//   bench_notify [--quick] [--reps R] [--rounds N] [--messages M] [--pings K]
//                [--case NwSsRr] [--only ours|asio]   (one case or library, e.g. to profile)
//
// --rounds N goes through all cases N times in turns (R runs of each case per
// round), so that a change of the machine's state over the run (load, where
// the scheduler puts the threads) hits every case alike; the figures are
// medians over all N x R runs and the flood table adds the range of ours.
#include "../common/BenchUtil.h"
#include "support/Latch.h"

#include <Quorix/CNetHandler.h>
#include <Quorix/CNetThread.h>

#include <Darazad/Ostra/Log.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <immintrin.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

using namespace Darazad::Quorix;
using bench::nowNs;

namespace {

struct alignas(64) PaddedCounter {
    std::atomic<long> v{0};
};

// What a receiver does with a message, the same for both libraries: the
// post-to-handler latency into this thread's histogram, then a count (flood)
// or an acknowledgement to the sender (paced).
struct Run {
    int senders = 1;
    int receivers = 1;
    long per_sender = 0;
    bool paced = false;
    std::vector<PaddedCounter> received;
    std::vector<PaddedCounter> acks;
    bench::ThreadHistograms latency;

    Run(int s, int r, long n, bool p) : senders(s), receivers(r), per_sender(n), paced(p), received(r), acks(s) {}

    void onMessage(int receiver, unsigned int sender, long posted_ns) {
        latency.local().add(static_cast<uint64_t>(nowNs() - posted_ns));
        if (paced)
            acks[sender].v.fetch_add(1, std::memory_order_release);
        else
            received[receiver].v.fetch_add(1, std::memory_order_relaxed);
    }
    long receivedTotal() const {
        long t = 0;
        for (auto& c : received)
            t += c.v.load(std::memory_order_relaxed);
        return t;
    }
};

struct Result {
    double msgs_per_s = 0;
    double cpu_ns_per_msg = 0;
    double p50_us = 0;
    double p99_us = 0;
};

Result summarise(Run& run, int64_t t0, int64_t t1, double cpu0, double cpu1) {
    const double total = static_cast<double>(run.per_sender) * run.senders;
    bench::Histogram h = run.latency.merged();
    Result r;
    r.msgs_per_s = total / (static_cast<double>(t1 - t0) / 1e9);
    r.cpu_ns_per_msg = (cpu1 - cpu0) * 1e9 / total;
    r.p50_us = static_cast<double>(h.quantile(0.50)) / 1e3;
    r.p99_us = static_cast<double>(h.quantile(0.99)) / 1e3;
    return r;
}

// Runs the senders, each calling post(sender, receiver_index, now) for its
// share, and waits until every message was handled.
template <class Post>
Result drive(Run& run, Post post) {
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int s = 0; s < run.senders; ++s) {
        threads.emplace_back([&, s] {
            while (!go.load(std::memory_order_acquire))
                _mm_pause();
            for (long i = 0; i < run.per_sender; ++i) {
                post(s, static_cast<int>((s + i) % run.receivers), nowNs());
                if (run.paced) {
                    while (run.acks[s].v.load(std::memory_order_acquire) <= i)
                        _mm_pause();
                }
            }
        });
    }
    const long total = run.per_sender * run.senders;
    const double cpu0 = bench::processCpuSeconds();
    const int64_t t0 = nowNs();
    go.store(true, std::memory_order_release);
    for (auto& t : threads)
        t.join();
    if (!run.paced) {
        while (run.receivedTotal() < total)
            std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    const int64_t t1 = nowNs();
    const double cpu1 = bench::processCpuSeconds();
    return summarise(run, t0, t1, cpu0, cpu1);
}

// --- ours ------------------------------------------------------------------

using QuorixTest::Latch;

class QReceiver : public CNetHandler {
public:
    QReceiver(Run& run, int index, Latch& closed) : m_run(run), m_index(index), m_closed(closed) {}
    int handle_message(long, unsigned int type, long attach) override {
        m_run.onMessage(m_index, type, attach);
        return 0;
    }
    int handle_close(CNetHandler*) override {
        m_closed.CountDown();
        return 0;
    }

private:
    Run& m_run;
    int m_index;
    Latch& m_closed;
};

class QSender : public CNetHandler {
public:
    explicit QSender(Latch& closed) : m_closed(closed) {}
    void Send(long receiver, unsigned int type, long attach) { Notify(receiver, type, attach); }
    int handle_close(CNetHandler*) override {
        m_closed.CountDown();
        return 0;
    }

private:
    Latch& m_closed;
};

Result runOurs(int workers, Run& run) {
    if (CNetThread::CreateThreadPool(0x80000000u | static_cast<unsigned int>(workers), false) != 0) {
        fprintf(stderr, "bench_notify: CreateThreadPool failed\n");
        exit(1);
    }
    Latch closed(run.receivers + run.senders);
    std::vector<QReceiver*> receivers;
    std::vector<long> ids;
    for (int r = 0; r < run.receivers; ++r) {
        receivers.push_back(new QReceiver(run, r, closed));
        ids.push_back(receivers.back()->GetID());
    }
    std::vector<QSender*> senders;
    for (int s = 0; s < run.senders; ++s)
        senders.push_back(new QSender(closed));

    Result res = drive(run, [&](int s, int r, int64_t t) {
        senders[static_cast<size_t>(s)]->Send(ids[static_cast<size_t>(r)], static_cast<unsigned int>(s), t);
    });

    for (auto* h : receivers)
        h->Close();
    for (auto* h : senders)
        h->Close();
    closed.WaitForever();
    for (auto* h : receivers)
        delete h;
    for (auto* h : senders)
        delete h;
    CNetThread::DestroyThreadPool();
    return res;
}

// --- Boost.Asio --------------------------------------------------------------

Result runAsio(int workers, Run& run) {
    boost::asio::io_context ctx(workers);
    auto guard = boost::asio::make_work_guard(ctx);
    std::vector<std::thread> threads;
    for (int i = 0; i < workers; ++i)
        threads.emplace_back([&] { ctx.run(); });

    Result res = drive(run, [&](int s, int r, int64_t t) {
        boost::asio::post(ctx, [&run, r, s, t] { run.onMessage(r, static_cast<unsigned int>(s), t); });
    });

    guard.reset();
    ctx.stop();
    for (auto& t : threads)
        t.join();
    return res;
}

// --- runner ------------------------------------------------------------------

struct Case {
    int workers, senders, receivers;
};

// Every run of one case, ours and Asio's.
struct Samples {
    std::vector<Result> ours, asio;
};

Result medianOf(const std::vector<Result>& rs) {
    std::vector<double> a, b, c, d;
    for (auto& r : rs) {
        a.push_back(r.msgs_per_s);
        b.push_back(r.cpu_ns_per_msg);
        c.push_back(r.p50_us);
        d.push_back(r.p99_us);
    }
    return {bench::median(a), bench::median(b), bench::median(c), bench::median(d)};
}

// Adds `reps` runs of the case to `into`.
void measure(const Case& c, long per_sender, bool paced, int reps, const std::string& only, Samples& into) {
    for (int i = 0; i < reps; ++i) {
        // Alternate so that drift of the machine hits both alike.
        if (only.empty() || only == "ours") {
            Run run(c.senders, c.receivers, per_sender, paced);
            into.ours.push_back(runOurs(c.workers, run));
        }
        if (only.empty() || only == "asio") {
            Run run(c.senders, c.receivers, per_sender, paced);
            into.asio.push_back(runAsio(c.workers, run));
        }
    }
}

// Lowest to highest rate of the runs, e.g. "3.1M-4.5M".
std::string rateRange(const std::vector<Result>& rs) {
    if (rs.empty())
        return "-";
    auto [lo, hi] = std::minmax_element(rs.begin(), rs.end(),
                                        [](const Result& a, const Result& b) { return a.msgs_per_s < b.msgs_per_s; });
    return bench::si(lo->msgs_per_s) + "-" + bench::si(hi->msgs_per_s);
}

std::string caseName(const Case& c, const char* sep = " ") {
    return std::to_string(c.workers) + "w" + sep + std::to_string(c.senders) + "s" + sep + std::to_string(c.receivers) +
           "r";
}

} // namespace

int main(int argc, char** argv) {
    if (bench::helpAsked(argc, argv,
                         "usage: bench_notify [--quick] [--reps R] [--rounds N] [--messages M] [--pings P]\n"
                         "                    [--only ours|asio] [--case 4w4s1r]\n"
                         "  --reps R      runs of each side per case and round (default 3, 1 with --quick)\n"
                         "  --rounds N    goes through the cases N times in turns (default 1)\n"
                         "  --messages M  flood messages per case (default 400000, 100000 with --quick)\n"
                         "  --pings P     paced messages per sender (default 20000, 3000 with --quick)\n"
                         "  --case C      one case: 2 or 4 w(orkers), 1 or 4 s(enders), 1 or 16 r(eceivers)\n"))
        return 0;
    const bool quick = bench::flag(argc, argv, "--quick");
    const int reps = std::stoi(bench::option(argc, argv, "--reps", quick ? "1" : "3"));
    const int rounds = std::max(1, std::stoi(bench::option(argc, argv, "--rounds", "1")));
    const long messages = std::stol(bench::option(argc, argv, "--messages", quick ? "100000" : "400000"));
    const long pings = std::stol(bench::option(argc, argv, "--pings", quick ? "3000" : "20000"));
    Darazad::Ostra::setLogLevel(Darazad::Ostra::LOG_ERROR);

    const std::string only = bench::option(argc, argv, "--only", "");
    const std::string pick = bench::option(argc, argv, "--case", "");
    std::vector<Case> cases;
    for (const Case& c : {Case{2, 1, 1}, Case{2, 1, 16}, Case{2, 4, 1}, Case{2, 4, 16}, Case{4, 1, 1}, Case{4, 1, 16},
                          Case{4, 4, 1}, Case{4, 4, 16}})
        if (pick.empty() || pick == caseName(c, ""))
            cases.push_back(c);
    if (cases.empty() || (!only.empty() && only != "ours" && only != "asio")) {
        fprintf(stderr, "bench_notify: --case takes e.g. 4w4s1r (2 or 4 w, 1 or 4 s, 1 or 16 r); --only ours or asio\n");
        return 2;
    }

    printf("Notify hand-off: ours (CNetHandler::Notify, pool of exactly N workers) vs Boost.Asio post "
           "(io_context run by N threads)\n");
    printf("case = N workers, S sender threads, R receiver handlers; median of %d runs (%d round(s) of %d, cases in "
           "turns); ratio = ours/asio\n\n",
           reps * rounds, rounds, reps);

    bench::Table flood({"flood (" + bench::si(static_cast<double>(messages)) + " msgs)", "ours msg/s", "ours range",
                        "asio msg/s", "ours/asio", "ours cpu ns/msg", "asio cpu ns/msg", "ours/asio", "ours p50 us",
                        "asio p50 us", "ours p99 us", "asio p99 us"});
    bench::Table paced({"paced (" + bench::si(static_cast<double>(pings)) + " per sender)", "ours p50 us",
                        "asio p50 us", "ours/asio", "ours p99 us", "asio p99 us", "ours/asio"});
    std::vector<Samples> floods(cases.size()), pings_of(cases.size());
    for (int round = 0; round < rounds; ++round) {
        for (size_t i = 0; i < cases.size(); ++i) {
            measure(cases[i], messages / cases[i].senders, false, reps, only, floods[i]);
            measure(cases[i], pings, true, reps, only, pings_of[i]);
        }
    }
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        const Result fo = medianOf(floods[i].ours), fa = medianOf(floods[i].asio);
        const Result po = medianOf(pings_of[i].ours), pa = medianOf(pings_of[i].asio);
        flood.row({caseName(c), bench::si(fo.msgs_per_s), rateRange(floods[i].ours), bench::si(fa.msgs_per_s),
                   bench::ratio(fo.msgs_per_s, fa.msgs_per_s), bench::fmt("%.0f", fo.cpu_ns_per_msg),
                   bench::fmt("%.0f", fa.cpu_ns_per_msg), bench::ratio(fo.cpu_ns_per_msg, fa.cpu_ns_per_msg),
                   bench::fmt("%.0f", fo.p50_us), bench::fmt("%.0f", fa.p50_us), bench::fmt("%.0f", fo.p99_us),
                   bench::fmt("%.0f", fa.p99_us)});
        paced.row({caseName(c), bench::fmt("%.1f", po.p50_us), bench::fmt("%.1f", pa.p50_us),
                   bench::ratio(po.p50_us, pa.p50_us), bench::fmt("%.1f", po.p99_us), bench::fmt("%.1f", pa.p99_us),
                   bench::ratio(po.p99_us, pa.p99_us)});
    }
    flood.print();
    printf("\n");
    paced.print();
    printf("\nNotes:\n"
           " - msg/s: higher is better, so ours/asio > 1 means ours is faster; for cpu and latency\n"
           "   lower is better, so ours/asio > 1 means ours costs more.\n"
           " - Both pools dispatch messages on all N threads. An idle worker of ours waits in\n"
           "   epoll_wait (on the sockets and the pool's wake channel); a posted message wakes one\n"
           "   only when no wake is on its way already.\n"
           " - cpu ns/msg is process CPU (senders, workers and everything else) per message.\n"
           " - flood latencies include the time spent in a queue that grows while senders outpace\n"
           "   the workers; paced latencies are the bare hand-off, thread wake-up included.\n");
    return 0;
}
