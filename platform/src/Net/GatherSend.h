#pragma once

#include <sys/types.h>
#include <sys/uio.h>

namespace Darazad {
namespace Platform {

// Most buffers one gathered send takes (the kernel's IOV_MAX as well).
constexpr int kMaxGather = 1024;

// One gathered send of up to kMaxGather buffers (the rest are left for the
// next call), never raising SIGPIPE. Bytes sent, or -1 with errno set.
ssize_t SendGathered(int fd, const iovec* vec, int count);

} // namespace Platform
} // namespace Darazad
