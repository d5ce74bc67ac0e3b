// Many armed periodic timers: our handler timers (CNetHandler::SetTimer,
// handle_timeout returning 0) against libevent's persistent timers, same
// count and period, in one program. Each library runs in its own child
// process so that CPU time and memory are its own.
//
// Timers are armed spread evenly over one period (as timers of live
// connections are), then after a warm-up the process CPU time per second of
// wall time and the interval between successive expiries of each timer are
// measured.
//
//   bench_timers [--quick] [--timers N] [--period-ms P,...] [--warmup-s W] [--measure-s S]
//                [--only ours|libevent|libevent-common]   (one library, e.g. to profile)
#include "../common/BenchUtil.h"
#include "support/Latch.h"

#include <Quorix/CNetHandler.h>
#include <Quorix/CNetThread.h>

#include <Darazad/Ostra/Log.h>

#include <event2/event.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

using namespace Darazad::Quorix;
using bench::nowNs;

namespace {

// Settings of one run. main copies a base for each period and fills in the period and both
// durations.
struct Config {
    int timers = 100000;
    int64_t period_us = 100000;
    double warmup_s = 1.0;
    double measure_s = 3.0;
    // Worker count for runOurs; the libevent runs do not use it.
    int pool = 2;
};

// Arming happens in this many steps spread over one period.
constexpr int kArmSteps = 100;

// Sent from the child to the parent through a pipe.
struct Result {
    // Stays 0 in the default Result that failure paths return; only summarise sets it. The struct
    // crosses the pipe as raw bytes, so its fields must remain plain values: a pointer or a
    // std::string would mean nothing in the parent.
    int ok = 0;
    double cpu_per_s = 0;
    double fires_per_s = 0;
    double dev_p1_us = 0; // signed percentiles
    double dev_p50_us = 0;
    double dev_p99_us = 0;
    double absdev_p99_us = 0;
    double absdev_max_us = 0;
    double mean_dev_us = 0; // signed: > 0 late on average
    double arm_s = 0;       // wall time to arm all timers
    long rss_kib = 0;
};

// Per-timer bookkeeping shared by both libraries. A timer has one expiry at
// a time, so its slot needs no lock; everything is read after the library's
// threads have ended.
struct Recorder {
    struct Slot {
        // Time of the previous expiry in ns; 0 means the timer has not fired yet, so there is no
        // interval to record.
        int64_t last = 0;
        // Summed per slot, so that threads firing different timers do not write to a shared total;
        // summarise adds the slots up.
        double signed_sum_ns = 0;
        long count = 0;
    };

    // Switched by the thread that controls the window while the callbacks read it, hence atomic.
    std::atomic<bool> measuring{false};
    bench::ThreadHistograms abs_deviation;    // |interval - period|, ns
    bench::ThreadSignedHistograms deviation; // interval - period, ns
    std::vector<Slot> slots;
    int64_t period_ns = 0;

    Recorder(int timers, int64_t period_us) : slots(static_cast<size_t>(timers)), period_ns(period_us * 1000) {}

