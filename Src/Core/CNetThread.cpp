#include <Quorix/CNetThread.h>

#include "Core/CFileThread.h"
#include "Core/CMessage.h"
#include "Core/CNetTimer.h"
#include "Core/CSockTimer.h"
#include "Core/CZurtIoCollecter.h"
#include "Core/EventAllocator.h"
#include "Core/NetThreadState.h"
#include "Core/StartupList.h"
#include "Core/ThreadShard.h"
#include "Ostra/Processors.h"
#include "Zurt/Zurt.h"

#include <Quorix/CTsMemory.h>
#include <Quorix/R3.h>

#include <Darazad/Ostra/Log.h>

#include <atomic>
#include <sched.h>
#include <unistd.h>

namespace Darazad {
namespace Quorix {

namespace {

// Everything behind the facade. Slot pointers are atomic so that a
// dispatching thread may read its own pool's slot without the slot lock.
struct Globals {
    std::atomic<CThreadPool*> pools[NetThreadState::kSlots] = {};
    // Threads using a slot's pool right now (posting, dumps); a pool taken
    // out of its slot is destroyed only once none is left. Counted in
    // shards (ThreadShard), so that posters on different processors do not
    // fight over one line.
    static constexpr unsigned int kUserShards = 8;
    struct alignas(64) Users {
        std::atomic<int> n{0};
    } slot_users[NetThreadState::kSlots][kUserShards];
    Ostra::CMutex slot_locks[NetThreadState::kSlots];
    Ostra::CMutex global_lock;
    int pool_num = -1;
    int pub_pool_ref = 0;
    ThreadSettings pool_settings;
    ThreadSettings recv_settings;
    std::atomic<int> rcv_budget{20000};
    std::atomic<int> watchdog_ms{0};
    std::atomic<int> watchdog_selector{-1};
    unsigned int processors = 1;
    bool file_threads = false;
    int r3_count = 0;
    bool zurt_collector = false; // the collector was set up by the first initialisation
    unsigned int start_threads = 0; // worker request of the creation that starts the library
};

Globals& g() {
    static Globals* globals = new Globals; // reachable after static destruction
    return *globals;
}

// Pins the pool of a slot for the lifetime of the object. Cheaper than the
// slot lock on the posting path: posters to one pool share no mutex.
class SlotPin {
public:
    SlotPin(unsigned int slot) : m_users(g().slot_users[slot & 63][ThreadShard() % Globals::kUserShards].n) {
        m_users.fetch_add(1, std::memory_order_seq_cst);
        m_pool = g().pools[slot & 63].load(std::memory_order_seq_cst);
    }
    ~SlotPin() { m_users.fetch_sub(1, std::memory_order_release); }
    SlotPin(const SlotPin&) = delete;
    SlotPin& operator=(const SlotPin&) = delete;
    CThreadPool* pool() const { return m_pool; }

private:
    std::atomic<int>& m_users;
    CThreadPool* m_pool;
};

// Takes the pool out of its slot and waits until no thread uses it.
CThreadPool* take_out_of_slot(unsigned int slot) {
    Globals& G = g();
    CThreadPool* pool;
    {
        Ostra::CGuard sg(G.slot_locks[slot]);
        pool = G.pools[slot].exchange(nullptr, std::memory_order_seq_cst);
    }
    for (const Globals::Users& users : G.slot_users[slot])
        while (users.n.load(std::memory_order_seq_cst) != 0)
            sched_yield();
    return pool;
}

// The reactor's own start-up steps (StartupList.h), in start order. The
// teardown runs them backwards: timers stop before the public pool goes, the
// memory pools and the transport last.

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
    for (auto& p : G.pools)
        p.store(nullptr);
    G.processors = Ostra::usableProcessorCount(); // the affinity mask, cut to the cgroup's CPU quota
    CThreadPool* pool = new CThreadPool(0, G.start_threads, G.pool_settings);
    if (!pool->Ready()) {
        OSTRA_LOG(Ostra::LOG_ERROR, "CNetThread::check_on_init, create thread %p failed!\n", pool);
        delete pool;
        return -1;
    }
    {
        Ostra::CGuard sg(G.slot_locks[0]);
        G.pools[0].store(pool);
    }
    G.pool_num = 1;
    G.pub_pool_ref = 1;
    return 0;
}

void stop_public_pool() {
    Globals& G = g();
    delete take_out_of_slot(0);
    G.pool_num = 0;
    G.pub_pool_ref = 0;
}

int start_sock_timer() {
    if (CSockTimer::Init() != 0) {
        OSTRA_LOG(Ostra::LOG_ERROR, "CNetThread::check_on_init, CNetSock init environment failed!\n");
        return -1;
    }
    return 0;
}

int start_net_timer() {
    if (CNetTimer::Init() != 0) {
        OSTRA_LOG(Ostra::LOG_ERROR, "CNetThread::check_on_init, CNetTimer init failed!\n");
        return -1;
    }
    return 0;
}

const StartupRegistration kTransport(StartupOrder::kCore + 10,
                                     {"reliable-UDP transport", &start_transport, &stop_transport});
const StartupRegistration kMemory(StartupOrder::kCore + 20, {"memory pools", &start_memory, &stop_memory});
const StartupRegistration kPublicPool(StartupOrder::kCore + 30, {"public pool", &start_public_pool, &stop_public_pool});
const StartupRegistration kSockTimer(StartupOrder::kCore + 40, {"socket timer", &start_sock_timer, &CSockTimer::Stop});
const StartupRegistration kNetTimer(StartupOrder::kCore + 50, {"handler timer", &start_net_timer, &CNetTimer::Stop});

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
        if (CFileThread::CreateFileThread(G.processors) != 0) {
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
        CThreadPool* pool = take_out_of_slot(static_cast<unsigned int>(slot));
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

CThreadPool* NetThreadState::Pool(unsigned int slot) {
    return slot < kSlots ? g().pools[slot].load(std::memory_order_acquire) : nullptr;
}

bool NetThreadState::PostMain(unsigned int slot, SEvent* ev) {
    {
        SlotPin pin(slot);
        if (CThreadPool* p = pin.pool()) {
            p->PostMain(ev);
            return true;
        }
    }
    EventAllocator::Free(ev);
    return false;
}

bool NetThreadState::PostMainChain(unsigned int slot, SEvent* first, SEvent* last, unsigned int count) {
    SlotPin pin(slot);
    if (CThreadPool* p = pin.pool()) {
        p->PostMainChain(first, last, count);
        return true;
    }
    return false;
}

bool NetThreadState::PostSerial(unsigned int slot, SEvent* ev) {
    {
        SlotPin pin(slot);
        if (CThreadPool* p = pin.pool()) {
            p->PostSerial(ev);
            return true;
        }
    }
    EventAllocator::Free(ev);
    return false;
}

void NetThreadState::with_slot(unsigned int slot, void (*fn)(CThreadPool*, void*), void* ctx) {
    SlotPin pin(slot);
    if (CThreadPool* p = pin.pool())
        fn(p, ctx);
}

unsigned int NetThreadState::ProcessorCount() { return g().processors; }

int NetThreadState::WatchdogMs() {
    Globals& G = g();
    int ms = G.watchdog_ms.load(std::memory_order_relaxed);
    return (ms >= 1 && G.watchdog_selector.load(std::memory_order_relaxed) == -1) ? ms : 0;
}

ThreadSettings NetThreadState::RecvThreadSettings() {
    Ostra::CGuard lock(g().global_lock);
    return g().recv_settings;
}

int NetThreadState::RcvBudget() { return g().rcv_budget.load(); }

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
            if (!G.pools[i].load()) {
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
    {
        Ostra::CGuard sg(G.slot_locks[slot]);
        G.pools[slot].store(pool);
    }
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
    Ostra::CGuard lock(g().global_lock);
    g().recv_settings = ThreadSettings{priority, policy, stack};
    return 0;
}

void CNetThread::SetRcvPriority(int level) {
    static const int budgets[] = {10, 20, 25, 30};
    Ostra::CGuard lock(g().global_lock);
    g().rcv_budget = (level >= 0 && level <= 3 ? budgets[level] : 20) * 1000;
}

void CNetThread::SetThreadTimeout(int ms, int selector) {
    g().watchdog_ms = ms;
    g().watchdog_selector = selector;
}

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
        if (R3ServerStart(0, nullptr, false) != 0) {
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
    if (--G.r3_count == 0)
        R3ServerExit();
    return 0;
}

} // namespace Quorix
} // namespace Darazad
