/*
 * Wraps pthread locks and an unnamed POSIX semaphore, each created in its constructor and
 * destroyed with its object. The semaphore waits retry when a signal handler interrupts them, so
 * false means that no count was taken.
 */
#include <Darazad/Ostra/Mutex.h>

#include <cerrno>
#include <ctime>

namespace Darazad {
namespace Ostra {

// Adaptive: a contended lock spins briefly before it sleeps, which suits the
// short critical sections of the queues and free lists.
CMutex::CMutex() {
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ADAPTIVE_NP);
    pthread_mutex_init(&m_mutex, &attr);
    pthread_mutexattr_destroy(&attr);
}
CMutex::~CMutex() { pthread_mutex_destroy(&m_mutex); }
void CMutex::enter() { pthread_mutex_lock(&m_mutex); }
void CMutex::leave() { pthread_mutex_unlock(&m_mutex); }
bool CMutex::tryEnter() { return pthread_mutex_trylock(&m_mutex) == 0; }

CReadWriteMutex::CReadWriteMutex() {
    pthread_rwlockattr_t attr;
    pthread_rwlockattr_init(&attr);
    // A waiting writer holds back new readers, so writers are not starved. A thread must therefore
    // not take the read lock twice: the second request could wait behind a writer that waits for
    // the first.
    pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
    pthread_rwlock_init(&m_lock, &attr);
    pthread_rwlockattr_destroy(&attr);
}
CReadWriteMutex::~CReadWriteMutex() { pthread_rwlock_destroy(&m_lock); }
void CReadWriteMutex::enterReading() { pthread_rwlock_rdlock(&m_lock); }
void CReadWriteMutex::enterWriting() { pthread_rwlock_wrlock(&m_lock); }
void CReadWriteMutex::leave() { pthread_rwlock_unlock(&m_lock); }

CSemaphore::CSemaphore(unsigned int count) { sem_init(&m_sem, 0, count); }
CSemaphore::~CSemaphore() { sem_destroy(&m_sem); }
void CSemaphore::post() { sem_post(&m_sem); }

bool CSemaphore::tryPend() {
    while (sem_trywait(&m_sem) != 0) {
        if (errno != EINTR)
            return false;
    }
    return true;
}

bool CSemaphore::pend(int ms) {
    if (ms < 0) {
        while (sem_wait(&m_sem) != 0) {
            if (errno != EINTR)
                return false;
        }
        return true;
    }
    // The deadline is absolute, so retrying after an interruption does not lengthen the wait, and
    // the monotonic clock ignores changes to the system time.
    timespec deadline;
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += ms / 1000;
    deadline.tv_nsec += (ms % 1000) * 1000000L;
    // Nanoseconds must stay below one second: 1500 ms from 10.7 s gives 11 s plus 1200000000 ns,
    // carried over to 12 s plus 200000000 ns.
    if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1000000000L;
    }
    while (sem_clockwait(&m_sem, CLOCK_MONOTONIC, &deadline) != 0) {
        if (errno != EINTR)
            return false;
    }
    return true;
}

} // namespace Ostra
} // namespace Darazad
