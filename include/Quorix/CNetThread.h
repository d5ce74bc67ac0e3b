#pragma once

#include <Quorix/Export.h>

#include <cstdint>

namespace Darazad {
namespace Quorix {

// Figures of the reactor for monitoring, summed over every pool.
struct SReactorStats {
    unsigned int pools = 0;
    unsigned int workers = 0;
    uint64_t handlers = 0; // open handlers
    uint64_t sockets = 0;  // registered sockets
    uint64_t queued = 0;   // records waiting for a worker
    uint64_t timers = 0;   // armed handler timers
};

// Static facade of the reactor: thread pools, thread settings and dumps.
// The first CreateThreadPool (or CreatePrivatePool) starts the library, the
// last DestroyThreadPool (or DestroyPrivatePool) tears it down again.
class QUORIX_EXPORT CNetThread {
public:
    // `threads`: requested worker count, adjusted to the processor count;
    // with the top bit 0x80000000 set, exactly the remaining count (at least 2).
    static int CreateThreadPool(unsigned int threads, bool file_threads);
    static int DestroyThreadPool();
    // Returns the slot (1 to 63) of the new private pool, or -1.
    static int CreatePrivatePool(unsigned int threads, bool file_threads);
    static int DestroyPrivatePool(int slot);

    // Thread settings for the next pool created: priority 1, 64 or 127,
    // policy 0 (time-sharing) or 1 (round-robin), stack size in bytes (0
    // default).
    static int SetThreadPriority(int priority, int policy, int stack);
    static int SetRecvThreadPriority(int priority, int policy, int stack);
    static void SetRcvPriority(int level);
    // Arms each worker's watchdog for `ms` around every dispatch when
    // `selector` is -1.
    static void SetThreadTimeout(int ms, int selector);

    // Sockets registered in all pools, each logged at Info; the count.
    static int TraversalSock();
    // The reactor's figures now; all zero while the library is not running.
    static void GetReactorStats(SReactorStats& stats);
    // Dumps of the public pool at the console output level: a handler (0: all)
    // with its sockets, a socket (below 1: all), a list of sockets.
    static void DumpNethandlerEvent(int64_t id);
    static void DumpSockEvent(int fd);
    static void DumpSockArrayEvent(int* fds, int count);

    // Starts the reliable-UDP transport (and its collector when the library
    // runs); stops both again.
    static int InitZurtEnvironment();
    static void CleanupZurtEnvironment();

    static int EnableR3();
    static int DisableR3();
};

} // namespace Quorix
} // namespace Darazad
