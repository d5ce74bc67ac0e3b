/*
 * Moves data through the OpenSSL session in m_data->m_ssl, one call per Send or Recv. Both refuse
 * a null buffer, a zero length or a missing session with -1 before starting any transfer. Failed
 * transfers end in io_failure, which reads errno and the thread's OpenSSL error queue, so both
 * must reach it as the failed call left them.
 */
#include <Quorix/CSslDgram.h>

#include "Socket/Tls/SslDgramData.h"
#include "Socket/Tls/SslRead.h"

#include <Darazad/Ostra/Log.h>

#include <openssl/err.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace Darazad {
namespace Quorix {

using Ostra::LOG_ERROR;
using Ostra::LOG_WARN;

int CSslDgram::Send(const char* buf, unsigned int len) {
    static const char* const kMethod = "Darazad::Quorix::CSslDgram::Send";
    if (buf == nullptr || len == 0) {
        OSTRA_LOG(LOG_WARN, "this:%p %s : send failed! buf[%p], len[%d], fd[%d]\n", static_cast<void*>(this), kMethod,
                  static_cast<const void*>(buf), len, m_sockfd);
        return -1;
    }
    SSL* ssl = m_data->m_ssl;
    if (ssl == nullptr) {
        OSTRA_LOG(LOG_WARN, "this:%p %s : Send failed!, m_ssl:%p, fd:%d\n", static_cast<void*>(this), kMethod,
                  static_cast<void*>(ssl), m_sockfd);
        return -1;
    }
    // SSL_get_error also looks at the thread's error queue, so an entry left by earlier work could
    // turn a plain wait into a fatal error.
    ERR_clear_error();
    errno = 0;
    // SSL_write takes an int: a len of 3000000000 is cut to 2147483647 instead of turning
    // negative.
    const int r = SSL_write(ssl, buf, static_cast<int>(std::min(len, 0x7fffffffu)));
    if (r > 0)
        return r;
    return io_failure(kMethod, "send error!,", r, len, buf);
}

// At most the rest of the next record.
int CSslDgram::Recv(char* buf, unsigned int len) {
    static const char* const kMethod = "Darazad::Quorix::CSslDgram::Recv";
    if (buf == nullptr || len == 0) {
        OSTRA_LOG(LOG_ERROR, "this:%p %s : recv failed! buf[%p], len[%d], fd[%d]\n", static_cast<void*>(this), kMethod,
                  static_cast<void*>(buf), len, m_sockfd);
        return -1;
    }
    SSL* ssl = m_data->m_ssl;
    if (ssl == nullptr) {
        OSTRA_LOG(LOG_WARN, "this:%p %s : Recv failed!, m_ssl:%p, fd:%d\n", static_cast<void*>(this), kMethod,
                  static_cast<void*>(ssl), m_sockfd);
        return -1;
    }
    const SslReadResult r = sslReadRecord(ssl, buf, len);
    if (!r.failed)
        return r.ret;
    // io_failure takes the error number from errno, so the value saved with the read result is put
    // back first.
    errno = r.err;
    return io_failure(kMethod, r.in_peek ? "peek error!" : "recv error!", r.ret, len, buf);
}

// A failed SSL_write, SSL_peek or SSL_read: 0 when it would have to wait
// (error classes 2 and 3), else -1 after a line with the error class and one
// per queued OpenSSL error.
int CSslDgram::io_failure(const char* method, const char* what, int ret, unsigned int len, const char* buf) {
    // Saved first, since the calls below may change errno.
    const int err = errno;
    const int cls = SSL_get_error(m_data->m_ssl, ret);
    if (cls == SSL_ERROR_WANT_READ || cls == SSL_ERROR_WANT_WRITE) {
        ERR_clear_error();
        return 0;
    }
    const void* self = static_cast<void*>(this);
    OSTRA_LOG(LOG_WARN, "this:%p %s : ssl %s fd[%d], buf:%p, len:%u, error:%d, %s, SSL:%d\n", self, method, what,
              m_sockfd, static_cast<const void*>(buf), len, err, strerror(err), cls);
    char text[256];
    // ERR_get_error removes the entry it returns, so the loop ends with the queue empty; the class
    // had to be fetched before this.
    for (unsigned long e = ERR_get_error(); e != 0; e = ERR_get_error()) {
        ERR_error_string_n(e, text, sizeof text);
        OSTRA_LOG(LOG_WARN, "this:%p %s : ssl %s fd[%d], buf:%p, len:%u, error:%d, %s, SSL:%s\n", self, method, what,
                  m_sockfd, static_cast<const void*>(buf), len, err, strerror(err), text);
    }
    return -1;
}

} // namespace Quorix
} // namespace Darazad
