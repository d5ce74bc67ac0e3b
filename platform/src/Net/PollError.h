#pragma once

namespace Darazad {
namespace Platform {

// When poll() flagged `fd` with an error (POLLERR, POLLNVAL in `revents`),
// puts the socket's own error into errno (EBADF for POLLNVAL) and returns
// true; false otherwise, errno untouched.
bool TakePollError(int fd, int revents);

} // namespace Platform
} // namespace Darazad
