#include "Core/CNetSock.h"

#include "Core/CSockTimer.h"
#include "Core/CThreadPool.h"
#include "Core/HandlerState.h"
#include "Core/HotThreadLocal.h"
#include "Core/SockTrace.h"

#include <Quorix/CNetHandler.h>

#include <Darazad/Ostra/Time.h>

#include <climits>

namespace Darazad {
namespace Quorix {

namespace {

int clamp_ms(int64_t v) { return v > INT_MAX ? INT_MAX : (v < INT_MIN ? INT_MIN : static_cast<int>(v)); }

// The descriptor whose callbacks run on this thread, and how its receives
// left its input since they began (CNetSock::NoteReadToEmpty, NoteShortRead).
struct DispatchOnThread {
    int fd = -1;
    InputLeft input = InputLeft::Unknown;
};
QRX_HOT_THREAD_LOCAL DispatchOnThread t_dispatch;

// Marks the callbacks of one record as running on this thread.
class DispatchScope {
public:
    explicit DispatchScope(int64_t fd) : m_outer(t_dispatch) {
        t_dispatch = {static_cast<int>(fd), InputLeft::Unknown};
    }
    ~DispatchScope() { t_dispatch = m_outer; }
    DispatchScope(const DispatchScope&) = delete;
    DispatchScope& operator=(const DispatchScope&) = delete;
    InputLeft Input() const { return t_dispatch.input; }

private:
    DispatchOnThread m_outer;
};

} // namespace

void CNetSock::NoteReadToEmpty(int fd) {
    if (fd == t_dispatch.fd)
        t_dispatch.input = InputLeft::None;
}

void CNetSock::NoteShortRead(int fd) {
    if (fd == t_dispatch.fd && t_dispatch.input == InputLeft::Unknown)
        t_dispatch.input = InputLeft::Short;
}

// The record is locked once, at the end: while queued it is this worker's
// (removals are deferred to it), and what its callbacks need is read without
// the lock (SEvent.h); edges seen before were cleared when it was marked
// ready. Only a removal found pending needs the table's write lock.
void CNetSock::handle_netevent(SEvent* ev) {
    const uint16_t revents = ev->Revents();
    const int64_t owner = ev->Owner();

    bool owner_missing = false;
    int64_t ret;
    InputLeft input;
    const bool timed_out = (revents & (EV_POLLIN_TIMEOUT | EV_POLLOUT_TIMEOUT)) != 0;
    {
        const DispatchScope scope(ev->m_key);
        if (timed_out)
            ret = handle_timeout(ev, owner, revents, owner_missing);
        else
            ret = handle_net(ev, owner, revents, owner_missing);
        input = scope.Input();
    }

    RecordLock rec(ev);
    const int64_t now_owner = rec->Owner();
    if (CDebugControl::SockTraceOn(rec->m_key, 0) || now_owner > 0) {
        if (timed_out)
            QRX_SOCK_TRACE(rec->m_key, now_owner, 0,
                           "<Quorix Debug>CNetSock::handle_netevent handle_timeout end obj_id:%I64d socket:%I64d, "
                           "m_revents:%d, m_event_mask:%d ret:%I64d, m_set_time:%d.\n",
                           now_owner, rec->m_key, rec->Revents(), rec->m_event_mask, ret, rec->m_timer.m_set_time);
        else
            QRX_SOCK_TRACE(rec->m_key, now_owner, 0,
                           "<Quorix Debug>Enter CNetSock::handle_netevent handle_net end obj_id:%I64d socket:%I64d, "
                           "m_revents:%d, m_event_mask:%d ret:%I64d, m_set_time:%d.\n",
                           now_owner, rec->m_key, rec->Revents(), rec->m_event_mask, ret, rec->m_timer.m_set_time);
    }
    if (rec->IsRemovalPending()) {
        rec.release(); // the table comes first
        TableLock table = ev->m_pool->Sockets().LockForWriting(ev->m_key);
        rec = RecordLock(ev);
        if (rec->IsRemovalPending()) { // not cancelled meanwhile
            // The removal took it out of the multiplexer. Its descriptor may
            // be closed by now and its number handed to a new socket, so it
            // is not touched again.
            remove_sock(std::move(table), std::move(rec));
            return;
        }
    }
    end_of_dispatch(std::move(rec), ret, owner_missing, input);
}

// After a dispatch: re-armed, the callback's result applied as the next
// timeout, and queued again at once when the callback left its socket ready
// (level-triggered as callers see it), else idle.
void CNetSock::end_of_dispatch(RecordLock rec, int64_t ret, bool owner_missing, InputLeft input) {
    if (rec->WasRemovedInDispatch())
        ret = 0;
    rec->MarkIdle();
    if (owner_missing) {
        // Nobody can read it: watching it would report it again and again.
        // It waits unwatched until it is registered again or removed.
        rec->m_backend->Pause(rec.get());
        if (CSockTimer::Linked(rec.get()))
            CSockTimer::Delete(rec.get());
        return;
    }
    const uint16_t again = rearm_after_dispatch(rec, input);
    int next;
    if (ret == 0)
        next = rec->m_timer.m_set_time > 0 ? rec->m_timer.m_set_time : 0;
    else if (ret > 0) // microseconds, rounded up: a short timeout is still one
        next = clamp_ms(ret / 1000 + (ret % 1000 != 0));
    else
        next = clamp_ms(ret);
    reset_timer(rec, next);
    if (again) {
        // To the tail of the queue, behind the sockets already waiting.
        rec->MarkReady(again);
        CThreadPool* pool = rec->m_pool;
        pool->PostMain(rec.release());
    }
}

// Looks the record's owner (read with its ready bits under the record's
// lock) up for a dispatch and writes the trace lines; nullptr
// (owner_missing set) when the owner is gone.
CNetHandler* CNetSock::begin_dispatch(SEvent* rec, bool timeout, int64_t owner, uint16_t revents, bool& owner_missing) {
    const int64_t fd = rec->m_key;

    CNetHandler* h = LookupHandler(owner);
    if (!h) {
        if (timeout)
            QRX_SOCK_TRACE(fd, owner, 1,
                           "<Quorix Debug>CNetSock::handle_timeout obj_id:%I64d, handle sock timeout: not found obj.\n",
                           owner);
        else
            QRX_SOCK_TRACE(fd, owner, 1,
                           "<Quorix Debug>CNetSock::handle_net obj_id:%I64d, handle sock net event: not found obj.\n",
                           owner);
        owner_missing = true;
        return nullptr;
    }
    if (CDebugControl::SockTraceOn(fd, 1) || owner > 0) {
        ClassName name(h);
        const uint64_t now = Ostra::CTime::getCurrentMicroSecond();
        if (timeout)
            QRX_SOCK_TRACE(fd, owner, 1,
                           "<Quorix Debug>CNetSock::handle_timeout obj:%p, obj_id:%I64d, obj_type:%s handle sock "
                           "timeout begin at %I64u us, fd:%I64d, revents:%d.\n",
                           h, owner, name.c_str(), now, fd, revents);
        else
            QRX_SOCK_TRACE(fd, owner, 1,
                           "<Quorix Debug>CNetSock::handle_net obj:%p, obj_id:%I64d, obj_type:%s handle sock event "
                           "begin at %I64u us, fd:%I64d, revents:%d.\n",
                           h, owner, name.c_str(), now, fd, revents);
    }
    CDebugControl::SetCurrentHandler(h);
    return h;
}

void CNetSock::end_dispatch(CNetHandler* h) {
    CDebugControl::SetCurrentHandler(nullptr);
    h->DecRef();
}

int64_t CNetSock::handle_net(SEvent* rec, int64_t owner, uint16_t revents, bool& owner_missing) {
    CNetHandler* h = begin_dispatch(rec, false, owner, revents, owner_missing);
    if (!h)
        return -1;
    const int fd = static_cast<int>(rec->m_key);
    int64_t ret = -1;
    if (revents & EV_POLLERR) {
        ret = h->handle_exception(fd);
    } else {
        if (revents & EV_POLLIN)
            ret = h->handle_input(fd);
        if (revents & EV_POLLOUT) {
            // handle_input may have removed the socket and freed its stream.
            if (!rec->WasRemovedInDispatch())
                ret = h->handle_output(fd);
        }
    }
    end_dispatch(h);
    return ret;
}

int64_t CNetSock::handle_timeout(SEvent* rec, int64_t owner, uint16_t revents, bool& owner_missing) {
    CNetHandler* h = begin_dispatch(rec, true, owner, revents, owner_missing);
    if (!h)
        return -1;
    const int fd = static_cast<int>(rec->m_key);
    if (revents & EV_POLLIN_TIMEOUT)
        h->handle_input_timeout(fd);
    else
        h->handle_output_timeout(fd);
    end_dispatch(h);
    return -1;
}

} // namespace Quorix
} // namespace Darazad
