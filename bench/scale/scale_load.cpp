// Scale run against one echo server on this machine: as many concurrent
// connections as the descriptor limits of both processes allow, each
// echoing, then churned, then closed. Connections come from several loopback
// source addresses. The server's resident memory and descriptors are read
// from /proc/PID.
//
//   scale_load --port P --server-pid PID [--conns N] [--sources K]
//              [--wave W] [--churn-rounds R] [--churn-percent C]
//              [--size BYTES] [--timeout S]
//
// --conns 0 (the default) takes as many as the limits allow. Phases:
//   open   connect N, at most W connects in flight, each echoes one message
//   round  every connection echoes one message at once
//   churn  R times: reset C % of the connections, open as many new ones
//          (each echoing once); then a round over all of them again
//   close  orderly close of all: time until the server has closed every one
// The last line is machine-readable:
//   RESULT held=.. open_s=.. accept_per_s=.. round_ms=.. rss_base_kib=..
//          rss_held_kib=.. bytes_per_conn=.. churned=.. churn_per_s=..
//          rss_churned_kib=.. close_all_ms=.. fds_back=yes|no errors=..
#include "../common/BenchUtil.h"
#include "../common/LoopbackClient.h"

#include <dirent.h>
#include <sys/epoll.h>

#include <fstream>
#include <random>
#include <string>
#include <vector>

using bench::nowNs;

namespace {

struct Config {
    int port = 0;
    int server_pid = 0;
    long conns = 0;
    int sources = 8;
    int wave = 1000;
    int churn_rounds = 5;
    int churn_percent = 10;
    size_t size = 64;
    double timeout_s = 60;
};

long procStatusKiB(int pid, const char* key) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    const size_t n = strlen(key);
    while (std::getline(in, line))
        if (line.compare(0, n, key) == 0 && line.size() > n && line[n] == ':')
            return std::atol(line.c_str() + n + 1);
    return -1;
}

long openDescriptors(int pid) {
    DIR* d = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
    if (!d)
        return -1;
    long n = 0;
    while (dirent* e = readdir(d))
        if (e->d_name[0] != '.')
            ++n;
    closedir(d);
    return n;
}

// The soft descriptor limit of another process ("Max open files").
long processDescriptorLimit(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/limits");
    std::string line;
    while (std::getline(in, line))
        if (line.compare(0, 14, "Max open files") == 0)
            return std::atol(line.c_str() + 26);
    return -1;
}

enum class State { Free, Connecting, Echoing, Idle, Closing };

struct Conn {
    int fd = -1;
    State state = State::Free;
    size_t got = 0;
    bool opening = false; // not echoed once yet
};

class Load {
public:
    explicit Load(const Config& cfg) : m_cfg(cfg), m_message(cfg.size, 'q'), m_buf(65536) {
        m_ep = epoll_create1(EPOLL_CLOEXEC);
    }

    // Opens connections into free slots until `target` are idle (echoed
    // once) or opening fails; false when a connection failed.
    bool open(long target) {
        size_t next = 0;
        m_stop_opening = false;
        for (;;) {
            while (m_idle + m_opening < target && m_opening < m_cfg.wave && !m_stop_opening) {
                while (next < m_conns.size() && m_conns[next].state != State::Free)
                    ++next;
                if (next == m_conns.size())
                    m_conns.emplace_back();
                if (!start(next))
                    break;
            }
            if (m_opening == 0)
                break;
            if (!poll())
                return false;
        }
        return m_failed == 0;
    }

    // Every idle connection echoes one message; false on a failure or time-out.
    bool round() {
        for (size_t i = 0; i < m_conns.size(); ++i)
            if (m_conns[i].state == State::Idle)
                send_message(i);
        while (busy())
            if (!poll())
                return false;
        return m_failed == 0;
    }

    // Resets `count` idle connections picked at random.
    void reset_some(long count, std::mt19937& rng) {
        std::vector<size_t> idle;
        for (size_t i = 0; i < m_conns.size(); ++i)
            if (m_conns[i].state == State::Idle)
                idle.push_back(i);
        std::shuffle(idle.begin(), idle.end(), rng);
        for (long k = 0; k < count && k < static_cast<long>(idle.size()); ++k)
            drop(idle[static_cast<size_t>(k)], true);
    }

    // Orderly close of every connection; true once the server closed each.
    bool close_all() {
        for (size_t i = 0; i < m_conns.size(); ++i)
            if (m_conns[i].state == State::Idle) {
                shutdown(m_conns[i].fd, SHUT_WR);
                m_conns[i].state = State::Closing;
                ++m_closing;
            }
        while (m_closing > 0)
            if (!poll())
                return false;
        return true;
    }

