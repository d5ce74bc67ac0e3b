#pragma once

namespace Darazad {
namespace Platform {

// One descriptor per process held in reserve (an open /dev/null). When the
// process has run out of descriptors, accept() fails and leaves the
// connection queued, so a listening socket stays readable and a reactor
// spins on it. Giving the reserve up for a moment lets the connection be
// taken off the queue and closed.

// Takes the reserve if it is not held yet; false when it cannot be opened.
bool HoldSpareDescriptor();

// Releases the reserve, accepts one pending connection of `listenfd` and
// closes it, then takes the reserve again. True when a connection was
// dropped.
bool DropPendingConnection(int listenfd);

} // namespace Platform
} // namespace Darazad
