#pragma once

#include <Darazad/Ostra/Mutex.h>

#include <cstdint>

namespace Darazad {
namespace Quorix {

class CMediaStreamReceiver;
struct SReceiverState;
struct SReceiverThread;
struct ThreadSettings;

// The "stream_receiver_thread" threads of the media stream receivers: group
// 0 (modes 0 and 1, one tick per receive budget, 20 ms by default) and group
// 1 (mode 2, 40 ms), each of one thread per processor in the process's
// affinity mask, thread i pinned to the i-th of those processors. The tables
// are built on first use and torn down with the library.
//
// Lock order: a receiver's own lock (held by the caller of Attach), the
// library's global lock (held by the teardown; Attach takes it only to build
// the tables, before the attach lock), the attach lock, then one thread's
// list lock. The threads never take a receiver's lock while holding a list
// lock, and call the receivers and finish removed ones with no list lock
// held.
class ReceiverThreads {
public:
    // Appends the receiver to the thread of its mode's group with the fewest
    // receivers (the first on a tie) and starts that thread when it was idle.
    // The thread holds a reference on the receiver while it is listed. 0, or
    // -1 with the receiver not attached when the thread could not start, or
    // while the library tears the threads down (errno ESHUTDOWN).
    static int Attach(CMediaStreamReceiver* receiver, uint32_t mode);

    // Library teardown: stops and joins every thread, then finishes the
    // receivers still listed as if they had been closed.
    static void Shutdown();

private:
    static SReceiverState* state_of(CMediaStreamReceiver* receiver);
    // Sets the clock of an idle thread and starts its next run; under the
    // attach lock. False when the thread could not start (errno set).
    static bool start_run(SReceiverThread* th, const ThreadSettings& settings, const Ostra::CGuard& attach_lock);
    static void run(SReceiverThread* th);
    static void pace(SReceiverThread* th);
    static void start_clock(SReceiverThread* th, uint64_t now);
    // Unlinks the receivers in state 0 and returns them as a chain.
    static CMediaStreamReceiver* unlink_removed(SReceiverThread* th, const Ostra::CGuard& list_lock);
    static void unlink(SReceiverThread* th, CMediaStreamReceiver* receiver, const Ostra::CGuard& list_lock);
    static void unlink_after(SReceiverThread* th, CMediaStreamReceiver* prev, CMediaStreamReceiver* receiver,
                             const Ostra::CGuard& list_lock);
    // Sends message 5, closes the handlers and drops the list's references.
    static void finish_chain(CMediaStreamReceiver* chain);
};

} // namespace Quorix
} // namespace Darazad
