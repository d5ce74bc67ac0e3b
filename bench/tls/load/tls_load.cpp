// TLS load generator: connections to one TLS echo server, spread over a few
// threads with one epoll loop each, every socket non-blocking.
//
//   tls_load --port P --mode handshake|resume|echo [--host 127.0.0.1]
//            [--conns N] [--size BYTES] [--duration S] [--warmup S]
//            [--threads T] [--connect-timeout S]
//
// handshake: N connections at a time, each one TCP connect, a full
//   handshake, one echo of --size bytes (it proves the server finished its
//   side), then a reset; a new connection takes its place. Counts
//   connections/s; latency is connect to echo.
// resume: the same, but every connection offers the session ticket its
//   slot received last (the slot's first connection is a full handshake,
//   outside the measured window); a connection the server did not resume is
//   an error.
// echo: N connections handshake first, then each sends --size bytes and
//   waits for the same bytes back, one message in flight. Counts requests/s.
//
// The client does not verify the server's certificate (it still checks the
// handshake signature, as TLS requires). Every echoed byte is compared with
// what was sent. The last line is machine-readable:
//   RESULT mode=.. conns=.. size=.. ops=.. total=.. rate=.. p50_us=.. p99_us=.. max_us=.. resumed=.. errors=..
// (ops: connections or requests completed in the measured window; total:
// including warm-up and drain.) A connection of the handshake modes ends
// with close_notify and a reset, so no TIME_WAIT socket is left behind. The exit status is 0 only without errors.
#include "../../common/BenchUtil.h"
#include "../../common/EchoPattern.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <thread>
#include <vector>

using bench::nowNs;

namespace {

enum class Mode { Handshake, Resume, Echo };

struct Config {
    std::string host = "127.0.0.1";
    int port = 0;
    Mode mode = Mode::Echo;
    int conns = 1;
    size_t size = 64;
    double duration_s = 3;
    double warmup_s = 0.5;
    int threads = 0;
    double connect_timeout_s = 10;
};

const bench::EchoPattern* g_pattern = nullptr;
std::atomic<int> g_reported{0}; // failures printed, the first few only

enum class State { Idle, Connecting, Handshaking, Echo, Failed };

// One connection slot; in the handshake modes it is reused connection after
// connection.
struct Slot {
    int index = 0;
    int fd = -1;
    SSL* ssl = nullptr;
    SSL_SESSION* session = nullptr; // last ticket received (resume mode)
    State state = State::Idle;
    uint32_t events = 0;  // interest registered with epoll
    uint64_t sent = 0;    // plaintext bytes written on this connection
    uint64_t received = 0;
    int64_t t_conn = 0;   // connection start
    int64_t t_msg = 0;    // message start
    bool first = true;    // the slot's first connection (resume: the full one)
    long measured = 0;
};

struct Shared {
    const Config* cfg;
    SSL_CTX* ctx = nullptr;
    sockaddr_in addr{};
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::atomic<bool> failed{false};
    int64_t setup_deadline = 0;
    int64_t t_measure = 0, t_stop = 0;
};

struct ThreadResult {
    bench::Histogram latency;
    long measured = 0;
    long total = 0;
    long resumed = 0;
    long errors = 0;
};

// Keeps the newest session of a connection in its slot; with TLS 1.3 the
// tickets arrive after the handshake, so the callback is the reliable way.
int onNewSession(SSL* ssl, SSL_SESSION* session) {
    auto* slot = static_cast<Slot*>(SSL_get_app_data(ssl));
    if (slot == nullptr)
        return 0;
    if (slot->session != nullptr)
        SSL_SESSION_free(slot->session);
    slot->session = session;
    return 1; // the slot owns the reference now
}

class Worker {
public:
    Worker(Shared& sh, int first, int n) : m_sh(sh), m_cfg(*sh.cfg), m_slots(static_cast<size_t>(n)) {
        for (int i = 0; i < n; ++i)
            m_slots[static_cast<size_t>(i)].index = first + i;
    }

