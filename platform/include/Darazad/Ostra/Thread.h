#pragma once

#include <Darazad/Ostra/Function.h>
#include <Darazad/Ostra/OstraExport.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace Darazad {
namespace Ostra {

/// A named thread whose body is the virtual threadProc().
///
/// Priority and policy: priority 64 is normal, 1 low and 127 high; policy 0
/// is the ordinary time-sharing scheduler and 1 asks for round-robin real
/// time. On Linux a low priority lowers the thread's nice value; a high
/// priority or the real-time policy is applied only when the process is
/// allowed to, and otherwise the thread runs at normal priority (logged at
/// Info once): an unprivileged process never fails to start a thread
/// because of them. The OS thread name is the first 15 characters of the
/// name; the full name is kept by CThreadManager.
///
/// Threads: start, stop and the watchdog may be called from any thread.
class OSTRA_EXPORT CThread {
public:
    /// A thread that is not started yet.
    /// @param name full name (the OS name is its first 15 characters).
    /// @param priority 1 low, 64 normal, 127 high.
    /// @param policy 0 time-sharing, 1 round-robin real time.
    /// @param stack stack size in bytes, 0 for the default.
    CThread(const char* name, int priority = 64, int policy = 0, int stack = 0);
    /// Stops and joins a running thread.
    virtual ~CThread();
    CThread(const CThread&) = delete;
    CThread& operator=(const CThread&) = delete;

    /// Starts the thread, running threadProc().
    /// @return true when the thread runs.
    bool createThread();
    /// Asks the thread to stop and waits for it to end; from the thread
    /// itself it only asks.
    /// @return true once it is stopped (or was not running).
    bool destroyThread();
    /// Asks the thread to stop without waiting.
    /// @return true.
    bool cancelThread();
    /// For the body's loop.
    /// @return true until a stop is requested.
    bool looping() const;
    /// @return true once the body has returned (or before it started).
    bool isThreadOver() const;

    /// Watchdog: arms a limit from now; another call re-arms it.
    /// @param ms milliseconds, 0 to disarm.
    void setTimeout(int ms);
    /// @return true once an armed limit has passed without being re-armed.
    bool isTimeout() const;

    /// @return the full name.
    const std::string& getName() const { return m_name; }
    /// @return the kernel thread id of this thread, 0 when not running.
    unsigned long getThreadID() const { return m_tid.load(std::memory_order_acquire); }

    /// Sleeps the calling thread.
    /// @param ms milliseconds.
    static void sleep(unsigned int ms);
    /// @return the kernel thread id of the calling thread (as ps -L shows it).
    static unsigned long getCurrentThreadID();

protected:
    /// The thread's body; return when looping() turns false.
    virtual void threadProc() = 0;

private:
    static void* entry(void* self);
    bool isCurrent() const;
    bool joinLocked();

    std::mutex m_life; // serialises start and join

    std::string m_name;
    int m_priority;
    int m_policy;
    int m_stack;
    unsigned long m_handle = 0; // pthread_t
    bool m_joinable = false;
    std::atomic<bool> m_looping{false};
    std::atomic<bool> m_over{true};
    std::atomic<unsigned long> m_tid{0};
    std::atomic<uint64_t> m_deadline_ms{0};
};

/// As CThread, the body being a callback given the thread.
class OSTRA_EXPORT CThreadLite : public CThread {
public:
    /// The body: called once with the thread, should return when
    /// looping() turns false.
    using Proc = TFunction1<void, CThreadLite*>;
    /// A thread that is not started yet.
    /// @param proc the body. @param name full name.
    /// @param priority 1, 64 or 127. @param policy 0 or 1.
    /// @param stack stack size in bytes, 0 for the default.
    CThreadLite(Proc proc, const char* name, int priority = 64, int policy = 0, int stack = 0);
    /// Stops and joins a running thread.
    ~CThreadLite() override;

protected:
    /// Runs the callback.
    void threadProc() override;

private:
    Proc m_proc;
};

/// Full names of the running threads by kernel thread id. Thread-safe.
class OSTRA_EXPORT CThreadManager {
public:
    /// @return the process's one instance.
    static CThreadManager& instance();
    /// The full name of a thread.
    /// @param id kernel thread id. @param[out] name its name.
    /// @return false when no thread of this process registered that id.
    bool getThreadNameByID(unsigned long id, std::string& name) const;
    /// @return the ids of all registered threads.
    std::vector<unsigned long> getThreadIDs() const;

    /// Records a thread's name; CThread does this for its threads, and
    /// applications may register threads of their own.
    /// @param id kernel thread id. @param name full name.
    void registerThread(unsigned long id, const std::string& name);
    /// Forgets a thread. @param id kernel thread id.
    void unregisterThread(unsigned long id);

private:
    CThreadManager() = default;
};

} // namespace Ostra
} // namespace Darazad
