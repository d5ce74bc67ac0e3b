// The reactor's monitoring figures, read from every pool while it is pinned.
// Lock order: each pool's socket table lock alone, then the timer heap's
// lock alone; none is held while another is taken.
#include <Quorix/CNetThread.h>

#include "Core/CNetTimer.h"
#include "Core/CThreadPool.h"
#include "Core/NetThreadState.h"
#include "Core/SocketTable.h"

namespace Darazad {
namespace Quorix {

void CNetThread::GetReactorStats(SReactorStats& stats) {
    stats = SReactorStats();
    NetThreadState::ForEachPool([&](CThreadPool* pool) {
        ++stats.pools;
        stats.workers += pool->ThreadCount();
        stats.handlers += pool->HandlerCount();
        stats.queued += pool->QueuedCount();
        stats.sockets += pool->Sockets().Size();
    });
    if (stats.pools > 0)
        stats.timers = static_cast<uint64_t>(CNetTimer::ArmedCount());
}

} // namespace Quorix
} // namespace Darazad
