#pragma once

namespace Darazad {
namespace Quorix {

// Start and stop of the TLS library for this process.
//
// tlsLibraryStart initialises OpenSSL once (later calls return at once) and
// registers tlsLibraryStop to run at exit. Registered after OpenSSL's own
// exit handler, it runs before OpenSSL cleans up, so the sessions held by the
// class-wide caches are released while OpenSSL still works. Every TLS object
// calls tlsLibraryStart when it is made.
void tlsLibraryStart();
// Empties the class-wide session caches. Safe to call more than once.
void tlsLibraryStop();

} // namespace Quorix
} // namespace Darazad
