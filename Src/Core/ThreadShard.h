#pragma once

#include "Core/HotThreadLocal.h"

#include <atomic>

namespace Darazad {
namespace Quorix {

// A small number fixed per thread, handed out in turn, that spreads threads
// over the shards of a counter they all change (a shard per cache line), so
// that threads on different processors rarely share a line.
inline unsigned int ThreadShard() {
    static std::atomic<unsigned int> next{0};
    // The number plus one, 0 until the thread's first call: a constant start
    // needs no guard, so every later call is one load.
    static QRX_HOT_THREAD_LOCAL unsigned int shard = 0;
    if (shard == 0)
        shard = next.fetch_add(1, std::memory_order_relaxed) + 1;
    return shard - 1;
}

} // namespace Quorix
} // namespace Darazad
