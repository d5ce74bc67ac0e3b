#pragma once

#include <openssl/ssl.h>

#include <string>

namespace Darazad {
namespace Quorix {

// Every error queued in OpenSSL, each as its error string, joined by "; ";
// reading them empties the queue.
std::string sslErrorText();

// Outcome of a failed OpenSSL I/O call (SSL_read, SSL_write, SSL_peek,
// SSL_connect, SSL_accept) that returned `ret`, with `err` the errno seen
// right after the call. The error class decides; errno counts only for
// SSL_ERROR_SYSCALL, so a stale EAGAIN cannot turn a real failure into
// "try later". The caller clears the error queue before the call.
struct SslOutcome {
    int cls;          // SSL_get_error
    bool would_block; // want read/write, or a syscall that would block
    bool want_write;  // the retry needs the descriptor writable
};
SslOutcome sslOutcome(const SSL* ssl, int ret, int err);

} // namespace Quorix
} // namespace Darazad