    void run(ThreadResult& out) {
        m_out = &out;
        m_ep = epoll_create1(EPOLL_CLOEXEC);
        setup();
        m_sh.ready.fetch_add(1);
        while (!m_sh.go.load(std::memory_order_acquire))
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        if (!m_sh.failed.load())
            loop();
        for (auto& s : m_slots) {
            drop(s);
            if (s.session != nullptr)
                SSL_SESSION_free(s.session);
        }
        close(m_ep);
    }

private:
    // Echo mode: every connection handshakes and echoes once before the
    // clock starts. Resume mode: every slot gets its first ticket.
    void setup() {
        if (m_cfg.mode == Mode::Handshake)
            return;
        m_setup = true;
        const int64_t now = nowNs();
        for (auto& s : m_slots)
            start(s, now);
        while (busy() && nowNs() < m_sh.setup_deadline && !m_sh.failed.load())
            poll();
        for (auto& s : m_slots) {
            if (s.state == State::Failed || s.state != (m_cfg.mode == Mode::Echo ? State::Echo : State::Idle) ||
                (m_cfg.mode == Mode::Resume && s.session == nullptr)) {
                fprintf(stderr, "tls_load: connection %d: not set up in time\n", s.index);
                ++m_out->errors;
                m_sh.failed = true;
            }
        }
        m_setup = false;
    }

    // Setup still running on some connection.
    bool busy() const {
        for (auto& s : m_slots) {
            if (s.state == State::Failed)
                continue;
            if (m_cfg.mode == Mode::Echo ? (s.state != State::Echo || s.sent == 0 || s.received != s.sent)
                                         : s.state != State::Idle)
                return true;
        }
        return false;
    }

    void loop() {
        const int64_t now = nowNs();
        for (auto& s : m_slots) {
            if (m_cfg.mode == Mode::Echo)
                message(s, now);
            else
                start(s, now);
        }
        int64_t drain_deadline = 0;
        for (;;) {
            const int64_t t = nowNs();
            if (!m_stopping && t >= m_sh.t_stop) {
                m_stopping = true;
                drain_deadline = t + 2000000000LL;
            }
            if (m_stopping && (quiet() || t >= drain_deadline))
                break;
            poll();
        }
        for (auto& s : m_slots)
            if (s.state != State::Failed && s.state != State::Idle && !(s.state == State::Echo && s.sent == s.received)) {
                fprintf(stderr, "tls_load: connection %d: not finished in time\n", s.index);
                ++m_out->errors;
            }
    }

    // Nothing in flight any more.
    bool quiet() const {
        for (auto& s : m_slots)
            if (s.state == State::Connecting || s.state == State::Handshaking ||
                (s.state == State::Echo && s.received != s.sent))
                return false;
        return true;
    }

    void poll() {
        epoll_event events[kEvents];
        const int n = epoll_wait(m_ep, events, kEvents, 5);
        const int64_t now = nowNs();
        for (int i = 0; i < n; ++i)
            step(*static_cast<Slot*>(events[i].data.ptr), now);
    }

