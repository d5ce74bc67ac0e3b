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

// A named thread whose body is the virtual threadProc().
//
// Priority and policy: priority 64 is normal, 1 low and 127 high; policy 0 is
// the ordinary time-sharing scheduler and 1 asks for round-robin real time.
// On Linux a low priority lowers the thread's nice value; a high priority or
// the real-time policy is applied only when the process is allowed to, and
// otherwise the thread runs at normal priority (logged at Info once): an
// unprivileged process never fails to start a thread because of them.
// The OS thread name is the first 15 characters of the name; the full name is
// kept by CThreadManager.
class OSTRA_EXPORT CThread {
public:
    CThread(const char* name, int priority = 64, int policy = 0, int stack = 0);
    virtual ~CThread(); // stops and joins a running thread
    CThread(const CThread&) = delete;
    CThread& operator=(const CThread&) = delete;

    // True when the thread runs.
    bool createThread();
    // Asks the thread to stop and waits for it to end. From the thread itself
    // it only asks.
    bool destroyThread();
    // Asks the thread to stop without waiting.
    bool cancelThread();
    // True until a stop is requested.
    bool looping() const;
    // True once the body has returned (or before it started).
    bool isThreadOver() const;

    // Watchdog: arms a limit of `ms` milliseconds from now; 0 disarms.
    void setTimeout(int ms);
    // True once an armed limit has passed without being re-armed.
    bool isTimeout() const;

    const std::string& getName() const { return m_name; }
    // Kernel thread id of this thread, 0 when not running.
    unsigned long getThreadID() const { return m_tid.load(std::memory_order_acquire); }

    static void sleep(unsigned int ms);
    // Kernel thread id of the calling thread (as shown by ps -L).
    static unsigned long getCurrentThreadID();

protected:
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

// As CThread, the body being a callback given the thread.
class OSTRA_EXPORT CThreadLite : public CThread {
public:
    using Proc = TFunction1<void, CThreadLite*>;
    CThreadLite(Proc proc, const char* name, int priority = 64, int policy = 0, int stack = 0);
    ~CThreadLite() override;

protected:
    void threadProc() override;

private:
    Proc m_proc;
};

// Full names of the running threads by kernel thread id.
class OSTRA_EXPORT CThreadManager {
public:
    static CThreadManager& instance();
    // False when no thread of this process registered that id.
    bool getThreadNameByID(unsigned long id, std::string& name) const;
    // Ids of all registered threads.
    std::vector<unsigned long> getThreadIDs() const;

    // Used by CThread; applications may register threads of their own.
    void registerThread(unsigned long id, const std::string& name);
    void unregisterThread(unsigned long id);

private:
    CThreadManager() = default;
};

} // namespace Ostra
} // namespace Darazad
