#include "Core/CThreadPool.h"

#include "Core/CDebugControl.h"
#include "Core/EventAllocator.h"
#include "Core/HandlerState.h"
#include "Core/ReactorHooks.h"
#include "Core/SockBackend.h"

#include <Darazad/Ostra/Log.h>

#include <cstdio>
#include <mutex>
#include <shared_mutex>

// Lock order: the serial lock before the main queue's (PostSerial); the
// handler gate is taken alone, for a look-up, an insert or a removal.

namespace Darazad {
namespace Quorix {

namespace {
std::atomic<int> g_daemon_round_ms{5000};
std::atomic<int> g_deadlock_ms{60000};
constexpr int kDaemonPauseMs = 200;
constexpr int kConsoleAttempts = 5;
} // namespace

void CThreadPool::SetDaemonTiming(int round_wait_ms, int deadlock_ms) {
    g_daemon_round_ms = round_wait_ms;
    g_deadlock_ms = deadlock_ms;
}

CThreadPool::CThreadPool(unsigned int slot, unsigned int threads, const ThreadSettings& settings)
    : m_id_pool(slot), m_socket_table(slot), m_multiplexer(slot), m_slot(slot) {
    if (ReactorHooks::Get().pool_banner)
        ReactorHooks::Get().pool_banner();
    if (threads == 0)
        OSTRA_LOG(Ostra::LOG_ERROR, "this:%p Invalid thread num 0, Please check it!\n", this);

    m_ready = 1;
    if (m_multiplexer.Init() != 0) {
        OSTRA_LOG(Ostra::LOG_ERROR, "this:%p socket mutiplexer init fail, Please check it!\n", this);
        m_ready = 0;
        return; // without the epoll set no worker could wait for work
    }

    char name[32];
    snprintf(name, sizeof name, "Quorix%u daemon", slot);
    m_daemon = new Ostra::CThreadLite(Ostra::CThreadLite::Proc(this, &CThreadPool::DaemonThreadProc), name,
                                      settings.priority, settings.policy, settings.stack);
    if (!m_daemon->createThread())
        OSTRA_LOG(Ostra::LOG_WARN, "this:%p daemon thread create failed\n", this);

    m_thread_num = adjustThreadNumber(threads, ReactorSettings::ProcessorCount());

    SEvent* serial_token = EventAllocator::Alloc(EVENT_KEY_SERIAL_TOKEN);
    if (!serial_token) {
        m_ready = 0;
        return;
    }
    PostMain(serial_token);
    m_serial_token_absent = 0;

    snprintf(name, sizeof name, "Quorix%u", slot);
    m_threads = new Ostra::CThreadLite*[m_thread_num];
    for (unsigned int i = 0; i < m_thread_num; ++i) {
        m_threads[i] = new Ostra::CThreadLite(Ostra::CThreadLite::Proc(this, &CThreadPool::ThreadProc), name,
                                              settings.priority, settings.policy, settings.stack);
        if (!m_threads[i]->createThread()) {
            OSTRA_LOG(Ostra::LOG_ERROR, "this:%p createThread failed, threadnum:%d, seq:%d\n", this, m_thread_num, i);
            m_ready = 0;
        }
    }
}

CThreadPool::~CThreadPool() {
    for (unsigned int i = 0; i < m_thread_num && m_threads; ++i)
        m_threads[i]->cancelThread();
    // One waiter wakes; each worker that stops wakes the next (ThreadProc).
    m_multiplexer.Wake();
    for (unsigned int i = 0; i < m_thread_num && m_threads; ++i) {
        m_threads[i]->destroyThread();
        delete m_threads[i];
    }
    delete[] m_threads;
    m_threads = nullptr;

    if (m_daemon) {
        m_daemon->cancelThread();
        m_daemon_sem.post();
        m_daemon_sem.post();
        m_daemon->destroyThread();
        delete m_daemon;
        m_daemon = nullptr;
    }

    free_chain(m_serial_queue.TakeAll());
    free_chain(m_main_queue.TakeAll());

    // Socket records are owned by the socket table; queued ones were skipped
    // above so each is freed exactly once here.
    // Their time-outs go with the pool's timers.
    m_socket_table.Clear([](SEvent* rec) {
        rec->m_lock.enter();
        rec->m_backend->Forget(rec);
        rec->m_lock.leave();
        EventAllocator::Free(rec);
    });
}

unsigned int CThreadPool::adjustThreadNumber(unsigned int threads, unsigned int processors) {
    unsigned int n;
    if (threads & 0x80000000u) {
        n = threads & 0x7fffffffu;
    } else if (processors > 1) {
        n = threads < processors ? processors : ((threads + processors - 1) / processors) * processors;
    } else {
        n = threads;
    }
    if (n <= 1) {
        n = 2;
        OSTRA_LOG(Ostra::LOG_WARN, "this:%p  Too few threads to be created,It have been adjusted to: %u \n", this, n);
    }
    return n;
}

void CThreadPool::PostSerial(SEvent* ev) {
    m_serial_queue.AppendOneNoPost(ev);
    Ostra::CGuard g(m_serial_lock);
    if (m_serial_token_absent == 1) {
        if (SEvent* token = EventAllocator::Alloc(EVENT_KEY_SERIAL_TOKEN)) {
            PostMain(token);
            m_serial_token_absent = 0;
        }
    }
}

void CThreadPool::InsertHandler(SHandlerState* state) {
    const std::lock_guard<ReaderGate> g(m_handler_gate);
    m_handler_table.insert(state->Entry());
}

CNetHandler* CThreadPool::FindHandler(int64_t id) {
    const std::shared_lock<ReaderGate> g(m_handler_gate);
    int64_t* entry = m_handler_table.find(id);
    if (!entry)
        return nullptr;
    SHandlerState* state = SHandlerState::FromEntry(entry);
    state->m_ref.fetch_add(1, std::memory_order_relaxed);
    return state->m_handler;
}

bool CThreadPool::CloseStep(CNetHandler* handler) {
    SHandlerState* state = HandlerAccess::State(handler);
    int64_t id = state->m_obj_id;
    {
        const std::lock_guard<ReaderGate> g(m_handler_gate);
        if (m_handler_table.remove(id) == nullptr)
            return false;
    }
    m_id_pool.ReleaseId(id);
    handler->DecRef();
    return true;
}

size_t CThreadPool::HandlerCount() {
    const std::shared_lock<ReaderGate> g(m_handler_gate);
    return m_handler_table.size();
}

void CThreadPool::DaemonThreadProc(Ostra::CThreadLite* self) {
    int64_t seen = 0;
    int console_failures = 0;
    bool (*const attach_console)() = ReactorHooks::Get().attach_console;
    void (*const daemon_round)() = m_slot == 0 ? ReactorHooks::Get().daemon_round : nullptr;
    bool console_done = attach_console == nullptr;
    while (self->looping()) {
        int64_t activity = m_activity.load(std::memory_order_relaxed);
        if (activity != seen) {
            self->setTimeout(g_deadlock_ms.load());
            seen = activity;
        }
        if (SEvent* hb = EventAllocator::Alloc(EVENT_KEY_HEARTBEAT))
            PostMain(hb);

        if (!console_done) {
            if (attach_console()) {
                OSTRA_LOG(Ostra::LOG_INFO, "InitConsoleDebug ok! run happy.\n"); // routine: a life-cycle event
                console_done = true;
            } else if (++console_failures < kConsoleAttempts) {
                OSTRA_LOG(Ostra::LOG_WARN, "InitConsoleDebug Failed! try again.\n");
            } else {
                OSTRA_LOG(Ostra::LOG_WARN, "InitConsoleDebug Failed! Will not to able use console commands.\n");
                console_done = true;
            }
        }

        // The layers above check what they watch (the socket layer: accept queues).
        if (daemon_round)
            daemon_round();

        if (self->isTimeout()) {
            OSTRA_LOG(Ostra::LOG_ERROR, "All Quorix Thread deadlock !!!!!!\n");
            CDebugControl::DumpThreadModALL();
        }

        m_daemon_sem.pend(kDaemonPauseMs);
        if (!self->looping())
            break;
        m_daemon_sem.pend(g_daemon_round_ms.load());
    }
}

} // namespace Quorix
} // namespace Darazad
