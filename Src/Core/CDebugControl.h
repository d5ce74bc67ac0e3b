#pragma once

#include <Darazad/Ostra/Log.h>
#include <Darazad/Ostra/Mutex.h>

#include <atomic>
#include <set>

namespace Darazad {
namespace Quorix {

class CNetHandler;

// Diagnostic state of the reactor: the console output level, the socket
// event trace switches and filter, and the thread table that tells which
// handler each reactor thread is dispatching.
class CDebugControl {
public:
    // Log level of every console line and trace line (4, Info, at start).
    static int OutputLevel();
    static void SetOutputLevel(int level);

    // Thread table. A reactor thread enters itself when it starts and leaves
    // when it ends; SetCurrentHandler marks what it is dispatching (nullptr
    // when idle) without a lock, twice per callback.
    static void EnterThread();
    static void LeaveThread();
    static void SetCurrentHandler(const CNetHandler* handler);

    static void DumpThreadModALL();
    static void DumpThreadModInfo(unsigned long id);

    // Socket event trace.
    static std::atomic<bool> sm_sock_on;
    static std::atomic<int> sm_sock_level;
    static std::atomic<bool> sm_sock_all;
    // True when a trace line of verbosity `level` for `fd` is to be written
    // (asked several times per dispatch: the switch is read inline).
    static bool SockTraceOn(int64_t fd, int level) {
        return sm_sock_on.load(std::memory_order_relaxed) && sock_trace_on(fd, level);
    }
    static void SetTraceFds(const std::set<int>& fds);
    static std::set<int> TraceFds();
    static void ResetTrace();
    static void ShowSockDumpRule();

private:
    static bool sock_trace_on(int64_t fd, int level);
    static void dump_threads(unsigned long id, bool all);
};

} // namespace Quorix
} // namespace Darazad

// Writes a console line at the console output level; a dump's many lines
// from one place are never rate-limited.
#define QRX_CONSOLE(...)                                                                                               \
    ::Darazad::Ostra::logUnlimited(::Darazad::Quorix::CDebugControl::OutputLevel(), __PRETTY_FUNCTION__, __LINE__,     \
                                   __VA_ARGS__)
