#include "Core/CNetSock.h"

#include "Core/CIdPool.h"
#include "Core/CSockTimer.h"
#include "Core/CThreadPool.h"
#include "Core/CZurtIoCollecter.h"
#include "Core/EventAllocator.h"
#include "Core/HandlerState.h"
#include "Core/NetThreadState.h"
#include "Core/SockTrace.h"
#include "Socket/CSockManager.h"
#include "Zurt/ZurtBase.h"

#include <Quorix/CSock.h>
#include <Quorix/Types.h>

#include <Darazad/Ostra/Time.h>

#include <cerrno>
#include <climits>
#include <cstring>

namespace Darazad {
namespace Quorix {

namespace {

bool is_zurt(int64_t fd) { return fd >= Zurt::getsockidbase(); }

// Class name of a handler for log lines.
struct ClassName {
    char buf[128];
    explicit ClassName(const CNetHandler* h) { HandlerClassName(h, buf, sizeof buf); }
    const char* c_str() const { return buf; }
};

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

// Only an acceptor, or a socket object of no known kind, can hold a
// listening descriptor: others are not looked up in the status registry.
bool may_listen(const CSock& sock) {
    return sock.GetType() == SOCK_KIND_ACCEPTOR || sock.GetType() == SOCK_KIND_UNKNOWN;
}

// Registration lines of a listening socket are written at Warn whatever the
// trace filter says; for other sockets they follow the filter. The format
// arguments may use `name`, the handler's class name, which is only worked
// out when the line is written.
#define QRX_REGISTRY_TRACE(sock, fd, owner_id, level, handler, ...)                                                    \
    do {                                                                                                               \
        ListenSocketStatusPtr listening_;                                                                              \
        const bool is_listening_ =                                                                                     \
            may_listen(sock) && CSockManager::instance()->findValueByListenFD((fd), listening_) == 0;                  \
        if (is_listening_ || CDebugControl::SockTraceOn((fd), (level)) || (owner_id) > 0) {                            \
            ClassName name(handler);                                                                                   \
            if (is_listening_)                                                                                         \
                OSTRA_LOG(Ostra::LOG_WARN, __VA_ARGS__);                                                               \
            else                                                                                                       \
                QRX_SOCK_TRACE((fd), (owner_id), (level), __VA_ARGS__);                                                \
        }                                                                                                              \
    } while (0)

int clamp_ms(int64_t v) { return v > INT_MAX ? INT_MAX : (v < INT_MIN ? INT_MIN : static_cast<int>(v)); }

} // namespace

int CNetSock::RegisterSock(CNetHandler* handler, CSock& sock, unsigned int mask, int timeout) {
    const int fd = sock.GetHandle();
    const int64_t id = HandlerAccess::Id(handler);
    QRX_REGISTRY_TRACE(sock, fd, id, 1, handler,
                       "<Quorix Debug>CNetSock::RegisterSock obj:%p, obj_id:%ld, obj_type:%s, socket:%d, mask:%d, "
                       "time_out:%d\n",
                       handler, static_cast<long>(id), name.c_str(), fd, mask, timeout);
    if (!check_valid(fd)) {
        ClassName name(handler);
        OSTRA_LOG(Ostra::LOG_WARN,
                  "CNetSock Register an invalid sock, obj:%p, obj_id:%ld, obj_type:%s, socket:%d\n, mask:%d, "
                  "time_out:%u\n",
                  handler, static_cast<long>(id), name.c_str(), fd, mask, static_cast<unsigned int>(timeout));
        return -1;
    }
    if (sock.GetType() == SOCK_KIND_SSL_ASYNC && sock.doProxyRegister(handler, sock, mask, timeout) == -1)
        return 0;
    return generalRegisterSock(handler, sock, mask, timeout);
}

int CNetSock::generalRegisterSock(CNetHandler* handler, CSock& sock, unsigned int mask, int timeout) {
    const int fd = sock.GetHandle();
    if (fd < 0)
        return -1; // a negative key would collide with handler identifiers
    CThreadPool* pool = pool_of(handler);
    if (!pool)
        return -1;
    const int timeout_ms = timeout / 1000;
    BTree& table = pool->SocketTable();
    table.lock().enterWriting();
    SEvent* rec = reinterpret_cast<SEvent*>(table.find(fd));
    if (rec) {
        rec->m_lock.enter();
        table.lock().leave();
        return modify_exist_event(handler, rec, sock, mask, timeout_ms);
    }
    return register_new_event(handler, pool, sock, mask, timeout_ms);
}

int CNetSock::register_new_event(CNetHandler* handler, CThreadPool* pool, CSock& sock, unsigned int mask,
                                 int timeout_ms) {
    const int fd = sock.GetHandle();
    const int64_t id = HandlerAccess::Id(handler);
    BTree& table = pool->SocketTable();
    if (CDebugControl::SockTraceOn(fd, 1) || id > 0) {
        ClassName name(handler);
        QRX_SOCK_TRACE(fd, id, 1,
                       "<Quorix Debug>CNetSock::register_new_event obj:%p, obj_id:%ld, obj_type:%s, socket:%d, "
                       "mask:%u, time_out:%d\n",
                       handler, static_cast<long>(id), name.c_str(), fd, mask, timeout_ms);
    }
    SEvent* rec = EventAllocator::Alloc(fd);
    if (!rec) {
        table.lock().leave();
        return -1;
    }
    rec->m_owner = id;
    rec->m_event_mask = mask;
    rec->m_lock.enter();
    table.insert(reinterpret_cast<int64_t*>(rec));
    table.lock().leave();

    if (timeout_ms > 0)
        CSockTimer::Add(rec, timeout_ms);
    if (arm(pool, rec, true) != 0) {
        // Reporting success for a socket that is never watched would leave
        // its handler waiting for ever.
        int err = errno;
        OSTRA_LOG(Ostra::LOG_ERROR, "this:%p cannot watch socket %d, it is not registered: error:%d, %s\n", handler, fd,
                  err, strerror(err));
        rec->m_lock.leave();
        table.lock().enterWriting();
        rec->m_lock.enter();
        remove_sock(pool, rec);
        return -1;
    }
    handler->AddSock();
    rec->m_lock.leave();
    return 0;
}

int CNetSock::modify_exist_event(CNetHandler* handler, SEvent* rec, CSock& sock, unsigned int mask, int timeout_ms) {
    const int64_t id = HandlerAccess::Id(handler);
    if (CDebugControl::SockTraceOn(rec->m_key, 0) || id > 0) {
        ClassName name(handler);
        QRX_SOCK_TRACE(rec->m_key, id, 0,
                       "<Quorix Debug>CNetSock::modify_exist_event obj:%p, obj_id:%ld, obj_type:%s, socket:%d, "
                       "mask:%u, time_out:%d, m_set_time:%d, m_revents:%d.\n",
                       handler, static_cast<long>(id), name.c_str(), sock.GetHandle(), mask, timeout_ms,
                       rec->m_timer.m_set_time, rec->m_revents);
    }
    if ((rec->m_event_mask & MASK_PROTECT) && rec->m_owner != id && !(rec->m_event_mask & MASK_DELETE)) {
        const int64_t owner = rec->m_owner;
        rec->m_lock.leave();
        refuse_protected(Refusal::Modify, sock.GetHandle(), owner, handler);
        return -1;
    }
    rec->m_owner = id;
    if (rec->m_timer.m_set_time != 0 || timeout_ms != 0) {
        if (rec->m_revents != 0)
            rec->m_timer.m_set_time = timeout_ms; // applied when the dispatch re-arms it
        else
            reset_timer(rec, timeout_ms);
    }
    const bool was_deleted = (rec->m_event_mask & MASK_DELETE) != 0;
    rec->m_event_mask |= mask;
    if (was_deleted) {
        handler->AddSock();
        rec->m_event_mask &= ~static_cast<uint32_t>(MASK_DELETE);
    }
    int ret = 0;
    if (rec->m_revents == 0 && rearm(pool_of(handler), rec) != 0) {
        int err = errno;
        OSTRA_LOG(Ostra::LOG_ERROR, "this:%p cannot watch socket %d: error:%d, %s\n", handler,
                  static_cast<int>(rec->m_key), err, strerror(err));
        ret = -1;
    }
    rec->m_lock.leave();
    return ret;
}

int CNetSock::UnregisterSock(CNetHandler* handler, CSock& sock, unsigned int mask) {
    const int fd = sock.GetHandle();
    const int64_t id = HandlerAccess::Id(handler);
    QRX_REGISTRY_TRACE(sock, fd, id, 1, handler,
                       "<Quorix Debug>CNetSock::UnregisterSock obj:%p, obj_id:%ld, obj_type:%s, socket:%d, mask:%d.\n",
                       handler, static_cast<long>(id), name.c_str(), fd, mask);
    if (sock.GetType() == SOCK_KIND_SSL_ASYNC && sock.doProxyUnregisterSock(handler, sock, mask) == -1)
        return 0;
    return generalUnregisterSock(handler, sock, mask);
}

int CNetSock::generalUnregisterSock(CNetHandler* handler, CSock& sock, unsigned int mask) {
    CThreadPool* pool = pool_of(handler);
    const int fd = sock.GetHandle();
    if (!pool || fd < 0)
        return 0;
    BTree& table = pool->SocketTable();
    table.lock().enterReading();
    SEvent* rec = reinterpret_cast<SEvent*>(table.find(fd));
    if (rec)
        rec->m_lock.enter();
    table.lock().leave();
    if (!rec)
        return 0;
    if ((rec->m_event_mask & MASK_PROTECT) && rec->m_owner != HandlerAccess::Id(handler)) {
        const int64_t owner = rec->m_owner;
        rec->m_lock.leave();
        refuse_protected(Refusal::Unregister, fd, owner, handler);
        return -1;
    }
    if (rec->m_event_mask & mask) {
        rec->m_event_mask &= ~mask;
        if (!(rec->m_event_mask & (MASK_READ | MASK_WRITE)) && CSockTimer::Linked(rec))
            CSockTimer::Delete(rec);
        if (rec->m_revents == 0)
            rearm(pool, rec);
    }
    rec->m_lock.leave();
    return 0;
}

int CNetSock::RemoveSock(CNetHandler* handler, CSock& sock) {
    const int fd = sock.GetHandle();
    const int64_t id = HandlerAccess::Id(handler);
    QRX_REGISTRY_TRACE(sock, fd, id, 0, handler, "<Quorix Debug>CNetSock::RemoveSock obj:%p, obj_id:%ld, obj_type:%s, socket:%d.\n",
                       handler, static_cast<long>(id), name.c_str(), fd);
    if (sock.GetType() == SOCK_KIND_SSL_ASYNC && sock.doProxyRemoveSock(handler, sock) == -1)
        return 0;
    return generalRemoveSock(handler, sock);
}

int CNetSock::generalRemoveSock(CNetHandler* handler, CSock& sock) {
    CThreadPool* pool = pool_of(handler);
    const int fd = sock.GetHandle();
    if (!pool || fd < 0)
        return 0;
    BTree& table = pool->SocketTable();
    table.lock().enterWriting();
    SEvent* rec = reinterpret_cast<SEvent*>(table.find(fd));
    if (!rec) {
        table.lock().leave();
        return 0;
    }
    rec->m_lock.enter();
    if ((rec->m_event_mask & MASK_PROTECT) && rec->m_owner != HandlerAccess::Id(handler)) {
        const int64_t owner = rec->m_owner;
        rec->m_lock.leave();
        table.lock().leave();
        refuse_protected(Refusal::Remove, fd, owner, handler);
        return -1;
    }
    return remove_record(pool, rec, handler);
}

int CNetSock::CheckSock(CNetHandler* handler, CSock& sock) {
    RecordInfo info;
    if (!Inspect(handler, sock.GetHandle(), info))
        return 0;
    if (info.mask & MASK_READ)
        UnregisterSock(handler, sock, MASK_WRITE);
    else
        RemoveSock(handler, sock);
    return 0;
}

bool CNetSock::Inspect(CNetHandler* handler, int fd, RecordInfo& info) {
    CThreadPool* pool = pool_of(handler);
    if (!pool || fd < 0)
        return false;
    BTree& table = pool->SocketTable();
    Ostra::CReadGuard tg(table.lock());
    SEvent* rec = reinterpret_cast<SEvent*>(table.find(fd));
    if (!rec)
        return false;
    Ostra::CGuard rg(rec->m_lock);
    if (rec->m_event_mask & MASK_DELETE)
        return false;
    info.owner = rec->m_owner;
    info.mask = rec->m_event_mask;
    info.revents = rec->m_revents;
    info.set_time = rec->m_timer.m_set_time;
    info.timer_armed = rec->m_timer.m_time_out > 0;
    return true;
}

void CNetSock::OnDescriptorClosing(int fd) {
    // No global lock here: a handler may close its sockets on a worker that
    // a teardown holding that lock is waiting for. Missing pools are skipped.
    if (fd < 0)
        return;
    NetThreadState::ForEachPool([fd](CThreadPool* pool) {
        BTree& table = pool->SocketTable();
        table.lock().enterWriting();
        SEvent* rec = reinterpret_cast<SEvent*>(table.find(fd));
        if (!rec) {
            table.lock().leave();
            return;
        }
        rec->m_lock.enter();
        if (rec->m_event_mask & MASK_DELETE) {
            rec->m_lock.leave();
            table.lock().leave();
            return;
        }
        remove_record(pool, rec, nullptr);
    });
}

// Removes a record found under the table's write lock (record locked):
// deferred to the dispatching worker when it is queued or in dispatch.
// Releases both locks.
int CNetSock::remove_record(CThreadPool* pool, SEvent* rec, CNetHandler* remover) {
    const int64_t owner = rec->m_owner;
    const int64_t fd = rec->m_key;
    const int64_t by = remover ? HandlerAccess::Id(remover) : owner;
    if (rec->m_revents != 0) {
        pool->SocketTable().lock().leave();
        if (!(rec->m_event_mask & MASK_DELETE)) {
            // The count belongs to the owner, whoever asks for the removal.
            owner_dec_sock(owner, remover);
            rec->m_revents = EV_POLLDEL;
            rec->m_event_mask = MASK_DELETE;
        }
        rec->m_lock.leave();
        if (CDebugControl::SockTraceOn(fd, 0) || by > 0) {
            ClassName name(remover);
            QRX_SOCK_TRACE(fd, by, 0, "<Quorix Debug>CNetSock::RemoveSock &2 obj:%p, obj_id:%ld, obj_type:%s, socket:%d.\n",
                           remover, static_cast<long>(by), name.c_str(), static_cast<int>(fd));
        }
        return 0;
    }
    owner_dec_sock(owner, remover);
    disarm(pool, rec);
    remove_sock(pool, rec);
    if (CDebugControl::SockTraceOn(fd, 0) || by > 0) {
        ClassName name(remover);
        QRX_SOCK_TRACE(fd, by, 0, "<Quorix Debug>CNetSock::RemoveSock &1 obj:%p, obj_id:%ld, obj_type:%s, socket:%d.\n",
                       remover, static_cast<long>(by), name.c_str(), static_cast<int>(fd));
    }
    return 0;
}

void CNetSock::handle_netevent(CThreadPool* pool, SEvent* rec) {
    rec->m_lock.enter();
    const uint16_t revents = rec->m_revents;
    const int64_t owner = rec->m_owner;
    rec->m_lock.leave();

    bool owner_missing = false;
    int64_t ret;
    const bool timed_out = (revents & (EV_POLLIN_TIMEOUT | EV_POLLOUT_TIMEOUT)) != 0;
    if (timed_out)
        ret = handle_timeout(rec, owner, revents, owner_missing);
    else
        ret = handle_net(rec, owner, revents, owner_missing);

    // While m_revents is set the record is this worker's: removals are
    // deferred to it, so only a removal needs the table's write lock.
    rec->m_lock.enter();
    if (CDebugControl::SockTraceOn(rec->m_key, 0) || rec->m_owner > 0) {
        if (timed_out)
            QRX_SOCK_TRACE(rec->m_key, rec->m_owner, 0,
                           "<Quorix Debug>CNetSock::handle_netevent handle_timeout end obj_id:%I64d socket:%I64d, "
                           "m_revents:%d, m_event_mask:%d ret:%I64d, m_set_time:%d.\n",
                           rec->m_owner, rec->m_key, rec->m_revents, rec->m_event_mask, ret, rec->m_timer.m_set_time);
        else
            QRX_SOCK_TRACE(rec->m_key, rec->m_owner, 0,
                           "<Quorix Debug>Enter CNetSock::handle_netevent handle_net end obj_id:%I64d socket:%I64d, "
                           "m_revents:%d, m_event_mask:%d ret:%I64d, m_set_time:%d.\n",
                           rec->m_owner, rec->m_key, rec->m_revents, rec->m_event_mask, ret, rec->m_timer.m_set_time);
    }
    if (rec->m_event_mask & MASK_DELETE) {
        rec->m_lock.leave();
        BTree& table = pool->SocketTable();
        table.lock().enterWriting();
        rec->m_lock.enter();
        if (rec->m_event_mask & MASK_DELETE) { // not cancelled meanwhile
            // One-shot interest already disarmed it. Its descriptor may be
            // closed by now and its number handed to a new socket, so it is
            // not touched again.
            remove_sock(pool, rec);
            return;
        }
        table.lock().leave();
    }
    if (rec->m_revents & EV_POLLDEL)
        ret = 0;
    rec->m_revents = 0;
    if (owner_missing) {
        // Nobody can read it: re-arming would report it again at once. It
        // waits disarmed until it is registered again or removed.
        if (CSockTimer::Linked(rec))
            CSockTimer::Delete(rec);
        rec->m_lock.leave();
        return;
    }
    if (arm(pool, rec, false) != 0) {
        int err = errno;
        OSTRA_LOG(Ostra::LOG_ERROR, "re-arming socket %d failed: error:%d, %s\n", static_cast<int>(rec->m_key), err,
                  strerror(err));
    }
    int next;
    if (ret == 0)
        next = rec->m_timer.m_set_time > 0 ? rec->m_timer.m_set_time : 0;
    else if (ret > 0)
        next = clamp_ms(ret / 1000);
    else
        next = clamp_ms(ret);
    reset_timer(rec, next);
    rec->m_lock.leave();
}

// Looks the record's owner (read with its ready bits under the record's
// lock) up for a dispatch and writes the trace lines; nullptr
// (owner_missing set) when the owner is gone.
CNetHandler* CNetSock::begin_dispatch(SEvent* rec, bool timeout, int64_t owner, uint16_t revents,
                                      bool& owner_missing) {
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
            rec->m_lock.enter();
            const bool removing = (rec->m_event_mask & MASK_DELETE) != 0;
            rec->m_lock.leave();
            if (!removing)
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

bool CNetSock::check_valid(int fd) {
    if (fd < 0) {
        OSTRA_LOG(Ostra::LOG_ERROR, "RegisterSock sock fd error, fd: %d\n", fd);
        return false;
    }
    if (fd <= 2)
        OSTRA_LOG(Ostra::LOG_WARN, "RegisterSock sock fd specially with standard stream value: %d\n", fd);
    return true;
}

void CNetSock::reset_timer(SEvent* rec, int ms) {
    QRX_SOCK_TRACE(rec->m_key, rec->m_owner, 2, "<Quorix Debug>CNetSock::reset_timer obj_id:%I64d, timt_out:%d, socket:%I64d.\n",
                   rec->m_owner, ms, rec->m_key);
    const bool linked = CSockTimer::Linked(rec);
    if (ms > 0) {
        if (linked)
            CSockTimer::Reset(rec, ms);
        else
            CSockTimer::Add(rec, ms);
    } else if (linked) {
        CSockTimer::Delete(rec);
    }
}

// Table write-locked and record locked: takes the record out of the table,
// releases the table, drops its timer, unlocks and frees it.
void CNetSock::remove_sock(CThreadPool* pool, SEvent* rec) {
    QRX_SOCK_TRACE(rec->m_key, rec->m_owner, 0, "<Quorix Debug>Enter CNetSock::remove_sock obj_id:%I64d, socket:%I64d.\n",
                   rec->m_owner, rec->m_key);
    pool->SocketTable().remove(rec->m_key);
    pool->SocketTable().lock().leave();
    if (CSockTimer::Linked(rec))
        CSockTimer::Delete(rec);
    rec->m_lock.leave();
    EventAllocator::Free(rec);
}

// Operating-system sockets are watched by the pool's multiplexer, transport
// sockets by the collector (which takes a record out when it queues it, so a
// re-arm after dispatch enters it again).
int CNetSock::arm(CThreadPool* pool, SEvent* rec, bool fresh) {
    if (is_zurt(rec->m_key))
        return CZurtIoCollecter::Add(rec);
    return fresh ? pool->Multiplexer().Add(rec) : pool->Multiplexer().Modify(rec);
}

// A change of interest of an armed record.
int CNetSock::rearm(CThreadPool* pool, SEvent* rec) {
    if (is_zurt(rec->m_key))
        return CZurtIoCollecter::Modify(rec);
    return pool->Multiplexer().Modify(rec);
}

void CNetSock::disarm(CThreadPool* pool, SEvent* rec) {
    if (is_zurt(rec->m_key))
        CZurtIoCollecter::Remove(rec);
    else
        pool->Multiplexer().Remove(rec);
}

} // namespace Quorix
} // namespace Darazad
