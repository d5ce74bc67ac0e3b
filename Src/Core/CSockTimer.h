#pragma once

#include "Core/SEvent.h"

#include <cstdint>

namespace Darazad {
namespace Quorix {

// Timeouts of registered sockets of all pools: one list and
// "Sock_Timer_Thread", which advances a clock in 500 ms ticks and queues
// expired records to their pools with a timeout bit.
class CSockTimer {
public:
    static int Init();
    static void Stop();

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
