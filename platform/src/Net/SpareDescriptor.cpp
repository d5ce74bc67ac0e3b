#include "Net/SpareDescriptor.h"

#include <fcntl.h>
#include <mutex>
#include <sys/socket.h>
#include <unistd.h>

namespace Darazad {
namespace Platform {

namespace {

std::mutex g_spare_mutex;
int g_spare_fd = -1;

bool hold_locked() {
    if (g_spare_fd < 0)
        g_spare_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    return g_spare_fd >= 0;
}

} // namespace

bool HoldSpareDescriptor() {
    std::lock_guard<std::mutex> lock(g_spare_mutex);
    return hold_locked();
}

bool DropPendingConnection(int listenfd) {
    std::lock_guard<std::mutex> lock(g_spare_mutex);
    if (!hold_locked())
        return false;
    ::close(g_spare_fd);
    g_spare_fd = -1;
    // Another thread may take the freed number first; then the accept fails
    // again and the next readiness report tries once more.
    int fd = accept4(listenfd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0)
        ::close(fd);
    hold_locked();
    return fd >= 0;
}

} // namespace Platform
} // namespace Darazad
