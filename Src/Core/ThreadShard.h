#pragma once

#include <atomic>

namespace Darazad {
namespace Quorix {

// A small number fixed per thread, handed out in turn, that spreads threads
// over the shards of a counter they all change (a shard per cache line), so
// that threads on different processors rarely share a line.
inline unsigned int ThreadShard() {
    static std::atomic<unsigned int> next{0};
    thread_local const unsigned int shard = next.fetch_add(1, std::memory_order_relaxed);
    return shard;
}

} // namespace Quorix
} // namespace Darazad
