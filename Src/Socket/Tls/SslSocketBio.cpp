#include "Socket/Tls/SslSocketBio.h"

#include "Core/CNetSock.h"
#include "Net/PollOne.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <poll.h>
#include <string>
#include <sys/socket.h>

namespace Darazad {
namespace Quorix {

namespace {

// A record and the header and start of the next: one recv takes a whole
// request of the usual sizes.
constexpr size_t kReadAhead = 17 * 1024;
constexpr size_t kRecordHeader = 5;
// A server's flight with a certificate chain of the usual length.
constexpr size_t kFlight = 4096;

struct BioState {
    int fd = -1;
    unsigned long long deadline_ms = 0; // 0: none

    bool read_ahead = false;
    std::unique_ptr<char[]> rbuf; // made at the first read
    size_t rpos = 0;              // bytes [rpos, rend) not served yet
    size_t rend = 0;
    bool drained = false; // this call's last recv left the kernel's queue empty

    bool corked = false;
    std::string wbuf; // gathered writes, [wsent, size) not sent yet
    size_t wsent = 0;
};

using State = SslBioState<BioState>;
constexpr auto state_of = &State::of;

bool would_block(int err) { return err == EAGAIN || err == EWOULDBLOCK || err == EINTR; }

// Waits for `events` until the deadline; false (errno ETIMEDOUT or the poll
// error) when the descriptor did not become ready in time.
bool wait_until(const BioState& s, short events) {
    for (;;) {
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
template <typename Io>
int transfer(BIO* b, short events, Io io) {
    BioState* s = state_of(b);
    BIO_clear_retry_flags(b);
    for (;;) {
        const ssize_t n = io(s->fd, s->deadline_ms != 0 ? MSG_DONTWAIT : 0);
        if (n >= 0)
            return static_cast<int>(n);
        if (!would_block(errno))
            return -1;
        if (s->deadline_ms == 0) {
            if (events == POLLIN) {
                BIO_set_retry_read(b);
                // The reactor need not look for input left after this callback.
                CNetSock::NoteReadToEmpty(s->fd);
            } else {
                BIO_set_retry_write(b);
            }
            return -1;
        }
        if (!wait_until(*s, events))
            return -1;
    }
}

int send_some(BIO* b, const char* data, size_t len) {
    return transfer(b, POLLOUT, [&](int fd, int flags) { return ::send(fd, data, len, flags | MSG_NOSIGNAL); });
}

SslFlush flush_gathered(BIO* b) {
    BioState* s = state_of(b);
    while (s->wsent < s->wbuf.size()) {
        const int n = send_some(b, s->wbuf.data() + s->wsent, s->wbuf.size() - s->wsent);
        if (n <= 0)
            return BIO_should_retry(b) ? SslFlush::Blocked : SslFlush::Failed;
        s->wsent += static_cast<size_t>(n);
    }
    s->wbuf.clear(); // the capacity stays for the next flight
    s->wsent = 0;
    return SslFlush::Done;
}

int bio_write(BIO* b, const char* data, int len) {
    BioState* s = state_of(b);
    if (s->corked) {
        BIO_clear_retry_flags(b);
        if (s->wbuf.capacity() < kFlight)
            s->wbuf.reserve(kFlight); // one allocation per connection, not one per growth
        s->wbuf.append(data, static_cast<size_t>(len));
        return len;
    }
    if (s->wsent < s->wbuf.size() && flush_gathered(b) != SslFlush::Done)
        return -1; // the retry flags are set when it would block
    return send_some(b, data, static_cast<size_t>(len));
}

int bio_read(BIO* b, char* data, int len) {
    if (data == nullptr || len <= 0)
        return 0;
    BioState* s = state_of(b);
    if (!s->read_ahead)
        return transfer(b, POLLIN,
                        [&](int fd, int flags) { return ::recv(fd, data, static_cast<size_t>(len), flags); });
    BIO_clear_retry_flags(b);
    if (s->rpos == s->rend) {
        if (s->drained && s->deadline_ms == 0) { // the kernel had nothing more a moment ago
            errno = EAGAIN;
            BIO_set_retry_read(b);
            return -1;
        }
        if (!s->rbuf)
            s->rbuf.reset(new char[kReadAhead]);
        const int n =
            transfer(b, POLLIN, [&](int fd, int flags) { return ::recv(fd, s->rbuf.get(), kReadAhead, flags); });
        if (n <= 0)
            return n;
        s->rpos = 0;
        s->rend = static_cast<size_t>(n);
        s->drained = s->rend < kReadAhead;
        if (s->drained) // the kernel's queue is empty now: the reactor need not look again
            CNetSock::NoteShortRead(s->fd);
    }
    const size_t take = std::min(static_cast<size_t>(len), s->rend - s->rpos);
    std::memcpy(data, s->rbuf.get() + s->rpos, take);
    s->rpos += take;
    if (s->rpos == s->rend)
        s->rpos = s->rend = 0;
    return static_cast<int>(take);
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
        return BIO_NOCLOSE;
    case BIO_CTRL_SET_CLOSE:
        return 1;
    case BIO_CTRL_FLUSH:
        // Corked: the caller sends the gathered flight when its step ends.
        if (s->corked)
            return 1;
        BIO_clear_retry_flags(b);
        return flush_gathered(b) == SslFlush::Done ? 1 : -1;
    case BIO_CTRL_PENDING:
        return static_cast<long>(s->rend - s->rpos);
    case BIO_CTRL_WPENDING:
        return static_cast<long>(s->wbuf.size() - s->wsent);
    case BIO_CTRL_DUP:
        return 1;
    default:
        return 0;
    }
}

int g_type = 0;

// The state of `bio` when it is one of ours.
BioState* ours(BIO* bio) { return bio != nullptr && BIO_method_type(bio) == g_type ? state_of(bio) : nullptr; }

BIO_METHOD* method() {
    static BIO_METHOD* m = nullptr;
    static std::once_flag once;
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
    if (BioState* s = ours(bio))
        s->deadline_ms = deadline_ms;
}

void sslSocketBioReadAhead(BIO* bio) {
    if (BioState* s = ours(bio))
        s->read_ahead = true;
}

void sslSocketBioBeginCall(BIO* bio) {
    if (BioState* s = ours(bio))
        s->drained = false;
}

bool sslSocketBioHoldsRecord(BIO* bio) {
    const BioState* s = ours(bio);
    if (s == nullptr || s->rend - s->rpos < kRecordHeader)
        return false;
    const unsigned char* h = reinterpret_cast<const unsigned char*>(s->rbuf.get() + s->rpos);
    const size_t body = (static_cast<size_t>(h[3]) << 8) | h[4];
    return s->rend - s->rpos >= kRecordHeader + body;
}

void sslSocketBioCork(BIO* bio, bool corked) {
    if (BioState* s = ours(bio))
        s->corked = corked;
}

SslFlush sslSocketBioFlush(BIO* bio) {
    if (ours(bio) == nullptr)
        return SslFlush::Done;
    return flush_gathered(bio);
}

bool sslSocketBioUnsent(BIO* bio) {
    const BioState* s = ours(bio);
    return s != nullptr && s->wsent < s->wbuf.size();
}

BIO_METHOD* sslNewBioMethod(const char* name, const SslBioFunctions& f, int& type) {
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
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<unsigned long long>(ts.tv_sec) * 1000ull +
           static_cast<unsigned long long>(ts.tv_nsec) / 1000000ull;
}

} // namespace Quorix
} // namespace Darazad
