#pragma once

#include "Zurt/ZurtBase.h"

namespace Darazad {
namespace Quorix {

// Descriptors below the reliable-UDP base are the kernel's (0 included);
// those at or above it belong to the transport.
inline bool isPlatformFd(int fd) { return fd >= 0 && fd < Zurt::getsockidbase(); }
inline bool isTransportFd(int fd) { return fd >= Zurt::getsockidbase(); }

} // namespace Quorix
} // namespace Darazad
