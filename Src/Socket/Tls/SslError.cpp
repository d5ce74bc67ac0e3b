/*
 * Empties OpenSSL's error queue into one text and sorts failed I/O calls into retries and real
 * failures.
 */
#include "Socket/Tls/SslError.h"

#include <openssl/err.h>

#include <cerrno>

namespace Darazad {
namespace Quorix {

std::string sslErrorText() {
    std::string text;
    char buf[256];
    while (unsigned long e = ERR_get_error()) {
        // Cuts a long message to 255 characters and a terminator, so it cannot overrun buf.
        ERR_error_string_n(e, buf, sizeof buf);
        if (!text.empty())
            text += "; ";
        text += buf;
    }
    return text;
}

SslOutcome sslOutcome(const SSL* ssl, int ret, int err) {
    SslOutcome o{SSL_get_error(ssl, ret), false, false};
    switch (o.cls) {
    case SSL_ERROR_WANT_READ:
        o.would_block = true;
        break;
    case SSL_ERROR_WANT_WRITE:
        o.would_block = true;
        o.want_write = true;
        break;
    case SSL_ERROR_SYSCALL:
        // EINTR counts as well, since an interrupted call can simply be repeated.
        o.would_block = err == EAGAIN || err == EWOULDBLOCK || err == EINTR;
        break;
    default:
        break;
    }
    return o;
}

} // namespace Quorix
} // namespace Darazad
