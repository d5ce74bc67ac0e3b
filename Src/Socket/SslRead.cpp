/*
 * Reads at most the rest of one TLS record: a one-byte peek makes OpenSSL process a record, and
 * SSL_pending then bounds the read.
 */
#include "Socket/SslRead.h"

#include <openssl/err.h>

#include <algorithm>
#include <cerrno>

namespace Darazad {
namespace Quorix {

SslReadResult sslReadRecord(SSL* ssl, char* buf, unsigned int len) {
    char one;
    // SSL_get_error looks at the thread's error queue, so leftovers of earlier calls would distort
    // the verdict on this one.
    ERR_clear_error();
    errno = 0;
    int r = SSL_peek(ssl, &one, 1);
    if (r <= 0)
        return {r, true, errno};
    const int pending = SSL_pending(ssl);
    if (pending <= 0)
        return {0, false, 0};
    ERR_clear_error();
    errno = 0;
    // With 1400 bytes pending and a 512-byte buffer, 512 are read and 888 stay for the next call.
    r = SSL_read(ssl, buf, static_cast<int>(std::min(static_cast<unsigned int>(pending), len)));
    return {r, false, r > 0 ? 0 : errno};
}

} // namespace Quorix
} // namespace Darazad
