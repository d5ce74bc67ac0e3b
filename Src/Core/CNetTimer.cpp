#include "Core/CNetTimer.h"

#include "Core/CDebugControl.h"
#include "Core/CIdPool.h"
#include "Core/CThreadPool.h"
#include "Core/EventAllocator.h"
#include "Core/HandlerState.h"
#include "Core/NetThreadState.h"

#include <Darazad/Ostra/Log.h>
#include <Darazad/Ostra/Time.h>

namespace Darazad {
namespace Quorix {

namespace {

constexpr uint64_t kEarly = 2000; // deadline set this much early, us

void release_timer(CThreadPool& pool, SEvent* ev) {
    pool.IdPool().ReleaseId(ev->m_key);
    EventAllocator::Free(ev);
}

// Clamps the interval, sets the deadline and arms the record in its pool
// (the pool of its identifier, which runs on it or holds its handler). A
// record coming back from dispatch leaves the in-flight records in the same
// step, so a DestroyTimer racing with it either finds it armed or marks it
// destroyed.
int64_t arm(CThreadPool& pool, SEvent* ev, bool from_dispatch) {
    if (ev->m_interval < CNetTimer::kMinInterval) {
        ev->m_interval = CNetTimer::kMinInterval;
    } else if (ev->m_interval > CNetTimer::kMaxInterval) {
        OSTRA_LOG(Ostra::LOG_WARN, "Set timer's value is too big,it will be reduce to 24h.\n");
        ev->m_interval = CNetTimer::kMaxInterval;
    }
    ev->m_deadline = Ostra::CTime::getCurrentMicroSecond() + ev->m_interval - kEarly;
    // Once armed the record may be destroyed by another thread: only this
    // copy is used after the insertion.
    const int64_t id = ev->m_key;
    if (!pool.Timers().Arm(ev, from_dispatch)) {
        release_timer(pool, ev);
        return -1;
    }
    return id;
}

} // namespace

long CNetTimer::SetTimer(CNetHandler* handler, int64_t interval) {
    SHandlerState* hs = HandlerAccess::State(handler);
    hs->m_lock.enter();
    if (hs->__m_magic != kHandlerOpen) {
        hs->m_lock.leave();
        return -1;
    }
    handler->AddRef();
    hs->m_lock.leave();

    long id = -1;
    CThreadPool* pool = NetThreadState::Pool(CIdPool::SlotOf(hs->m_obj_id));
    SEvent* ev = pool ? EventAllocator::Alloc(EVENT_KEY_FREE) : nullptr;
    if (ev) {
        ev->m_key = pool->IdPool().GetId();
        ev->m_owner.store(hs->m_obj_id, std::memory_order_relaxed);
        ev->m_interval = static_cast<uint64_t>(interval);
        id = static_cast<long>(arm(*pool, ev, false));
    }
    handler->DecRef();
    return id;
}

void CNetTimer::DestroyTimer(long timer_id) {
    NetThreadState::ForEachPoolIn(CIdPool::SlotOf(timer_id), [timer_id](CThreadPool* pool) {
        if (SEvent* removed = pool->Timers().Disarm(timer_id))
            release_timer(*pool, removed);
    });
}

void CNetTimer::Dispatch(CThreadPool& pool, SEvent* ev) {
    // A pool that has left its slot is being destroyed: its timers end
    // without a callback, as the handlers they would call are to be gone.
    if (NetThreadState::Pool(pool.Slot()) != &pool) {
        pool.Timers().Ended(ev);
        release_timer(pool, ev);
        return;
    }
    CNetHandler* handler = pool.FindHandler(ev->Owner());
    const bool skip = handler == nullptr || pool.Timers().Disarmed(ev);
    int64_t r = -1;
    if (!skip) {
        CDebugControl::SetCurrentHandler(handler);
        r = handler->handle_timeout(static_cast<long>(ev->m_key));
        CDebugControl::SetCurrentHandler(nullptr);
    }
    if (handler)
        handler->DecRef();
    if (r < 0) {
        pool.Timers().Ended(ev);
        release_timer(pool, ev);
        return;
    }
    if (r > 0)
        ev->m_interval = static_cast<uint64_t>(r);
    arm(pool, ev, true);
}

int CNetTimer::ArmedCount() {
    int n = 0;
    NetThreadState::ForEachPool([&n](CThreadPool* pool) { n += pool->Timers().ArmedCount(); });
    return n;
}

} // namespace Quorix
} // namespace Darazad
