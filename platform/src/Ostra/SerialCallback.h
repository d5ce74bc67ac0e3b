#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

namespace Darazad {
namespace Ostra {

// A replaceable callback whose calls are serialised: it never runs on two
// threads at once. Once set() has returned, the previous callback is not
// called again, because set() waits for a call in progress on another thread.
// A callback that calls back into its own holder on the same thread is
// detected instead of deadlocking on the lock it already holds.
template <typename Fn>
class CSerialCallback {
public:
    // Runs the callback with `args`, or `fallback()` when none is set, under
    // the lock. False, without calling anything, when re-entered from inside
    // the callback on this thread.
    template <typename Fallback, typename... Args>
    bool call(Fallback&& fallback, Args&&... args) {
        if (insideOnThisThread())
            return false;
        std::shared_ptr<Fn> fn; // released after the lock, its destructor may log
        std::lock_guard<std::mutex> lock(m_mutex);
        fn = m_fn;
        if (!fn) {
            fallback();
            return true;
        }
        Inside inside(m_owner);
        (*fn)(std::forward<Args>(args)...);
        return true;
    }

    // An empty `fn` clears the callback.
    void set(Fn fn) {
        std::shared_ptr<Fn> fresh = fn ? std::make_shared<Fn>(std::move(fn)) : nullptr;
        std::shared_ptr<Fn> old;
        if (insideOnThisThread()) {
            // Called from inside the callback: the lock is ours already, and
            // the running callback stays alive through call()'s copy.
            old = std::exchange(m_fn, std::move(fresh));
            return;
        }
        std::lock_guard<std::mutex> lock(m_mutex);
        old = std::exchange(m_fn, std::move(fresh));
    }

private:
    // Marks the calling thread as the one running the callback.
    class Inside {
    public:
        explicit Inside(std::atomic<std::thread::id>& owner) : m_owner(owner) {
            m_owner.store(std::this_thread::get_id(), std::memory_order_relaxed);
        }
        ~Inside() { m_owner.store(std::thread::id(), std::memory_order_relaxed); }

    private:
        std::atomic<std::thread::id>& m_owner;
    };

    // Only this thread ever stores its own id, so reading it back means this
    // thread is inside the callback and holds the lock.
    bool insideOnThisThread() const {
        return m_owner.load(std::memory_order_relaxed) == std::this_thread::get_id();
    }

    std::mutex m_mutex;
    std::shared_ptr<Fn> m_fn;
    std::atomic<std::thread::id> m_owner{};
};

} // namespace Ostra
} // namespace Darazad
