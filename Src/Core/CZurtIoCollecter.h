#pragma once

#include "Core/SEvent.h"
#include "Core/SockBackend.h"

#include <cstdint>

namespace Darazad {
namespace Ostra {
class CThreadLite;
}
namespace Quorix {

// Watches the reliable-UDP sockets of all pools: one transport readiness set,
// a hash from descriptor to socket record, and "Zurt_IoDispatcher", which
// queues every ready record to its owner's pool as the multiplexer does for
// operating-system sockets. Interest is one-shot: a record leaves the set and
// the hash when it is queued and comes back through Add when its dispatch
// ends, so a record that its slot frees instead leaves nothing behind here.
//
// Locks: the registry calls Add, Modify and Remove with the record locked;
// they take the hash lock (record lock, then hash lock). The collector thread
// holds the hash lock while it looks a record up and only tries the record's
// lock, skipping a busy record (its readiness is reported again at the next
// wait). The thread therefore never waits for a record while holding the
// hash lock, and a registry call never waits for the hash lock while its
// holder waits for that record: the two orders cannot deadlock. A record
// found and locked under the hash lock cannot be unlinked and freed
// meanwhile, since unlinking needs its lock. No other lock is taken while
// the hash lock is held; the readiness set's own lock, taken under a record
// lock, takes none.
//
// A record queued by the collector gets m_revents set and m_time_out cleared
// under its lock, so the socket timer does not fire it while it is queued;
// one the timer fires is taken out with Remove under the same lock, so the
// collector no longer finds it. Either way it is queued once.
//
// The hash has 1024 chains (descriptor modulo 1024): it is walked for every
// ready socket under one lock.
class CZurtIoCollecter {
public:
    // Creates the set and starts the thread; 0 (also when already running), or
    // -1 when either fails. The transport must have been started.
    static int Init();
    // Stops the thread, also while sockets are in the set, and releases the
    // set. The records stay with their pools; Add enters them again after a
    // new Init.
    static void Shutdown();

    // All three are called with the record locked. A record is removed before
    // it is freed (also when its pool goes away).
    // Enters the record in the hash and, with Read or Write in its mask, in the
    // set: registration, and the re-arm after each dispatch. -1, leaving the
    // record as it was, when the transport refuses it or another record
    // already holds its descriptor.
    static int Add(SEvent* rec);
    // The mask of an idle record changed: its interest follows (leaving the set
    // when neither Read nor Write remains).
    static int Modify(SEvent* rec);
    // Withdraws the record from the set and unlinks it from the hash: removal,
    // and a socket timeout.
    static void Remove(SEvent* rec);

    // Sockets in the set now.
    static int64_t Count();

    // The backend of reliable-UDP sockets (SockBackend.h), over the calls
    // above: a record leaves the set when it is queued, so a paused or
    // expired one needs no change, and the end of its dispatch enters it
    // again (unless its object holds input, which brings it round anyway).
    static SockBackend& Backend();

private:
    static void ThreadProc(Ostra::CThreadLite* self);
};

} // namespace Quorix
} // namespace Darazad
