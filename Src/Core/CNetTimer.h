#pragma once

#include "Core/SEvent.h"

#include <cstdint>

namespace Darazad {
namespace Quorix {

class CNetHandler;

// Handler timers of all pools: one min-heap by deadline and "Timer_Thread",
// which moves expired timers into their pools' main queues.
class CNetTimer {
public:
    static int Init();
    static void Stop();

    // Arms a timer for `handler`; its identifier, or -1.
    static long SetTimer(CNetHandler* handler, int64_t interval);
    // Disarms a timer. One whose expiry is already queued or running is
    // marked so that it is neither called nor re-armed afterwards.
    static void DestroyTimer(long timer_id);
    // Clamps the interval, computes the deadline and inserts the record.
    static int64_t set_timer(SEvent* ev);
    // Run by a worker for a timer record.
    static void Dispatch(SEvent* ev);

    // Armed timers, for tests and dumps.
    static int ArmedCount();

    static constexpr uint64_t kMinInterval = 3000;            // us
    static constexpr uint64_t kMaxInterval = 86400000000ull; // 24 h in us
};

} // namespace Quorix
} // namespace Darazad
