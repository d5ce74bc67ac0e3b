#pragma once

// Counts down to zero and lets a thread wait for it. Free of the test
// framework, so that benchmarks and examples can use it too.

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace QuorixTest {

class Latch {
public:
    explicit Latch(int count = 1) : m_count(count) {}
    void CountDown() {
        std::lock_guard<std::mutex> l(m_mutex);
        if (--m_count <= 0)
            m_cv.notify_all();
    }
    // True once the count reached zero; false when `ms` passed first.
    bool Wait(int ms = 20000) {
        std::unique_lock<std::mutex> l(m_mutex);
        return m_cv.wait_for(l, std::chrono::milliseconds(ms), [&] { return m_count <= 0; });
    }
    // For runs of unknown length (benchmarks).
    void WaitForever() {
        std::unique_lock<std::mutex> l(m_mutex);
        m_cv.wait(l, [&] { return m_count <= 0; });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    int m_count;
};

} // namespace QuorixTest
