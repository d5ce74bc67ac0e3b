/*
 * Prints a pool's handlers and registered sockets to the console, and logs one line per owned
 * socket on request. The CNetThread calls pin a pool through NetThreadState and hand over to its
 * dump methods: the dumps reach slot 0 alone, the traversal adds up the pools it finds. Socket
 * dumps walk the socket table and lock one record at a time. A record names its owner by
 * identifier, so an owner is looked up afresh for each block and the reference that comes with it
 * is dropped after use.
 */
#include "Core/CThreadPool.h"

#include "Core/CDebugControl.h"
#include "Core/CZurtIoCollecter.h"
#include "Core/EventText.h"
#include "Core/HandlerState.h"
#include "Core/KernelSockets.h"
#include "Core/NetThreadState.h"
#include "Net/SocketInfo.h"

#include <Quorix/CNetThread.h>

#include <Darazad/Ostra/Log.h>

#include <algorithm>
#include <mutex>
#include <shared_mutex>
#include <vector>

namespace Darazad {
namespace Quorix {

namespace {

// The kind of a registered record's descriptor, or of one without a record
// (the backend whose numbers it is in names it, else the kernel's).
const char* kind_text(const SEvent* rec) { return rec->m_backend->KindText(rec->m_key); }

const char* kind_text(int64_t fd) {
    const char* kind = CZurtIoCollecter::Backend().KindText(fd);
    return kind ? kind : KernelSockets::Get().KindText(fd);
}

void owner_lines(int64_t id) {
    CNetHandler* h = LookupHandler(id);
    if (!h) {
        QRX_CONSOLE("<Quorix Debug>---- obj: not found\n");
        QRX_CONSOLE("<Quorix Debug>---- obj_id: %I64d\n", id);
        return;
    }
    char name[128];
    QRX_CONSOLE("<Quorix Debug>---- obj: %p\n", h);
    QRX_CONSOLE("<Quorix Debug>---- obj_id: %I64d\n", id);
    QRX_CONSOLE("<Quorix Debug>---- obj_type: %s\n", HandlerClassName(h, name, sizeof name));
    // Gives back the reference LookupHandler took; the early return above has none to give back.
    h->DecRef();
}

// Local and peer address of a TCP or UDP socket. Read directly from the
// socket so the dump leaves its mode alone.
void conn_lines(int64_t fd, const char* kind) {
    // Compared as text, since the kind is a C string whose address says nothing.
    if (std::string(kind) != "TCP" && std::string(kind) != "UDP")
        return;
    for (bool peer : {false, true}) {
        std::string ip;
        unsigned int port = 0;
        // A failed query still prints its line, with an empty address and port 0, so a block keeps
        // both lines.
        if (!Platform::GetEndpoint(static_cast<int>(fd), peer, ip, port)) {
            ip.clear();
            port = 0;
        }
        if (peer)
            QRX_CONSOLE("<Quorix Debug>---- remote addr: %s :%d\n", ip.c_str(), port);
        else
            QRX_CONSOLE("<Quorix Debug>---- local addr: %s :%d\n", ip.c_str(), port);
    }
}

void handler_block(int64_t id) {
    QRX_CONSOLE("<Quorix Debug>------------ Dump NetHandler obj[%I64d] SEvent ------------\n", id);
    owner_lines(id);
}

} // namespace

// Called with the table read-locked; locks the record while it prints.
void CThreadPool::dump_sock_block(SEvent* rec, bool header) {
    Ostra::CGuard rg(rec->m_lock);
    const char* kind = kind_text(rec);
    if (header)
        QRX_CONSOLE("<Quorix Debug>------------ Dump Sock fd[%I64d][%s] SEvent ------------\n", rec->m_key, kind);
    // The owner is looked up with the record lock still held, so that lock comes before any the
    // lookup takes.
    owner_lines(rec->Owner());
    QRX_CONSOLE("<Quorix Debug>---- m_revents: %s\n", ReventsText(rec->Revents()).c_str());
    QRX_CONSOLE("<Quorix Debug>---- m_event_mask: %s\n", MaskText(rec->m_event_mask).c_str());
    QRX_CONSOLE("<Quorix Debug>---- timer.m_set_time: %d\n", rec->m_timer.m_set_time);
    QRX_CONSOLE("<Quorix Debug>---- timer.m_time_out: %I64d\n", rec->m_timer.m_time_out);
    conn_lines(rec->m_key, kind);
}

void CThreadPool::DumpNethandlerEventALL() {
    std::vector<int64_t> ids;
    {
        // Shared access is enough to copy the identifiers. A handler that goes away before its
        // block is printed shows up as "not found".
        const std::shared_lock<ReaderGate> g(m_handler_gate);
        m_handler_table.traverse([&](int64_t* entry) {
            ids.push_back(*entry);
            return true;
        });
    }
    // Printed outside the table lock: a lookup takes it again.
    for (int64_t id : ids)
        handler_block(id);
}

void CThreadPool::DumpNethandlerEventByID(int64_t id) {
    handler_block(id);
    // Only tells whether the handler exists. The walk below compares identifiers, not pointers, so
    // the reference can go at once.
    CNetHandler* h = FindHandler(id);
    if (!h)
        return;
    h->DecRef();
    m_socket_table.ForEach([&](SEvent* rec) {
        rec->m_lock.enter();
        const bool owned = rec->Owner() == id;
        // Released before printing because dump_sock_block takes this lock itself. It reads the
        // owner again, which may have changed in between.
        rec->m_lock.leave();
        if (owned)
            dump_sock_block(rec, true);
        return true;
    });
}

void CThreadPool::DumpSockEventALL() {
    m_socket_table.ForEach([&](SEvent* rec) {
        dump_sock_block(rec, true);
        return true;
    });
}

void CThreadPool::DumpSockEventArray(const int* fds, int count) {
    if (!fds || count < 1) {
        DumpSockEventALL();
        return;
    }
    m_socket_table.ForEach([&](SEvent* rec) {
        // One pass over the table: a number listed twice prints one block, and one that isn't
        // registered prints nothing.
        if (std::find(fds, fds + count, static_cast<int>(rec->m_key)) != fds + count)
            dump_sock_block(rec, true);
        return true;
    });
}

void CThreadPool::DumpSockEventByFD(int fd) {
    // Descriptor 0 also means all sockets here.
    if (fd < 1) {
        DumpSockEventALL();
        return;
    }
    // The header comes before the lookup so that an unregistered descriptor gets one too; hence
    // header is false in the call below.
    QRX_CONSOLE("<Quorix Debug>------------ Dump Sock fd[%d][%s] SEvent ------------\n", fd, kind_text(fd));
    // Held until the return, as dump_sock_block expects of its caller.
    TableLock held = m_socket_table.LockForReading(fd);
    SEvent* rec = m_socket_table.Find(held, fd);
    if (!rec) {
        QRX_CONSOLE("<Quorix Debug>---- sock fd[%d] not found\n", fd);
        return;
    }
    dump_sock_block(rec, false);
}

int CThreadPool::Traversal() {
    int count = 0;
    m_socket_table.ForEach([&](SEvent* rec) {
        rec->m_lock.enter();
        const int64_t owner = rec->Owner();
        rec->m_lock.leave();
        if (CNetHandler* h = LookupHandler(owner)) {
            char name[128];
            // A dump asked for: one line per socket, never rate-limited.
            Ostra::logUnlimited(Ostra::LOG_INFO, __PRETTY_FUNCTION__, __LINE__,
                                "CThreadPool::Traversal, sock fd: %I64d, owner: %p, owner type:%s \n", rec->m_key, h,
                                HandlerClassName(h, name, sizeof name));
            h->DecRef();
            // Counts just the sockets whose owner was found: 5 records, 2 of them with vanished
            // owners, give 3.
            ++count;
        }
        return true;
    });
    return count;
}

int CNetThread::TraversalSock() {
    int total = 0;
    NetThreadState::ForEachPool([&](CThreadPool* pool) { total += pool->Traversal(); });
    return total;
}

void CNetThread::DumpNethandlerEvent(int64_t id) {
    // With no pool in slot 0 the callback doesn't run and nothing is printed.
    NetThreadState::ForEachPoolIn(0, [id](CThreadPool* pool) {
        if (id == 0)
            pool->DumpNethandlerEventALL();
        else
            pool->DumpNethandlerEventByID(id);
    });
}

void CNetThread::DumpSockEvent(int fd) {
    NetThreadState::ForEachPoolIn(0, [fd](CThreadPool* pool) { pool->DumpSockEventByFD(fd); });
}

void CNetThread::DumpSockArrayEvent(int* fds, int count) {
    NetThreadState::ForEachPoolIn(0, [fds, count](CThreadPool* pool) { pool->DumpSockEventArray(fds, count); });
}

} // namespace Quorix
} // namespace Darazad
