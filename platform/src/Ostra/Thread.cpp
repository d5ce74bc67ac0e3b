#include <Darazad/Ostra/Thread.h>

#include "Ostra/ThreadScheduling.h"

#include <Darazad/Ostra/Error.h>
#include <Darazad/Ostra/Log.h>
#include <Darazad/Ostra/Mutex.h>
#include <Darazad/Ostra/Time.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <pthread.h>
#include <unistd.h>

namespace Darazad {
namespace Ostra {

namespace {

static_assert(sizeof(pthread_t) <= sizeof(unsigned long), "pthread_t must fit the handle");

const size_t kOsNameLength = 15; // the kernel keeps 15 characters and a terminator

// The CThread whose body runs on this thread; cleared when the object is
// destroyed from its own body, so that the end of the thread leaves it alone.
thread_local CThread* t_current = nullptr;

// Handed to the new thread; the creator waits on `started` until the thread
// is named, scheduled and registered.
struct StartInfo {
    CThread* self;
    CSemaphore started;
};

std::atomic<bool> g_refusal_reported{false};

} // namespace

CThread::CThread(const char* name, int priority, int policy, int stack)
    : m_name(name ? name : ""), m_priority(priority), m_policy(policy), m_stack(stack) {}

CThread::~CThread() {
    if (!isCurrent()) {
        destroyThread();
        return;
    }
    // Deleted by its own body: nobody is left to join the thread. The lock
    // waits for a createThread that is still storing the handle.
    std::lock_guard<std::mutex> lock(m_life);
    m_looping.store(false, std::memory_order_release);
    if (m_joinable)
        pthread_detach(static_cast<pthread_t>(m_handle));
    t_current = nullptr;
}

bool CThread::createThread() {
    if (isCurrent()) {
        setLastError(ERR_BAD_STATE);
        return false;
    }
    std::lock_guard<std::mutex> lock(m_life);
    if (m_joinable) {
        if (!m_over.load(std::memory_order_acquire)) {
            setLastError(ERR_BAD_STATE);
            return false;
        }
        joinLocked(); // the previous run ended on its own
    }

    pthread_attr_t attr;
    pthread_attr_init(&attr);
    if (size_t stack = threadStackSize(m_stack)) {
        int rc = pthread_attr_setstacksize(&attr, stack);
        if (rc != 0)
            OSTRA_LOG(LOG_WARN, "this:%p thread %s: stack size %zu refused, using the default. error:%d, %s\n", this,
                      m_name.c_str(), stack, rc, strerror(rc));
    }

    StartInfo start{this, CSemaphore(0)};
    m_looping.store(true, std::memory_order_release);
    m_over.store(false, std::memory_order_release);
    m_deadline_ms.store(0, std::memory_order_release);
    pthread_t handle;
    int rc = pthread_create(&handle, &attr, &CThread::entry, &start);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        m_looping.store(false, std::memory_order_release);
        m_over.store(true, std::memory_order_release);
        OSTRA_LOG(LOG_WARN, "this:%p create thread %s failed. error:%d, %s\n", this, m_name.c_str(), rc,
                  strerror(rc));
        setLastError(ERR_SYSTEM);
        return false;
    }
    m_handle = static_cast<unsigned long>(handle);
    m_joinable = true;
    start.started.pend();
    return true;
}

bool CThread::destroyThread() {
    m_looping.store(false, std::memory_order_release);
    if (isCurrent())
        return true; // a thread cannot wait for itself
    std::lock_guard<std::mutex> lock(m_life);
    return joinLocked();
}

bool CThread::cancelThread() {
    m_looping.store(false, std::memory_order_release);
    return true;
}

bool CThread::looping() const { return m_looping.load(std::memory_order_acquire); }

bool CThread::isThreadOver() const { return m_over.load(std::memory_order_acquire); }

void CThread::setTimeout(int ms) {
    m_deadline_ms.store(ms > 0 ? CTime::getCurrentMilliSecond() + static_cast<uint64_t>(ms) : 0,
                        std::memory_order_release);
}

bool CThread::isTimeout() const {
    uint64_t deadline = m_deadline_ms.load(std::memory_order_acquire);
    return deadline != 0 && CTime::getCurrentMilliSecond() >= deadline;
}

void CThread::sleep(unsigned int ms) {
    timespec left{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

unsigned long CThread::getCurrentThreadID() { return static_cast<unsigned long>(gettid()); }

void* CThread::entry(void* arg) {
    auto* start = static_cast<StartInfo*>(arg);
    CThread* self = start->self;
    const unsigned long tid = getCurrentThreadID();
    const std::string name = self->m_name;

    pthread_setname_np(pthread_self(), name.substr(0, kOsNameLength).c_str());
    std::string refusal;
    applyThreadScheduling(self->m_priority, self->m_policy, refusal);
    CThreadManager::instance().registerThread(tid, name);
    self->m_tid.store(tid, std::memory_order_release);
    t_current = self;
    start->started.post(); // `start` is gone from here on

    if (!refusal.empty() && !g_refusal_reported.exchange(true))
        OSTRA_LOG(LOG_INFO, "thread %s priority %d policy %d: %s; running without it\n", name.c_str(),
                  self->m_priority, self->m_policy, refusal.c_str());

    // Also runs when the body leaves through pthread_exit's unwinding.
    struct End {
        CThread* self;
        unsigned long tid;
        ~End() {
            CThreadManager::instance().unregisterThread(tid);
            if (t_current == self) {
                self->m_tid.store(0, std::memory_order_release);
                self->m_over.store(true, std::memory_order_release); // last touch: the owner may delete now
            }
            t_current = nullptr;
        }
    } end{self, tid};
    self->threadProc();
    return nullptr;
}

bool CThread::isCurrent() const {
    unsigned long tid = m_tid.load(std::memory_order_acquire);
    return tid != 0 && tid == getCurrentThreadID();
}

bool CThread::joinLocked() {
    if (!m_joinable)
        return true;
    int rc = pthread_join(static_cast<pthread_t>(m_handle), nullptr);
    m_joinable = false;
    m_handle = 0;
    if (rc != 0) {
        OSTRA_LOG(LOG_WARN, "this:%p join thread %s failed. error:%d, %s\n", this, m_name.c_str(), rc, strerror(rc));
        setLastError(ERR_SYSTEM);
        return false;
    }
    return true;
}

CThreadLite::CThreadLite(Proc proc, const char* name, int priority, int policy, int stack)
    : CThread(name, priority, policy, stack), m_proc(std::move(proc)) {}

// The body uses m_proc: stop before it goes.
CThreadLite::~CThreadLite() { destroyThread(); }

void CThreadLite::threadProc() {
    if (m_proc)
        m_proc(this);
}

} // namespace Ostra
} // namespace Darazad
