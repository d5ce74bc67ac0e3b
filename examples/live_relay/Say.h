#pragma once

namespace LiveRelay {

// One line of the relay's own output on standard output, "relay: ..."; safe
// from any thread.
void say(const char* format, ...) __attribute__((format(printf, 1, 2)));

} // namespace LiveRelay
