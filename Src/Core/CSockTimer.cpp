#include "Core/CSockTimer.h"

#include "Core/CThreadPool.h"
#include "Core/SockTrace.h"

namespace Darazad {
namespace Quorix {

static_assert(CSockTimer::kTickMs == PoolTimers::kTickMs, "one socket clock");

namespace {

void trace(const char* step, SEvent* rec) {
    QRX_SOCK_TRACE(rec->m_key, rec->Owner(), 2,
                   "<Quorix Debug>CSockTimer::%s SEvent: obj-id:%I64d, event_mask:%u, revents:%u, set_time:%d, "
                   "time_out:%I64d, container:%p\n",
                   step, rec->Owner(), rec->m_event_mask, static_cast<unsigned int>(rec->Revents()),
                   rec->m_timer.m_set_time, rec->m_timer.m_time_out, rec);
}

// Arms the record's time-out of `ms` on the socket clock.
void set(SEvent* rec, int ms) {
    SEvent::TimerPart& t = rec->m_timer;
    t.m_set_time = ms;
    t.m_time_out = static_cast<int64_t>(ms) + static_cast<int64_t>(PoolTimers::SocketClock()) + CSockTimer::kTickMs;
}

} // namespace

int CSockTimer::Init() {
    PoolTimers::StartSocketClock();
    return 0;
}

void CSockTimer::Add(SEvent* rec, int ms) {
    set(rec, ms);
    rec->m_timer.m_self = rec;
    trace("Add", rec);
    PoolTimers& timers = rec->m_pool->Timers();
    timers.LinkSocket(rec);
    timers.SocketDue(rec->m_timer.m_time_out);
}

void CSockTimer::Reset(SEvent* rec, int ms) {
    set(rec, ms);
    trace("Reset", rec);
    rec->m_pool->Timers().SocketDue(rec->m_timer.m_time_out);
}

void CSockTimer::Delete(SEvent* rec) {
    trace("Delete", rec);
    rec->m_pool->Timers().UnlinkSocket(rec);
    rec->m_timer.m_set_time = 0;
    rec->m_timer.m_time_out = 0;
    rec->m_timer.m_self = nullptr;
}

// The record is its own timer owner exactly while it is in the list; that
// is set and cleared under its lock, so no list lock is needed here (a
// neighbour's removal changes its links, never this mark).
bool CSockTimer::Linked(const SEvent* rec) { return rec->m_timer.m_self == rec; }

uint64_t CSockTimer::Clock() { return PoolTimers::SocketClock(); }

} // namespace Quorix
} // namespace Darazad
