#include <Quorix/CNetHandler.h>

#include "Core/CMessage.h"
#include "Core/CNetTimer.h"
#include "Core/CThreadPool.h"
#include "Core/EventAllocator.h"
#include "Core/HandlerState.h"
#include "Core/NetThreadState.h"

#include <Quorix/CTsMemory.h>
#include <Quorix/Types.h>

#include <Darazad/Ostra/Log.h>

namespace Darazad {
namespace Quorix {

bool HandlerAccess::IsOpen(const CNetHandler* h) {
    SHandlerState* s = h->m_state;
    Ostra::CGuard g(s->m_lock);
    return s->__m_magic == kHandlerOpen;
}

// The pool's slot is part of the id, so no search across pools is needed. Null when the slot has
// no pool or the pool doesn't know the id; otherwise the caller owes a DecRef, as the users in
// CNetSock.cpp show.
CNetHandler* LookupHandler(int64_t id) {
    CThreadPool* pool = NetThreadState::Pool(CIdPool::SlotOf(id));
    return pool ? pool->FindHandler(id) : nullptr;
}

CNetHandler::CNetHandler() : m_state(nullptr) { open_object(0); }

CNetHandler::CNetHandler(int pool) : m_state(nullptr) { open_object(pool); }

CNetHandler::~CNetHandler() {
    OSTRA_ASSERT(m_state->__m_magic == 0x0202);
    // Sockets still counted are logged but don't stop the destruction. Their records name the
    // owner by id, not by address.
    if (m_state->m_sock_num.load() > 0)
        OSTRA_LOG(Ostra::LOG_ERROR,
                  "this:%p some sockets registered on obj %p has not been removed, please remove it before close "
                  "the obj!\n",
                  this, this);
    delete m_state;
    m_state = nullptr;
}

void CNetHandler::open_object(int pool) {
    m_state = new SHandlerState;
    m_state->m_handler = this;
    // A number out of range and a slot without a pool end the same way, in the fatal log and the
    // assertion.
    CThreadPool* p = (pool >= 0 && pool < static_cast<int>(NetThreadState::kSlots))
                         ? NetThreadState::Pool(static_cast<unsigned int>(pool))
                         : nullptr;
    if (!p) {
        OSTRA_LOG(Ostra::LOG_FATAL, "this:%p Can't find the thread pool %d, create thread pool first!\n", this, pool);
        Ostra::assertionFailed("thread pool exists", __PRETTY_FUNCTION__, __FILE__, __LINE__);
    }
    // The reference and the id must be in place before InsertHandler, which makes the state
    // reachable from other threads.
    m_state->m_ref.fetch_add(1);
    m_state->m_obj_id = p->IdPool().GetId();
    p->InsertHandler(m_state);
}

int CNetHandler::handle_input(int) { return -1; }
int CNetHandler::handle_output(int) { return -1; }
int CNetHandler::handle_exception(int) { return -1; }
int CNetHandler::handle_input_timeout(int) { return -1; }
int CNetHandler::handle_output_timeout(int) { return -1; }
int CNetHandler::handle_exception_timeout(int) { return -1; }
int64_t CNetHandler::handle_timeout(long) { return -1; }
int CNetHandler::handle_close(CNetHandler*) { return -1; }
int CNetHandler::handle_message(long, unsigned int, long) { return -1; }

void CNetHandler::Close() {
    {
        // The check and the change share one lock, so of several concurrent calls one posts the
        // close message and the others return.
        Ostra::CGuard g(m_state->m_lock);
        if (m_state->__m_magic != kHandlerOpen)
            return;
        m_state->__m_magic = kHandlerClosing;
    }
    SEvent* ev = EventAllocator::Alloc(EVENT_KEY_MSG);
    if (!ev)
        return;
    ev->m_sender = ev->m_receiver = m_state->m_obj_id;
    ev->m_type = MSG_CLOSE_OBJ;
    if (CThreadPool* p = NetThreadState::Pool(CIdPool::SlotOf(m_state->m_obj_id)))
        p->PostMain(ev);
    else
        EventAllocator::Free(ev);
}

long CNetHandler::GetID() const { return static_cast<long>(m_state->m_obj_id); }

void CNetHandler::AddRef() { m_state->m_ref.fetch_add(1, std::memory_order_relaxed); }

void CNetHandler::DecRef() {
    // fetch_sub gives the count before the subtraction: with two references the first call sees 2
    // and returns, the second sees 1 and goes on. The acquire-release order lets the closing
    // thread see what other holders wrote before they let go.
    if (m_state->m_ref.fetch_sub(1, std::memory_order_acq_rel) != 1)
        return;
    {
        Ostra::CGuard g(m_state->m_lock);
        // The count can reach zero again, for instance through the AddRef and DecRef pair in
        // RegisterSock; the flag keeps handle_close to one run.
        if (m_state->m_closed)
            return;
        m_state->m_closed = 1;
    }
    // Called after the lock is released, because an override that deletes the handler frees
    // m_state and the lock in it.
    handle_close(this);
}

void CNetHandler::AddSock() { m_state->m_sock_num.fetch_add(1); }
void CNetHandler::DecSock() { m_state->m_sock_num.fetch_sub(1); }

void CNetHandler::SetDefaultRcer(long id) { m_state->m_default_rcer = id; }

void* CNetHandler::Malloc(unsigned int size) { return CTsMemory::Malloc(size); }
void CNetHandler::Free(void* block) { CTsMemory::Free(block); }
void* CNetHandler::TsMalloc(unsigned int size) { return CTsMemory::TsMalloc(size); }
void CNetHandler::TsFree(void* block) { CTsMemory::TsFree(block); }

void CNetHandler::Notify(unsigned int type, long attach) {
    CMessage::Notify(m_state->m_obj_id, static_cast<long>(m_state->m_default_rcer), type, attach, false);
}
void CNetHandler::Notify(long receiver, unsigned int type, long attach) {
    CMessage::Notify(m_state->m_obj_id, receiver, type, attach, false);
}
void CNetHandler::NotifySerial(unsigned int type, long attach, unsigned int flag) {
    CMessage::NotifySerial(m_state->m_obj_id, static_cast<long>(m_state->m_default_rcer), type, attach, flag);
}
void CNetHandler::NotifySerial(long receiver, unsigned int type, long attach, unsigned int flag) {
    CMessage::NotifySerial(m_state->m_obj_id, receiver, type, attach, flag);
}
void CNetHandler::NotifyIO(unsigned int type, long attach) {
    CMessage::Notify(m_state->m_obj_id, static_cast<long>(m_state->m_default_rcer), type, attach, true);
}
void CNetHandler::NotifyIO(long receiver, unsigned int type, long attach) {
    CMessage::Notify(m_state->m_obj_id, receiver, type, attach, true);
}

// The socket operations (RegisterSock and the others) are defined with the
// socket layer, which knows what a socket object is to the reactor
// (Socket/Plain/SockReactor.cpp).

long CNetHandler::SetTimer(int64_t interval) { return CNetTimer::SetTimer(this, interval); }
// The timer is identified by its id alone; this handler plays no part in the call.
void CNetHandler::DestroyTimer(long timer_id) { CNetTimer::DestroyTimer(timer_id); }

} // namespace Quorix
} // namespace Darazad
