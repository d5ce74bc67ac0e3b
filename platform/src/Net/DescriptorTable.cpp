/*
 * Makes the kernel enlarge the table by duplicating a descriptor of /dev/null onto a high number,
 * then closes both. Failures are silent and not retried, as the once flag is set either way.
 */
#include "Net/DescriptorTable.h"

#include <fcntl.h>
#include <mutex>
#include <sys/resource.h>
#include <unistd.h>

namespace Darazad {
namespace Platform {

void GrowDescriptorTable() {
    static std::once_flag once;
    std::call_once(once, [] {
        rlimit rl{};
        if (getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY || rl.rlim_cur < 2)
            return;
        // The highest number wanted: a limit of 1024 gives 1023, one of 100000 is capped and gives
        // 65535.
        const int top = static_cast<int>(rl.rlim_cur < static_cast<rlim_t>(kDescriptorTableMax) ? rl.rlim_cur
                                                                                                : kDescriptorTableMax) -
                        1;
        const int probe = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (probe < 0)
            return;
        // The lowest free number from `top` on: the table grows to hold it.
        const int high = fcntl(probe, F_DUPFD_CLOEXEC, top);
        if (high >= 0)
            ::close(high);
        ::close(probe);
    });
}

} // namespace Platform
} // namespace Darazad
