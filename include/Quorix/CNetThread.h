#pragma once

#include <Quorix/Export.h>

#include <cstdint>

namespace Darazad {
namespace Quorix {

/// Figures of the reactor for monitoring, summed over every pool.
struct SReactorStats {
    unsigned int pools = 0;   ///< pools that exist
    unsigned int workers = 0; ///< worker threads of all pools
    uint64_t handlers = 0;    ///< open handlers
    uint64_t sockets = 0;     ///< registered sockets
    uint64_t queued = 0;      ///< records waiting for a worker
    uint64_t timers = 0;      ///< armed handler timers
};

/// Static facade of the reactor: thread pools, thread settings and dumps.
///
/// The first CreateThreadPool() (or CreatePrivatePool()) starts the library:
/// the reliable-UDP collector "Zurt_IoDispatcher", the public pool's workers
/// "Quorix0" and daemon "Quorix0 daemon", the TLS library and, when asked,
/// the file threads. Timers and socket time-outs have no thread of their
/// own: each pool's workers wait for them with its sockets. Later calls count references; the last
/// DestroyThreadPool() (or DestroyPrivatePool()) tears everything down again.
///
/// Threads: every call may come from any thread; creation and destruction
/// are serialised by one global lock. Do not destroy a pool from one of its
/// own workers.
///
/// Logs (Info) "Create Quorix thread pool success!" and "Destroy Quorix
/// thread pool! ret:%d, ref:%d"; each pool logs the version banner when it
/// is made. A pool whose workers all stay in callbacks for 60 s logs "All
/// Quorix Thread deadlock !!!!!!" (Error) with a thread dump.
class QUORIX_EXPORT CNetThread {
public:
    /// Starts the library on first use and takes a reference to the public pool.
    /// @param threads requested worker count, used only by the call that
    ///        starts the library: below the processor count P it becomes P,
    ///        above it is rounded up to a multiple of P; with the top bit
    ///        0x80000000 set, exactly the remaining count. Fewer than 2 become
    ///        2 (logged at Warn); 0 is logged at Error.
    /// @param file_threads also start the file threads that CNFile and
    ///        NotifyIO() need.
    /// @return 0, or -1 when a part of the library could not start (each
    ///         failure is logged at Error and what was started is undone).
    static int CreateThreadPool(unsigned int threads, bool file_threads);
    /// Drops one reference to the public pool; the last tears the library down.
    /// @return 0, or -1 without a matching CreateThreadPool() (logged at Error).
    static int DestroyThreadPool();
    /// Adds a private pool, with its own workers; handlers join it with
    /// CNetHandler(int). Starts the library when it is not running.
    /// @param threads requested worker count, as for CreateThreadPool().
    /// @param file_threads also start the file threads.
    /// @return the slot (1 to 63), or -1 (all 63 used: "No more private pool
    ///         can be created!" at Error).
    static int CreatePrivatePool(unsigned int threads, bool file_threads);
    /// Removes a private pool; its handlers' events are dropped.
    /// @param slot the slot CreatePrivatePool() returned.
    /// @return 0, or -1 for a slot outside 1 to 63 or without a pool.
    static int DestroyPrivatePool(int slot);

    /// Thread settings for the daemon and workers of the next pool created
    /// (then reset to 64, 0, 0).
    /// @param priority 1, 64 or 127. @param policy 0 time-sharing, 1 round-robin.
    /// @param stack stack size in bytes, 0 for the default.
    /// @return 0, or -1 for another priority or policy (logged at Warn).
    static int SetThreadPriority(int priority, int policy, int stack);
    /// Thread settings for the media stream receiver's threads, read when
    /// the library starts.
    /// @param priority thread priority. @param policy 0 or 1.
    /// @param stack stack size in bytes, 0 for the default.
    /// @return 0, or -1 for another policy (logged at Warn).
    static int SetRecvThreadPriority(int priority, int policy, int stack);
    /// Receive budget of the media stream receivers per round.
    /// @param level 0, 1, 2 or 3 for 10, 20, 25 or 30 ms (any other: 20 ms).
    static void SetRcvPriority(int level);
    /// Worker watchdog: with @p selector -1 and @p ms at least 1, every
    /// dispatch runs under a watchdog of @p ms milliseconds.
    /// @param ms watchdog limit in milliseconds. @param selector -1 to arm it.
    static void SetThreadTimeout(int ms, int selector);

    /// Logs every registered socket of all pools at Info
    /// ("CThreadPool::Traversal, sock fd: ...").
    /// @return how many there are.
    static int TraversalSock();
    /// The reactor's figures now; all zero while the library is not running.
    /// @param[out] stats filled in.
    static void GetReactorStats(SReactorStats& stats);
    /// Dumps a handler's registrations in the public pool at the console
    /// output level ("qrx -dump -obj").
    /// @param id handler identifier, 0 for all.
    static void DumpNethandlerEvent(int64_t id);
    /// Dumps a socket's registration ("qrx -dump -fd").
    /// @param fd the descriptor, below 1 for all.
    static void DumpSockEvent(int fd);
    /// Dumps the registrations of some sockets.
    /// @param fds descriptors. @param count how many.
    static void DumpSockArrayEvent(int* fds, int count);

    /// Starts the reliable-UDP transport, and its collector when the library
    /// runs (the first CreateThreadPool() does this itself).
    /// @return 0.
    static int InitZurtEnvironment();
    /// Stops the reliable-UDP collector and transport.
    static void CleanupZurtEnvironment();

    /// Takes a reference to the R3 diagnostic server, starting it on the
    /// first. The library must be running.
    /// @return 0, or -1 when the server could not start (logged at Warn).
    static int EnableR3();
    /// Drops a reference to the R3 server; the last stops it.
    /// @return 0.
    static int DisableR3();
};

} // namespace Quorix
} // namespace Darazad
