#pragma once

#include <Darazad/Ostra/OstraExport.h>

#include <pthread.h>
#include <semaphore.h>

namespace Darazad {
namespace Ostra {

// Non-recursive lock.
class OSTRA_EXPORT CMutex {
public:
    CMutex();
    ~CMutex();
    CMutex(const CMutex&) = delete;
    CMutex& operator=(const CMutex&) = delete;

    void enter();
    void leave();
    bool tryEnter(); // true when taken without waiting

    // The standard names, for std::lock_guard, std::unique_lock and
    // std::condition_variable_any.
    void lock() { enter(); }
    void unlock() { leave(); }
    bool try_lock() { return tryEnter(); }

private:
    pthread_mutex_t m_mutex;
};

// Reader/writer lock; waiting writers are preferred over new readers so that a
// stream of lookups cannot starve registration.
class OSTRA_EXPORT CReadWriteMutex {
public:
    CReadWriteMutex();
    ~CReadWriteMutex();
    CReadWriteMutex(const CReadWriteMutex&) = delete;
    CReadWriteMutex& operator=(const CReadWriteMutex&) = delete;

    void enterReading();
    void enterWriting();
    void leave(); // releases either kind

private:
    pthread_rwlock_t m_lock;
};

class OSTRA_EXPORT CSemaphore {
public:
    explicit CSemaphore(unsigned int count = 0);
    ~CSemaphore();
    CSemaphore(const CSemaphore&) = delete;
    CSemaphore& operator=(const CSemaphore&) = delete;

    void post();
    // Waits for a post; `ms` < 0 waits without limit. False on time-out.
    bool pend(int ms = -1);
    // Takes a post if one is there, without waiting or entering the kernel.
    bool tryPend();

private:
    sem_t m_sem;
};

// Holds a CMutex for the lifetime of the guard.
class CGuard {
public:
    explicit CGuard(CMutex& m) : m_mutex(m) { m_mutex.enter(); }
    ~CGuard() { m_mutex.leave(); }
    CGuard(const CGuard&) = delete;
    CGuard& operator=(const CGuard&) = delete;

private:
    CMutex& m_mutex;
};

class CReadGuard {
public:
    explicit CReadGuard(CReadWriteMutex& m) : m_lock(m) { m_lock.enterReading(); }
    ~CReadGuard() { m_lock.leave(); }
    CReadGuard(const CReadGuard&) = delete;
    CReadGuard& operator=(const CReadGuard&) = delete;

private:
    CReadWriteMutex& m_lock;
};

class CWriteGuard {
public:
    explicit CWriteGuard(CReadWriteMutex& m) : m_lock(m) { m_lock.enterWriting(); }
    ~CWriteGuard() { m_lock.leave(); }
    CWriteGuard(const CWriteGuard&) = delete;
    CWriteGuard& operator=(const CWriteGuard&) = delete;

private:
    CReadWriteMutex& m_lock;
};

} // namespace Ostra
} // namespace Darazad
