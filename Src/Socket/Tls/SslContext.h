#pragma once

#include "Socket/Tls/SslOptions.h"

#include <openssl/ssl.h>

namespace Darazad {
namespace Quorix {

// Context steps shared by the TLS endpoints. `self` and `method` name the
// endpoint in the log lines; `client` picks the client's wording.

// A context of `method` (TLS_client_method, TLS_server_method); null after
// the "SSL_CTX_new failed" line.
SSL_CTX* sslNewContext(const SSL_METHOD* method, const void* self, const char* method_name);
// A session from `ctx` on descriptor `fd` through our socket BIO; null on failure.
SSL* sslNewSession(SSL_CTX* ctx, int fd);
// The pem directory's two file paths; false after a log line when the
// directory is too long for them (refused, never cut).
bool sslPemFilesOf(const SslSettings& s, std::string& cert, std::string& key, const void* self, const char* method);

// With a certificate object: its trusted CAs into the context's store (flag
// bit 1) and its certificate, key and CA chain as the context's own (flag
// bit 2). 0, or -1 when a load fails; `presented` tells whether the
// object's certificate is now the context's own.
int sslUseCertObject(SSL_CTX* ctx, SslSettings& s, const void* self, const char* method, bool client, bool& presented);
// "cacert.pem" as the chain file and "privkey.pem" as the key of the pem
// directory. 0 or -1; a directory too long for the paths is refused.
int sslUsePemFiles(SSL_CTX* ctx, const std::string& cert, const std::string& key, const void* self, const char* method);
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
