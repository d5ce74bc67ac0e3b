// Connection burst against one echo server: N connects started at once,
// spread over a few threads (each with its own epoll loop) and over loopback
// source addresses; every connection sends one message as soon as it is
// connected and waits for the same bytes back. Measures how fast a server
// takes a burst of new clients: the time until every connection has echoed
// once, and how long single connections waited (a connection the server's
// listen queue had no room for waits for a retransmission, a second or
// more).
//
//   echo_burst --port P [--conns N] [--size BYTES] [--threads T]
//              [--sources K] [--timeout S]
//
// The last line is machine-readable:
//   RESULT conns=.. echoed=.. all_ms=.. conn_per_s=.. connect_p50_ms=.. connect_max_ms=..
//          echo_p50_ms=.. echo_p99_ms=.. echo_max_ms=.. late=.. errors=..
// (all_ms: from the first connect to the last echo; conn_per_s: echoed /
// all_ms; late: connections whose echo took more than 1 s.) The exit status
// is 0 only when every connection echoed its message in time.
#include "../../common/BenchUtil.h"
#include "../../common/LoopbackClient.h"

#include <sys/epoll.h>

#include <atomic>
#include <thread>
#include <vector>

using bench::nowNs;

namespace {

struct Config {
    int port = 0;
    int conns = 10000;
    size_t size = 64;
    int threads = 4;
    int sources = 4;
    double timeout_s = 30;
};

constexpr int64_t kLateNs = 1000000000; // beyond the first SYN retransmission

struct Conn {
    int fd = -1;
    int index = 0;
    bool connected = false;
    bool done = false;
    size_t received = 0;
    int64_t connect_ns = 0; // since the start of the burst
    int64_t echo_ns = 0;
};

unsigned char patternByte(int conn, size_t k) { return static_cast<unsigned char>((conn * 131 + k * 7) & 0xFF); }

struct Shared {
    const Config* cfg;
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    int64_t t_start = 0;
};

struct Result {
    bench::Histogram connect, echo;
    long echoed = 0;
    long late = 0;
    long errors = 0;
    int64_t last_echo_ns = 0;
};

class Worker {
public:
    Worker(Shared& sh, int first, int n) : m_sh(sh), m_cfg(*sh.cfg), m_conns(static_cast<size_t>(n)) {
        for (int i = 0; i < n; ++i)
            m_conns[static_cast<size_t>(i)].index = first + i;
    }

    void run(Result& out) {
        m_out = &out;
        m_ep = epoll_create1(EPOLL_CLOEXEC);
        m_message.resize(m_cfg.size);
        m_sh.ready.fetch_add(1);
        while (!m_sh.go.load(std::memory_order_acquire))
            std::this_thread::yield();
        for (Conn& c : m_conns) {
            c.fd = bench::startLoopbackConnect(m_cfg.port, c.index, m_cfg.sources);
            if (c.fd < 0) {
                fail(c, "connect");
                continue;
            }
            epoll_event ev{};
            ev.events = EPOLLOUT | EPOLLIN;
            ev.data.ptr = &c;
            epoll_ctl(m_ep, EPOLL_CTL_ADD, c.fd, &ev);
        }
        const int64_t deadline = m_sh.t_start + static_cast<int64_t>(m_cfg.timeout_s * 1e9);
        while (m_pending > 0 && nowNs() < deadline) {
            epoll_event events[256];
            const int n = epoll_wait(m_ep, events, 256, 10);
            for (int i = 0; i < n; ++i)
                ready(*static_cast<Conn*>(events[i].data.ptr), events[i].events);
        }
        for (Conn& c : m_conns) {
            if (c.fd >= 0 && !c.done)
                fail(c, "no echo in time");
            if (c.fd >= 0)
                bench::closeWithReset(c.fd);
        }
        close(m_ep);
    }

private:
    void ready(Conn& c, uint32_t events) {
        if (c.done || c.fd < 0)
            return;
        const int64_t now = nowNs() - m_sh.t_start;
        if (!c.connected) {
            if (int err = bench::socketError(c.fd)) {
                errno = err;
                fail(c, "connect");
                return;
            }
            c.connected = true;
            c.connect_ns = now;
            for (size_t k = 0; k < m_cfg.size; ++k)
                m_message[k] = patternByte(c.index, k);
            // A fresh connection's socket buffer takes a small message whole.
            if (send(c.fd, m_message.data(), m_cfg.size, MSG_NOSIGNAL) != static_cast<ssize_t>(m_cfg.size)) {
                fail(c, "send");
                return;
            }
            epoll_event ev{};
            ev.events = EPOLLIN;
            ev.data.ptr = &c;
            epoll_ctl(m_ep, EPOLL_CTL_MOD, c.fd, &ev);
            return;
        }
        if (!(events & (EPOLLIN | EPOLLERR | EPOLLHUP)))
            return;
        unsigned char buf[4096];
        for (;;) {
            const ssize_t n = read(c.fd, buf, sizeof buf);
            if (n > 0) {
                for (ssize_t i = 0; i < n; ++i)
                    if (c.received + static_cast<size_t>(i) >= m_cfg.size ||
                        buf[i] != patternByte(c.index, c.received + static_cast<size_t>(i))) {
                        fail(c, "echo differs from the message");
                        return;
                    }
                c.received += static_cast<size_t>(n);
                if (c.received == m_cfg.size) {
                    finish(c, now);
                    return;
                }
                continue;
            }
            if (n < 0 && (errno == EAGAIN || errno == EINTR))
                return;
            fail(c, n == 0 ? "server closed the connection" : "read");
            return;
        }
    }

