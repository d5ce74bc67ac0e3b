#pragma once

#include "Core/SEvent.h"

#include <cstdint>

namespace Darazad {
namespace Quorix {

class CNetHandler;
class CThreadPool;

// Handler timers: each pool keeps the armed timers of its handlers in its
// own heap (PoolTimers), and the pool's wait wakes a worker when the
// earliest is due; the worker dispatches the expiries like ready sockets.
class CNetTimer {
public:
    // Arms a timer for `handler`; its identifier, or -1.
    static long SetTimer(CNetHandler* handler, int64_t interval);
    // Disarms a timer. One whose expiry is already queued or running is
    // marked so that it is neither called nor re-armed afterwards.
    static void DestroyTimer(long timer_id);
    // Run by a worker of `pool`, the pool of the timer's handler, for a timer
    // record.
    static void Dispatch(CThreadPool& pool, SEvent* ev);

    // Armed timers of all pools, for tests and dumps.
    static int ArmedCount();

    static constexpr uint64_t kMinInterval = 3000;            // us
    static constexpr uint64_t kMaxInterval = 86400000000ull; // 24 h in us
};

} // namespace Quorix
} // namespace Darazad
