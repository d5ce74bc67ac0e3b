#include "Core/CSockTimer.h"

#include "Core/CIdPool.h"
#include "Core/NetThreadState.h"
#include "Core/SockBackend.h"
#include "Core/SockTrace.h"

#include <Quorix/Types.h>

#include <Darazad/Ostra/Thread.h>

#include <atomic>
#include <vector>

namespace Darazad {
namespace Quorix {

namespace {

struct TimerList {
    Ostra::CMutex lock;
    Ostra::CThreadLite* thread = nullptr;
    Ostra::CSemaphore stop{0};
    SEvent* head = nullptr;
    std::atomic<uint64_t> clock{0};
};

TimerList& list() {
    static TimerList* l = new TimerList;
    return *l;
}

void trace(const char* step, SEvent* rec) {
    QRX_SOCK_TRACE(rec->m_key, rec->Owner(), 2,
                   "<Quorix Debug>CSockTimer::%s SEvent: obj-id:%I64d, event_mask:%u, revents:%u, set_time:%d, "
                   "time_out:%I64d, container:%p\n",
                   step, rec->Owner(), rec->m_event_mask, static_cast<unsigned int>(rec->Revents()),
                   rec->m_timer.m_set_time, rec->m_timer.m_time_out, rec);
}

void unlink(TimerList& l, SEvent* rec) {
    SEvent::TimerPart& t = rec->m_timer;
    if (t.m_prev)
        t.m_prev->m_timer.m_next = t.m_next;
    else if (l.head == rec)
        l.head = t.m_next;
    if (t.m_next)
        t.m_next->m_timer.m_prev = t.m_prev;
    t.m_prev = t.m_next = nullptr;
}

// Marks an expired record with the timeout bit of its registration (its
// backend withdraws it where it must). Called with the list lock and
// the record lock held; the caller posts it once the locks are released.
SEvent* expire(TimerList& l, SEvent* rec) {
    uint16_t bits = 0;
    if (rec->m_event_mask & MASK_READ)
        bits = EV_POLLIN_TIMEOUT;
    else if (rec->m_event_mask & MASK_WRITE)
        bits = EV_POLLOUT_TIMEOUT;
    unlink(l, rec);
    rec->m_timer.m_set_time = 0;
    rec->m_timer.m_time_out = 0;
    rec->m_timer.m_self = nullptr;
    if (!bits) {
        // No callback could take it; queued without a ready bit it would
        // look idle to a removal that frees it while still queued.
        return nullptr;
    }
    rec->m_backend->Expired(rec);
    rec->MarkReady(bits);
    return rec;
}

void timer_thread(Ostra::CThreadLite* self) {
    TimerList& l = list();
    std::vector<SEvent*> due; // reused every tick
    while (self->looping()) {
        if (l.stop.pend(CSockTimer::kTickMs) || !self->looping())
            break;
        const uint64_t now = l.clock.fetch_add(CSockTimer::kTickMs) + CSockTimer::kTickMs;
        due.clear();
        {
            Ostra::CGuard g(l.lock);
            for (SEvent* rec = l.head; rec;) {
                SEvent* next = rec->m_timer.m_next;
                if (rec->m_lock.tryEnter()) {
                    const int64_t t = rec->m_timer.m_time_out;
                    if (t >= 1 && static_cast<uint64_t>(t) <= now) {
                        if (SEvent* e = expire(l, rec))
                            due.push_back(e);
                    }
                    rec->m_lock.leave();
                }
                rec = next;
            }
        }
        for (SEvent* rec : due)
            NetThreadState::PostMain(CIdPool::SlotOf(rec->Owner()), rec);
    }
}

} // namespace

int CSockTimer::Init() {
    TimerList& l = list();
    l.head = nullptr;
    l.clock = 0;
    l.thread = new Ostra::CThreadLite(Ostra::CThreadLite::Proc(&timer_thread), "Sock_Timer_Thread", 64, 0, 0);
    if (!l.thread->createThread()) {
        OSTRA_LOG(Ostra::LOG_ERROR, "CSockTimer::Init, thread %p createThread failed!\n", l.thread);
        delete l.thread;
        l.thread = nullptr;
        return -1;
    }
    return 0;
}

void CSockTimer::Stop() {
    TimerList& l = list();
    if (l.thread) {
        l.thread->cancelThread();
        l.stop.post();
        l.thread->destroyThread();
        delete l.thread;
        l.thread = nullptr;
    }
    while (l.stop.pend(0)) {
    }
    l.clock = 0;
}

void CSockTimer::Add(SEvent* rec, int ms) {
    TimerList& l = list();
    SEvent::TimerPart& t = rec->m_timer;
    t.m_set_time = ms;
    t.m_self = rec;
    t.m_prev = t.m_next = nullptr;
    t.m_time_out = static_cast<int64_t>(ms) + static_cast<int64_t>(l.clock.load()) + kTickMs;
    trace("Add", rec);
    Ostra::CGuard g(l.lock);
    t.m_next = l.head;
    if (l.head)
        l.head->m_timer.m_prev = rec;
    l.head = rec;
}

void CSockTimer::Reset(SEvent* rec, int ms) {
    SEvent::TimerPart& t = rec->m_timer;
    t.m_set_time = ms;
    t.m_time_out = static_cast<int64_t>(ms) + static_cast<int64_t>(list().clock.load()) + kTickMs;
    trace("Reset", rec);
}

void CSockTimer::Delete(SEvent* rec) {
    trace("Delete", rec);
    TimerList& l = list();
    {
        Ostra::CGuard g(l.lock);
        unlink(l, rec);
    }
    rec->m_timer.m_set_time = 0;
    rec->m_timer.m_time_out = 0;
    rec->m_timer.m_self = nullptr;
}

// The record is its own timer owner exactly while it is in the list; that
// is set and cleared under its lock, so no list lock is needed here (a
// neighbour's removal changes its links, never this mark).
bool CSockTimer::Linked(const SEvent* rec) { return rec->m_timer.m_self == rec; }

uint64_t CSockTimer::Clock() { return list().clock.load(); }

} // namespace Quorix
} // namespace Darazad
