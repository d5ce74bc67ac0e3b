/*
 * Receives decrypted bytes by peeking one byte and then reading no more than SSL_pending reports.
 */
#include "Socket/Tls/SslRead.h"

#include "Socket/Tls/SslSocketBio.h"

#include <openssl/err.h>

#include <algorithm>
#include <cerrno>

namespace Darazad {
namespace Quorix {

SslReadResult sslReadRecord(SSL* ssl, char* buf, unsigned int len) {
    char one;
    sslSocketBioBeginCall(SSL_get_rbio(ssl));
    ERR_clear_error();
    errno = 0;
    int r = SSL_peek(ssl, &one, 1);
    if (r <= 0)
        return {true, r, true, errno};
    const int pending = SSL_pending(ssl);
    if (pending <= 0)
        return {false, 0, false, 0};
    ERR_clear_error();
    errno = 0;
    // With 300 bytes pending and a len of 100, this reads 100 and the other 200 stay for the next
    // call.
    r = SSL_read(ssl, buf, static_cast<int>(std::min(static_cast<unsigned int>(pending), len)));
    if (r > 0)
        return {false, r, false, 0};
    return {true, r, false, errno};
}

} // namespace Quorix
} // namespace Darazad
