#pragma once

#include <openssl/bio.h>

#include <sys/socket.h>

namespace Darazad {
namespace Quorix {

// A datagram BIO of our own for the DTLS sessions: every send carries
// MSG_NOSIGNAL, the descriptor is never closed, and one read returns one
// datagram. It answers the datagram controls OpenSSL's DTLS code asks for
// (peer address, connected state, MTU and its overhead, the retransmission
// timer).
//
// Waiting: with waiting on (the blocking handshakes) a read waits with poll,
// until a datagram arrives or, while OpenSSL runs a retransmission timer,
// until that timer expires, so the handshake's retransmissions happen on
// time. With waiting off a read that finds nothing sets the retry flag at
// once. Not shared between threads.
BIO* sslDgramBio(int fd);
void sslDgramBioWait(BIO* bio, bool wait);
// Bounds the waiting reads: `limit_ms` from now on (0: no bound) a read that
// would wait fails with ETIMEDOUT instead, which ends the handshake.
void sslDgramBioDeadline(BIO* bio, int limit_ms);
// The peer: the connected one, else the sender of the last datagram read.
// False when there is none.
bool sslDgramBioPeer(BIO* bio, sockaddr_storage& peer, socklen_t& len);
// Records that the socket is now connected to `peer`.
void sslDgramBioConnected(BIO* bio, const sockaddr* peer, socklen_t len);

} // namespace Quorix
} // namespace Darazad
