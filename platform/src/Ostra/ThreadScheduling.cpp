#include "Ostra/ThreadScheduling.h"

#include <Darazad/Ostra/Log.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

namespace Darazad {
namespace Ostra {

namespace {

const int kNormalPriority = 64;
const int kLowestNice = 19;    // what priority 1 maps to
const int kHighestNice = -10;  // what priority 127 maps to, when permitted
const size_t kStackFloor = 64 * 1024;

// 1..63 map onto nice 19..1, 65..127 onto -1..-10 (rounded away from 0).
int niceFor(int priority) {
    if (priority < kNormalPriority)
        return ((kNormalPriority - priority) * kLowestNice + 62) / 63;
    if (priority > kNormalPriority)
        return -(((priority - kNormalPriority) * -kHighestNice + 62) / 63);
    return 0;
}

// 1..127 spread over the round-robin priorities of the system.
int realTimePriorityFor(int priority) {
    int lo = sched_get_priority_min(SCHED_RR);
    int hi = sched_get_priority_max(SCHED_RR);
    return lo + (priority - 1) * (hi - lo) / 126;
}

bool applyRoundRobin(int priority, std::string& refusal) {
    sched_param param{};
    param.sched_priority = realTimePriorityFor(priority);
    int rc = pthread_setschedparam(pthread_self(), SCHED_RR, &param);
    if (rc == 0)
        return true;
    refusal = formatText("round-robin policy refused, error:%d, %s", rc, strerror(rc));
    return false;
}

void applyNice(int priority, std::string& refusal) {
    int nice = niceFor(priority);
    if (nice == 0)
        return;
    // On Linux the nice value belongs to the thread addressed by its tid.
    if (setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), nice) == 0)
        return;
    int err = errno;
    if (!refusal.empty())
        refusal += "; ";
    refusal += formatText("nice %d refused, error:%d, %s", nice, err, strerror(err));
}

} // namespace

void applyThreadScheduling(int priority, int policy, std::string& refusal) {
    refusal.clear();
    priority = std::min(std::max(priority, 1), 127);
    if (policy == 1 && applyRoundRobin(priority, refusal))
        return;
    // Time-sharing, asked for or fallen back to.
    applyNice(priority, refusal);
}

size_t threadStackSize(int stack) {
    if (stack <= 0)
        return 0;
    size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    size_t size = std::max({static_cast<size_t>(stack), static_cast<size_t>(PTHREAD_STACK_MIN), kStackFloor});
    return (size + page - 1) / page * page;
}

} // namespace Ostra
} // namespace Darazad
