/*
 * Turns a non-blocking progress check into a blocking wait on the calling thread.
 */
#include "Socket/Addr/PollWait.h"

#include <Darazad/Ostra/Thread.h>
#include <Darazad/Ostra/Time.h>

namespace Darazad {
namespace Quorix {

bool pollEvery10ms(const std::function<int()>& poll, unsigned long long timeout_ms,
                   const std::function<void()>& on_timeout) {
    uint64_t start = Ostra::CTime::getCurrentMilliSecond();
    for (;;) {
        int state = poll();
        if (state != 0)
            return state > 0;
        // Tested after the poll, so even a 1 ms limit gets one poll and a result ready at the
        // deadline still counts.
        if (timeout_ms != 0 && Ostra::CTime::getCurrentMilliSecond() - start >= timeout_ms) {
            on_timeout();
            return false;
        }
        Ostra::CThread::sleep(10);
    }
}

} // namespace Quorix
} // namespace Darazad
