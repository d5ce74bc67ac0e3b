#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace QuorixTest {

// Captures every log line while alive (and still echoes Fatal/Error lines to
// standard error so failures stay visible). Restores the default sink and
// level when destroyed.
class LogCapture {
public:
    explicit LogCapture(int level = 6);
    ~LogCapture();

    std::vector<std::string> lines() const;
    // Number of captured lines containing `text`.
    size_t count(const std::string& text) const;
    bool contains(const std::string& text) const { return count(text) > 0; }
    // Waits until a line containing `text` was captured; false after `timeout`.
    bool waitFor(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
    void clear();

private:
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_cv;
    std::vector<std::string> m_lines;
    int m_old_level;
};

// Turns the log's rate limit off while alive, for tests that count the
// lines of one call site; restores the limit when destroyed.
class LogRateLimitOff {
public:
    LogRateLimitOff();
    ~LogRateLimitOff();
    LogRateLimitOff(const LogRateLimitOff&) = delete;
    LogRateLimitOff& operator=(const LogRateLimitOff&) = delete;

private:
    unsigned int m_old;
};

// Polls `cond` until it holds or `timeout` passes; the result of the last test.
bool waitUntil(const std::function<bool()>& cond, std::chrono::milliseconds timeout = std::chrono::seconds(20));

} // namespace QuorixTest
