#pragma once

#include <openssl/ssl.h>

namespace Darazad {
namespace Quorix {

// One step of a handshake driven by socket events (SSL_accept or
// SSL_connect on a session of our socket BIO). The step's writes are
// gathered and leave in one send when it ends, so a flight (or the server's
// session tickets) costs one system call. Bytes the socket did not take go
// first at the next step, which waits for writability until they are out;
// a handshake is done only once its last flight has left.
struct SslStepResult {
    int cls; // 0 done; SSL_ERROR_WANT_READ or SSL_ERROR_WANT_WRITE: in progress; else failed
    int ret; // the step's result (0 for a failed send)
    int err; // errno right after the step or the failed send
};
SslStepResult sslHandshakeStep(SSL* ssl, int (*step)(SSL*));

} // namespace Quorix
} // namespace Darazad
