#pragma once

#include "Core/SEvent.h"

#include <cstdint>

namespace Darazad {
namespace Quorix {

// Time-outs of registered sockets. Each pool keeps its armed records in a
// list of its own (PoolTimers), which the pool's wait looks at when the
// earliest time-out may be due; it queues the expired records with a
// time-out bit. The socket clock counts 500 ms steps from the start of the
// library.
class CSockTimer {
public:
    // Starts the socket clock at 0.
    static int Init();

    // Called with the record locked (Linked too).
    static void Add(SEvent* rec, int ms);
    static void Reset(SEvent* rec, int ms);
    static void Delete(SEvent* rec);
    static bool Linked(const SEvent* rec);

    static uint64_t Clock();
    static constexpr int kTickMs = 500;
};

} // namespace Quorix
} // namespace Darazad