    // Turns one expiry into an interval sample. With a 100 ms period, two expiries 100.4 ms apart
    // give a deviation of +400000 ns, and 99 ms apart give -1000000 ns.
    void fired(int timer) {
        Slot& slot = slots[static_cast<size_t>(timer)];
        int64_t now = nowNs();
        if (measuring.load(std::memory_order_relaxed) && slot.last != 0) {
            int64_t iv = now - slot.last;
            int64_t dev = iv - period_ns;
            deviation.local().add(dev);
            abs_deviation.local().add(static_cast<uint64_t>(dev < 0 ? -dev : dev));
            slot.signed_sum_ns += static_cast<double>(dev);
            ++slot.count;
        }
        // Updated outside the window too, so the first expiry inside it already has a predecessor.
        // That first interval may therefore have begun during warm-up.
        slot.last = now;
    }
};

// Reduces the samples to one Result; cpu and wall are seconds over the same window. Call it only
// once callbacks can no longer run, because the slots are read without a lock.
Result summarise(Recorder& rec, double cpu, double wall) {
    bench::SignedHistogram dev = rec.deviation.merged();
    bench::Histogram absdev = rec.abs_deviation.merged();
    double sum = 0;
    long n = 0;
    for (auto& s : rec.slots) {
        sum += s.signed_sum_ns;
        n += s.count;
    }
    Result r;
    r.ok = 1;
    r.cpu_per_s = cpu / wall;
    // One sample is stored per measured interval, so the sample count is the number of expiries:
    // 3000000 samples in 3 s give 1000000 per second.
    r.fires_per_s = static_cast<double>(absdev.count()) / wall;
    r.dev_p1_us = static_cast<double>(dev.quantile(0.01)) / 1e3;
    r.dev_p50_us = static_cast<double>(dev.quantile(0.5)) / 1e3;
    r.dev_p99_us = static_cast<double>(dev.quantile(0.99)) / 1e3;
    r.absdev_p99_us = static_cast<double>(absdev.quantile(0.99)) / 1e3;
    r.absdev_max_us = static_cast<double>(absdev.max()) / 1e3;
    // The exact mean comes from the slot sums, not from the histograms. The test on n avoids
    // dividing by zero when nothing fired in the window.
    r.mean_dev_us = n ? sum / static_cast<double>(n) / 1e3 : 0;
    r.rss_kib = bench::peakRssKiB();
    return r;
}

// --- ours ------------------------------------------------------------------

using QuorixTest::Latch;

// One handler with one periodic timer. It keeps references to the recorder and the latch, so both
// must outlive it.
class QTimer : public CNetHandler {
public:
    QTimer(Recorder& rec, int index, Latch& closed) : m_rec(rec), m_index(index), m_closed(closed) {}
    long Arm(int64_t us) { return SetTimer(us); }
    int64_t handle_timeout(long) override {
        m_rec.fired(m_index);
        return 0;
    }
    int handle_close(CNetHandler*) override {
        // runOurs waits for one count per timer before it deletes the handlers.
        m_closed.CountDown();
        return 0;
    }

private:
    Recorder& m_rec;
    int m_index;
    Latch& m_closed;
};

// Takes an absolute time on the nowNs clock and returns at once if it has passed. Sleeping towards
// absolute times keeps one late step from delaying all the later ones.
void sleepUntil(int64_t t) {
    int64_t d = t - nowNs();
    if (d > 0)
        std::this_thread::sleep_for(std::chrono::nanoseconds(d));
}

// Creates the pool and the handlers, arms them in steps, measures one window from the calling
// thread, then closes everything before reading the samples.
Result runOurs(const Config& cfg) {
    Darazad::Ostra::setLogLevel(Darazad::Ostra::LOG_ERROR);
    if (CNetThread::CreateThreadPool(0x80000000u | static_cast<unsigned int>(cfg.pool), false) != 0)
        return {};
    Recorder rec(cfg.timers, cfg.period_us);
    Latch closed(cfg.timers);
    std::vector<QTimer*> timers;
    timers.reserve(static_cast<size_t>(cfg.timers));
    for (int i = 0; i < cfg.timers; ++i)
        timers.push_back(new QTimer(rec, i, closed));

    const int64_t start = nowNs();
    // Rounded up so that the steps always cover all timers: 100000 timers give 1000 per step,
    // while 250 give 3 per step and are all armed after 84 steps.
    const int per_step = (cfg.timers + kArmSteps - 1) / kArmSteps;
    for (int step = 0, i = 0; step < kArmSteps; ++step) {
        // Multiplying before dividing keeps the precision: with a 100 ms period, step 37 is due 37
        // ms after start.
        sleepUntil(start + rec.period_ns * step / kArmSteps);
        for (int k = 0; k < per_step && i < cfg.timers; ++k, ++i) {
            // Giving up here returns a default Result, whose ok of 0 makes the table show the row
            // as failed.
            if (timers[static_cast<size_t>(i)]->Arm(cfg.period_us) == -1) {
                fprintf(stderr, "bench_timers: SetTimer failed\n");
                return {};
            }
        }
    }
    // The last step is due at 99/100 of the period, so this is at least 99 ms for a 100 ms period,
    // however cheap arming is.
    const double arm_s = static_cast<double>(nowNs() - start) / 1e9;

    // Warm-up counts from the start of arming, not from its end, so it has to include the period
    // spent arming.
    sleepUntil(start + static_cast<int64_t>(cfg.warmup_s * 1e9));
    // CPU time is read just before wall time here and again at the end, so both differences span
    // nearly the same window.
    const double cpu0 = bench::processCpuSeconds();
    const int64_t t0 = nowNs();
    rec.measuring = true;
    sleepUntil(t0 + static_cast<int64_t>(cfg.measure_s * 1e9));
    rec.measuring = false;
    const double cpu1 = bench::processCpuSeconds();
    const int64_t t1 = nowNs();

    // All handlers are asked to close before the first wait. Deletion waits for every
    // handle_close, since that callback still uses the handler and the latch.
    for (auto* t : timers)
        t->Close();
    closed.WaitForever();
    for (auto* t : timers)
        delete t;
    CNetThread::DestroyThreadPool();
    // Runs after the pool is gone, when no worker can still be writing to the slots or histograms.
    Result r = summarise(rec, cpu1 - cpu0, static_cast<double>(t1 - t0) / 1e9);
    r.arm_s = arm_s;
    return r;
}

// --- libevent ----------------------------------------------------------------

struct EvTimer {
    // Callback argument of one event: it leads evFired to the shared recorder and to the timer's
    // slot.
    Recorder* rec;
    int index;
    event* ev;
};

struct EvRun {
    // Keeps a pointer to the caller's Config, which must outlive the run.
    explicit EvRun(const Config& c) : cfg(&c), rec(c.timers, c.period_us) {}
    const Config* cfg;
    event_base* base = nullptr;
    Recorder rec;
    std::vector<EvTimer> timers;
    timeval period;
    // Index of the next timer to arm; it carries the progress from one evArmStep call to the next.
    int armed = 0;
    int64_t start = 0;
    double arm_s = 0;
    double cpu0 = 0, cpu1 = 0;
    int64_t t0 = 0, t1 = 0;
};

void evFired(evutil_socket_t, short, void* arg) {
    auto* t = static_cast<EvTimer*>(arg);
    t->rec->fired(t->index);
}

// One step of the spread arming, itself a timer of the loop.
void evArmStep(evutil_socket_t, short, void* arg) {
    auto* run = static_cast<EvRun*>(arg);
    const int per_step = (run->cfg->timers + kArmSteps - 1) / kArmSteps;
    // Arms the next batch, with the same rounded-up batch size as runOurs. Later calls find
    // nothing left to arm.
    for (int k = 0; k < per_step && run->armed < run->cfg->timers; ++k, ++run->armed)
        evtimer_add(run->timers[static_cast<size_t>(run->armed)].ev, &run->period);
    // This also holds in steps after the last timer was armed, so arm_s ends up as the time of the
    // final step, as in runOurs.
    if (run->armed == run->cfg->timers)
        run->arm_s = static_cast<double>(nowNs() - run->start) / 1e9;
}

// Opens the window in the same order as runOurs: CPU time, wall time, then recording.
void evWindowStart(evutil_socket_t, short, void* arg) {
    auto* run = static_cast<EvRun*>(arg);
    run->cpu0 = bench::processCpuSeconds();
    run->t0 = nowNs();
    run->rec.measuring = true;
}

void evWindowEnd(evutil_socket_t, short, void* arg) {
    auto* run = static_cast<EvRun*>(arg);
    run->rec.measuring = false;
    run->cpu1 = bench::processCpuSeconds();
    run->t1 = nowNs();
    // The persistent timers stay pending, so the loop would never run out of events and
    // event_base_dispatch would not return without this.
    event_base_loopbreak(run->base);
}

// Splits microseconds into whole seconds and a remainder, as 1500000 becomes 1 s and 500000 us.
timeval toTimeval(int64_t us) {
    timeval tv;
    tv.tv_sec = static_cast<time_t>(us / 1000000);
    tv.tv_usec = static_cast<suseconds_t>(us % 1000000);
    return tv;
}

// `common`: all timers share one duration, so libevent can keep them in a
// FIFO instead of its heap (event_base_init_common_timeout).
Result runLibevent(const Config& cfg, bool common) {
    EvRun run(cfg);
    run.base = event_base_new();
    timeval period = toTimeval(cfg.period_us);
    // The common-timeout call returns a specially marked timeval that belongs to this base. Its
    // contents may be copied, but must reach evtimer_add unchanged for the FIFO to be used.
    run.period = common ? *event_base_init_common_timeout(run.base, &period) : period;
    // Sized once, before addresses of elements are handed to event_new; growing the vector later
    // would leave the callbacks with dangling pointers.
    run.timers.resize(static_cast<size_t>(cfg.timers));
    for (size_t i = 0; i < run.timers.size(); ++i) {
        EvTimer& t = run.timers[i];
        t.rec = &run.rec;
        t.index = static_cast<int>(i);
        // A descriptor of -1 makes it a pure timeout event, and EV_PERSIST re-arms it after each
        // expiry. Nothing is pending until evArmStep adds it.
        t.ev = event_new(run.base, -1, EV_PERSIST, evFired, &t);
    }
    std::vector<event*> control;
    // Schedules a one-shot callback on the loop and remembers the event so that it can be freed
    // after the run.
    auto at = [&](int64_t us, event_callback_fn fn) {
        event* ev = evtimer_new(run.base, fn, &run);
        timeval tv = toTimeval(us);
        evtimer_add(ev, &tv);
        control.push_back(ev);
    };
    // Uses the same offsets as runOurs: for a 100 ms period, one step per millisecond from 0 to 99
    // ms.
    for (int step = 0; step < kArmSteps; ++step)
        at(cfg.period_us * step / kArmSteps, evArmStep);
    at(static_cast<int64_t>(cfg.warmup_s * 1e6), evWindowStart);
    // Both window offsets count from setup, so a 1 s warm-up and a 3 s measurement open the window
    // at 1 s and close it at 4 s.
    at(static_cast<int64_t>((cfg.warmup_s + cfg.measure_s) * 1e6), evWindowEnd);
    run.start = nowNs();
    event_base_dispatch(run.base);

    Result r = summarise(run.rec, run.cpu1 - run.cpu0, static_cast<double>(run.t1 - run.t0) / 1e9);
    r.arm_s = run.arm_s;
    // Events are freed before the base they belong to.
    for (auto& t : run.timers)
        event_free(t.ev);
    for (auto* ev : control)
        event_free(ev);
    event_base_free(run.base);
    return r;
}

// --- runner ------------------------------------------------------------------

template <class F>
Result inChild(F f) {
    // Runs f in a forked child and returns its Result, or a default one with ok 0 on failure. The
    // caller blocks until the child ends, so libraries are measured one after another and do not
    // compete for the CPU.
    int fds[2];
    if (pipe(fds) != 0)
        return {};
    // Otherwise the child would inherit a copy of text still waiting in the stdout buffer and
    // could print it again.
    fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        // Only the thread that calls fork exists in the child, so f has to create its pool or loop
        // itself.
        Result r = f();
        ssize_t n = write(fds[1], &r, sizeof r);
        // _exit skips the exit handlers and static destructors inherited from the parent. Status 0
        // is reported only if the whole Result was written.
        _exit(n == static_cast<ssize_t>(sizeof r) ? 0 : 1);
    }
    // The parent must drop its write end, or read would never see end of file when a child dies
    // without writing. If fork failed, read likewise returns 0 and the size check below rejects
    // the run.
    close(fds[1]);
    Result r;
    // A Result is far smaller than PIPE_BUF, so the child's single write arrives whole in one
    // read.
    ssize_t n = read(fds[0], &r, sizeof r);
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    // A complete Result is not enough: a child that was killed or exited with another status
    // counts as failed too.
    if (n != static_cast<ssize_t>(sizeof r) || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return {};
    return r;
}

std::string num(double v, const char* f = "%.0f") { return bench::fmt(f, v); }

// CPU seconds per expiry, or 0 when nothing fired: 0.5 CPU seconds per second at 1000000 expiries
// per second is 0.5 us each.
double perFire(const Result& r) { return r.fires_per_s > 0 ? r.cpu_per_s / r.fires_per_s : 0; }

// One table: every library with the same count and period.
bool runPeriod(const Config& cfg, const std::string& only) {
    // The expected rate is timers divided by period: 100000 timers every 100000 us make 1000000
    // expiries per second.
    printf("%d timers, period %lld ms (%s expiries/s expected), armed over one period, %.1f s warm-up, %.1f s "
           "measured\n",
           cfg.timers, static_cast<long long>(cfg.period_us / 1000),
           bench::si(cfg.timers * 1e6 / static_cast<double>(cfg.period_us)).c_str(), cfg.warmup_s, cfg.measure_s);
    struct Row {
        const char* name;
        Result r;
    };
    std::vector<Row> rows;
    auto add = [&](const char* name, auto run) {
        // An empty filter selects every library; otherwise the name must match exactly.
        if (only.empty() || only == name)
            rows.push_back({name, inChild(run)});
    };
    add("ours", [&] { return runOurs(cfg); });
    add("libevent", [&] { return runLibevent(cfg, false); });
    add("libevent-common", [&] { return runLibevent(cfg, true); });
    // Relies on "ours" being added first and on main having checked the filter, which guarantees
    // at least one row.
    const bool have_ours = std::string(rows[0].name) == "ours";
    // If ours was not run or failed, its figures are zero and the ratio columns are computed from
    // those zeros.
    const Result ours = have_ours ? rows[0].r : Result{};

    bench::Table t({"library", "cpu s/s", "fires/s", "cpu us/fire", "dev p1 us", "dev p50 us", "dev p99 us",
                    "mean dev us", "|dev| p99 us", "|dev| max us", "rss MiB", "arm s", "cpu ours/x",
                    "cpu/fire ours/x", "|dev| p99 ours/x"});
    for (auto& row : rows) {
        const Result& r = row.r;
        if (!r.ok) {
            t.row({row.name, "failed"});
            continue;
        }
        t.row({row.name, num(r.cpu_per_s, "%.3f"), bench::si(r.fires_per_s),
               num(perFire(r) * 1e6, "%.2f"), num(r.dev_p1_us, "%+.0f"), num(r.dev_p50_us, "%+.0f"),
               num(r.dev_p99_us, "%+.0f"), num(r.mean_dev_us, "%+.0f"), num(r.absdev_p99_us), num(r.absdev_max_us),
               num(static_cast<double>(r.rss_kib) / 1024, "%.1f"), num(r.arm_s, "%.3f"),
               bench::ratio(ours.cpu_per_s, r.cpu_per_s), bench::ratio(perFire(ours), perFire(r)),
               bench::ratio(ours.absdev_p99_us, r.absdev_p99_us)});
    }
    t.print();
    printf("\n");
    // Checked after printing, so a failed library still leaves the other rows visible.
    for (auto& row : rows)
        if (!row.r.ok)
            return false;
    return true;
}

} // namespace

