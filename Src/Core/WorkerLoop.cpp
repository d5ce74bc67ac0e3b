#include "Core/CThreadPool.h"

#include "Core/CDebugControl.h"
#include "Core/CMessage.h"
#include "Core/CNetSock.h"
#include "Core/CNetTimer.h"
#include "Core/EventAllocator.h"

#include <Quorix/CTsMemory.h>

#include <Darazad/Ostra/Log.h>

// The worker loop of a pool: taking records (from the main queue, or from
// the epoll set when the queue is empty) and dispatching each by its kind to
// the part of the reactor that handles it. The pool's state and its daemon
// are in CThreadPool.cpp, below the parts dispatched to.
//
// Lock order: none taken here; each dispatch takes its own.

namespace Darazad {
namespace Quorix {

void CThreadPool::ThreadProc(Ostra::CThreadLite* self) {
    CTsMemory::CreateMemPool();
    CDebugControl::EnterThread();

    SEvent* taken = nullptr; // records taken along with the last one
    CEventQueue::Taker me;
    while (self->looping()) {
        SEvent* ev = next_record(taken, me);
        m_activity.fetch_add(1, std::memory_order_relaxed);
        if (!ev)
            continue;
        const int64_t key = ev->m_key;
        if (key == EVENT_KEY_HEARTBEAT) {
            EventAllocator::Free(ev);
        } else if (key >= 0 || key <= EVENT_KEY_TIMER_MAX || key == EVENT_KEY_MSG) {
            dispatch_watched(self, ev);
        } else if (key == EVENT_KEY_SERIAL_TOKEN) {
            drain_serial(self);
            EventAllocator::Free(ev);
        } else {
            OSTRA_LOG(Ostra::LOG_FATAL, "this:%p Exist unexpected event, Please check it, key : [%I64d]!\n", this, key);
            EventAllocator::Free(ev);
            OSTRA_ASSERT(!"unexpected event key");
        }
    }

    // What this worker took and did not dispatch goes back for teardown.
    if (taken) {
        SEvent* last = taken;
        unsigned int count = 1;
        for (; last->m_next; last = last->m_next)
            ++count;
        PostMainChain(taken, last, count);
    }
    // Passes the stop on to the next worker still waiting for sockets.
    m_multiplexer.Wake();
    CDebugControl::LeaveThread();
    CTsMemory::DestroyThreadMemPool();
}

// The next record for this worker: one taken along with the last, the head
// of the main queue, or, with the queue empty, what the socket wait brings
// (nullptr when it brought no record of its own).
SEvent* CThreadPool::next_record(SEvent*& taken, CEventQueue::Taker& me) {
    if (SEvent* ev = taken) {
        taken = ev->m_next;
        ev->m_next = nullptr;
        return ev;
    }
    const CEventQueue::Taken t = m_main_queue.Take(me);
    if (t.wake)
        m_multiplexer.Wake();
    if (!t.ev)
        return wait_for_sockets();
    taken = t.more;
    if (t.look)
        look_at_sockets();
    return t.ev;
}

// An idle worker's wait. Readiness wakes one waiter, which dispatches the
// first ready record itself, so it reaches its callback on the thread that
// saw it. While other workers wait too, it takes one event: each arrival
// woke a sleeping waiter already, and the kernel hands what is left to the
// next, so a second wake of ours would find it awake or wake it twice. With
// no other waiter the rest go to the queue, with a wake for an idle worker.
SEvent* CThreadPool::wait_for_sockets() {
    const int max_ready = m_main_queue.Idle() > 1 ? 1 : CMultiplexer::kMaxReady;
    ReadyChain ready = m_multiplexer.Wait(-1, max_ready);
    if (ready.timer)
        m_timers.TakeDue(ready);
    m_main_queue.Woken();
    SEvent* own = ready.first;
    if (ready.signalled && m_main_queue.SignalTaken(own != nullptr))
        m_multiplexer.Wake();
    if (own) {
        SEvent* rest = own->m_next;
        if (rest && m_main_queue.AppendReady(rest, ready.last, ready.count - 1))
            m_multiplexer.Wake();
        own->m_next = nullptr;
    }
    return own;
}

// Every worker has been taking queued records for a while: what became ready
// meanwhile joins the queue behind them.
void CThreadPool::look_at_sockets() {
    ReadyChain ready = m_multiplexer.Wait(0);
    if (ready.timer)
        m_timers.TakeDue(ready);
    if (ready.signalled && m_main_queue.SignalTaken(true))
        m_multiplexer.Wake();
    if (m_main_queue.AppendReady(ready.first, ready.last, ready.count))
        m_multiplexer.Wake();
}

void CThreadPool::dispatch_watched(Ostra::CThreadLite* self, SEvent* ev) {
    const int watchdog = ReactorSettings::WatchdogMs();
    if (watchdog > 0)
        self->setTimeout(watchdog);
    const int64_t key = ev->m_key;
    if (key >= 0)
        CNetSock::handle_netevent(ev);
    else if (key <= EVENT_KEY_TIMER_MAX)
        CNetTimer::Dispatch(*this, ev); // not by slot either
    else
        CMessage::handle_message(ev, this); // not by slot: a pool being destroyed has left its slot
    if (watchdog > 0)
        self->setTimeout(0);
}

void CThreadPool::drain_serial(Ostra::CThreadLite* self) {
    while (self->looping()) {
        m_serial_lock.enter();
        SEvent* ev = m_serial_queue.TakeIfAny();
        if (!ev) {
            m_serial_token_absent = 1;
            m_serial_lock.leave();
            return;
        }
        m_serial_lock.leave();
        if (ev->m_key == EVENT_KEY_SERIAL_MSG) {
            dispatch_watched(self, ev);
        } else {
            OSTRA_LOG(Ostra::LOG_FATAL, "this:%p Exist unexpected event_serial, Please check it, key : [%I64d]!\n",
                      this, ev->m_key);
            EventAllocator::Free(ev);
            OSTRA_ASSERT(!"unexpected serial event key");
        }
    }
}

void CThreadPool::free_chain(SEvent* chain) {
    while (chain) {
        SEvent* next = chain->m_next;
        chain->m_next = nullptr;
        // Socket records stay: they are in the socket table, freed there. A
        // close request still runs, so its handler is released, not leaked.
        if (chain->m_key < 0) {
            if (CMessage::IsCloseRequest(chain))
                CMessage::handle_message(chain, this);
            else
                EventAllocator::Free(chain);
        }
        chain = next;
    }
}

} // namespace Quorix
} // namespace Darazad