    long idle() const { return m_idle; }
    long failed() const { return m_failed; }
    long refused() const { return m_refused; }

private:
    bool busy() const {
        for (const Conn& c : m_conns)
            if (c.state == State::Echoing || c.state == State::Connecting)
                return true;
        return false;
    }

    bool start(size_t i) {
        Conn& c = m_conns[i];
        c.fd = bench::startLoopbackConnect(m_cfg.port, static_cast<int>(i), m_cfg.sources);
        if (c.fd < 0) {
            fprintf(stderr, "scale_load: connect: %s\n", strerror(errno));
            m_stop_opening = true;
            return false;
        }
        c.state = State::Connecting;
        c.got = 0;
        c.opening = true;
        ++m_opening;
        epoll_event ev{};
        ev.events = EPOLLOUT | EPOLLIN;
        ev.data.u64 = i;
        epoll_ctl(m_ep, EPOLL_CTL_ADD, c.fd, &ev);
        return true;
    }

    void send_message(size_t i) {
        Conn& c = m_conns[i];
        if (send(c.fd, m_message.data(), m_message.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(m_message.size())) {
            fail(i, "send");
            return;
        }
        if (c.state == State::Idle)
            --m_idle;
        c.state = State::Echoing;
        c.got = 0;
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u64 = i;
        epoll_ctl(m_ep, EPOLL_CTL_MOD, c.fd, &ev);
    }

    bool poll() {
        epoll_event events[512];
        const int n = epoll_wait(m_ep, events, 512, static_cast<int>(m_cfg.timeout_s * 1000));
        if (n <= 0) {
            fprintf(stderr, "scale_load: nothing happened for %.0f s\n", m_cfg.timeout_s);
            return false;
        }
        for (int k = 0; k < n; ++k)
            ready(static_cast<size_t>(events[k].data.u64));
        return true;
    }

    void ready(size_t i) {
        Conn& c = m_conns[i];
        switch (c.state) {
        case State::Connecting:
            if (int err = bench::socketError(c.fd)) {
                errno = err;
                fail(i, "connect");
                return;
            }
            send_message(i);
            return;
        case State::Echoing:
        case State::Closing:
            for (;;) {
                const ssize_t n = read(c.fd, m_buf.data(), m_buf.size());
                if (n > 0) {
                    c.got += static_cast<size_t>(n);
                    continue;
                }
                if (n < 0 && (errno == EAGAIN || errno == EINTR))
                    break;
                if (c.state == State::Closing && n == 0) {
                    --m_closing;
                    drop(i, false);
                } else {
                    fail(i, n == 0 ? "closed by the server" : "read");
                }
                return;
            }
            if (c.state == State::Echoing && c.got >= m_cfg.size) {
                if (c.got > m_cfg.size) {
                    fail(i, "more bytes echoed than sent");
                    return;
                }
                c.state = State::Idle;
                ++m_idle;
                if (c.opening) {
                    c.opening = false;
                    --m_opening;
                }
                epoll_event ev{};
                ev.events = 0; // nothing expected until the next message
                ev.data.u64 = i;
                epoll_ctl(m_ep, EPOLL_CTL_MOD, c.fd, &ev);
            }
            return;
        default:
            return;
        }
    }

    void drop(size_t i, bool reset) {
        Conn& c = m_conns[i];
        if (c.state == State::Idle)
            --m_idle;
        epoll_ctl(m_ep, EPOLL_CTL_DEL, c.fd, nullptr);
        if (reset)
            bench::closeWithReset(c.fd);
        else
            close(c.fd);
        c.fd = -1;
        c.state = State::Free;
    }

    void fail(size_t i, const char* what) {
        Conn& c = m_conns[i];
        if (c.opening) {
            // The server (or this machine) has no room for more: the end of
            // opening, not a failure of the connections held.
            c.opening = false;
            --m_opening;
            m_stop_opening = true;
            if (m_refused++ == 0)
                fprintf(stderr, "scale_load: connection %zu refused (%s: %s); no more opened\n", i, what,
                        strerror(errno));
        } else {
            if (m_failed < 5)
                fprintf(stderr, "scale_load: connection %zu: %s: %s\n", i, what, strerror(errno));
            ++m_failed;
        }
        if (c.state == State::Closing)
            --m_closing;
        drop(i, true);
    }

    const Config& m_cfg;
    std::string m_message;
    std::vector<char> m_buf;
    std::vector<Conn> m_conns;
    int m_ep = -1;
    long m_idle = 0;
    long m_failed = 0;
    long m_refused = 0;
    long m_closing = 0;
    long m_opening = 0;
    bool m_stop_opening = false;
};

[[noreturn]] void usage() {
    fprintf(stderr, "usage: scale_load --port P --server-pid PID [--conns N] [--sources K] [--wave W]\n"
                    "                  [--churn-rounds R] [--churn-percent C] [--size BYTES] [--timeout S]\n");
    exit(2);
}

double secondsSince(int64_t t0) { return static_cast<double>(nowNs() - t0) / 1e9; }

} // namespace

