/*
 * Reads the system's monotonic clock and scales it to whole microseconds or milliseconds, for
 * measuring intervals, not telling the date.
 */
#include <Darazad/Ostra/Time.h>

#include <ctime>

namespace Darazad {
namespace Ostra {

uint64_t CTime::getCurrentMilliSecond() { return getCurrentMicroSecond() / 1000; }

uint64_t CTime::getCurrentMicroSecond() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}

} // namespace Ostra
} // namespace Darazad
