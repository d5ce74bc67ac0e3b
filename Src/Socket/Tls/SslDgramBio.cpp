/*
 * Carries DTLS datagrams between OpenSSL and a UDP descriptor through a custom BIO whose state is
 * one DgramState. Reads and writes go to the socket, while bio_ctrl takes the peer, the connected
 * flag and the retransmission timer from OpenSSL and hands back MTU figures and the two one-shot
 * flags raised by wait_readable and bio_write. With waiting on, a read polls until the nearer of
 * timer and deadline. The sslDgram functions set the wait mode, the deadline and the peer from
 * outside.
 */
#include "Socket/Tls/SslDgramBio.h"

#include "Net/PollOne.h"
#include "Socket/Tls/SslSocketBio.h"

#include <Darazad/Ostra/Time.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <sys/time.h>

namespace Darazad {
namespace Quorix {

namespace {

// One per BIO. A peer_len of 0 means that no peer is known; timer_expired and mtu_exceeded stay
// set until the matching control reads and clears them.
struct DgramState {
    int fd = -1;
    bool wait = false;
    bool connected = false;
    sockaddr_storage peer{};
    socklen_t peer_len = 0;
    timeval next_timeout{}; // OpenSSL's retransmission timer (wall clock); zero: none
    bool timer_expired = false;
    uint64_t deadline_us = 0; // end of the handshake's own time limit (monotonic); 0: none
    bool mtu_exceeded = false;
    // Payload size without IP and UDP headers when query_mtu sets it, otherwise whatever
    // BIO_CTRL_DGRAM_SET_MTU stored; 0 before either.
    long mtu = 0;
};

using State = SslBioState<DgramState>;
constexpr auto state_of = &State::of;

bool is_v6(const DgramState& s) { return s.peer_len > 0 && s.peer.ss_family == AF_INET6; }

// Microseconds until the timer expires; -1 when none runs, 0 when it has.
long long timer_left_us(const DgramState& s) {
    if (s.next_timeout.tv_sec == 0 && s.next_timeout.tv_usec == 0)
        return -1;
    timeval now{};
    gettimeofday(&now, nullptr);
    const long long left = (static_cast<long long>(s.next_timeout.tv_sec) - now.tv_sec) * 1000000ll +
                           (static_cast<long long>(s.next_timeout.tv_usec) - now.tv_usec);
    return left > 0 ? left : 0;
}

// Microseconds until the handshake's time limit ends; -1 when there is
// none, 0 when it has.
long long deadline_left_us(const DgramState& s) {
    if (s.deadline_us == 0)
        return -1;
    const uint64_t now = Ostra::CTime::getCurrentMicroSecond();
    return now >= s.deadline_us ? 0 : static_cast<long long>(s.deadline_us - now);
}

// With waiting on: waits until the descriptor is readable (its poll
// events), the timer expired (0, with timer_expired set) or the time limit
// ended (-1).
int wait_readable(DgramState& s) {
    for (;;) {
        // The limit is tested before the timer, so when both have run out the read fails instead
        // of reporting an expired timer.
        const long long limit = deadline_left_us(s);
        if (limit == 0)
            return -1;
        long long left = timer_left_us(s);
        if (left == 0) {
            s.timer_expired = true;
            return 0;
        }
        // With 400000 us on the timer and 250000 us of limit, the poll gets 250000, and after it
        // the limit is at 0. Both are worked out anew each round, so an interrupted poll does not
        // lengthen the wait.
        if (limit > 0 && (left < 0 || limit < left))
            left = limit;
        const int r = Platform::PollOne(s.fd, POLLIN | POLLRDHUP, left < 0 ? -1 : left);
        if (r > 0)
            return r;
        if (r < 0 && errno != EINTR)
            return POLLERR; // the read reports the error
    }
}

bool would_block(int err) { return err == EAGAIN || err == EWOULDBLOCK || err == EINTR; }

int bio_read(BIO* b, char* data, int len) {
    DgramState* s = state_of(b);
    BIO_clear_retry_flags(b);
    if (data == nullptr || len <= 0)
        return 0;
    for (;;) {
        int events = 0;
        if (s->wait && (events = wait_readable(*s)) <= 0) {
            if (events < 0) { // out of time: a failure, not a retry
                errno = ETIMEDOUT;
                return -1;
            }
            // The expired timer looks like a read to be retried, so OpenSSL gets control back;
            // BIO_CTRL_DGRAM_GET_RECV_TIMER_EXP then tells why.
            BIO_set_retry_read(b);
            errno = EAGAIN;
            return -1;
        }
        sockaddr_storage from{};
        socklen_t from_len = sizeof from;
        // MSG_DONTWAIT matters even after a successful poll: the kernel can still drop the
        // announced datagram, for instance for a bad checksum, and a blocking descriptor would
        // then wait past both limits.
        const ssize_t n = ::recvfrom(s->fd, data, static_cast<size_t>(len), MSG_DONTWAIT,
                                     reinterpret_cast<sockaddr*>(&from), &from_len);
        if (n == 0)
            continue; // an empty datagram carries nothing for DTLS
        if (n > 0) {
            // An unconnected socket answers whoever sent last, so the sender replaces the peer
            // that bio_write uses. A length above the buffer would mean a cut address, which is
            // not kept.
            if (!s->connected && from_len > 0 && from_len <= sizeof from) {
                s->peer = from;
                s->peer_len = from_len;
            }
            return static_cast<int>(n);
        }
        if (!would_block(errno))
            return -1;
        // Reading was shut down: readable for ever with nothing to read.
        if (events & POLLRDHUP)
            return 0;
        if (!s->wait) {
            BIO_set_retry_read(b);
            return -1;
        }
    }
}

int bio_write(BIO* b, const char* data, int len) {
    DgramState* s = state_of(b);
    BIO_clear_retry_flags(b);
    ssize_t n;
    if (s->connected || s->peer_len == 0)
        n = ::send(s->fd, data, static_cast<size_t>(len), MSG_NOSIGNAL);
    else
        n = ::sendto(s->fd, data, static_cast<size_t>(len), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&s->peer),
                     s->peer_len);
    if (n >= 0)
        return static_cast<int>(n);
    // EMSGSIZE is no retry, as the same datagram would fail again. The flag lets OpenSSL ask
    // through BIO_CTRL_DGRAM_MTU_EXCEEDED and choose a smaller size.
    if (errno == EMSGSIZE)
        s->mtu_exceeded = true;
    if (would_block(errno))
        BIO_set_retry_write(b);
    return -1;
}

int bio_puts(BIO* b, const char* text) { return bio_write(b, text, static_cast<int>(strlen(text))); }

// IP and UDP header bytes of one datagram.
long overhead(const DgramState& s) { return is_v6(s) ? 48 : 28; }

// The path MTU as payload size: 1500 gives 1472 for IPv4 and 1452 for IPv6. Linux answers only for
// a connected socket; on failure, or when no payload byte would fit, the result is 0 and the
// stored mtu stays as it was.
long query_mtu(DgramState& s) {
    int mtu = 0;
    socklen_t len = sizeof mtu;
    const int r = is_v6(s) ? getsockopt(s.fd, IPPROTO_IPV6, IPV6_MTU, &mtu, &len)
                           : getsockopt(s.fd, IPPROTO_IP, IP_MTU, &mtu, &len);
    if (r != 0 || mtu <= overhead(s))
        return 0;
    s.mtu = mtu - overhead(s);
    return s.mtu;
}

// Forbids fragmentation for the peer's family, so an oversized send fails with EMSGSIZE instead of
// being split; 1 when the kernel accepted the option.
long discover_mtu(const DgramState& s) {
    int on = is_v6(s) ? IPV6_PMTUDISC_DO : IP_PMTUDISC_DO;
    const int r = is_v6(s) ? setsockopt(s.fd, IPPROTO_IPV6, IPV6_MTU_DISCOVER, &on, sizeof on)
                           : setsockopt(s.fd, IPPROTO_IP, IP_MTU_DISCOVER, &on, sizeof on);
    return r == 0 ? 1 : 0;
}

// Null keeps the old peer. A family other than IPv4 and IPv6 sets peer_len to 0, which forgets it.
void set_peer(DgramState& s, const void* addr) {
    const sockaddr* sa = static_cast<const sockaddr*>(addr);
    if (sa == nullptr)
        return;
    s.peer_len = sa->sa_family == AF_INET6 ? sizeof(sockaddr_in6) : sa->sa_family == AF_INET ? sizeof(sockaddr_in) : 0;
    if (s.peer_len > 0)
        memcpy(&s.peer, sa, s.peer_len);
}

long bio_ctrl(BIO* b, int cmd, long num, void* ptr) {
    DgramState* s = state_of(b);
    switch (cmd) {
    case BIO_C_GET_FD:
        if (ptr != nullptr)
            *static_cast<int*>(ptr) = s->fd;
        return s->fd;
    case BIO_CTRL_GET_CLOSE:
        return BIO_NOCLOSE;
    case BIO_CTRL_SET_CLOSE:
    case BIO_CTRL_FLUSH:
    case BIO_CTRL_DUP:
        return 1;
    case BIO_CTRL_DGRAM_CONNECT:
    case BIO_CTRL_DGRAM_SET_PEER:
        set_peer(*s, ptr);
        return 1;
    case BIO_CTRL_DGRAM_SET_CONNECTED:
        s->connected = ptr != nullptr;
        set_peer(*s, ptr);
        return 1;
    case BIO_CTRL_DGRAM_GET_PEER: {
        // OpenSSL passes room for its address union; num 0: the address's size.
        long size = static_cast<long>(s->peer_len);
        if (num > 0 && num < size)
            size = num;
        if (ptr != nullptr && size > 0)
            memcpy(ptr, &s->peer, static_cast<size_t>(size));
        return size;
    }
    case BIO_CTRL_DGRAM_SET_NEXT_TIMEOUT:
        if (ptr != nullptr)
            s->next_timeout = *static_cast<const timeval*>(ptr);
        return 1;
    case BIO_CTRL_DGRAM_GET_RECV_TIMER_EXP: {
        const bool expired = s->timer_expired;
        s->timer_expired = false;
        return expired ? 1 : 0;
    }
    case BIO_CTRL_DGRAM_GET_SEND_TIMER_EXP:
        return 0;
    case BIO_CTRL_DGRAM_MTU_DISCOVER:
        return discover_mtu(*s);
    case BIO_CTRL_DGRAM_QUERY_MTU:
        return query_mtu(*s);
    case BIO_CTRL_DGRAM_GET_FALLBACK_MTU:
        // 1280 - 48 = 1232 bytes for IPv6, 576 - 28 = 548 for IPv4 or when no peer is known.
        return (is_v6(*s) ? 1280 : 576) - overhead(*s);
    case BIO_CTRL_DGRAM_GET_MTU_OVERHEAD:
        return overhead(*s);
    case BIO_CTRL_DGRAM_GET_MTU:
        return s->mtu;
    case BIO_CTRL_DGRAM_SET_MTU:
        s->mtu = num;
        return num;
    case BIO_CTRL_DGRAM_MTU_EXCEEDED: {
        const bool exceeded = s->mtu_exceeded;
        s->mtu_exceeded = false;
        return exceeded ? 1 : 0;
    }
    default:
        return 0;
    }
}

int g_type = 0;

// Built once for the process, by whichever thread comes first. A null result is kept too, since
// call_once does not run the lambda again once it has returned.
BIO_METHOD* method() {
    static BIO_METHOD* m = nullptr;
    static std::once_flag once;
    std::call_once(once, [] {
        m = sslNewBioMethod("quorix datagram",
                            {bio_write, bio_read, bio_puts, bio_ctrl, &State::create, &State::destroy}, g_type);
    });
    return m;
}

// The type check must come before state_of, which would take another BIO's data for a DgramState.
DgramState* ours(BIO* b) { return b != nullptr && BIO_method_type(b) == g_type ? state_of(b) : nullptr; }

} // namespace

BIO* sslDgramBio(int fd) {
    BIO_METHOD* m = method();
    if (m == nullptr)
        return nullptr;
    BIO* b = BIO_new(m);
    if (b != nullptr)
        state_of(b)->fd = fd;
    return b;
}

void sslDgramBioWait(BIO* bio, bool wait) {
    if (DgramState* s = ours(bio))
        s->wait = wait;
}

void sslDgramBioDeadline(BIO* bio, int limit_ms) {
    // Stored as an absolute time, so one limit covers all reads of a handshake together: 5000 ms
    // ends 5000000 us from now, however many datagrams arrive.
    if (DgramState* s = ours(bio))
        s->deadline_us =
            limit_ms > 0 ? Ostra::CTime::getCurrentMicroSecond() + static_cast<uint64_t>(limit_ms) * 1000 : 0;
}

bool sslDgramBioPeer(BIO* bio, sockaddr_storage& peer, socklen_t& len) {
    DgramState* s = ours(bio);
    if (s == nullptr || s->peer_len == 0)
        return false;
    peer = s->peer;
    len = s->peer_len;
    return true;
}

void sslDgramBioConnected(BIO* bio, const sockaddr* peer, socklen_t len) {
    if (DgramState* s = ours(bio)) {
        s->connected = true;
        // An address that does not fit leaves the earlier peer in place, but the socket counts as
        // connected either way.
        if (len > 0 && len <= sizeof s->peer) {
            memcpy(&s->peer, peer, len);
            s->peer_len = len;
        }
    }
}

} // namespace Quorix
} // namespace Darazad
