#include "Core/CMessage.h"

#include "Core/CDebugControl.h"
#include "Core/CEventQueue.h"
#include "Core/CIdPool.h"
#include "Core/CThreadPool.h"
#include "Core/EventAllocator.h"
#include "Core/HandlerState.h"
#include "Core/NetThreadState.h"

#include <Quorix/Types.h>

#include <Darazad/Ostra/Log.h>

#include <atomic>

namespace Darazad {
namespace Quorix {

namespace {

// The I/O queue and its counting semaphore; the hook is installed by the
// file threads.
struct IOQueue {
    Ostra::CMutex lock;
    SEvent* head = nullptr;
    SEvent* tail = nullptr;
    size_t count = 0;
    Ostra::CSemaphore sem{0};
    std::atomic<CMessage::IOTaskHook> hook{nullptr};
};

// Never deleted, so the queue stays usable while static objects are destroyed.
IOQueue& ioQueue() {
    static IOQueue* q = new IOQueue;
    return *q;
}

SEvent* makeMessage(int64_t key, int64_t sender, long receiver, unsigned int type, long attach) {
    SEvent* ev = EventAllocator::Alloc(key);
    if (!ev)
        return nullptr;
    ev->m_sender = sender;
    ev->m_receiver = receiver;
    ev->m_attach = attach;
    ev->m_type = type;
    return ev;
}

} // namespace

void CMessage::Notify(int64_t sender, long receiver, unsigned int type, long attach, bool is_io) {
    if (receiver >= 0) {
        OSTRA_LOG(Ostra::LOG_ERROR,
                  "CMessage::Notify, invalid receiver id: %ld, sender:%I64d, type:%d, info:%I64d, is_io:%d\n", receiver,
                  sender, type, static_cast<int64_t>(attach), is_io ? 1 : 0);
        return;
    }
    SEvent* ev = makeMessage(EVENT_KEY_MSG, sender, receiver, type, attach);
    if (!ev)
        return;
    if (!is_io) {
        NetThreadState::PostMain(CIdPool::SlotOf(receiver), ev);
        return;
    }
    IOQueue& q = ioQueue();
    {
        Ostra::CGuard g(q.lock);
        if (q.tail)
            q.tail->m_next = ev;
        else
            q.head = ev;
        q.tail = ev;
        ++q.count;
    }
    // Posted only after the record is linked, so a woken taker can find it.
    q.sem.post();
    // Loaded once, so a hook cleared meanwhile is not called as null. Without a hook the message
    // stays queued.
    if (IOTaskHook hook = q.hook.load())
        hook();
}

void CMessage::NotifySerial(int64_t sender, long receiver, unsigned int type, long attach, unsigned int flag) {
    if (receiver >= 0) {
        OSTRA_LOG(Ostra::LOG_ERROR,
                  "CMessage::NotifySerial, invalid receiver id: %ld, sender:%I64d, type:%d, info:%I64d, flag:%u\n",
                  receiver, sender, type, static_cast<int64_t>(attach), flag);
        return;
    }
    if (SEvent* ev = makeMessage(EVENT_KEY_SERIAL_MSG, sender, receiver, type, attach))
        NetThreadState::PostSerial(CIdPool::SlotOf(receiver), ev);
}

// The key counts too: a serial record with the same type and identifiers is no close request.
bool CMessage::IsCloseRequest(const SEvent* ev) {
    return ev->m_key == EVENT_KEY_MSG && ev->m_type == MSG_CLOSE_OBJ && ev->m_sender == ev->m_receiver;
}

void CMessage::handle_message(SEvent* ev) {
    handle_message(ev, NetThreadState::Pool(CIdPool::SlotOf(ev->m_receiver)));
}

void CMessage::handle_message(SEvent* ev, CThreadPool* pool) {
    CNetHandler* handler = pool ? pool->FindHandler(ev->m_receiver) : nullptr;
    // With no pool or no such handler left, the message is dropped, but its record must still be
    // freed.
    if (!handler) {
        EventAllocator::Free(ev);
        return;
    }
    if (ev->m_type == MSG_CLOSE_OBJ && ev->m_sender == ev->m_receiver) {
        SHandlerState* state = HandlerAccess::State(handler);
        // Whoever posted the request, the handler is closing from now on.
        state->m_lock.enter();
        // Marked before CloseStep runs, and under the state's lock.
        state->__m_magic = kHandlerClosing;
        state->m_lock.leave();
        if (Ostra::logEnabled(Ostra::LOG_TRACE)) {
            char name[128];
            OSTRA_LOG(Ostra::LOG_TRACE, "Ready to close NetHandler object:%p, obj_id: %ld, class_type:%s\n", handler,
                      static_cast<long>(state->m_obj_id), HandlerClassName(handler, name, sizeof name));
        }
        pool->CloseStep(handler);
    } else {
        CDebugControl::SetCurrentHandler(handler);
        // long is 64 bits here, so sender and attach travel whole.
        handler->handle_message(static_cast<long>(ev->m_sender), ev->m_type, static_cast<long>(ev->m_attach));
        CDebugControl::SetCurrentHandler(nullptr);
    }
    // The handler must not be used after this, as the last reference may go here.
    handler->DecRef();
    EventAllocator::Free(ev);
}

// Null means a timeout or a semaphore count without a record. If DiscardIOMessages empties the
// queue between Notify's linking and its post, that post lets a later call through to an empty
// list.
SEvent* CMessage::TakeIOMessage(int ms) {
    IOQueue& q = ioQueue();
    if (!q.sem.pend(ms))
        return nullptr;
    Ostra::CGuard g(q.lock);
    SEvent* ev = q.head;
    if (ev) {
        q.head = ev->m_next;
        // A tail left on the taken record would make the next Notify link behind it and lose the
        // message.
        if (!q.head)
            q.tail = nullptr;
        ev->m_next = nullptr;
        --q.count;
    }
    return ev;
}

size_t CMessage::PendingIOMessages() {
    IOQueue& q = ioQueue();
    Ostra::CGuard g(q.lock);
    return q.count;
}

// A Notify that has already loaded the old hook may still call it after this returns.
void CMessage::SetIOTaskHook(IOTaskHook hook) { ioQueue().hook.store(hook); }

void CMessage::DiscardIOMessages() {
    IOQueue& q = ioQueue();
    SEvent* chain;
    {
        Ostra::CGuard g(q.lock);
        chain = q.head;
        q.head = q.tail = nullptr;
        q.count = 0;
    }
    // The chain is detached by now, so records are freed without holding the lock. Each one takes
    // back its semaphore count, with a zero wait so that a post still to come cannot block the
    // loop.
    while (chain) {
        SEvent* next = chain->m_next;
        q.sem.pend(0);
        EventAllocator::Free(chain);
        chain = next;
    }
}

} // namespace Quorix
} // namespace Darazad
