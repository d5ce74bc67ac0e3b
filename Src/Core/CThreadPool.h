#pragma once

#include "Core/BTree.h"
#include "Core/CEventQueue.h"
#include "Core/CIdPool.h"
#include "Core/CMultiplexer.h"
#include "Core/PoolTimers.h"
#include "Core/ReactorSettings.h"
#include "Core/ReaderGate.h"
#include "Core/SocketTable.h"

#include <Darazad/Ostra/Thread.h>

#include <atomic>
#include <cstdint>

namespace Darazad {
namespace Quorix {

class CNetHandler;
struct SHandlerState;

// One thread pool: identical workers taking records from the main queue (or,
// with it empty, waiting for sockets and timers in the multiplexer), a
// daemon, the identifier pool, the handler and socket tables, the
// multiplexer, the timers and the serial queue. The pool's state, posting and daemon are in CThreadPool.cpp;
// the worker loop, which dispatches records to the parts above the pool
// (CNetSock, CNetTimer, CMessage), is in WorkerLoop.cpp.
class CThreadPool {
public:
    CThreadPool(unsigned int slot, unsigned int threads, const ThreadSettings& settings);
    ~CThreadPool();
    CThreadPool(const CThreadPool&) = delete;
    CThreadPool& operator=(const CThreadPool&) = delete;

    bool Ready() const { return m_ready != 0; }
    unsigned int Slot() const { return m_slot; }
    unsigned int ThreadCount() const { return m_thread_num; }

    // Worker count for a request of `threads` on `processors` processors.
    unsigned int adjustThreadNumber(unsigned int threads, unsigned int processors);

    // Appends to the main queue (also used directly by the pool's own
    // threads), waking an idle worker when one must come for it.
    void PostMain(SEvent* ev) {
        if (m_main_queue.Push(ev))
            m_multiplexer.Wake();
    }
    void PostMainChain(SEvent* first, SEvent* last, unsigned int count) {
        if (m_main_queue.AppendChain(first, last, count))
            m_multiplexer.Wake();
    }
    // Appends a serial message and makes sure a serial token circulates.
    void PostSerial(SEvent* ev);

    // Handler table.
    void InsertHandler(SHandlerState* state);
    CNetHandler* FindHandler(int64_t id); // with a reference taken
    // Removes the handler from the table, releases its identifier and drops
    // the table's reference. False when it was no longer in the table.
    bool CloseStep(CNetHandler* handler);
    size_t HandlerCount();

    CIdPool& IdPool() { return m_id_pool; }
    SocketTable& Sockets() { return m_socket_table; }
    CMultiplexer& Multiplexer() { return m_multiplexer; }
    PoolTimers& Timers() { return m_timers; }
    int64_t Activity() const { return m_activity.load(std::memory_order_relaxed); }
    size_t QueuedCount() const { return m_main_queue.Size(); }

    // Dumps of the tables at the console output level, and the traversal
    // that counts the registered sockets whose owner exists.
    void DumpNethandlerEventALL();
    void DumpNethandlerEventByID(int64_t id);
    void DumpSockEventALL();
    void DumpSockEventArray(const int* fds, int count);
    void DumpSockEventByFD(int fd);
    int Traversal();

    // Daemon round length and deadlock limit, in ms (tests shorten them).
    static void SetDaemonTiming(int round_wait_ms, int deadlock_ms);

private:
    void ThreadProc(Ostra::CThreadLite* self);
    void DaemonThreadProc(Ostra::CThreadLite* self);
    SEvent* next_record(SEvent*& taken, CEventQueue::Taker& me);
    SEvent* wait_for_sockets();
    void look_at_sockets();
    void drain_serial(Ostra::CThreadLite* self);
    void dispatch_watched(Ostra::CThreadLite* self, SEvent* ev);
    void free_chain(SEvent* chain);
    void dump_sock_block(SEvent* rec, bool header);

    Ostra::CThreadLite** m_threads = nullptr;
    unsigned int m_thread_num = 0;
    Ostra::CThreadLite* m_daemon = nullptr;
    SEvent* m_last_heartbeat = nullptr;
    std::atomic<int64_t> m_activity{0};
    Ostra::CSemaphore m_daemon_sem{0};
    Ostra::CMutex m_serial_lock;
    uint8_t m_serial_token_absent = 0;
    uint8_t m_ready = 0;
    CIdPool m_id_pool;
    // The handler table is guarded by the gate (read on every dispatch),
    // not by its tree's own lock.
    ReaderGate m_handler_gate;
    BTree m_handler_table;
    SocketTable m_socket_table;
    CMultiplexer m_multiplexer;
    PoolTimers m_timers{m_multiplexer};
    CEventQueue m_main_queue;
    CEventQueue m_serial_queue;
    unsigned int m_slot;
};

} // namespace Quorix
} // namespace Darazad
