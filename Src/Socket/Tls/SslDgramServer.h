#pragma once

#include <openssl/ssl.h>

namespace Darazad {
namespace Quorix {

class CSessionCache;

// What every DTLS server context of the process shares: the ticket keys,
// the cookie secret and the server session cache.

// Makes the ticket keys (a key name, an HMAC secret, an AES key) from
// OpenSSL's random generator once per process; true when they exist.
bool dtlsMakeTicketKeys();
bool dtlsTicketKeysMade();
// Seals and opens the tickets of `ctx` with the process's keys (through the
// ticket-key callback); false when OpenSSL refused the callback or the keys
// were never made.
bool dtlsInstallTicketKeys(SSL_CTX* ctx);

// The cookie exchange: a HelloVerifyRequest carries an HMAC of the
// client's address and port under a secret made once per process, and only
// a ClientHello that returns it goes on. False when no secret could be made.
bool dtlsInstallCookies(SSL_CTX* ctx);

// The server session cache through OpenSSL's session callbacks, keyed by
// the hexadecimal text of the whole session id.
void dtlsInstallServerCache(SSL_CTX* ctx);
CSessionCache& dtlsServerCache();

} // namespace Quorix
} // namespace Darazad
