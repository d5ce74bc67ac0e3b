/*
 * Passes a buffer list to a single sendmsg call, capping the count because the kernel refuses a
 * longer list outright.
 */
#include "Net/GatherSend.h"

#include <sys/socket.h>

namespace Darazad {
namespace Platform {

ssize_t SendGathered(int fd, const iovec* vec, int count) {
    msghdr msg{};
    msg.msg_iov = const_cast<iovec*>(vec);
    msg.msg_iovlen = static_cast<size_t>(count > kMaxGather ? kMaxGather : count);
    return ::sendmsg(fd, &msg, MSG_NOSIGNAL);
}

} // namespace Platform
} // namespace Darazad
