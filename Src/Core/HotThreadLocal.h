#pragma once

// For a thread-local variable read on every dispatch. The library is loaded
// with the program (or finds room in the static TLS block glibc keeps for
// libraries opened later), so the initial-exec model holds: an access is a
// load relative to the thread pointer instead of a call to __tls_get_addr.
#define QRX_HOT_THREAD_LOCAL thread_local __attribute__((tls_model("initial-exec")))
