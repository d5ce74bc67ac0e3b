#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <unordered_map>

namespace LiveRelay {

// The addresses that asked for a stream's HLS playlist lately: HLS viewers
// make a request now and then, not a connection, so they are counted as the
// addresses seen within a window (a few segment durations). Behind a cache
// or a shared address, many viewers count as one. Safe from any thread.
class RecentViewers {
public:
    explicit RecentViewers(std::chrono::milliseconds window) : m_window(window) {}

    void note(const std::string& address) {
        const auto now = std::chrono::steady_clock::now();
        std::lock_guard<std::mutex> l(m_lock);
        if (m_seen.size() >= kMaxAddresses)
            forgetOld(now);
        if (m_seen.size() < kMaxAddresses)
            m_seen[address] = now;
    }

    size_t count() {
        std::lock_guard<std::mutex> l(m_lock);
        forgetOld(std::chrono::steady_clock::now());
        return m_seen.size();
    }

private:
    static constexpr size_t kMaxAddresses = 100000;

    void forgetOld(std::chrono::steady_clock::time_point now) {
        for (auto it = m_seen.begin(); it != m_seen.end();)
            it = now - it->second > m_window ? m_seen.erase(it) : std::next(it);
    }

    const std::chrono::milliseconds m_window;
    std::mutex m_lock;
    std::unordered_map<std::string, std::chrono::steady_clock::time_point> m_seen;
};

} // namespace LiveRelay
