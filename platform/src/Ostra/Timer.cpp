#include <Darazad/Ostra/Timer.h>

#include <Darazad/Ostra/Error.h>
#include <Darazad/Ostra/Thread.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace Darazad {
namespace Ostra {

namespace {

using Clock = std::chrono::steady_clock;

// What the timer's thread shares with the CTimer. The thread keeps its own
// reference, so a CTimer destroyed from inside its callback leaves the state
// alive until the thread has finished with it.
struct TimerState {
    std::mutex mutex;
    std::condition_variable changed;
    CTimer::Callback cb = nullptr;
    unsigned int delay_ms = 0;
    unsigned int period_ms = 0;
    unsigned long param = 0;
    bool armed = false;     // further calls are due
    bool quit = false;      // the thread is to end
    uint64_t run = 0;       // bumped by every start and stop
    bool in_call = false;
    uint64_t call_run = 0;  // `run` of the call in progress
    unsigned long thread_id = 0;

    void loop();
    // Waits until the call of the current run is due; false when the run
    // was stopped or replaced meanwhile.
    bool waitDue(std::unique_lock<std::mutex>& lock, uint64_t my_run, Clock::time_point due);
};

} // namespace

struct CTimer::Impl {
    std::string name;
    std::shared_ptr<TimerState> state = std::make_shared<TimerState>();
    std::mutex start_mutex;              // one start() at a time creates the thread
    std::unique_ptr<CThreadLite> thread; // started by the first start(), waits while unarmed
};

CTimer::CTimer(const char* name) : m_impl(new Impl) { m_impl->name = name ? name : ""; }

CTimer::~CTimer() {
    TimerState& st = *m_impl->state;
    {
        std::lock_guard<std::mutex> lock(st.mutex);
        st.quit = true;
        st.armed = false;
        ++st.run;
    }
    st.changed.notify_all();
    // Joins the thread, unless this runs inside the callback: then the thread
    // ends on its own, holding the state.
    m_impl->thread.reset();
}

bool CTimer::start(Callback cb, unsigned int delay_ms, unsigned int period_ms, unsigned long param) {
    if (cb == nullptr) {
        setLastError(ERR_INVALID_ARGUMENT);
        return false;
    }
    std::shared_ptr<TimerState> state = m_impl->state;
    if (!startThread())
        return false;
    {
        std::lock_guard<std::mutex> lock(state->mutex);
        if (state->armed) {
            setLastError(ERR_BAD_STATE);
            return false;
        }
        state->cb = cb;
        state->delay_ms = delay_ms;
        state->period_ms = period_ms;
        state->param = param;
        state->armed = true;
        ++state->run;
    }
    // Once armed, the callback may already have deleted this CTimer: only
    // the state is touched from here on.
    state->changed.notify_all();
    return true;
}

void CTimer::stop() {
    TimerState& st = *m_impl->state;
    {
        std::lock_guard<std::mutex> lock(st.mutex);
        st.armed = false;
        ++st.run;
    }
    st.changed.notify_all();
}

void CTimer::stopAndWait() {
    TimerState& st = *m_impl->state;
    std::unique_lock<std::mutex> lock(st.mutex);
    st.armed = false;
    uint64_t stopped = ++st.run;
    st.changed.notify_all();
    if (st.thread_id == CThread::getCurrentThreadID())
        return; // inside the callback: it cannot wait for itself
    st.changed.wait(lock, [&] { return !st.in_call || st.call_run > stopped; });
}

bool CTimer::isRunning() const {
    TimerState& st = *m_impl->state;
    std::lock_guard<std::mutex> lock(st.mutex);
    return st.armed;
}

bool CTimer::startThread() {
    std::lock_guard<std::mutex> lock(m_impl->start_mutex);
    if (m_impl->thread)
        return true;
    std::shared_ptr<TimerState> state = m_impl->state;
    auto thread = std::make_unique<CThreadLite>(
        [state](CThreadLite*) {
            std::shared_ptr<TimerState> keep = state; // the closure may die with the CTimer
            keep->loop();
        },
        m_impl->name.c_str());
    if (!thread->createThread())
        return false;
    m_impl->thread = std::move(thread);
    return true;
}

void TimerState::loop() {
    std::unique_lock<std::mutex> lock(mutex);
    thread_id = CThread::getCurrentThreadID();
    while (!quit) {
        if (!armed) {
            changed.wait(lock);
            continue;
        }
        const uint64_t my_run = run;
        Clock::time_point due = Clock::now() + std::chrono::milliseconds(delay_ms);
        while (waitDue(lock, my_run, due)) {
            const bool once = period_ms == 0;
            if (once)
                armed = false; // fired: nothing further is due, the callback may start again
            in_call = true;
            call_run = my_run;
            CTimer::Callback fn = cb;
            unsigned long arg = param;
            lock.unlock();
            fn(arg);
            lock.lock();
            in_call = false;
            changed.notify_all();
            if (once)
                break;
            // Fixed rate; after an overlong call the next one follows at once.
            due = std::max(due + std::chrono::milliseconds(period_ms), Clock::now());
        }
    }
}

bool TimerState::waitDue(std::unique_lock<std::mutex>& lock, uint64_t my_run, Clock::time_point due) {
    auto current = [&] { return !quit && armed && run == my_run; };
    while (current()) {
        if (changed.wait_until(lock, due) == std::cv_status::timeout && Clock::now() >= due)
            return current();
    }
    return false;
}

} // namespace Ostra
} // namespace Darazad
