#include "Core/CNetSock.h"

#include "Core/CIdPool.h"
#include "Core/CSockTimer.h"
#include "Core/CThreadPool.h"
#include "Core/HandlerState.h"
#include "Core/NetThreadState.h"
#include "Core/ReactorHooks.h"
#include "Core/SockDirectory.h"
#include "Core/SockTrace.h"

#include <Quorix/Types.h>

#include <Darazad/Ostra/Time.h>

#include <cerrno>
#include <climits>
#include <cstring>

namespace Darazad {
namespace Quorix {

namespace {

CThreadPool* pool_of(CNetHandler* h) { return NetThreadState::Pool(CIdPool::SlotOf(HandlerAccess::Id(h))); }

// Decrements the socket count of the record's owner, if it still exists.
void owner_dec_sock(int64_t owner, CNetHandler* caller) {
    if (caller && HandlerAccess::Id(caller) == owner) {
        caller->DecSock();
        return;
    }
    if (CNetHandler* h = LookupHandler(owner)) {
        h->DecSock();
        h->DecRef();
    }
}

// fn(pool) for every pool that holds a registration of `fd`, each pinned
// meanwhile (a pool that registers it at the same time may be missed, as if
// it came a moment later).
template <typename F>
void for_each_pool_of(int fd, F fn) {
    if (fd < 0)
        return;
    SockDirectory::ForEachPoolOf(
        fd, [&fn](unsigned int slot) { NetThreadState::ForEachPoolIn(slot, [&fn](CThreadPool* pool) { fn(pool); }); });
}

enum class Refusal { Modify, Unregister, Remove };

// Logs a refused change of a socket protected by another handler.
void refuse_protected(Refusal what, int fd, int64_t owner_id, CNetHandler* handler) {
    CNetHandler* owner = LookupHandler(owner_id);
    ClassName ownerName(owner), newName(handler);
    const char* ownerType = owner ? ownerName.c_str() : "NULL";
    if (owner)
        owner->DecRef(); // only its name and address are logged
    switch (what) {
    case Refusal::Modify:
        OSTRA_LOG(Ostra::LOG_WARN,
                  "modify a protected socket event failed, socket:%d, owner:%p, owner type:%s, new:%p, new type:%s,\n",
                  fd, static_cast<void*>(owner), ownerType, static_cast<void*>(handler), newName.c_str());
        break;
    case Refusal::Unregister:
        OSTRA_LOG(Ostra::LOG_WARN,
                  "unregister a protected socket event failed, socket:%d, owner:%p, owner type:%s, new:%p, new type:%s\n",
                  fd, static_cast<void*>(owner), ownerType, static_cast<void*>(handler), newName.c_str());
        break;
    case Refusal::Remove:
        OSTRA_LOG(Ostra::LOG_WARN,
                  "remove a protected socket failed, socket:%d, owner:%p, owner type:%s, new:%p, new type:%s\n", fd,
                  static_cast<void*>(owner), ownerType, static_cast<void*>(handler), newName.c_str());
        break;
    }
}

// How a registry line is written: a listening socket's at Info whatever the
// trace filter says (a life-cycle event, not a warning), other sockets' as
// socket trace lines. Only kinds that may listen are looked up in the
// status registry.
enum class RegistryTrace { Off, Listening, Filtered };

RegistryTrace registry_trace(const SockRef& sock, int fd, int64_t owner_id, int level) {
    bool (*const is_listening)(int) = ReactorHooks::Get().is_listening;
    if (sock.may_listen && is_listening && is_listening(fd))
        return RegistryTrace::Listening;
    return CDebugControl::SockTraceOn(fd, level) || owner_id > 0 ? RegistryTrace::Filtered : RegistryTrace::Off;
}

} // namespace

// A registry line in the way registry_trace chose.
#define QRX_REGISTRY_LINE(how, fd, owner_id, level, ...)                                                               \
    do {                                                                                                               \
        if ((how) == RegistryTrace::Listening)                                                                         \
            OSTRA_LOG(Ostra::LOG_INFO, __VA_ARGS__);                                                                   \
        else                                                                                                           \
            QRX_SOCK_TRACE((fd), (owner_id), (level), __VA_ARGS__);                                                    \
    } while (0)

int CNetSock::RegisterSock(CNetHandler* handler, const SockRef& sock, unsigned int mask, int timeout) {
    const int fd = sock.fd;
    const int64_t id = HandlerAccess::Id(handler);
    if (const RegistryTrace how = registry_trace(sock, fd, id, 1); how != RegistryTrace::Off) {
        ClassName name(handler);
        QRX_REGISTRY_LINE(how, fd, id, 1,
                          "<Quorix Debug>CNetSock::RegisterSock obj:%p, obj_id:%ld, obj_type:%s, socket:%d, mask:%d, "
                          "time_out:%d\n",
                          handler, static_cast<long>(id), name.c_str(), fd, mask, timeout);
    }
    if (!check_valid(fd)) {
        ClassName name(handler);
        OSTRA_LOG(Ostra::LOG_WARN,
                  "CNetSock Register an invalid sock, obj:%p, obj_id:%ld, obj_type:%s, socket:%d\n, mask:%d, "
                  "time_out:%u\n",
                  handler, static_cast<long>(id), name.c_str(), fd, mask, static_cast<unsigned int>(timeout));
        return -1;
    }
    if (sock.backend->HookRegister(handler, sock, mask, timeout) == -1)
        return 0;
    return generalRegisterSock(handler, sock, mask, timeout);
}

int CNetSock::generalRegisterSock(CNetHandler* handler, const SockRef& sock, unsigned int mask, int timeout) {
    const int fd = sock.fd;
    if (fd < 0)
        return -1; // a negative key would collide with handler identifiers
    CThreadPool* pool = pool_of(handler);
    if (!pool)
        return -1;
    const int timeout_ms = timeout / 1000;
    // A change of an existing registration needs only its record: the
    // write lock of the descriptor's table part, which holds off that
    // part's lookups, is taken for a new one.
    TableLock table = pool->Sockets().LockForReading(fd);
    RecordLock rec = pool->Sockets().FindLocked(table, fd);
    if (!rec) {
        table.release();
        table = pool->Sockets().LockForWriting(fd);
        rec = pool->Sockets().FindLocked(table, fd);
    }
    if (rec) {
        table.release();
        return modify_exist_event(handler, std::move(rec), fd, mask, timeout_ms);
    }
    return register_new_event(handler, pool, std::move(table), sock, mask, timeout_ms);
}

int CNetSock::register_new_event(CNetHandler* handler, CThreadPool* pool, TableLock table, const SockRef& sock,
                                 unsigned int mask, int timeout_ms) {
    const int fd = sock.fd;
    const int64_t id = HandlerAccess::Id(handler);
    if (CDebugControl::SockTraceOn(fd, 1) || id > 0) {
        ClassName name(handler);
        QRX_SOCK_TRACE(fd, id, 1,
                       "<Quorix Debug>CNetSock::register_new_event obj:%p, obj_id:%ld, obj_type:%s, socket:%d, "
                       "mask:%u, time_out:%d\n",
                       handler, static_cast<long>(id), name.c_str(), fd, mask, timeout_ms);
    }
    SEvent* fresh = pool->Sockets().NewRecord(table, fd);
    if (!fresh)
        return -1;
    RecordLock rec(fresh);
    fresh->m_owner.store(id, std::memory_order_relaxed);
    fresh->m_event_mask = mask;
    fresh->m_pool = pool;
    fresh->m_backend = sock.backend;
    if (!pool->Sockets().Insert(table, fresh)) {
        pool->Sockets().Retire(table, std::move(rec));
        return -1;
    }
    table.release();

    if (timeout_ms > 0)
        CSockTimer::Add(fresh, timeout_ms);
    if (sock.backend->Watch(fresh) != 0) {
        // Reporting success for a socket that is never watched would leave
        // its handler waiting for ever.
        report_arm_failure(fd);
        rec.release();
        table = pool->Sockets().LockForWriting(fd);
        rec = RecordLock(fresh);
        remove_sock(std::move(table), std::move(rec));
        return -1;
    }
    handler->AddSock();
    return 0;
}

int CNetSock::modify_exist_event(CNetHandler* handler, RecordLock rec, int fd, unsigned int mask, int timeout_ms) {
    const int64_t id = HandlerAccess::Id(handler);
    if (CDebugControl::SockTraceOn(rec->m_key, 0) || id > 0) {
        ClassName name(handler);
        QRX_SOCK_TRACE(rec->m_key, id, 0,
                       "<Quorix Debug>CNetSock::modify_exist_event obj:%p, obj_id:%ld, obj_type:%s, socket:%d, "
                       "mask:%u, time_out:%d, m_set_time:%d, m_revents:%d.\n",
                       handler, static_cast<long>(id), name.c_str(), fd, mask, timeout_ms, rec->m_timer.m_set_time,
                       rec->Revents());
    }
    if (rec->ProtectedFrom(id) && !rec->IsRemovalPending()) {
        const int64_t owner = rec->Owner();
        rec.release();
        refuse_protected(Refusal::Modify, fd, owner, handler);
        return -1;
    }
    rec->m_owner.store(id, std::memory_order_relaxed);
    if (rec->m_timer.m_set_time != 0 || timeout_ms != 0) {
        if (rec->IsQueued())
            rec->m_timer.m_set_time = timeout_ms; // applied when the dispatch re-arms it
        else
            reset_timer(rec, timeout_ms);
    }
    const bool was_deleted = rec->IsRemovalPending();
    rec->m_event_mask |= mask;
    if (was_deleted) {
        handler->AddSock();
        rec->CancelRemoval();
    }
    if (!rec->IsQueued() && rearm(rec) != 0)
        return -1;
    return 0;
}

int CNetSock::UnregisterSock(CNetHandler* handler, const SockRef& sock, unsigned int mask) {
    const int fd = sock.fd;
    const int64_t id = HandlerAccess::Id(handler);
    if (const RegistryTrace how = registry_trace(sock, fd, id, 1); how != RegistryTrace::Off) {
        ClassName name(handler);
        QRX_REGISTRY_LINE(
            how, fd, id, 1,
            "<Quorix Debug>CNetSock::UnregisterSock obj:%p, obj_id:%ld, obj_type:%s, socket:%d, mask:%d.\n", handler,
            static_cast<long>(id), name.c_str(), fd, mask);
    }
    if (sock.backend->HookUnregister(handler, sock, mask) == -1)
        return 0;
    return generalUnregisterSock(handler, sock, mask);
}

int CNetSock::generalUnregisterSock(CNetHandler* handler, const SockRef& sock, unsigned int mask) {
    CThreadPool* pool = pool_of(handler);
    const int fd = sock.fd;
    if (!pool || fd < 0)
        return 0;
    RecordLock rec = find_record(pool, fd);
    if (!rec)
        return 0;
    if (rec->ProtectedFrom(HandlerAccess::Id(handler))) {
        const int64_t owner = rec->Owner();
        rec.release();
        refuse_protected(Refusal::Unregister, fd, owner, handler);
        return -1;
    }
    if (rec->m_event_mask & mask) {
        rec->m_event_mask &= ~mask;
        if (!rec->WantsIo() && CSockTimer::Linked(rec.get()))
            CSockTimer::Delete(rec.get());
        // The socket stays registered; a failed change of interest is logged.
        if (!rec->IsQueued())
            rearm(rec);
    }
    return 0;
}

int CNetSock::RemoveSock(CNetHandler* handler, const SockRef& sock) {
    const int fd = sock.fd;
    const int64_t id = HandlerAccess::Id(handler);
    if (const RegistryTrace how = registry_trace(sock, fd, id, 0); how != RegistryTrace::Off) {
        ClassName name(handler);
        QRX_REGISTRY_LINE(how, fd, id, 0,
                          "<Quorix Debug>CNetSock::RemoveSock obj:%p, obj_id:%ld, obj_type:%s, socket:%d.\n", handler,
                          static_cast<long>(id), name.c_str(), fd);
    }
    if (sock.backend->HookRemove(handler, sock) == -1)
        return 0;
    return generalRemoveSock(handler, sock);
}

int CNetSock::generalRemoveSock(CNetHandler* handler, const SockRef& sock) {
    CThreadPool* pool = pool_of(handler);
    const int fd = sock.fd;
    if (!pool || fd < 0)
        return 0;
    TableLock table;
    RecordLock rec = find_for_removal(pool, fd, table);
    if (!rec)
        return 0;
    if (rec->ProtectedFrom(HandlerAccess::Id(handler))) {
        const int64_t owner = rec->Owner();
        rec.release();
        table.release();
        refuse_protected(Refusal::Remove, fd, owner, handler);
        return -1;
    }
    return remove_record(std::move(table), std::move(rec), handler);
}

int CNetSock::CheckSock(CNetHandler* handler, const SockRef& sock) {
    RecordInfo info;
    if (!Inspect(handler, sock.fd, info))
        return 0;
    if (info.mask & MASK_READ)
        UnregisterSock(handler, sock, MASK_WRITE);
    else
        RemoveSock(handler, sock);
    return 0;
}

int CNetSock::ParkSock(CNetHandler* handler, const SockRef& sock) {
    CThreadPool* pool = pool_of(handler);
    const int fd = sock.fd;
    if (!pool || fd < 0)
        return -1;
    RecordLock rec = find_record(pool, fd);
    if (!rec || rec->IsRemovalPending() || rec->Owner() != HandlerAccess::Id(handler))
        return -1;
    rec->m_owner.store(0, std::memory_order_relaxed); // identifiers are negative: nobody's
    rec->m_event_mask = 0;
    rec->m_input_held = false;
    rec->m_timer.m_set_time = 0;
    if (CSockTimer::Linked(rec.get()))
        CSockTimer::Delete(rec.get());
    handler->DecSock();
    // In dispatch the interest changes when it ends (or stays, when the
    // socket is taken over before that).
    if (!rec->IsQueued())
        rearm(rec);
    return 0;
}

int CNetSock::TakeOverSock(CNetHandler* handler, const SockRef& sock, unsigned int mask, int timeout) {
    CThreadPool* pool = pool_of(handler);
    const int fd = sock.fd;
    if (!pool || fd < 0)
        return 1;
    RecordLock rec = find_record(pool, fd);
    if (rec && is_parked(*rec.get())) {
        handler->AddSock();
        return modify_exist_event(handler, std::move(rec), fd, mask, timeout / 1000);
    }
    if (rec)
        return 1; // someone else's registration: the usual path changes it
    // Parked by a handler of another pool: the descriptor is watched in one
    // pool at a time.
    for_each_pool_of(fd, [fd](CThreadPool* other) {
        TableLock table;
        RecordLock parked = find_for_removal(other, fd, table);
        if (parked && is_parked(*parked.get()))
            remove_record(std::move(table), std::move(parked), nullptr);
    });
    return 1;
}

bool CNetSock::Inspect(CNetHandler* handler, int fd, RecordInfo& info) {
    CThreadPool* pool = pool_of(handler);
    if (!pool || fd < 0)
        return false;
    const TableLock table = pool->Sockets().LockForReading(fd);
    const RecordLock rec = pool->Sockets().FindLocked(table, fd);
    if (!rec || rec->IsRemovalPending())
        return false;
    info.owner = rec->Owner();
    info.mask = rec->m_event_mask;
    info.revents = rec->Revents();
    info.set_time = rec->m_timer.m_set_time;
    info.timer_armed = rec->m_timer.m_time_out > 0;
    return true;
}

void CNetSock::OnDescriptorClosing(int fd) {
    // No global lock here: a handler may close its sockets on a worker that
    // a teardown holding that lock is waiting for. Missing pools are skipped.
    for_each_pool_of(fd, [fd](CThreadPool* pool) {
        TableLock table;
        RecordLock rec = find_for_removal(pool, fd, table);
        if (rec && !rec->IsRemovalPending())
            remove_record(std::move(table), std::move(rec), nullptr);
    });
}

void CNetSock::SetInputHeld(int fd, bool held) {
    for_each_pool_of(fd, [fd, held](CThreadPool* pool) {
        SEvent* queue_now = nullptr;
        {
            const TableLock table = pool->Sockets().LockForReading(fd);
            const RecordLock rec = pool->Sockets().FindLocked(table, fd);
            if (!rec || rec->IsRemovalPending())
                return;
            rec->m_input_held = held;
            // A queued record is looked at again when its dispatch ends. An
            // idle one is queued as a timer queues it; should the descriptor
            // also turn ready, the multiplexer skips the queued record.
            if (held && !rec->IsQueued() && (rec->m_event_mask & MASK_READ)) {
                rec->MarkReady(EV_POLLIN);
                queue_now = rec.get();
            }
        }
        if (queue_now != nullptr)
            pool->PostMain(queue_now);
    });
}

// The record of `fd` locked, its table part's read lock taken only to find it.
RecordLock CNetSock::find_record(CThreadPool* pool, int fd) {
    const TableLock table = pool->Sockets().LockForReading(fd);
    return pool->Sockets().FindLocked(table, fd);
}

// The record of `fd` locked for a removal, with the table lock it needs in
// `table`: a queued record is only marked (the read lock does), an idle one
// is taken out (the write lock). Empty when `fd` has none.
RecordLock CNetSock::find_for_removal(CThreadPool* pool, int fd, TableLock& table) {
    table = pool->Sockets().LockForReading(fd);
    RecordLock rec = pool->Sockets().FindLocked(table, fd);
    if (!rec || rec->IsQueued())
        return rec;
    rec.release();
    table.release(); // before the write lock is waited for
    table = pool->Sockets().LockForWriting(fd);
    return pool->Sockets().FindLocked(table, fd);
}

// Removes a record found under its table part's write lock, or its read lock
// when it is queued: then the removal is deferred to the dispatching worker.
int CNetSock::remove_record(TableLock table, RecordLock rec, CNetHandler* remover) {
    const int64_t owner = rec->Owner();
    const int64_t fd = rec->m_key;
    const int64_t by = remover ? HandlerAccess::Id(remover) : owner;
    const char* how = "&1";
    if (rec->IsQueued()) {
        table.release();
        if (!rec->IsRemovalPending()) {
            // The count belongs to the owner, whoever asks for the removal.
            owner_dec_sock(owner, remover);
            rec->m_backend->Pause(rec.get());
            rec->MarkRemovalPending();
        }
        rec.release();
        how = "&2";
    } else {
        owner_dec_sock(owner, remover);
        rec->m_backend->Forget(rec.get());
        remove_sock(std::move(table), std::move(rec));
    }
    if (CDebugControl::SockTraceOn(fd, 0) || by > 0) {
        ClassName name(remover);
        QRX_SOCK_TRACE(fd, by, 0, "<Quorix Debug>CNetSock::RemoveSock %s obj:%p, obj_id:%ld, obj_type:%s, socket:%d.\n",
                       how, remover, static_cast<long>(by), name.c_str(), static_cast<int>(fd));
    }
    return 0;
}

bool CNetSock::is_parked(const SEvent& rec) { return rec.Owner() == 0 && rec.m_event_mask == 0; }

bool CNetSock::check_valid(int fd) {
    if (fd < 0) {
        OSTRA_LOG(Ostra::LOG_ERROR, "RegisterSock sock fd error, fd: %d\n", fd);
        return false;
    }
    if (fd <= 2)
        OSTRA_LOG(Ostra::LOG_WARN, "RegisterSock sock fd specially with standard stream value: %d\n", fd);
    return true;
}

void CNetSock::reset_timer(const RecordLock& rec, int ms) {
    QRX_SOCK_TRACE(rec->m_key, rec->Owner(), 2,
                   "<Quorix Debug>CNetSock::reset_timer obj_id:%I64d, timt_out:%d, socket:%I64d.\n", rec->Owner(), ms,
                   rec->m_key);
    const bool linked = CSockTimer::Linked(rec.get());
    if (ms > 0) {
        if (linked)
            CSockTimer::Reset(rec.get(), ms);
        else
            CSockTimer::Add(rec.get(), ms);
    } else if (linked) {
        CSockTimer::Delete(rec.get());
    }
}

// Takes the record out of the table, drops its timer and retires it, all
// under the table part's write lock.
void CNetSock::remove_sock(TableLock table, RecordLock rec) {
    QRX_SOCK_TRACE(rec->m_key, rec->Owner(), 0,
                   "<Quorix Debug>Enter CNetSock::remove_sock obj_id:%I64d, socket:%I64d.\n", rec->Owner(), rec->m_key);
    SocketTable& sockets = rec->m_pool->Sockets();
    sockets.Take(table, rec);
    if (CSockTimer::Linked(rec.get()))
        CSockTimer::Delete(rec.get());
    sockets.Retire(table, std::move(rec));
}

// A change of interest of an idle record; a failure is logged here and the
// caller decides what its result says.
int CNetSock::rearm(const RecordLock& rec) {
    const int r = rec->m_backend->Change(rec.get());
    if (r != 0)
        report_arm_failure(static_cast<int>(rec->m_key));
    return r;
}

// The re-arm at the end of a dispatch: the ready bits to queue the record
// with again at once (what the callback left ready, or input its socket's
// object holds), else 0. A failure is logged; the socket stays registered as
// it is.
uint16_t CNetSock::rearm_after_dispatch(const RecordLock& rec, InputLeft input) {
    // Held input waits where no readiness reports it: it goes round again.
    const bool held = rec->m_input_held && (rec->m_event_mask & MASK_READ);
    uint16_t again = 0;
    if (rec->m_backend->AfterDispatch(rec.get(), input, held, again) != 0)
        report_arm_failure(static_cast<int>(rec->m_key));
    return held ? static_cast<uint16_t>(again | EV_POLLIN) : again;
}

void CNetSock::report_arm_failure(int fd) {
    const int err = errno;
    OSTRA_LOG(Ostra::LOG_ERROR, "cannot watch socket %d: error:%d, %s\n", fd, err, strerror(err));
}

} // namespace Quorix
} // namespace Darazad
