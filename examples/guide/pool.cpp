// Guide step 1: start the library with its thread pools, look at them, and
// stop it again.
#include <Quorix/Quorix.h>

#include <cstdio>

using namespace Darazad::Quorix;

int main() {
    // [pool]
    // The first CreateThreadPool() starts the library: the public pool (slot
    // 0) with its workers, the timer threads and, with `true`, the file
    // threads that CNFile and NotifyIO() need. The count is a wish: below
    // the number of processors it becomes that number.
    if (CNetThread::CreateThreadPool(4, true) != 0) {
        std::fprintf(stderr, "pool: the library did not start (see the log)\n");
        return 1;
    }
    // A private pool has workers of its own: handlers made with its slot,
    // CNetHandler(slot), run only there.
    const int slot = CNetThread::CreatePrivatePool(2, false);

    SReactorStats stats;
    CNetThread::GetReactorStats(stats);
    std::printf("pool: %u pools, %u workers, %llu handlers, private slot %d\n", stats.pools, stats.workers,
                static_cast<unsigned long long>(stats.handlers), slot);

    CNetThread::DestroyPrivatePool(slot);
    CNetThread::DestroyThreadPool(); // the last one tears the library down
    // [pool]
    return stats.pools == 2 && stats.workers >= 4 && slot >= 1 ? 0 : 1;
}
