#pragma once

#include <cstdint>

namespace Darazad {
namespace Platform {

// Waits with poll() on the one descriptor `fd` (any number: no fixed-size
// descriptor sets) until it shows one of `events` (POLLIN, POLLOUT) or an
// error, at most `timeout_us` microseconds (negative: no limit).
// The poll revents (> 0) when ready, 0 on time-out, -1 with errno set
// (EINTR included: the caller decides whether to wait again; EBADF for a
// negative descriptor).
int PollOne(int fd, short events, int64_t timeout_us);

} // namespace Platform
} // namespace Darazad
