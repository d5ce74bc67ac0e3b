#pragma once

#include <Darazad/Ostra/OstraExport.h>

#include <pthread.h>
#include <semaphore.h>

namespace Darazad {
namespace Ostra {

/// Non-recursive lock.
class OSTRA_EXPORT CMutex {
public:
    CMutex();
    ~CMutex();
    CMutex(const CMutex&) = delete;
    CMutex& operator=(const CMutex&) = delete;

    /// Takes the lock, waiting for it.
    void enter();
    /// Releases the lock.
    void leave();
    /// Takes the lock if it is free. @return true when taken without waiting.
    bool tryEnter();

    /// enter(), for std::lock_guard, std::unique_lock and std::condition_variable_any.
    void lock() { enter(); }
    /// leave().
    void unlock() { leave(); }
    /// tryEnter(). @return true when taken.
    bool try_lock() { return tryEnter(); }

private:
    pthread_mutex_t m_mutex;
};

/// Reader/writer lock; waiting writers are preferred over new readers so
/// that a stream of lookups cannot starve registration.
class OSTRA_EXPORT CReadWriteMutex {
public:
    CReadWriteMutex();
    ~CReadWriteMutex();
    CReadWriteMutex(const CReadWriteMutex&) = delete;
    CReadWriteMutex& operator=(const CReadWriteMutex&) = delete;

    /// Takes the lock shared.
    void enterReading();
    /// Takes the lock exclusive.
    void enterWriting();
    /// Releases either kind.
    void leave();

private:
    pthread_rwlock_t m_lock;
};

/// Counting semaphore.
class OSTRA_EXPORT CSemaphore {
public:
    /// @param count posts available at start.
    explicit CSemaphore(unsigned int count = 0);
    ~CSemaphore();
    CSemaphore(const CSemaphore&) = delete;
    CSemaphore& operator=(const CSemaphore&) = delete;

    /// Adds a post, waking one waiter.
    void post();
    /// Waits for a post and takes it.
    /// @param ms limit in milliseconds; below 0 waits without limit.
    /// @return false on time-out.
    bool pend(int ms = -1);
    /// Takes a post if one is there, without waiting or entering the kernel.
    /// @return true when one was taken.
    bool tryPend();

private:
    sem_t m_sem;
};

/// Holds a CMutex for the lifetime of the guard.
class CGuard {
public:
    /// Takes @p m. @param m the lock.
    explicit CGuard(CMutex& m) : m_mutex(m) { m_mutex.enter(); }
    /// Releases the lock.
    ~CGuard() { m_mutex.leave(); }
    CGuard(const CGuard&) = delete;
    CGuard& operator=(const CGuard&) = delete;

private:
    CMutex& m_mutex;
};

/// Holds a CReadWriteMutex shared for the lifetime of the guard.
class CReadGuard {
public:
    /// Takes @p m shared. @param m the lock.
    explicit CReadGuard(CReadWriteMutex& m) : m_lock(m) { m_lock.enterReading(); }
    /// Releases the lock.
    ~CReadGuard() { m_lock.leave(); }
    CReadGuard(const CReadGuard&) = delete;
    CReadGuard& operator=(const CReadGuard&) = delete;

private:
    CReadWriteMutex& m_lock;
};

/// Holds a CReadWriteMutex exclusive for the lifetime of the guard.
class CWriteGuard {
public:
    /// Takes @p m exclusive. @param m the lock.
    explicit CWriteGuard(CReadWriteMutex& m) : m_lock(m) { m_lock.enterWriting(); }
    /// Releases the lock.
    ~CWriteGuard() { m_lock.leave(); }
    CWriteGuard(const CWriteGuard&) = delete;
    CWriteGuard& operator=(const CWriteGuard&) = delete;

private:
    CReadWriteMutex& m_lock;
};

} // namespace Ostra
} // namespace Darazad
