#pragma once

#include "Socket/SslOptions.h"

#include <openssl/ssl.h>

namespace Darazad {
namespace Quorix {

// Context steps shared by the TLS endpoints. `self` and `method` name the
// endpoint in the log lines; `client` picks the client's wording.

// With a certificate object: its trusted CAs into the context's store (flag
// bit 1) and its certificate, key and CA chain as the context's own (flag
// bit 2). 0, or -1 when a load fails; `presented` tells whether the
// object's certificate is now the context's own.
int sslUseCertObject(SSL_CTX* ctx, SslSettings& s, const void* self, const char* method, bool client,
                     bool& presented);
// "cacert.pem" as the chain file and "privkey.pem" as the key of the pem
// directory. 0 or -1; a directory too long for the paths is refused.
int sslUsePemFiles(SSL_CTX* ctx, const std::string& cert, const std::string& key, const void* self,
                   const char* method);
// The password callback, installed on every context whether a password is
// set or not: without one an encrypted key fails to load instead of asking
// on a terminal.
void sslInstallPassword(SSL_CTX* ctx, SslSettings& s);
// Partial writes and a moving write buffer (the old mode value 3).
void sslSetWriteMode(SSL_CTX* ctx);
// The fixed 2048-bit Diffie-Hellman group (generator 2) and the groups list
// with P-256. False when the curve list could not be set.
bool sslServerKeyExchange(SSL_CTX* ctx);

} // namespace Quorix
} // namespace Darazad
