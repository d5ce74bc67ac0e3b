#pragma once

#include <cstdint>

namespace Darazad {
namespace Zurt {

// Every reliable-UDP descriptor is at least this value and every
// operating-system descriptor below it (the kernel caps descriptors far
// lower, at fs.nr_open).
constexpr int kSockIdBase = 1 << 30;

inline int getsockidbase() { return kSockIdBase; }

// Whether `fd` is a number of this transport's descriptors.
inline bool ownsDescriptor(int64_t fd) { return fd >= kSockIdBase; }

} // namespace Zurt
} // namespace Darazad
