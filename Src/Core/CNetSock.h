#pragma once

#include "Core/SEvent.h"
#include "Core/SockBackend.h"
#include "Core/SocketTable.h"

namespace Darazad {
namespace Quorix {

class CNetHandler;
class CThreadPool;

// The socket event registry: registered sockets of each pool, turned into
// handler callbacks by the workers. Registration, change and removal are in
// CNetSock.cpp, the dispatch of a ready record in CNetSockDispatch.cpp.
//
// Locks: a part of the pool's socket table (one at a time), then a record,
// then the socket-timer list (taken inside CSockTimer calls); the
// multiplexer's and the collector's own locks come after a record's. A
// lock handed from one step to the next travels as a TableLock or
// RecordLock argument (SocketTable.h): a step that
// takes one by value releases it. No handler callback runs with any of them
// held: the dispatch reads the record under its lock, calls the handler
// unlocked (the record stays its worker's while queued, see SEvent.h) and
// locks it again to finish; a removal found pending then needs the table,
// so the record lock is dropped and both are taken in order.
//
// A change of interest or re-arm that fails is logged by rearm; a fresh
// registration that cannot be armed is undone and fails.
//
// A socket is named by a SockRef (SockBackend.h), which the socket layer
// makes from its object; the record it registers keeps the backend and the
// pool, so a ready socket, its dispatch and its re-arm never look a table up
// or ask what kind it is. Registry calls find the record by descriptor in
// the handler's pool; a close or a hold finds the pools that have one in the
// descriptor directory (SockDirectory.h).
class CNetSock {
public:
    static int RegisterSock(CNetHandler* handler, const SockRef& sock, unsigned int mask, int timeout);
    static int UnregisterSock(CNetHandler* handler, const SockRef& sock, unsigned int mask);
    static int RemoveSock(CNetHandler* handler, const SockRef& sock);
    static int generalRegisterSock(CNetHandler* handler, const SockRef& sock, unsigned int mask, int timeout);
    static int generalUnregisterSock(CNetHandler* handler, const SockRef& sock, unsigned int mask);
    static int generalRemoveSock(CNetHandler* handler, const SockRef& sock);
    // Registered with Read: drop Write; registered without Read: remove.
    static int CheckSock(CNetHandler* handler, const SockRef& sock);

    // A registration handed from one handler to the next without leaving
    // the multiplexer (a helper that ran a socket's first steps passes it on
    // to whoever takes the socket, which saves a removal and a new entry).
    // ParkSock: `handler`'s registration of `sock` stays where it is, with
    // no owner, no interest and no time-out: it is never dispatched, counts
    // for no handler, and goes with a removal or the descriptor's close like
    // any other. -1 when `handler` has no registration of `sock` (or it is
    // being removed).
    static int ParkSock(CNetHandler* handler, const SockRef& sock);
    // TakeOverSock: `handler` registers `sock` as RegisterSock would (the
    // same mask, timeout in us and result), on the parked record: a dispatch
    // under way goes on (one dispatch at a time still holds; the interest
    // and time-out apply when it ends), an idle record is entered again,
    // which reports what became ready while it was parked. 1 when `handler`'s
    // pool holds no parked record of `sock`: one parked in another pool is
    // removed, and the caller registers as usual.
    static int TakeOverSock(CNetHandler* handler, const SockRef& sock, unsigned int mask, int timeout);

    // Run by a worker of the record's pool for one of its socket records.
    static void handle_netevent(SEvent* rec);
    // A receive on `fd` found no input left (would block), or a stream
    // receive returned less than it asked for. Called by the socket classes;
    // when a callback for `fd` runs on this thread, its end need not look for
    // input the callback left unread (after a short read: unless the
    // multiplexer saw the peer end, fail or send urgent data).
    static void NoteReadToEmpty(int fd);
    static void NoteShortRead(int fd);

    // A socket object is about to close `fd`: its registrations are removed
    // as RemoveSock would, so a descriptor number the kernel hands out again
    // never inherits the old record.
    static void OnDescriptorClosing(int fd);

    // The object behind `fd` holds input the kernel does not know of, so no
    // readiness will report it (or no longer does). While held, a
    // registration with Read is dispatched again after each callback, and an
    // idle one is queued at once: callers see the level-triggered rule "bytes
    // left unread are reported again". No effect on a descriptor that is not
    // registered; the mark goes with the registration.
    static void SetInputHeld(int fd, bool held);

    // State of the registration of `fd` in the handler's pool; false when it
    // is not registered or its removal is pending (for tests and tools).
    struct RecordInfo {
        int64_t owner;
        uint32_t mask;
        uint16_t revents;
        int32_t set_time; // ms
        bool timer_armed;
    };
    static bool Inspect(CNetHandler* handler, int fd, RecordInfo& info);

private:
    static bool check_valid(int fd);
    static bool is_parked(const SEvent& rec);
    static int register_new_event(CNetHandler* handler, CThreadPool* pool, TableLock table, const SockRef& sock,
                                  unsigned int mask, int timeout_ms);
    static int modify_exist_event(CNetHandler* handler, RecordLock rec, int fd, unsigned int mask, int timeout_ms);
    static CNetHandler* begin_dispatch(SEvent* rec, bool timeout, int64_t owner, uint16_t revents,
                                       bool& owner_missing);
    static void end_dispatch(CNetHandler* h);
    static int64_t handle_net(SEvent* rec, int64_t owner, uint16_t revents, bool& owner_missing);
    static int64_t handle_timeout(SEvent* rec, int64_t owner, uint16_t revents, bool& owner_missing);
    static void end_of_dispatch(RecordLock rec, int64_t ret, bool owner_missing, InputLeft input);
    static void reset_timer(const RecordLock& rec, int ms);
    static void remove_sock(TableLock table, RecordLock rec);
    static int rearm(const RecordLock& rec);
    static uint16_t rearm_after_dispatch(const RecordLock& rec, InputLeft input);
    static void report_arm_failure(int fd);
    static RecordLock find_record(CThreadPool* pool, int fd);
    static RecordLock find_for_removal(CThreadPool* pool, int fd, TableLock& table);
    static int remove_record(TableLock table, RecordLock rec, CNetHandler* remover);
};

} // namespace Quorix
} // namespace Darazad
