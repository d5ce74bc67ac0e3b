// How closely user timers (CNTimer) keep their period: one timer per period
// ticking a single event for a few seconds, all at once on the public pool;
// the mean interval between ticks against the period, and the spread of the
// single intervals.
//
//   bench_user_timers [--quick] [--periods-ms 1,2,20] [--seconds S]
#include "../common/BenchUtil.h"

#include <Quorix/CNTimer.h>
#include <Quorix/CNTimerEvent.h>
#include <Quorix/CNetThread.h>

#include <Darazad/Ostra/Log.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

using namespace Darazad::Quorix;
using bench::nowNs;

namespace {

const char* const kUsage = "bench_user_timers [--quick] [--periods-ms 1,2,20] [--seconds S]\n";

std::atomic<int> g_closed{0};

// Records the time of every tick while measuring.
class Ticks : public CNTimerEvent {
public:
    std::atomic<bool> measuring{false};

    int handle_timer_event() override {
        const int64_t now = nowNs();
        if (measuring.load(std::memory_order_relaxed)) {
            std::lock_guard<std::mutex> g(m_lock);
            m_at.push_back(now);
        }
        return 0;
    }
    std::vector<int64_t> Times() {
        std::lock_guard<std::mutex> g(m_lock);
        return m_at;
    }

private:
    std::mutex m_lock;
    std::vector<int64_t> m_at;
    int handle_close(CNetHandler*) override {
        delete this;
        ++g_closed;
        return 0;
    }
};

std::vector<double> periods_ms(const std::string& list) {
    std::vector<double> out;
    std::stringstream ss(list);
    for (std::string item; std::getline(ss, item, ',');)
        out.push_back(std::stod(item));
    return out;
}

} // namespace

int main(int argc, char** argv) {
    if (bench::helpAsked(argc, argv, kUsage))
        return 0;
    const bool quick = bench::flag(argc, argv, "--quick");
    const std::vector<double> periods = periods_ms(bench::option(argc, argv, "--periods-ms", "1,2,20"));
    const double seconds = std::stod(bench::option(argc, argv, "--seconds", quick ? "1" : "5"));
    Darazad::Ostra::setLogLevel(Darazad::Ostra::LOG_WARN);

    if (CNetThread::CreateThreadPool(0x80000000u | 2u, false) != 0)
        return 1;
    struct Run {
        double period_ms;
        CNTimer* timer;
        Ticks* ticks;
    };
    std::vector<Run> runs;
    for (double p : periods) {
        Run r{p, CNTimer::Create(static_cast<int64_t>(p * 1000)), new Ticks};
        r.timer->PushTimerEvent(r.ticks);
        r.ticks->Start();
        runs.push_back(r);
    }
    // A second to settle, then every timer measured over the same seconds.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    for (Run& r : runs)
        r.ticks->measuring = true;
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    for (Run& r : runs)
        r.ticks->measuring = false;

    bench::Table table({"period", "ticks", "mean interval", "off", "p50", "p99", "max"});
    for (Run& r : runs) {
        r.ticks->Stop();
        const std::vector<int64_t> at = r.ticks->Times();
        if (at.size() < 2) {
            table.row({bench::fmt("%.0f ms", r.period_ms), bench::fmt("%.0f", static_cast<double>(at.size())), "-", "-",
                       "-", "-", "-"});
            continue;
        }
        std::vector<double> gaps;
        for (size_t i = 1; i < at.size(); ++i)
            gaps.push_back(static_cast<double>(at[i] - at[i - 1]) / 1e6);
        std::sort(gaps.begin(), gaps.end());
        const double mean = static_cast<double>(at.back() - at.front()) / 1e6 / static_cast<double>(gaps.size());
        table.row({bench::fmt("%.0f ms", r.period_ms), bench::fmt("%.0f", static_cast<double>(at.size())),
                   bench::fmt("%.4f ms", mean), bench::fmt("%+.2f %%", (mean / r.period_ms - 1) * 100),
                   bench::fmt("%.3f ms", gaps[gaps.size() / 2]), bench::fmt("%.3f ms", gaps[gaps.size() * 99 / 100]),
                   bench::fmt("%.3f ms", gaps.back())});
    }
    table.print();
    for (Run& r : runs) {
        r.ticks->Close();
        r.timer->Close();
    }
    // The timers retire their events within a second.
    for (int i = 0; i < 300 && g_closed.load() < static_cast<int>(runs.size()); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    CNetThread::DestroyThreadPool();
    return 0;
}
