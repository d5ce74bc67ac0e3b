/*
 * Works out how many processors the process may use: the size of its affinity mask, lowered to the
 * tightest cgroup CPU quota. hierarchyQuota does this for v2 and v1 separately, joining the mount
 * from findMount with the path from ownPath and reading the quota at each level up to the root. In
 * the quota functions 0 means "no limit", and a file that can't be read ends up as 0 too. Nothing
 * is cached, so each call reads the files again.
 */
#include "Ostra/Processors.h"

#include <fstream>
#include <sched.h>
#include <sstream>
#include <unistd.h>

namespace Darazad {
namespace Ostra {

namespace {

std::string firstLine(const std::string& path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

// Compares whole items, so "cpu,cpuacct" contains "cpu" but "cpuset" does not.
bool hasController(const std::string& list, const std::string& name) {
    std::istringstream in(list);
    for (std::string item; std::getline(in, item, ',');)
        if (item == name)
            return true;
    return false;
}

// Where one hierarchy is mounted: its mount point and the cgroup path that
// is its root (not "/" inside a container's cgroup namespace).
struct Mount {
    std::string point;
    std::string root;
};

// The mount of the cgroup v2 hierarchy (`v2`) or of the v1 hierarchy with
// the cpu controller, from /proc/self/mountinfo; false when there is none.
bool findMount(bool v2, Mount& out) {
    std::ifstream in("/proc/self/mountinfo");
    for (std::string line; std::getline(in, line);) {
        // id parent major:minor root point options [optional...] - type source super-options
        const size_t dash = line.find(" - ");
        if (dash == std::string::npos)
            continue;
        // The number of optional fields varies, so the type is located from the separator and not
        // by counting columns.
        std::istringstream head(line.substr(0, dash));
        std::istringstream tail(line.substr(dash + 3));
        std::string id, parent, dev, root, point, type, source, super;
        head >> id >> parent >> dev >> root >> point;
        tail >> type >> source >> super;
        if (v2 ? type == "cgroup2" : (type == "cgroup" && hasController(super, "cpu"))) {
            out.point = point;
            out.root = root;
            return true;
        }
    }
    return false;
}

// The process's cgroup path in that hierarchy, from /proc/self/cgroup.
bool ownPath(bool v2, std::string& path) {
    std::ifstream in("/proc/self/cgroup");
    for (std::string line; std::getline(in, line);) {
        const size_t a = line.find(':');
        // In "4:cpu,cpuacct:/a/b" the colons at 1 and 13 delimit the controllers; later colons
        // belong to the path. The v2 line has the form "0::/a/b", with no controllers.
        const size_t b = a == std::string::npos ? a : line.find(':', a + 1);
        if (b == std::string::npos)
            continue;
        const std::string controllers = line.substr(a + 1, b - a - 1);
        if (v2 ? (line.compare(0, a, "0") == 0 && controllers.empty()) : hasController(controllers, "cpu")) {
            path = line.substr(b + 1);
            return true;
        }
    }
    return false;
}

// 0 stands for no limit on either side: (0, 4) and (4, 0) give 4, (4, 2) gives 2.
unsigned int smaller(unsigned int limit, unsigned int seen) {
    return seen != 0 && (limit == 0 || seen < limit) ? seen : limit;
}

// The smallest quota from the process's cgroup up to the hierarchy's root.
unsigned int hierarchyQuota(bool v2) {
    Mount mount;
    std::string path;
    if (!findMount(v2, mount) || !ownPath(v2, path))
        return 0;
    // The mount point already stands for the root: with root "/a", path "/a/b" becomes "/b", and
    // "/a" becomes empty and then "/".
    if (mount.root != "/" && path.compare(0, mount.root.size(), mount.root) == 0)
        path.erase(0, mount.root.size());
    if (path.empty() || path[0] != '/')
        path.insert(0, "/");
    unsigned int limit = 0;
    for (;;) {
        const std::string dir = mount.point + (path == "/" ? "" : path);
        if (v2)
            limit = smaller(limit, quotaProcessors(firstLine(dir + "/cpu.max")));
        else
            limit = smaller(limit, quotaProcessors(firstLine(dir + "/cpu.cfs_quota_us") + " " +
                                                   firstLine(dir + "/cpu.cfs_period_us")));
        if (path == "/")
            return limit;
        // An ancestor's quota binds its children too, so "/a/b" is followed by "/a" and "/".
        // Keeping the leading slash produces the "/" that ends the loop.
        const size_t slash = path.find_last_of('/');
        path.erase(slash == 0 ? 1 : slash);
    }
}

} // namespace

std::vector<int> allowedProcessors() {
    std::vector<int> cpus;
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
            if (CPU_ISSET(cpu, &set))
                cpus.push_back(cpu);
    }
    // When the affinity call fails, the online processors are numbered from 0; at least one entry
    // is returned, so usableProcessorCount is never 0.
    if (cpus.empty()) {
        const long n = sysconf(_SC_NPROCESSORS_ONLN);
        for (long cpu = 0; cpu < (n > 0 ? n : 1); ++cpu)
            cpus.push_back(static_cast<int>(cpu));
    }
    return cpus;
}

unsigned int usableProcessorCount() {
    const unsigned int allowed = static_cast<unsigned int>(allowedProcessors().size());
    const unsigned int quota = cgroupQuotaProcessors();
    return quota != 0 && quota < allowed ? quota : allowed;
}

unsigned int cgroupQuotaProcessors() { return smaller(hierarchyQuota(true), hierarchyQuota(false)); }

unsigned int quotaProcessors(const std::string& quota_and_period) {
    std::istringstream in(quota_and_period);
    long long quota = 0, period = 0;
    // A v2 quota of "max" fails to parse and a v1 quota of -1 is not positive; both mean no limit.
    if (!(in >> quota >> period) || quota <= 0 || period <= 0)
        return 0;
    // Rounds up: "150000 100000" gives 2 and "50000 100000" gives 1. Rounding down would turn the
    // latter into 0, which reads as no limit.
    const long long n = (quota + period - 1) / period;
    return n > 0x7fffffff ? 0x7fffffffu : static_cast<unsigned int>(n);
}

} // namespace Ostra
} // namespace Darazad
