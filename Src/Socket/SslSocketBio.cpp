/*
 * Gives OpenSSL a socket BIO that can be held to a deadline. sslSocketBio creates one over a
 * descriptor, and OpenSSL then calls bio_read and bio_write, which both run through transfer.
 * Without a deadline a transfer that would block is reported as a retry; with one, set by
 * sslSocketBioDeadline, transfer polls and repeats until the time is up. Deadlines are absolute
 * values of sslNowMs.
 */
#include "Socket/SslSocketBio.h"

#include "Net/PollOne.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <mutex>
#include <poll.h>
#include <sys/socket.h>

namespace Darazad {
namespace Quorix {

namespace {

struct BioState {
    int fd = -1;
    unsigned long long deadline_ms = 0; // 0: none
};

using State = SslBioState<BioState>;
constexpr auto state_of = &State::of;

// EINTR counts as well: an interrupted call is to be repeated, not taken as a broken connection.
bool would_block(int err) { return err == EAGAIN || err == EWOULDBLOCK || err == EINTR; }

// Waits for `events` until the deadline; false (errno ETIMEDOUT or the poll
// error) when the descriptor did not become ready in time.
bool wait_until(const BioState& s, short events) {
    for (;;) {
        // The clock is read anew each round, so interrupted polls do not extend the wait. With a
        // deadline of 5000 and now 4700, PollOne gets 300000 us; if it returns 0, the next round
        // ends in ETIMEDOUT.
        const unsigned long long now = sslNowMs();
        if (now >= s.deadline_ms) {
            errno = ETIMEDOUT;
            return false;
        }
        const int r = Platform::PollOne(s.fd, events, static_cast<int64_t>(s.deadline_ms - now) * 1000);
        if (r > 0)
            return true;
        if (r < 0 && errno != EINTR)
            return false;
    }
}

// One transfer through `io`; with a deadline it waits and repeats until the
// transfer moved something, failed, or the deadline passed.
template <typename Io> int transfer(BIO* b, short events, Io io) {
    BioState* s = state_of(b);
    // A retry flag left from an earlier call would make a real failure look like a wait.
    BIO_clear_retry_flags(b);
    for (;;) {
        // With a deadline the call itself must not block, even on a blocking descriptor; without
        // one the descriptor's own mode decides.
        const ssize_t n = io(s->fd, s->deadline_ms != 0 ? MSG_DONTWAIT : 0);
        // Zero from recv, the peer's orderly end, also leaves here, with no retry flag set.
        if (n >= 0)
            return static_cast<int>(n);
        if (!would_block(errno))
            return -1;
        if (s->deadline_ms == 0) {
            if (events == POLLIN)
                BIO_set_retry_read(b);
            else
                BIO_set_retry_write(b);
            return -1;
        }
        // No retry flag is set here, so OpenSSL sees a failed transfer and errno holds the reason.
        if (!wait_until(*s, events))
            return -1;
    }
}

int bio_write(BIO* b, const char* data, int len) {
    return transfer(b, POLLOUT, [&](int fd, int flags) {
        // Writing to a connection the peer has closed then gives EPIPE instead of a SIGPIPE that
        // could end the process.
        return ::send(fd, data, static_cast<size_t>(len), flags | MSG_NOSIGNAL);
    });
}

int bio_read(BIO* b, char* data, int len) {
    if (data == nullptr || len <= 0)
        return 0;
    return transfer(b, POLLIN, [&](int fd, int flags) { return ::recv(fd, data, static_cast<size_t>(len), flags); });
}

int bio_puts(BIO* b, const char* text) { return bio_write(b, text, static_cast<int>(strlen(text))); }

long bio_ctrl(BIO* b, int cmd, long num, void* ptr) {
    BioState* s = state_of(b);
    switch (cmd) {
    case BIO_C_GET_FD:
        if (ptr != nullptr)
            *static_cast<int*>(ptr) = s->fd;
        return s->fd;
    case BIO_CTRL_GET_CLOSE:
        // The descriptor remains its owner's to close.
        return BIO_NOCLOSE;
    case BIO_CTRL_SET_CLOSE:
    // Nothing is buffered here, yet a flush must report success: the handshake treats a result of
    // 0 as a failure.
    case BIO_CTRL_FLUSH:
        return 1;
    case BIO_CTRL_DUP:
        return 1;
    default:
        return 0;
    }
}

// Set by method(). sslSocketBioDeadline compares against it, so the state of a BIO of another kind
// is never read as a BioState.
int g_type = 0;

BIO_METHOD* method() {
    static BIO_METHOD* m = nullptr;
    static std::once_flag once;
    // Runs once even when it fails: `m` then stays null and each later sslSocketBio returns null.
    std::call_once(once, [] {
        m = sslNewBioMethod("quorix socket", {bio_write, bio_read, bio_puts, bio_ctrl, &State::create, &State::destroy},
                            g_type);
    });
    return m;
}

} // namespace

BIO* sslSocketBio(int fd) {
    BIO_METHOD* m = method();
    if (m == nullptr)
        return nullptr;
    BIO* b = BIO_new(m);
    if (b != nullptr)
        state_of(b)->fd = fd;
    return b;
}

void sslSocketBioDeadline(BIO* bio, unsigned long long deadline_ms) {
    if (bio != nullptr && BIO_method_type(bio) == g_type && state_of(bio) != nullptr)
        state_of(bio)->deadline_ms = deadline_ms;
}

BIO_METHOD* sslNewBioMethod(const char* name, const SslBioFunctions& f, int& type) {
    // The descriptor flag lets OpenSSL's SSL_get_fd find this BIO, which answers through
    // BIO_C_GET_FD.
    type = BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR;
    BIO_METHOD* m = BIO_meth_new(type, name);
    if (m == nullptr)
        return nullptr;
    BIO_meth_set_write(m, f.write);
    BIO_meth_set_read(m, f.read);
    BIO_meth_set_puts(m, f.puts);
    BIO_meth_set_ctrl(m, f.ctrl);
    BIO_meth_set_create(m, f.create);
    BIO_meth_set_destroy(m, f.destroy);
    return m;
}

unsigned long long sslNowMs() {
    timespec ts{};
    // Monotonic, so setting the system's date moves no deadline. 12 s and 345678901 ns give 12345.
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<unsigned long long>(ts.tv_sec) * 1000ull + static_cast<unsigned long long>(ts.tv_nsec) / 1000000ull;
}

} // namespace Quorix
} // namespace Darazad
