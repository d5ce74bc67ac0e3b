#include "Socket/Tls/SslHandshakeStep.h"

#include "Socket/Tls/SslError.h"
#include "Socket/Tls/SslSocketBio.h"

#include <openssl/err.h>

#include <cerrno>

namespace Darazad {
namespace Quorix {

namespace {

bool in_progress(int cls) { return cls == SSL_ERROR_WANT_READ || cls == SSL_ERROR_WANT_WRITE; }

// The step's result once the gathered bytes were offered to the socket.
SslStepResult after_flush(BIO* wbio, SslStepResult step) {
    const SslFlush f = sslSocketBioFlush(wbio);
    if (step.cls != 0 && !in_progress(step.cls))
        return step; // a failed step's alert went out if the socket took it
    if (f == SslFlush::Blocked)
        return {SSL_ERROR_WANT_WRITE, -1, EAGAIN};
    if (f == SslFlush::Failed)
        return {SSL_ERROR_SYSCALL, 0, errno};
    return step;
}

} // namespace

SslStepResult sslHandshakeStep(SSL* ssl, int (*step)(SSL*)) {
    BIO* wbio = SSL_get_wbio(ssl);
    if (sslSocketBioUnsent(wbio)) { // the rest of an earlier flight goes first
        const SslStepResult before = after_flush(wbio, {0, 1, 0});
        if (before.cls != 0 || SSL_is_init_finished(ssl))
            return before;
    }
    sslSocketBioBeginCall(SSL_get_rbio(ssl));
    sslSocketBioCork(wbio, true);
    ERR_clear_error();
    errno = 0;
    const int r = step(ssl);
    const int err = errno;
    sslSocketBioCork(wbio, false);
    // The class is taken before the send, while the error queue is the step's.
    return after_flush(wbio, {r == 1 ? 0 : sslOutcome(ssl, r, err).cls, r, err});
}

} // namespace Quorix
} // namespace Darazad
