#pragma once

namespace LiveRelay {

// The relay's own lines, "relay: ...", safe from any thread. say() is the
// operator's output (where the stream is served, answers to commands) and
// always shows; the others show when --log-level lets them: events on
// standard output (sayInfo: clients and publishers coming and going;
// sayWarn: something went wrong for one peer), failures of the relay itself
// on standard error with the reason (sayError).
void say(const char* format, ...) __attribute__((format(printf, 1, 2)));
void sayInfo(const char* format, ...) __attribute__((format(printf, 1, 2)));
void sayWarn(const char* format, ...) __attribute__((format(printf, 1, 2)));
void sayError(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The levels of --log-level, as the library's log counts them (2 error,
// 3 warn, 4 info, 6 debug); warn until set.
void setSayLevel(int level);

} // namespace LiveRelay