    void finish(Conn& c, int64_t now) {
        c.done = true;
        c.echo_ns = now;
        --m_pending;
        ++m_out->echoed;
        m_out->connect.add(static_cast<uint64_t>(c.connect_ns));
        m_out->echo.add(static_cast<uint64_t>(now));
        if (now > kLateNs)
            ++m_out->late;
        m_out->last_echo_ns = std::max(m_out->last_echo_ns, now);
        epoll_ctl(m_ep, EPOLL_CTL_DEL, c.fd, nullptr);
    }

    void fail(Conn& c, const char* what) {
        if (m_out->errors < 5)
            fprintf(stderr, "echo_burst: connection %d: %s: %s\n", c.index, what, strerror(errno));
        ++m_out->errors;
        --m_pending;
        c.done = true;
        if (c.fd >= 0)
            epoll_ctl(m_ep, EPOLL_CTL_DEL, c.fd, nullptr);
    }

    Shared& m_sh;
    const Config& m_cfg;
    std::vector<Conn> m_conns;
    long m_pending = static_cast<long>(m_conns.size());
    std::vector<unsigned char> m_message;
    int m_ep = -1;
    Result* m_out = nullptr;
};

[[noreturn]] void usage() {
    fprintf(stderr, "usage: echo_burst --port P [--conns N] [--size BYTES] [--threads T] [--sources K] [--timeout S]\n");
    exit(2);
}

} // namespace

int main(int argc, char** argv) {
    Config cfg;
    try {
        cfg.port = std::stoi(bench::option(argc, argv, "--port", "0"));
        cfg.conns = std::stoi(bench::option(argc, argv, "--conns", "10000"));
        cfg.size = std::stoul(bench::option(argc, argv, "--size", "64"));
        cfg.threads = std::stoi(bench::option(argc, argv, "--threads", "4"));
        cfg.sources = std::stoi(bench::option(argc, argv, "--sources", "4"));
        cfg.timeout_s = std::stod(bench::option(argc, argv, "--timeout", "30"));
    } catch (const std::exception&) {
        usage();
    }
    if (cfg.port <= 0 || cfg.conns <= 0 || cfg.size == 0 || cfg.size > 4096 || cfg.threads <= 0 || cfg.sources <= 0)
        usage();
    cfg.threads = std::min(cfg.threads, cfg.conns);
    const long limit = bench::raiseDescriptorLimit();
    if (limit < cfg.conns + 64) {
        fprintf(stderr, "echo_burst: %d connections need more descriptors than the limit of %ld\n", cfg.conns, limit);
        return 1;
    }

    Shared sh;
    sh.cfg = &cfg;
    std::vector<Result> results(static_cast<size_t>(cfg.threads));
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
    sh.t_start = nowNs();
    sh.go.store(true, std::memory_order_release);
    for (auto& t : threads)
        t.join();

    Result all;
    for (auto& r : results) {
        all.connect.merge(r.connect);
        all.echo.merge(r.echo);
        all.echoed += r.echoed;
        all.late += r.late;
        all.errors += r.errors;
        all.last_echo_ns = std::max(all.last_echo_ns, r.last_echo_ns);
    }
    auto ms = [](uint64_t ns) { return static_cast<double>(ns) / 1e6; };
    const double all_ms = ms(static_cast<uint64_t>(all.last_echo_ns));
    const double rate = all_ms > 0 ? static_cast<double>(all.echoed) / (all_ms / 1e3) : 0;
    printf("%d connects, %d threads, %d sources: %ld echoed in %.1f ms (%.0f conn/s), %ld late, %ld errors\n",
           cfg.conns, cfg.threads, cfg.sources, all.echoed, all_ms, rate, all.late, all.errors);
    printf("RESULT conns=%d echoed=%ld all_ms=%.1f conn_per_s=%.0f connect_p50_ms=%.1f connect_max_ms=%.1f "
           "echo_p50_ms=%.1f echo_p99_ms=%.1f echo_max_ms=%.1f late=%ld errors=%ld\n",
           cfg.conns, all.echoed, all_ms, rate, ms(all.connect.quantile(0.5)), ms(all.connect.max()),
           ms(all.echo.quantile(0.5)), ms(all.echo.quantile(0.99)), ms(all.echo.max()), all.late, all.errors);
    return all.errors == 0 && all.echoed == cfg.conns ? 0 : 1;
}