int main(int argc, char** argv) {
    if (bench::helpAsked(argc, argv,
                         "usage: bench_timers [--quick] [--only ours|libevent|libevent-common] [--timers N]\n"
                         "                    [--period-ms LIST] [--warmup-s S] [--measure-s S]\n"
                         "  --timers N        periodic timers (default 100000)\n"
                         "  --period-ms LIST  comma-separated periods (default 100,1000; 100 with --quick)\n"
                         "  --warmup-s S      unmeasured seconds first (default: two periods, at least 1, 0.5 quick)\n"
                         "  --measure-s S     measured seconds (default: three periods, at least 3, 1 quick)\n"))
        return 0;
    const bool quick = bench::flag(argc, argv, "--quick");
    const std::string only = bench::option(argc, argv, "--only", "");
    if (!only.empty() && only != "ours" && only != "libevent" && only != "libevent-common") {
        fprintf(stderr, "bench_timers: --only takes ours, libevent or libevent-common\n");
        return 2;
    }
    Config base;
    base.timers = std::stoi(bench::option(argc, argv, "--timers", "100000"));
    const std::string warmup = bench::option(argc, argv, "--warmup-s", "");
    const std::string measure = bench::option(argc, argv, "--measure-s", "");
    std::vector<int64_t> periods_ms;
    {
        std::string list = bench::option(argc, argv, "--period-ms", quick ? "100" : "100,1000");
        for (size_t pos = 0; pos <= list.size();) {
            size_t comma = list.find(',', pos);
            if (comma == std::string::npos)
                comma = list.size();
            periods_ms.push_back(std::stoll(list.substr(pos, comma - pos)));
            pos = comma + 1;
        }
    }

    printf("Periodic timers. ours: CNetHandler::SetTimer, one timer per handler, pool of exactly %d workers;\n"
           "libevent: evtimer with EV_PERSIST on one loop. Each library in a child process of its own.\n\n",
           base.pool);
    bool ok = true;
    for (int64_t ms : periods_ms) {
        Config cfg = base;
        cfg.period_us = ms * 1000;
        const double period_s = static_cast<double>(ms) / 1e3;
        // Arming takes one period; a full period after it every timer has fired once.
        cfg.warmup_s = !warmup.empty() ? std::stod(warmup) : std::max(quick ? 0.5 : 1.0, 2 * period_s);
        cfg.measure_s = !measure.empty() ? std::stod(measure) : std::max(quick ? 1.0 : 3.0, 3 * period_s);
        ok = runPeriod(cfg, only) && ok;
    }
    printf("\nNotes:\n"
           " - cpu s/s: process CPU seconds (all threads) per second of wall time while the timers run;\n"
           "   cpu us/fire divides it by the expiries seen; ours/x > 1 means ours costs more.\n"
           " - fires/s below the expected rate means the timers' real period is longer than asked.\n"
           " - dev = measured interval between two expiries of one timer minus the period (signed\n"
           "   percentiles: < 0 early, > 0 late; |dev| its magnitude). Ours\n"
           "   measures the period from the end of the previous callback and fires about 1 ms early\n"
           "   (up to 3 ms for expiries taken together); libevent re-arms persistent timers from the\n"
           "   scheduled time.\n"
           " - ours runs a pool of %d workers, which wait for the pool's timers with its sockets\n"
           "   (expiries are dispatched like ready sockets; while one worker takes such cheap records\n"
           "   the others leave them to it); libevent runs everything on its one loop thread.\n"
           " - libevent-common: the same timers declared as one common timeout\n"
           "   (event_base_init_common_timeout), which libevent keeps in a FIFO instead of its heap.\n"
           " - rss is the peak of the child process that ran the library (handlers or events\n"
           "   included).\n",
           base.pool);
    return ok ? 0 : 1;
}
