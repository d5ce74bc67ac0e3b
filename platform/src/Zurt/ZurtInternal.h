#pragma once

#include "Zurt/Zurt.h"

#include <srt/srt.h>

#include <cstdint>

// srt.h brings in <syslog.h>, whose macros would hide Ostra's level names.
#undef LOG_INFO
#undef LOG_DEBUG

namespace Darazad {
namespace Zurt {
namespace detail {

// base + any single-socket id (below SRTGROUP_MASK) must stay a positive int.
static_assert(kSockIdBase > 0 && static_cast<int64_t>(kSockIdBase) + SRTGROUP_MASK - 1 <= INT32_MAX,
              "descriptors overflow int");

// Our descriptor to SRT's id; SRT_INVALID_SOCK (which SRT refuses as an
// invalid socket) for anything below the base.
inline SRTSOCKET to_srt(int fd) { return fd >= kSockIdBase ? fd - kSockIdBase : SRT_INVALID_SOCK; }

// SRT's id to our descriptor; -1 for an id outside the single-socket range.
inline int from_srt(SRTSOCKET id) { return (id >= 0 && (id & SRTGROUP_MASK) == 0) ? kSockIdBase + id : -1; }

// Starts SRT once startup() asked for it (and again after a cleanup() and a
// new startup()); 0, or -1 recorded as a failure.
int ensure_started();

// Record a failure of this thread and return -1.
int fail(int code);
int fail_srt(); // SRT's own last failure

// A descriptor is being closed: drop what the message and readiness-set parts
// keep for it.
void forget_messages(SRTSOCKET id);
void forget_sets(SRTSOCKET id);

} // namespace detail
} // namespace Zurt
} // namespace Darazad