    // A new connection on the slot: non-blocking connect, then the handshake.
    void start(Slot& s, int64_t now) {
        s.fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (s.fd < 0) {
            fail(s, strerror(errno));
            return;
        }
        const int one = 1;
        setsockopt(s.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        s.t_conn = now;
        s.sent = s.received = 0;
        s.events = 0;
        int r = connect(s.fd, reinterpret_cast<const sockaddr*>(&m_sh.addr), sizeof m_sh.addr);
        if (r != 0 && errno != EINPROGRESS) {
            fail(s, strerror(errno));
            return;
        }
        s.ssl = SSL_new(m_sh.ctx);
        SSL_set_fd(s.ssl, s.fd);
        SSL_set_app_data(s.ssl, &s);
        if (m_cfg.mode == Mode::Resume && s.session != nullptr)
            SSL_set_session(s.ssl, s.session);
        s.state = r == 0 ? State::Handshaking : State::Connecting;
        if (r == 0)
            step(s, now);
        else
            want(s, EPOLLOUT);
    }

    void step(Slot& s, int64_t now) {
        switch (s.state) {
        case State::Connecting: {
            int err = 0;
            socklen_t len = sizeof err;
            getsockopt(s.fd, SOL_SOCKET, SO_ERROR, &err, &len);
            if (err != 0) {
                fail(s, strerror(err));
                return;
            }
            s.state = State::Handshaking;
            [[fallthrough]];
        }
        case State::Handshaking: {
            ERR_clear_error();
            const int r = SSL_connect(s.ssl);
            if (r != 1) {
                if (const uint32_t ev = waitFor(s, r, "handshake"))
                    want(s, ev);
                return;
            }
            s.state = State::Echo;
            if (m_cfg.mode == Mode::Resume && !s.first) {
                if (SSL_session_reused(s.ssl))
                    ++m_out->resumed;
                else {
                    fail(s, "the server did not resume the session");
                    return;
                }
            }
            message(s, now);
            return;
        }
        case State::Echo:
            transfer(s, now);
            return;
        case State::Idle:
        case State::Failed:
            return;
        }
    }

    // Begins one message on an established connection.
    void message(Slot& s, int64_t now) {
        if (m_stopping || s.state != State::Echo)
            return;
        s.t_msg = now;
        transfer(s, now);
    }

    // Writes what the current message still owes, reads and checks what
    // came back; completes the message when all of it is back.
    void transfer(Slot& s, int64_t now) {
        const uint64_t msg_end = (s.received / m_cfg.size + 1) * m_cfg.size;
        uint32_t wait = 0;
        while (s.sent < msg_end) {
            ERR_clear_error();
            const int w = SSL_write(s.ssl, g_pattern->at(s.index, s.sent), static_cast<int>(msg_end - s.sent));
            if (w <= 0) {
                if ((wait = waitFor(s, w, "write")) == 0)
                    return;
                break;
            }
            s.sent += static_cast<uint64_t>(w);
        }
        for (;;) {
            ERR_clear_error();
            const int n = SSL_read(s.ssl, m_buf, sizeof m_buf);
            if (n <= 0) {
                const uint32_t ev = waitFor(s, n, "read");
                if (ev == 0)
                    return;
                wait |= ev;
                break;
            }
            if (s.received + static_cast<uint64_t>(n) > s.sent) {
                fail(s, "more bytes echoed than sent");
                return;
            }
            if (memcmp(m_buf, g_pattern->at(s.index, s.received), static_cast<size_t>(n)) != 0) {
                fail(s, "echoed bytes differ from the bytes sent");
                return;
            }
            s.received += static_cast<uint64_t>(n);
        }
        if (s.received == msg_end)
            done(s, now);
        else
            want(s, wait);
    }

    // A message came back whole.
    void done(Slot& s, int64_t now) {
        const bool per_conn = m_cfg.mode != Mode::Echo;
        const int64_t t0 = per_conn ? s.t_conn : s.t_msg;
        const bool counted = !m_setup && !(m_cfg.mode == Mode::Resume && s.first);
        if (counted) {
            ++m_out->total;
            if (t0 >= m_sh.t_measure && now <= m_sh.t_stop) {
                ++m_out->measured;
                ++s.measured;
                m_out->latency.add(static_cast<uint64_t>(now - t0));
            }
        }
        if (!per_conn) {
            if (!m_setup)
                message(s, now);
            return;
        }
        s.first = false;
        // close_notify first: a session freed without it is no longer resumable.
        ERR_clear_error();
        SSL_shutdown(s.ssl);
        drop(s);
        s.state = State::Idle;
        if (!m_setup && !m_stopping)
            start(s, now);
    }

    // After a non-positive SSL return: the epoll events the call waits for,
    // or 0 after a failure (the slot is failed then).
    uint32_t waitFor(Slot& s, int r, const char* what) {
        const int e = SSL_get_error(s.ssl, r);
        if (e == SSL_ERROR_WANT_READ)
            return EPOLLIN;
        if (e == SSL_ERROR_WANT_WRITE)
            return EPOLLOUT;
        char text[320];
        if (e == SSL_ERROR_SYSCALL)
            snprintf(text, sizeof text, "%s: %s", what, r == 0 ? "connection closed" : strerror(errno));
        else if (e == SSL_ERROR_ZERO_RETURN)
            snprintf(text, sizeof text, "%s: the server closed the session", what);
        else {
            char err[256];
            ERR_error_string_n(ERR_peek_error(), err, sizeof err);
            snprintf(text, sizeof text, "%s: %s", what, err);
        }
        fail(s, text);
        return 0;
    }

    void want(Slot& s, uint32_t events) {
        if (s.events == events)
            return;
        epoll_event ev{};
        ev.events = events;
        ev.data.ptr = &s;
        epoll_ctl(m_ep, s.events == 0 ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, s.fd, &ev);
        s.events = events;
    }

    void fail(Slot& s, const char* what) {
        if (s.state == State::Failed)
            return;
        if (g_reported.fetch_add(1) < 10)
            fprintf(stderr, "tls_load: connection %d: %s\n", s.index, what);
        ++m_out->errors;
        drop(s);
        s.state = State::Failed;
    }

    // Resets the connection: an orderly close would leave one TIME_WAIT
    // socket per connection here and use up the local ports.
    void drop(Slot& s) {
        if (s.ssl != nullptr) {
            SSL_free(s.ssl);
            s.ssl = nullptr;
        }
        if (s.fd >= 0) {
            linger lg{1, 0};
            setsockopt(s.fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
            close(s.fd); // also leaves the epoll set
            s.fd = -1;
        }
        s.events = 0;
    }

    static constexpr int kEvents = 256;
    Shared& m_sh;
    const Config& m_cfg;
    std::vector<Slot> m_slots;
    ThreadResult* m_out = nullptr;
    int m_ep = -1;
    bool m_setup = false;
    bool m_stopping = false;
    unsigned char m_buf[bench::EchoPattern::kChunk];
};

SSL_CTX* clientContext(Mode mode) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    if (ctx == nullptr)
        return nullptr;
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
    SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    if (mode == Mode::Resume) {
        SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
        SSL_CTX_sess_set_new_cb(ctx, onNewSession);
    } else {
        SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
        SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
    }
    return ctx;
}

[[noreturn]] void usage() {
    fprintf(stderr, "usage: tls_load --port P --mode handshake|resume|echo [--host H] [--conns N] [--size BYTES]\n"
                    "                [--duration S] [--warmup S] [--threads T] [--connect-timeout S]\n");
    exit(2);
}

const char* modeName(Mode m) { return m == Mode::Handshake ? "handshake" : m == Mode::Resume ? "resume" : "echo"; }

} // namespace

int main(int argc, char** argv) {
    Config cfg;
    std::string mode;
    try {
        cfg.host = bench::option(argc, argv, "--host", cfg.host);
        cfg.port = std::stoi(bench::option(argc, argv, "--port", "0"));
        mode = bench::option(argc, argv, "--mode", "echo");
        cfg.conns = std::stoi(bench::option(argc, argv, "--conns", "1"));
        cfg.size = std::stoul(bench::option(argc, argv, "--size", "64"));
        cfg.duration_s = std::stod(bench::option(argc, argv, "--duration", "3"));
        cfg.warmup_s = std::stod(bench::option(argc, argv, "--warmup", "0.5"));
        cfg.threads = std::stoi(bench::option(argc, argv, "--threads", "0"));
        cfg.connect_timeout_s = std::stod(bench::option(argc, argv, "--connect-timeout", "10"));
    } catch (const std::exception&) {
        usage();
    }
    if (mode == "handshake")
        cfg.mode = Mode::Handshake;
    else if (mode == "resume")
        cfg.mode = Mode::Resume;
    else if (mode != "echo")
        usage();
    if (cfg.port <= 0 || cfg.port > 65535 || cfg.conns <= 0 || cfg.size == 0 || cfg.size > bench::EchoPattern::kChunk)
        usage();
    if (cfg.threads <= 0)
        cfg.threads = 4;
    cfg.threads = std::min(cfg.threads, cfg.conns);
    signal(SIGPIPE, SIG_IGN); // OpenSSL's socket BIO writes with write()

    const bench::EchoPattern pattern;
    g_pattern = &pattern;
    Shared sh;
    sh.cfg = &cfg;
    sh.addr.sin_family = AF_INET;
    sh.addr.sin_port = htons(static_cast<uint16_t>(cfg.port));
    if (inet_pton(AF_INET, cfg.host.c_str(), &sh.addr.sin_addr) != 1)
        usage();
    sh.ctx = clientContext(cfg.mode);
    if (sh.ctx == nullptr) {
        fprintf(stderr, "tls_load: no TLS context\n");
        return 1;
    }
    sh.setup_deadline = nowNs() + static_cast<int64_t>(cfg.connect_timeout_s * 1e9);

    std::vector<ThreadResult> results(static_cast<size_t>(cfg.threads));
    std::vector<std::unique_ptr<Worker>> workers;
    for (int t = 0, first = 0; t < cfg.threads; ++t) {
        const int n = cfg.conns / cfg.threads + (t < cfg.conns % cfg.threads ? 1 : 0);
        workers.push_back(std::make_unique<Worker>(sh, first, n));
        first += n;
    }
    std::vector<std::thread> threads;
    for (int t = 0; t < cfg.threads; ++t)
        threads.emplace_back([&, t] { workers[static_cast<size_t>(t)]->run(results[static_cast<size_t>(t)]); });
    while (sh.ready.load() < cfg.threads)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    sh.t_measure = nowNs() + static_cast<int64_t>(cfg.warmup_s * 1e9);
    sh.t_stop = sh.t_measure + static_cast<int64_t>(cfg.duration_s * 1e9);
    sh.go.store(true, std::memory_order_release);
    for (auto& t : threads)
        t.join();
    SSL_CTX_free(sh.ctx);

    ThreadResult all;
    for (auto& r : results) {
        all.latency.merge(r.latency);
        all.measured += r.measured;
        all.total += r.total;
        all.resumed += r.resumed;
        all.errors += r.errors;
    }
    if (sh.failed.load() && all.errors == 0)
        all.errors = 1;
    const double rate = static_cast<double>(all.measured) / cfg.duration_s;
    auto us = [&](double q) { return static_cast<double>(all.latency.quantile(q)) / 1e3; };
    printf("%s: %d conns x %zu B, %d threads: %.0f %s/s, p50 %.1f us, p99 %.1f us, %ld total, %ld errors\n",
           modeName(cfg.mode), cfg.conns, cfg.size, cfg.threads, rate, cfg.mode == Mode::Echo ? "req" : "conn",
           us(0.5), us(0.99), all.total, all.errors);
    printf("RESULT mode=%s conns=%d size=%zu ops=%ld total=%ld rate=%.0f p50_us=%.1f p99_us=%.1f max_us=%.1f "
           "resumed=%ld errors=%ld\n",
           modeName(cfg.mode), cfg.conns, cfg.size, all.measured, all.total, rate, us(0.5), us(0.99),
           static_cast<double>(all.latency.max()) / 1e3, all.resumed, all.errors);
    return all.errors == 0 ? 0 : 1;
}
