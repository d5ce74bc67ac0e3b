#include <Quorix/CNetThread.h>

#include "Core/CFileThread.h"
#include "Core/CMessage.h"
#include "Core/CSockTimer.h"
#include "Core/CThreadPool.h"
#include "Core/CZurtIoCollecter.h"
#include "Core/NetThreadState.h"
#include "Core/ReactorHooks.h"
#include "Core/ReactorSettings.h"
#include "Core/StartupList.h"
#include "Ostra/Processors.h"
#include "Zurt/Zurt.h"

#include <Quorix/CTsMemory.h>

#include <Darazad/Ostra/Log.h>

namespace Darazad {
namespace Quorix {

namespace {

// What the facade keeps beside the slots (NetThreadState) and the settings
// it stores for the parts below (ReactorSettings).
struct Globals {
    Ostra::CMutex global_lock;
    int pool_num = -1;
    int pub_pool_ref = 0;
    ThreadSettings pool_settings;
    bool file_threads = false;
    int r3_count = 0;
    bool zurt_collector = false; // the collector was set up by the first initialisation
    unsigned int start_threads = 0; // worker request of the creation that starts the library
};

Globals& g() {
    static Globals* globals = new Globals; // reachable after static destruction
    return *globals;
}

// The reactor's own start-up steps (StartupList.h), in start order. The
// teardown runs them backwards: the public pool goes before the memory
// pools, the transport last.

int start_transport() {
    Zurt::startup();
    if (CZurtIoCollecter::Init() != 0) {
        OSTRA_LOG(Ostra::LOG_ERROR, "CNetThread::check_on_init, reliable-UDP collector init failed!\n");
        Zurt::cleanup();
        return -1;
    }
    g().zurt_collector = true;
    return 0;
}

void stop_transport() {
    CZurtIoCollecter::Shutdown();
    Zurt::cleanup();
    g().zurt_collector = false;
}

int start_memory() {
    CTsMemory::InitStaticVal();
    return 0;
}

void stop_memory() {
    CMessage::DiscardIOMessages();
    CTsMemory::DestroyMemPool();
}

int start_public_pool() {
    Globals& G = g();
    // The affinity mask, cut to the cgroup's CPU quota.
    ReactorSettings::SetProcessorCount(Ostra::usableProcessorCount());
    CThreadPool* pool = new CThreadPool(0, G.start_threads, G.pool_settings);
    if (!pool->Ready()) {
        OSTRA_LOG(Ostra::LOG_ERROR, "CNetThread::check_on_init, create thread %p failed!\n", pool);
        delete pool;
        return -1;
    }
    NetThreadState::Install(0, pool);
    G.pool_num = 1;
    G.pub_pool_ref = 1;
    return 0;
}

void stop_public_pool() {
    Globals& G = g();
    delete NetThreadState::TakeOut(0);
    G.pool_num = 0;
    G.pub_pool_ref = 0;
}

const StartupRegistration kTransport(StartupOrder::kCore + 10,
                                     {"reliable-UDP transport", &start_transport, &stop_transport});
const StartupRegistration kMemory(StartupOrder::kCore + 20, {"memory pools", &start_memory, &stop_memory});
const StartupRegistration kPublicPool(StartupOrder::kCore + 30, {"public pool", &start_public_pool, &stop_public_pool});
// Timers need no thread: each pool's wait drives its own (PoolTimers). The
// socket clock starts at 0 with every start of the library.
const StartupRegistration kSockTimer(StartupOrder::kCore + 40, {"socket timer", &CSockTimer::Init, nullptr});

// File threads start on request (CreateThreadPool(..., true)); they stop
// first, since what they still run (closes of files, I/O messages) needs the
// pools and the timers.
void stop_file_threads() {
    Globals& G = g();
    if (G.file_threads) {
        CFileThread::DestroyFileThread();
        G.file_threads = false;
    }
}

const StartupRegistration kFileThreads(StartupOrder::kCore + 60, {"file threads", nullptr, &stop_file_threads});

int check_on_destroy();

// Starts the library (every start-up step) on the first call. Called under
// the global lock.
int check_on_init(unsigned int threads, bool file_threads) {
    Globals& G = g();
    if (G.pool_num == -1) {
        G.start_threads = threads;
        if (StartupList::StartAll() != 0) {
            G.pool_num = -1; // not started
            return -1;
        }
    }
    if (file_threads && !G.file_threads) {
        if (CFileThread::CreateFileThread(ReactorSettings::ProcessorCount()) != 0) {
            check_on_destroy(); // undoes a first initialisation, nothing else
            return -1;
        }
        G.file_threads = true;
    }
    return G.pub_pool_ref;
}

// Tears the library down when only the public pool with its base reference
// is left. Called under the global lock.
int check_on_destroy() {
    Globals& G = g();
    if (G.pool_num != 1 || G.pub_pool_ref != 1)
        return 0;
    StartupList::StopAll();
    G.pool_num = -1;
    OSTRA_LOG(Ostra::LOG_INFO, "check_on_destroy, deleted thread pool\n");
    return 0;
}

int destroy_thread_pool(int slot) {
    Globals& G = g();
    if (slot == 0) {
        // The base reference belongs to the library itself; dropping it
        // would keep the last private pool from ever tearing down.
        if (G.pool_num == -1 || G.pub_pool_ref <= 1) {
            OSTRA_LOG(Ostra::LOG_ERROR, "DestroyThreadPool without a matching CreateThreadPool!\n");
            return -1;
        }
        --G.pub_pool_ref;
        if (G.pub_pool_ref > 1)
            return 0;
    } else {
        CThreadPool* pool = NetThreadState::TakeOut(static_cast<unsigned int>(slot));
        if (!pool) {
            OSTRA_LOG(Ostra::LOG_ERROR, "The private pool %d not exist! Can't close it!\n", slot);
            return -1;
        }
        --G.pool_num;
        // Stopped outside the slot lock: its workers may be posting to it.
        delete pool;
    }
    return check_on_destroy();
}

} // namespace

int CNetThread::CreateThreadPool(unsigned int threads, bool file_threads) {
    Globals& G = g();
    Ostra::CGuard lock(G.global_lock);
    if (check_on_init(threads, file_threads) == -1)
        return -1;
    ++G.pub_pool_ref;
    G.pool_settings = ThreadSettings();
    OSTRA_LOG(Ostra::LOG_INFO, "Create Quorix thread pool success!\n");
    StartupList::PoolCreated();
    return 0;
}

int CNetThread::DestroyThreadPool() {
    Globals& G = g();
    int ret;
    int ref;
    {
        Ostra::CGuard lock(G.global_lock);
        ret = destroy_thread_pool(0);
        ref = G.pub_pool_ref;
    }
    // Outside the global lock: the hooks may join threads.
    StartupList::PoolDestroyed();
    OSTRA_LOG(Ostra::LOG_INFO, "Destroy Quorix thread pool! ret:%d, ref:%d\n", ret, ref);
    return ret;
}

int CNetThread::CreatePrivatePool(unsigned int threads, bool file_threads) {
    Globals& G = g();
    Ostra::CGuard lock(G.global_lock);
    if (check_on_init(threads, file_threads) == -1)
        return -1;
    int slot = -1;
    if (G.pool_num < static_cast<int>(NetThreadState::kSlots)) {
        for (unsigned int i = 1; i < NetThreadState::kSlots; ++i) {
            if (!NetThreadState::Pool(i)) {
                slot = static_cast<int>(i);
                break;
            }
        }
    }
    if (slot < 0) {
        OSTRA_LOG(Ostra::LOG_ERROR, "No more private pool can be created!\n");
        return -1;
    }
    CThreadPool* pool = new CThreadPool(static_cast<unsigned int>(slot), threads, G.pool_settings);
    if (!pool->Ready()) {
        OSTRA_LOG(Ostra::LOG_ERROR, "create private thread %p failed!\n", pool);
        delete pool;
        check_on_destroy();
        return -1;
    }
    NetThreadState::Install(static_cast<unsigned int>(slot), pool);
    ++G.pool_num;
    G.pool_settings = ThreadSettings();
    OSTRA_LOG(Ostra::LOG_INFO, "Create Quorix privatepool success!\n");
    StartupList::PoolCreated();
    return slot;
}

int CNetThread::DestroyPrivatePool(int slot) {
    if (slot < 1 || slot > 63)
        return -1;
    int ret;
    {
        Ostra::CGuard lock(g().global_lock);
        ret = destroy_thread_pool(slot);
    }
    StartupList::PoolDestroyed();
    OSTRA_LOG(Ostra::LOG_INFO, "Destroy Quorix privatepool! ret:%d\n", ret);
    return ret;
}

int CNetThread::SetThreadPriority(int priority, int policy, int stack) {
    if (priority != 1 && priority != 127 && priority != 64) {
        OSTRA_LOG(Ostra::LOG_WARN, "%s : Thread priority set error!\n", "Darazad::Quorix::CNetThread::SetThreadPriority");
        return -1;
    }
    if (static_cast<unsigned int>(policy) > 1) {
        OSTRA_LOG(Ostra::LOG_WARN, "%s : Thread policy set error!\n", "Darazad::Quorix::CNetThread::SetThreadPriority");
        return -1;
    }
    Ostra::CGuard lock(g().global_lock);
    g().pool_settings = ThreadSettings{priority, policy, stack};
    return 0;
}

int CNetThread::SetRecvThreadPriority(int priority, int policy, int stack) {
    if (static_cast<unsigned int>(policy) > 1) {
        OSTRA_LOG(Ostra::LOG_WARN, "%s : Thread policy set error!\n",
                  "Darazad::Quorix::CNetThread::SetRecvThreadPriority");
        return -1;
    }
    ReactorSettings::SetRecvThreadSettings(ThreadSettings{priority, policy, stack});
    return 0;
}

void CNetThread::SetRcvPriority(int level) {
    static const int budgets[] = {10, 20, 25, 30};
    Ostra::CGuard lock(g().global_lock);
    ReactorSettings::SetRcvBudget((level >= 0 && level <= 3 ? budgets[level] : 20) * 1000);
}

void CNetThread::SetThreadTimeout(int ms, int selector) { ReactorSettings::SetWatchdog(ms, selector); }

int CNetThread::InitZurtEnvironment() {
    Zurt::startup();
    Ostra::CGuard lock(g().global_lock);
    if (g().zurt_collector)
        CZurtIoCollecter::Init();
    return 0;
}

void CNetThread::CleanupZurtEnvironment() {
    // The flag stays: it tells InitZurtEnvironment that the first
    // initialisation set the collector up, so that it may start it again.
    Ostra::CGuard lock(g().global_lock);
    CZurtIoCollecter::Shutdown();
    Zurt::cleanup();
}

int CNetThread::EnableR3() {
    Globals& G = g();
    Ostra::CGuard lock(G.global_lock);
    OSTRA_ASSERT(G.pub_pool_ref);
    if (G.r3_count == 0) {
        // The R3 layer installs its server (ReactorHooks); without it there is
        // nothing to start.
        int (*const start)() = ReactorHooks::Get().r3_start;
        if (!start || start() != 0) {
            OSTRA_LOG(Ostra::LOG_WARN, "R3ServerStart failed!!\n\n");
            return -1;
        }
    }
    ++G.r3_count;
    return 0;
}

int CNetThread::DisableR3() {
    Globals& G = g();
    Ostra::CGuard lock(G.global_lock);
    OSTRA_ASSERT(G.pub_pool_ref);
    if (G.r3_count == 0)
        return 0; // nothing enabled: nothing to stop
    if (--G.r3_count == 0 && ReactorHooks::Get().r3_exit)
        ReactorHooks::Get().r3_exit();
    return 0;
}

} // namespace Quorix
} // namespace Darazad
