// Echo load generator: N TCP connections to one echo server, each sending
// messages of a fixed size and waiting for the same bytes back, with up to
// `depth` messages in flight per connection. Connections are spread over a
// few threads, each with its own epoll loop. Every echoed byte is compared
// with what was sent.
//
//   echo_load --port P [--host 127.0.0.1] [--conns N] [--size BYTES]
//             [--depth D] [--duration S] [--warmup S] [--count MSGS]
//             [--threads T] [--connect-timeout S]
//
// --count ends each connection after that many messages instead of the
// duration. The last line is machine-readable:
//   RESULT conns=.. size=.. depth=.. requests=.. total=.. rps=.. p50_us=.. p99_us=.. p999_us=.. max_us=..
//          conn_min=.. errors=..
// (requests: completed in the measured window; total: including warm-up and
// drain; conn_min: fewest requests one connection completed in the window.)
// The exit status is 0 only when every byte came back as sent.
#include "../../common/BenchUtil.h"
#include "../../common/EchoPattern.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <thread>
#include <vector>

using bench::nowNs;

namespace {

struct Config {
    std::string host = "127.0.0.1";
    int port = 0;
    int conns = 1;
    size_t size = 64;
    int depth = 1;
    double duration_s = 3;
    double warmup_s = 0.5;
    long count = 0;
    int threads = 0;
    double connect_timeout_s = 5;
};

constexpr size_t kChunk = bench::EchoPattern::kChunk;
const bench::EchoPattern* g_pattern = nullptr;

const unsigned char* streamAt(int conn, uint64_t offset) { return g_pattern->at(conn, offset); }

struct Conn {
    int fd = -1;
    int index = 0;
    uint64_t sent = 0;     // bytes written
    uint64_t received = 0; // bytes read and verified
    long started = 0;      // messages begun
    long done = 0;         // messages fully echoed
    long measured = 0;     // of those, inside the measuring window (never the primer)
    std::vector<int64_t> start_ns; // ring of `depth` start times
    bool want_out = false;
    bool closed = false;
};

struct Shared {
    const Config* cfg;
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::atomic<bool> failed{false};
    int64_t connect_deadline = 0;
    int64_t t_start = 0, t_measure = 0, t_stop = 0;
};

struct ThreadResult {
    bench::Histogram latency;
    long measured = 0; // completed inside the measuring window
    long total = 0;
    long conn_min = -1; // fewest measured completions of one connection
    long errors = 0;
    long sent_bytes = 0;
};

void setNonBlocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

// Retries a refused connect (the server may still be starting) until
// `deadline`.
int connectOne(const Config& cfg, int64_t deadline) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(cfg.port));
    if (inet_pton(AF_INET, cfg.host.c_str(), &sa.sin_addr) != 1)
        return -1;
    for (;;) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0)
            return -1;
        if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) {
            int one = 1;
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            setNonBlocking(fd);
            return fd;
        }
        int err = errno;
        close(fd);
        if (err != ECONNREFUSED || nowNs() > deadline) {
            fprintf(stderr, "echo_load: connect %s:%d: %s\n", cfg.host.c_str(), cfg.port, strerror(err));
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

class Worker {
public:
    Worker(Shared& sh, int first_conn, int n) : m_sh(sh), m_cfg(*sh.cfg), m_first(first_conn), m_n(n) {}

    void run(ThreadResult& out) {
        m_out = &out;
        m_ep = epoll_create1(EPOLL_CLOEXEC);
        m_conns.resize(static_cast<size_t>(m_n));
        for (int i = 0; i < m_n; ++i) {
            Conn& c = m_conns[static_cast<size_t>(i)];
            c.index = m_first + i;
            c.start_ns.assign(static_cast<size_t>(m_cfg.depth), 0);
            c.fd = m_sh.failed.load() ? -1 : connectOne(m_cfg, m_sh.connect_deadline);
            if (c.fd < 0) {
                m_sh.failed = true;
                c.closed = true;
                continue;
            }
            epoll_event ev{};
            ev.events = EPOLLIN;
            ev.data.ptr = &c;
            epoll_ctl(m_ep, EPOLL_CTL_ADD, c.fd, &ev);
        }
        if (!m_sh.failed.load())
            prime();
        m_sh.ready.fetch_add(1);
        while (!m_sh.go.load(std::memory_order_acquire))
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        if (m_sh.failed.load()) {
            shutdown();
            return;
        }
        loop();
        shutdown();
    }

private:
    // One echo per connection before the load starts, so that a server that
    // accepts slowly under load does not start with connections it has not
    // taken yet.
    void prime() {
        m_limit = 1;
        const int64_t now = nowNs();
        for (auto& c : m_conns)
            if (!c.closed)
                pump(c, now);
        const int64_t deadline = now + static_cast<int64_t>(m_cfg.connect_timeout_s * 1e9);
        while (!idle() && nowNs() < deadline)
            poll();
        for (auto& c : m_conns)
            if (!c.closed && c.done != 1)
                fail(c, "no echo of the first message in time");
        for (auto& c : m_conns)
            if (c.closed)
                m_sh.failed = true;
        m_limit = m_cfg.count > 0 ? m_cfg.count + 1 : LONG_MAX;
    }

    void loop() {
        for (auto& c : m_conns)
            if (!c.closed)
                pump(c, nowNs());
        int64_t drain_deadline = 0;
        for (;;) {
            int64_t now = nowNs();
            if (!m_stopping && now >= m_sh.t_stop) {
                m_stopping = true;
                drain_deadline = now + 2000000000LL;
            }
            if (m_stopping && (idle() || now >= drain_deadline))
                break;
            if (m_cfg.count > 0 && idle())
                break;
            poll();
        }
        for (auto& c : m_conns)
            if (m_out->conn_min < 0 || c.measured < m_out->conn_min)
                m_out->conn_min = c.measured;
        // Messages still in flight after the drain time are lost.
        for (auto& c : m_conns)
            if (!c.closed && c.started != c.done) {
                fprintf(stderr, "echo_load: connection %d: %ld messages not echoed in time\n", c.index,
                        c.started - c.done);
                ++m_out->errors;
            }
    }

    // One wait, then reads and writes of the ready connections.
    void poll() {
        int n = epoll_wait(m_ep, m_events, kEvents, 5);
        const int64_t now = nowNs();
        for (int i = 0; i < n; ++i) {
            Conn& c = *static_cast<Conn*>(m_events[i].data.ptr);
            if (c.closed)
                continue;
            if (m_events[i].events & (EPOLLIN | EPOLLERR | EPOLLHUP))
                readable(c, now);
            if (!c.closed)
                pump(c, now);
        }
    }

    bool idle() const {
        for (auto& c : m_conns)
            if (!c.closed && c.started != c.done)
                return false;
        return true;
    }

    void fail(Conn& c, const char* what) {
        if (!c.closed) {
            fprintf(stderr, "echo_load: connection %d: %s\n", c.index, what);
            ++m_out->errors;
            c.closed = true;
            epoll_ctl(m_ep, EPOLL_CTL_DEL, c.fd, nullptr);
        }
    }

    void readable(Conn& c, int64_t now) {
        for (;;) {
            ssize_t n = read(c.fd, m_buf, sizeof m_buf);
            if (n > 0) {
                if (c.received + static_cast<uint64_t>(n) > c.sent) {
                    fail(c, "more bytes echoed than sent");
                    return;
                }
                if (memcmp(m_buf, streamAt(c.index, c.received), static_cast<size_t>(n)) != 0) {
                    fail(c, "echoed bytes differ from the bytes sent");
                    return;
                }
                c.received += static_cast<uint64_t>(n);
                while (c.done < c.started && c.received >= static_cast<uint64_t>(c.done + 1) * m_cfg.size) {
                    int64_t t0 = c.start_ns[static_cast<size_t>(c.done % m_cfg.depth)];
                    ++c.done;
                    ++m_out->total;
                    if (t0 >= m_sh.t_measure && now <= m_sh.t_stop) {
                        ++m_out->measured;
                        ++c.measured;
                        m_out->latency.add(static_cast<uint64_t>(now - t0));
                    }
                }
                if (static_cast<size_t>(n) < sizeof m_buf)
                    return;
                continue;
            }
            if (n == 0) {
                fail(c, "server closed the connection");
                return;
            }
            if (errno == EAGAIN || errno == EWOULDBLOCK)
                return;
            if (errno == EINTR)
                continue;
            fail(c, strerror(errno));
            return;
        }
    }

    // Starts messages while the window allows and writes what is due.
    void pump(Conn& c, int64_t now) {
        while (!m_stopping && c.started - c.done < m_cfg.depth && c.started < m_limit) {
            c.start_ns[static_cast<size_t>(c.started % m_cfg.depth)] = now;
            ++c.started;
        }
        const uint64_t due = static_cast<uint64_t>(c.started) * m_cfg.size;
        bool blocked = false;
        while (c.sent < due) {
            size_t len = static_cast<size_t>(std::min<uint64_t>(due - c.sent, kChunk));
            ssize_t w = send(c.fd, streamAt(c.index, c.sent), len, MSG_NOSIGNAL);
            if (w > 0) {
                c.sent += static_cast<uint64_t>(w);
                m_out->sent_bytes += w;
                continue;
            }
            if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                blocked = true;
                break;
            }
            if (w < 0 && errno == EINTR)
                continue;
            fail(c, w < 0 ? strerror(errno) : "send returned 0");
            return;
        }
        if (blocked != c.want_out) {
            c.want_out = blocked;
            epoll_event ev{};
            ev.events = EPOLLIN | (blocked ? EPOLLOUT : 0u);
            ev.data.ptr = &c;
            epoll_ctl(m_ep, EPOLL_CTL_MOD, c.fd, &ev);
        }
    }

    // Resets the connections: closing them the orderly way would leave one
    // TIME_WAIT socket per connection here, and a few runs of 1000
    // connections would use up the local ports.
    void shutdown() {
        linger lg{1, 0};
        for (auto& c : m_conns)
            if (c.fd >= 0) {
                setsockopt(c.fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
                close(c.fd);
            }
        if (m_ep >= 0)
            close(m_ep);
    }

    Shared& m_sh;
    const Config& m_cfg;
    int m_first, m_n;
    int m_ep = -1;
    bool m_stopping = false;
    long m_limit = 1; // messages a connection may start, the primer included
    static constexpr int kEvents = 256;
    epoll_event m_events[kEvents];
    std::vector<Conn> m_conns;
    ThreadResult* m_out = nullptr;
    unsigned char m_buf[kChunk];
};

[[noreturn]] void usage() {
    fprintf(stderr, "usage: echo_load --port P [--host H] [--conns N] [--size BYTES] [--depth D] [--duration S]\n"
                    "                 [--warmup S] [--count MSGS] [--threads T] [--connect-timeout S]\n");
    exit(2);
}

} // namespace

