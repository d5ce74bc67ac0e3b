#pragma once

#include <string>
#include <vector>

namespace Darazad {
namespace Ostra {

// The processors this process may use, read afresh on each call.

// The processor numbers of the process's affinity mask (sched_getaffinity),
// in ascending order; the online processors when the mask cannot be read.
// At least one entry.
std::vector<int> allowedProcessors();

// How many processors the process may keep busy: those of its affinity
// mask, and no more than its cgroup's CPU quota allows (rounded up). At
// least 1. Pools and receiver threads size themselves by it.
unsigned int usableProcessorCount();

// The CPU quota of the process's cgroup as a processor count, rounded up:
// the smallest limit of its cgroup and every parent, in cgroup v2
// (cpu.max) or, where the cpu controller is mounted as v1,
// cpu.cfs_quota_us over cpu.cfs_period_us. 0 when none is set or none can
// be read.
unsigned int cgroupQuotaProcessors();

// The processor count of one quota text: "QUOTA PERIOD" of cpu.max, or the
// two v1 values joined by a blank. 0 for "max", a quota of -1 or text that
// is not two positive numbers.
unsigned int quotaProcessors(const std::string& quota_and_period);

} // namespace Ostra
} // namespace Darazad
