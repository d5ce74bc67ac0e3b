#pragma once

namespace Darazad {
namespace Platform {

// The kernel grows a process's descriptor table by doubling it when a new
// descriptor does not fit, and in a multi-threaded process every doubling
// waits for an RCU grace period (milliseconds). A server taking a burst of
// connections would pay that several times on its accepting thread, while
// the listen queue overflows. Growing the table once, up to the descriptor
// limit (at most kDescriptorTableMax entries), before the first connection
// arrives takes that cost out of the accept path; the kernel never shrinks
// the table again.

constexpr int kDescriptorTableMax = 1 << 16;

// Grows the table once per process (later calls do nothing). Uses one
// descriptor for a moment.
void GrowDescriptorTable();

} // namespace Platform
} // namespace Darazad
