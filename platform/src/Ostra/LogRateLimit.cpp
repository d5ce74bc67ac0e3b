#include "Ostra/LogRateLimit.h"

#include <atomic>
#include <cstddef>
#include <functional>
#include <mutex>

namespace Darazad {
namespace Ostra {

namespace {

constexpr size_t kSlots = 1024; // a power of two
constexpr uint64_t kWindowMs = 1000;

struct Slot {
    std::mutex lock;
    const char* file = nullptr; // the site: its file text and line
    int line = 0;
    std::string func; // for the report of a site that loses the slot
    int level = 0;
    uint64_t window_start = 0;
    unsigned int passed = 0; // lines written in the window
    uint64_t dropped = 0;    // lines dropped since the last report
};

std::atomic<unsigned int> g_limit{10};

Slot* slots() {
    static Slot* s = new Slot[kSlots]; // reachable after static destruction, for late lines
    return s;
}

size_t slot_of(const char* file, int line) {
    const size_t h = std::hash<const void*>()(file) ^ (static_cast<size_t>(line) * 0x9E3779B97F4A7C15ull);
    return (h ^ (h >> 17)) & (kSlots - 1);
}

} // namespace

void CLogRateLimit::SetLimit(unsigned int limit) { g_limit.store(limit, std::memory_order_relaxed); }

unsigned int CLogRateLimit::Limit() { return g_limit.load(std::memory_order_relaxed); }

CLogRateLimit::Verdict CLogRateLimit::Admit(const char* file, const char* func, int line, int level, uint64_t now_ms) {
    Verdict v;
    const unsigned int limit = Limit();
    if (limit == 0)
        return v;
    Slot& s = slots()[slot_of(file, line)];
    std::lock_guard<std::mutex> guard(s.lock);
    if (s.file != file || s.line != line) {
        if (s.dropped > 0) {
            v.gone_func = std::move(s.func);
            v.gone_line = s.line;
            v.gone_level = s.level;
            v.gone_suppressed = s.dropped;
        }
        s.file = file;
        s.line = line;
        s.func = func != nullptr ? func : "";
        s.level = level;
        s.window_start = now_ms;
        s.passed = 0;
        s.dropped = 0;
    } else if (now_ms - s.window_start >= kWindowMs) {
        s.window_start = now_ms;
        s.passed = 0;
    }
    if (s.passed >= limit) {
        ++s.dropped;
        v.pass = false;
        return v;
    }
    ++s.passed;
    v.suppressed = s.dropped;
    s.dropped = 0;
    return v;
}

} // namespace Ostra
} // namespace Darazad
