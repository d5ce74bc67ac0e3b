/*
 * Lists a /proc/self directory through one shared helper that skips names starting with a dot and
 * does nothing if the directory cannot be opened, so failure looks like an empty result.
 */
#include "support/ProcessState.h"

#include <dirent.h>

#include <cstdlib>
#include <fstream>

namespace QuorixTest {

namespace {

template <typename F>
void forEachEntry(const char* dir, F&& fn) {
    DIR* d = opendir(dir);
    if (!d)
        return;
    while (dirent* e = readdir(d))
        if (e->d_name[0] != '.')
            fn(e->d_name);
    closedir(d);
}

} // namespace

std::vector<std::string> threadNames() {
    std::vector<std::string> names;
    forEachEntry("/proc/self/task", [&](const char* tid) {
        // A thread that ended since the listing leaves `comm` unreadable and adds an empty name.
        std::ifstream comm(std::string("/proc/self/task/") + tid + "/comm");
        std::string name;
        std::getline(comm, name);
        names.push_back(name);
    });
    return names;
}

std::vector<int> openDescriptors() {
    std::vector<int> fds;
    // The directory's own descriptor is listed too; it is closed again.
    DIR* self = opendir("/proc/self/fd");
    // The system hands out the lowest free number, so the helper's opendir gets this one again,
    // provided no other thread opens or closes a descriptor in between.
    const int own = self ? dirfd(self) : -1;
    if (self)
        closedir(self);
    forEachEntry("/proc/self/fd", [&](const char* name) { fds.push_back(atoi(name)); });
    std::vector<int> out;
    for (int fd : fds)
        if (fd != own)
            out.push_back(fd);
    return out;
}

} // namespace QuorixTest