int main(int argc, char** argv) {
    Config cfg;
    try {
        cfg.port = std::stoi(bench::option(argc, argv, "--port", "0"));
        cfg.server_pid = std::stoi(bench::option(argc, argv, "--server-pid", "0"));
        cfg.conns = std::stol(bench::option(argc, argv, "--conns", "0"));
        cfg.sources = std::stoi(bench::option(argc, argv, "--sources", "8"));
        cfg.wave = std::stoi(bench::option(argc, argv, "--wave", "1000"));
        cfg.churn_rounds = std::stoi(bench::option(argc, argv, "--churn-rounds", "5"));
        cfg.churn_percent = std::stoi(bench::option(argc, argv, "--churn-percent", "10"));
        cfg.size = std::stoul(bench::option(argc, argv, "--size", "64"));
        cfg.timeout_s = std::stod(bench::option(argc, argv, "--timeout", "60"));
    } catch (const std::exception&) {
        usage();
    }
    if (cfg.port <= 0 || cfg.server_pid <= 0 || cfg.sources <= 0 || cfg.wave <= 0 || cfg.size == 0)
        usage();
    const long own = bench::raiseDescriptorLimit();
    const long server = processDescriptorLimit(cfg.server_pid);
    // Room for what either process holds besides the connections.
    const long room = std::min(own, server > 0 ? server : own) - 64;
    const long target = cfg.conns > 0 ? std::min(cfg.conns, room) : room;
    printf("descriptor limits: ours %ld, server %ld: aiming at %ld connections\n", own, server, target);

    const long rss_base = procStatusKiB(cfg.server_pid, "VmRSS");
    const long fds_base = openDescriptors(cfg.server_pid);
    Load load(cfg);
    long errors = 0;

    int64_t t0 = nowNs();
    if (!load.open(target))
        ++errors;
    const double open_s = secondsSince(t0);
    const long held = load.idle();
    printf("open: %ld connections in %.2f s (%.0f/s), %ld refused\n", held, open_s, held / open_s, load.refused());

    t0 = nowNs();
    if (!load.round())
        ++errors;
    const double round_ms = secondsSince(t0) * 1e3;
    const long rss_held = procStatusKiB(cfg.server_pid, "VmRSS");
    const double per_conn = held > 0 ? (rss_held - rss_base) * 1024.0 / held : 0;
    printf("round: %ld echoes in %.1f ms; server RSS %ld -> %ld KiB (%.0f bytes per connection)\n", load.idle(),
           round_ms, rss_base, rss_held, per_conn);

    std::mt19937 rng(12345);
    long churned = 0;
    t0 = nowNs();
    for (int r = 0; r < cfg.churn_rounds; ++r) {
        const long n = held * cfg.churn_percent / 100;
        load.reset_some(n, rng);
        if (!load.open(held))
            ++errors;
        churned += n;
    }
    const double churn_s = secondsSince(t0);
    if (!load.round() || load.idle() != held)
        ++errors;
    const long rss_churned = procStatusKiB(cfg.server_pid, "VmRSS");
    printf("churn: %ld connections replaced in %.2f s (%.0f/s), %ld held; server RSS %ld KiB\n", churned, churn_s,
           churn_s > 0 ? churned / churn_s : 0, load.idle(), rss_churned);

    t0 = nowNs();
    if (!load.close_all())
        ++errors;
    const double close_ms = secondsSince(t0) * 1e3;
    // The server closes its side before we see the end of each stream; its
    // descriptors should be back where they were.
    bool fds_back = false;
    for (int i = 0; i < 500 && !fds_back; ++i) {
        fds_back = openDescriptors(cfg.server_pid) <= fds_base;
        if (!fds_back)
            usleep(10000);
    }
    printf("close: all closed by the server in %.1f ms; server descriptors %s (%ld before, %ld now)\n", close_ms,
           fds_back ? "back" : "NOT back", fds_base, openDescriptors(cfg.server_pid));
    errors += load.failed();
    printf("RESULT held=%ld open_s=%.2f accept_per_s=%.0f round_ms=%.1f rss_base_kib=%ld rss_held_kib=%ld "
           "bytes_per_conn=%.0f churned=%ld churn_per_s=%.0f rss_churned_kib=%ld close_all_ms=%.1f fds_back=%s "
           "errors=%ld\n",
           held, open_s, held / open_s, round_ms, rss_base, rss_held, per_conn, churned,
           churn_s > 0 ? churned / churn_s : 0, rss_churned, close_ms, fds_back ? "yes" : "no", errors);
    return errors == 0 && fds_back ? 0 : 1;
}
