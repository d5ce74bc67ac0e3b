#include "Core/ReactorSettings.h"

#include <Darazad/Ostra/Mutex.h>

#include <atomic>

namespace Darazad {
namespace Quorix {

namespace {

struct Settings {
    std::atomic<unsigned int> processors{1};
    std::atomic<int> watchdog_ms{0};
    std::atomic<int> watchdog_selector{-1};
    std::atomic<int> rcv_budget{20000};
    Ostra::CMutex recv_lock; // innermost
    ThreadSettings recv;
};

Settings& settings() {
    static Settings* s = new Settings; // outlives static destruction
    return *s;
}

} // namespace

unsigned int ReactorSettings::ProcessorCount() { return settings().processors.load(std::memory_order_relaxed); }

void ReactorSettings::SetProcessorCount(unsigned int n) { settings().processors = n; }

int ReactorSettings::WatchdogMs() {
    Settings& s = settings();
    const int ms = s.watchdog_ms.load(std::memory_order_relaxed);
    return (ms >= 1 && s.watchdog_selector.load(std::memory_order_relaxed) == -1) ? ms : 0;
}

void ReactorSettings::SetWatchdog(int ms, int selector) {
    settings().watchdog_ms = ms;
    settings().watchdog_selector = selector;
}

ThreadSettings ReactorSettings::RecvThreadSettings() {
    Ostra::CGuard g(settings().recv_lock);
    return settings().recv;
}

void ReactorSettings::SetRecvThreadSettings(const ThreadSettings& recv) {
    Ostra::CGuard g(settings().recv_lock);
    settings().recv = recv;
}

int ReactorSettings::RcvBudget() { return settings().rcv_budget.load(); }

void ReactorSettings::SetRcvBudget(int budget) { settings().rcv_budget = budget; }

} // namespace Quorix
} // namespace Darazad