int main(int argc, char** argv) {
    Config cfg;
    try {
        cfg.host = bench::option(argc, argv, "--host", cfg.host);
        cfg.port = std::stoi(bench::option(argc, argv, "--port", "0"));
        cfg.conns = std::stoi(bench::option(argc, argv, "--conns", "1"));
        cfg.size = std::stoul(bench::option(argc, argv, "--size", "64"));
        cfg.depth = std::stoi(bench::option(argc, argv, "--depth", "1"));
        cfg.duration_s = std::stod(bench::option(argc, argv, "--duration", "3"));
        cfg.warmup_s = std::stod(bench::option(argc, argv, "--warmup", "0.5"));
        cfg.count = std::stol(bench::option(argc, argv, "--count", "0"));
        cfg.threads = std::stoi(bench::option(argc, argv, "--threads", "0"));
        cfg.connect_timeout_s = std::stod(bench::option(argc, argv, "--connect-timeout", "5"));
    } catch (const std::exception&) {
        usage();
    }
    if (cfg.port <= 0 || cfg.conns <= 0 || cfg.size == 0 || cfg.depth <= 0)
        usage();
    if (cfg.count > 0)
        cfg.warmup_s = 0; // every message counts
    if (cfg.threads <= 0)
        cfg.threads = 4;
    cfg.threads = std::min(cfg.threads, cfg.conns);
    const bench::EchoPattern pattern;
    g_pattern = &pattern;

    Shared sh;
    sh.cfg = &cfg;
    sh.connect_deadline = nowNs() + static_cast<int64_t>(cfg.connect_timeout_s * 1e9);
    std::vector<ThreadResult> results(static_cast<size_t>(cfg.threads));
    std::vector<std::unique_ptr<Worker>> workers;
    std::vector<std::thread> threads;
    for (int t = 0, first = 0; t < cfg.threads; ++t) {
        int n = cfg.conns / cfg.threads + (t < cfg.conns % cfg.threads ? 1 : 0);
        workers.push_back(std::make_unique<Worker>(sh, first, n));
        first += n;
    }
    for (int t = 0; t < cfg.threads; ++t)
        threads.emplace_back([&, t] { workers[static_cast<size_t>(t)]->run(results[static_cast<size_t>(t)]); });
    while (sh.ready.load() < cfg.threads)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    sh.t_start = nowNs();
    sh.t_measure = sh.t_start + static_cast<int64_t>(cfg.warmup_s * 1e9);
    sh.t_stop = cfg.count > 0 ? INT64_MAX : sh.t_measure + static_cast<int64_t>(cfg.duration_s * 1e9);
    sh.go.store(true, std::memory_order_release);
    for (auto& t : threads)
        t.join();
    const int64_t t_end = nowNs();

    ThreadResult all;
    for (auto& r : results) {
        all.latency.merge(r.latency);
        all.measured += r.measured;
        all.total += r.total;
        all.errors += r.errors;
        all.sent_bytes += r.sent_bytes;
        if (r.conn_min >= 0 && (all.conn_min < 0 || r.conn_min < all.conn_min))
            all.conn_min = r.conn_min;
    }
    if (sh.failed.load())
        all.errors += 1;
    const double window_s =
        cfg.count > 0 ? static_cast<double>(t_end - sh.t_start) / 1e9 : cfg.duration_s;
    const double rps = static_cast<double>(all.measured) / window_s;
    auto us = [&](double q) { return static_cast<double>(all.latency.quantile(q)) / 1e3; };
    printf("%d conns x %zu B, depth %d, %d threads: %.0f req/s, p50 %.1f us, p99 %.1f us, p99.9 %.1f us, "
           "%ld requests, %ld errors\n",
           cfg.conns, cfg.size, cfg.depth, cfg.threads, rps, us(0.5), us(0.99), us(0.999), all.total, all.errors);
    if (all.conn_min == 0 && all.measured > 0)
        printf("note: some connections completed no request in the measured window (unfair server)\n");
    printf("RESULT conns=%d size=%zu depth=%d requests=%ld total=%ld rps=%.0f p50_us=%.1f p99_us=%.1f "
           "p999_us=%.1f max_us=%.1f conn_min=%ld errors=%ld\n",
           cfg.conns, cfg.size, cfg.depth, all.measured, all.total, rps, us(0.5), us(0.99), us(0.999),
           static_cast<double>(all.latency.max()) / 1e3, all.conn_min, all.errors);
    return all.errors == 0 ? 0 : 1;
}
