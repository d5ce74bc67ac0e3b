#pragma once

#include <openssl/bio.h>

namespace Darazad {
namespace Quorix {

// A socket BIO of our own for the TLS sessions: it sends with MSG_NOSIGNAL
// (OpenSSL's socket BIO cannot, and a reset peer would raise SIGPIPE), never
// closes the descriptor, and can carry a deadline. With a deadline set (the
// blocking handshakes) every read and write waits with poll for at most the
// time left until it, and fails with ETIMEDOUT after it, so the deadline
// bounds the whole handshake however the peer spaces its bytes. Without a
// deadline the descriptor's own mode applies and would-block sets the retry
// flags.
BIO* sslSocketBio(int fd);

// Read-ahead for the reactor-driven sessions: one recv takes what the
// kernel holds (up to a record and some) and OpenSSL's reads of a record
// header and body are served from it. Within one call into the session
// (sslSocketBioBeginCall marks its start) a recv that left the kernel's
// queue empty is not followed by another recv that could only say
// would-block. Bytes served are whole records at the end of every call that
// returned: the buffer is empty when a call returned would-block.
void sslSocketBioReadAhead(BIO* bio);
void sslSocketBioBeginCall(BIO* bio);
// True when the read-ahead buffer holds at least one complete record (a
// part of one is not input: the rest has to come from the socket).
bool sslSocketBioHoldsRecord(BIO* bio);

// Corked writes: while corked the session's writes (a handshake flight,
// the session tickets) are gathered and leave in one send when
// sslSocketBioFlush is called. Bytes the socket did not take stay, and go
// before any later write.
void sslSocketBioCork(BIO* bio, bool corked);
enum class SslFlush { Done, Blocked, Failed };
// Sends what is gathered; Failed leaves errno set.
SslFlush sslSocketBioFlush(BIO* bio);
// Gathered bytes not sent yet.
bool sslSocketBioUnsent(BIO* bio);
// The functions of one of our descriptor BIO types.
struct SslBioFunctions {
    int (*write)(BIO*, const char*, int);
    int (*read)(BIO*, char*, int);
    int (*puts)(BIO*, const char*);
    long (*ctrl)(BIO*, int, long, void*);
    int (*create)(BIO*);
    int (*destroy)(BIO*);
};
// The state of one BIO of our types, made with the BIO and freed with it:
// `create` and `destroy` go into SslBioFunctions.
template <typename State>
struct SslBioState {
    static State* of(BIO* b) { return static_cast<State*>(BIO_get_data(b)); }
    static int create(BIO* b) {
        BIO_set_data(b, new State());
        BIO_set_init(b, 1);
        return 1;
    }
    static int destroy(BIO* b) {
        delete of(b);
        BIO_set_data(b, nullptr);
        return 1;
    }
};
// A new BIO method of a descriptor type (so that SSL_get_fd finds the
// number), its type number in `type`; null on failure. Made once per type.
BIO_METHOD* sslNewBioMethod(const char* name, const SslBioFunctions& f, int& type);
// 0 clears the deadline; otherwise a monotonic time in milliseconds.
void sslSocketBioDeadline(BIO* bio, unsigned long long deadline_ms);
// Monotonic milliseconds for deadlines.
unsigned long long sslNowMs();

} // namespace Quorix
} // namespace Darazad
