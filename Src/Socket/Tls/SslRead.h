#pragma once

#include <openssl/ssl.h>

namespace Darazad {
namespace Quorix {

// One receive as the TLS and DTLS endpoints make it: a one-byte peek makes
// OpenSSL read and decrypt the next record when none is pending, then at
// most `len` of the pending bytes are read. The error queue is cleared
// before each call.
struct SslReadResult {
    bool failed;  // the peek or the read failed (would-block included)
    int ret;      // bytes read, 0 when nothing is pending; when failed the call's result
    bool in_peek; // the failure came from the peek, not from the read
    int err;      // errno right after the failed call
};
SslReadResult sslReadRecord(SSL* ssl, char* buf, unsigned int len);

} // namespace Quorix
} // namespace Darazad
