/*
 * Routes log output into memory for tests. The sink set by the constructor appends each line to a
 * mutex-guarded vector and wakes waiters, while the queries search that vector by substring.
 * Destruction clears the sink instead of reinstating an earlier one, so captures do not nest.
 */
#include "support/LogCapture.h"

#include <Darazad/Ostra/Log.h>

#include <cstdio>
#include <thread>

namespace QuorixTest {

LogCapture::LogCapture(int level) : m_old_level(Darazad::Ostra::getLogLevel()) {
    Darazad::Ostra::setLogLevel(level);
    Darazad::Ostra::setLogSink([this](int lvl, const std::string& line) {
        if (lvl <= Darazad::Ostra::LOG_ERROR)
            fputs(line.c_str(), stderr);
        std::lock_guard<std::mutex> lock(m_mutex);
        m_lines.push_back(line);
        m_cv.notify_all();
    });
}

LogCapture::~LogCapture() {
    // The sink holds `this`, so it is detached before the members it uses are destroyed.
    Darazad::Ostra::setLogSink(nullptr);
    Darazad::Ostra::setLogLevel(m_old_level);
}

LogRateLimitOff::LogRateLimitOff() : m_old(Darazad::Ostra::getLogRateLimit()) { Darazad::Ostra::setLogRateLimit(0); }

LogRateLimitOff::~LogRateLimitOff() { Darazad::Ostra::setLogRateLimit(m_old); }

std::vector<std::string> LogCapture::lines() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_lines;
}

size_t LogCapture::count(const std::string& text) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    size_t n = 0;
    for (const auto& l : m_lines)
        if (l.find(text) != std::string::npos)
            ++n;
    return n;
}

bool LogCapture::waitFor(const std::string& text, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(m_mutex);
    // The scan runs before any sleep and covers all stored lines, so text captured earlier
    // succeeds at once; clear() first to await a new occurrence.
    return m_cv.wait_for(lock, timeout, [&] {
        for (const auto& l : m_lines)
            if (l.find(text) != std::string::npos)
                return true;
        return false;
    });
}

void LogCapture::clear() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_lines.clear();
}

bool waitUntil(const std::function<bool()>& cond, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!cond()) {
        // A condition that came true during the last sleep still counts; with a zero timeout,
        // `cond` runs at most twice.
        if (std::chrono::steady_clock::now() >= deadline)
            return cond();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

} // namespace QuorixTest
