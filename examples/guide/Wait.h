// What the guide's programs wait on: a count of live objects with a
// deadline, and the signals that stop a server.
#pragma once

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <mutex>
#include <pthread.h>
#include <set>
#include <vector>

namespace Guide {

// The handlers still alive, by identifier: each adds itself when made and
// takes itself off in its destructor; main() stops them and waits until the
// set is empty before it stops the library.
class LiveSet {
public:
    void Add(long id) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_ids.insert(id);
    }
    void Remove(long id) {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_ids.erase(id);
        }
        m_cv.notify_all();
    }
    std::vector<long> Ids() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return {m_ids.begin(), m_ids.end()};
    }
    // True once the set is empty; false when `limit` passed first.
    bool WaitForEmpty(std::chrono::seconds limit) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cv.wait_for(lock, limit, [this] { return m_ids.empty(); });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::set<long> m_ids;
};

// Call first in main(): SIGINT and SIGTERM are then blocked in this thread
// and in every thread started later (the library's too), so that
// WaitForStopSignal() takes them instead of the default action.
inline void BlockStopSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

// Waits for SIGINT or SIGTERM and returns it.
inline int WaitForStopSignal() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    int sig = 0;
    sigwait(&set, &sig);
    return sig;
}

} // namespace Guide
