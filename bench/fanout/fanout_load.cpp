// The clients of the fan-out benchmark: N TCP connections to one server,
// served by a few epoll threads in one process. Every byte received is
// verified: each 188-byte packet must carry a valid stamp (Stamp.h) whose
// sequence number follows the previous one. A client may join anywhere in
// the stream; it locks on the first valid packet.
//
//   fanout_load --port P --clients N [--threads T] [--warmup S]
//               [--duration S] [--server-pid PID] [--bitrate BPS]
//               [--connect-rate PER_S] [--max-unserved K] [--connect-limit S]
//   fanout_load --free-port      prints a TCP port free on loopback now
//
// After all clients connect and receive (or --connect-limit seconds, 30 by
// default, passed: the clients not connected by then are left out, the
// others counted as "receiving"), and a warm-up, it measures for the
// duration and prints one line "RESULT key=value ...": bytes delivered,
// throughput, the expected throughput (N x bitrate), lag of the packets
// behind their send time (p50, p99, max, and the worst per-client mean),
// lost and damaged packets, and, with --server-pid, the server's CPU seconds
// in the window (from /proc/PID/stat).
#include "Stamp.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sstream>
#include <string>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Fanout::kPacket;

struct Options {
    int port = 0;
    int clients = 100;
    int threads = 8;
    double warmup = 1.0;
    double duration = 4.0;
    int serverPid = 0;
    uint64_t bitrate = 0;
    double connectRate = 2000;
    int maxUnserved = 0; // 0: no limit
    double connectLimit = 30;
};

bool parse(int argc, char** argv, Options& o) {
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string a = argv[i];
        const char* v = argv[i + 1];
        if (a == "--port")
            o.port = std::atoi(v);
        else if (a == "--clients")
            o.clients = std::atoi(v);
        else if (a == "--threads")
            o.threads = std::max(1, std::atoi(v));
        else if (a == "--warmup")
            o.warmup = std::atof(v);
        else if (a == "--duration")
            o.duration = std::atof(v);
        else if (a == "--server-pid")
            o.serverPid = std::atoi(v);
        else if (a == "--bitrate")
            o.bitrate = std::strtoull(v, nullptr, 10);
        else if (a == "--connect-rate")
            o.connectRate = std::max(1.0, std::atof(v));
        else if (a == "--max-unserved")
            o.maxUnserved = std::max(0, std::atoi(v));
        else if (a == "--connect-limit")
            o.connectLimit = std::atof(v);
        else
            return false;
    }
    return argc % 2 == 1 && o.port > 0 && o.clients > 0;
}

// Lag histogram: 0.1 ms buckets up to 5 s, then one overflow bucket.
constexpr size_t kBuckets = 50001;
constexpr uint64_t kBucketNs = 100000;

struct Client {
    int fd = -1;
    bool connected = false;
    bool locked = false;
    bool gone = false;
    uint8_t part[kPacket];
    size_t partLen = 0;
    uint64_t nextSeq = 0;
    // Counted by the thread that owns the client; read by the main thread
    // only between phases or as totals.
    std::atomic<uint64_t> bytes{0};
    uint64_t lagSumNs = 0; // in the window
    uint64_t lagSamples = 0;
};

struct Worker {
    int ep = -1;
    std::vector<Client*> clients;
    std::atomic<uint64_t> lost{0};     // packets missing from the sequence
    std::atomic<uint64_t> damaged{0};  // bad checksum, sync or order
    std::atomic<uint64_t> skipped{0};  // bytes before the first valid packet
    std::atomic<int> connectFailed{0};
    std::atomic<int> closed{0};
    std::atomic<bool> measuring{false};
    std::vector<uint64_t> hist = std::vector<uint64_t>(kBuckets);
    std::thread thread;
};

std::atomic<bool> g_stop{false};
std::atomic<int> g_connected{0};
std::atomic<int> g_receiving{0}; // clients that got their first bytes

void sampleLag(Worker& w, Client& c, uint64_t sentNs, uint64_t now) {
    if (!w.measuring.load(std::memory_order_relaxed))
        return;
    const uint64_t lag = now > sentNs ? now - sentNs : 0;
    ++w.hist[std::min<uint64_t>(lag / kBucketNs, kBuckets - 1)];
    c.lagSumNs += lag;
    ++c.lagSamples;
}

// One whole packet: lock on, or check that it follows.
void checkPacket(Worker& w, Client& c, const uint8_t* p, uint64_t& lastSent) {
    uint64_t seq, sent;
    if (!Fanout::readStamp(p, seq, sent)) {
        w.damaged.fetch_add(1, std::memory_order_relaxed);
        c.locked = false;
        return;
    }
    if (c.nextSeq != seq) {
        if (seq > c.nextSeq)
            w.lost.fetch_add(seq - c.nextSeq, std::memory_order_relaxed);
        else
            w.damaged.fetch_add(1, std::memory_order_relaxed);
    }
    c.nextSeq = seq + 1;
    lastSent = sent;
}

void consume(Worker& w, Client& c, const uint8_t* data, size_t len) {
    uint64_t lastSent = 0;
    size_t at = 0;
    while (at < len) {
        if (!c.locked) {
            // Look for a valid packet in what came so far.
            if (c.partLen > 0) {
                const size_t take = std::min(len - at, kPacket - c.partLen);
                std::memcpy(c.part + c.partLen, data + at, take);
                c.partLen += take;
                at += take;
                if (c.partLen < kPacket)
                    break;
                uint64_t seq, sent;
                if (Fanout::readStamp(c.part, seq, sent)) {
                    c.locked = true;
                    c.nextSeq = seq + 1;
                    lastSent = sent;
                    c.partLen = 0;
                    continue;
                }
                // Slide by one byte and search again.
                w.skipped.fetch_add(1, std::memory_order_relaxed);
                std::memmove(c.part, c.part + 1, kPacket - 1);
                c.partLen = kPacket - 1;
                continue;
            }
            if (len - at < kPacket) {
                std::memcpy(c.part, data + at, len - at);
                c.partLen = len - at;
                break;
            }
            uint64_t seq, sent;
            if (Fanout::readStamp(data + at, seq, sent)) {
                c.locked = true;
                c.nextSeq = seq + 1;
                lastSent = sent;
                at += kPacket;
            } else {
                w.skipped.fetch_add(1, std::memory_order_relaxed);
                ++at;
            }
            continue;
        }
        if (c.partLen > 0) {
            const size_t take = std::min(len - at, kPacket - c.partLen);
            std::memcpy(c.part + c.partLen, data + at, take);
            c.partLen += take;
            at += take;
            if (c.partLen == kPacket) {
                c.partLen = 0;
                checkPacket(w, c, c.part, lastSent);
            }
            continue;
        }
        while (c.locked && len - at >= kPacket) {
            checkPacket(w, c, data + at, lastSent);
            at += kPacket;
        }
        if (c.locked && at < len) {
            std::memcpy(c.part, data + at, len - at);
            c.partLen = len - at;
            at = len;
        }
    }
    if (lastSent)
        sampleLag(w, c, lastSent, Fanout::nowNs());
}

void drop(Worker& w, Client& c) {
    epoll_ctl(w.ep, EPOLL_CTL_DEL, c.fd, nullptr);
    close(c.fd);
    c.gone = true;
    w.closed.fetch_add(1, std::memory_order_relaxed);
}

void run(Worker& w) {
    std::vector<uint8_t> buf(256 * 1024);
    std::vector<epoll_event> events(512);
    while (!g_stop.load(std::memory_order_relaxed)) {
        const int n = epoll_wait(w.ep, events.data(), static_cast<int>(events.size()), 100);
        for (int i = 0; i < n; ++i) {
            Client& c = *static_cast<Client*>(events[i].data.ptr);
            if (c.gone)
                continue;
            if (!c.connected) {
                int err = 0;
                socklen_t len = sizeof err;
                getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &err, &len);
                if (err != 0) {
                    w.connectFailed.fetch_add(1);
                    drop(w, c);
                    continue;
                }
                c.connected = true;
                g_connected.fetch_add(1);
                epoll_event ev{};
                ev.events = EPOLLIN;
                ev.data.ptr = &c;
                epoll_ctl(w.ep, EPOLL_CTL_MOD, c.fd, &ev);
                continue;
            }
            // Read a bounded amount, so one busy client cannot starve others.
            for (int round = 0; round < 4; ++round) {
                const ssize_t r = recv(c.fd, buf.data(), buf.size(), 0);
                if (r > 0) {
                    if (c.bytes.fetch_add(static_cast<uint64_t>(r), std::memory_order_relaxed) == 0)
                        g_receiving.fetch_add(1);
                    consume(w, c, buf.data(), static_cast<size_t>(r));
                    if (static_cast<size_t>(r) < buf.size())
                        break;
                    continue;
                }
                if (r == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
                    drop(w, c);
                break;
            }
        }
    }
}

bool readCpu(int pid, double& seconds) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    const size_t close = s.rfind(')');
    if (close == std::string::npos)
        return false;
    std::istringstream in(s.substr(close + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    // Fields after the command: state is field 3; utime 14, stime 15.
    for (int i = 3; i <= 15 && in >> field; ++i) {
        if (i == 14)
            utime = std::strtoull(field.c_str(), nullptr, 10);
        if (i == 15)
            stime = std::strtoull(field.c_str(), nullptr, 10);
    }
    seconds = static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
    return true;
}

uint64_t totalBytes(const std::vector<std::unique_ptr<Client>>& clients) {
    uint64_t sum = 0;
    for (const auto& c : clients)
        sum += c->bytes.load(std::memory_order_relaxed);
    return sum;
}

void sleepFor(double seconds) {
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

int printFreePort() {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0)
        return 1;
    std::printf("%d\n", ntohs(sa.sin_port));
    close(fd);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::string(argv[1]) == "--free-port")
        return printFreePort();
    Options o;
    if (!parse(argc, argv, o)) {
        std::fprintf(stderr,
                     "usage: %s --port P --clients N [--threads T] [--warmup S] [--duration S] [--server-pid PID] "
                     "[--bitrate BPS] [--connect-rate PER_S] [--max-unserved K]\n",
                     argv[0]);
        return 2;
    }
    rlimit rl{};
    getrlimit(RLIMIT_NOFILE, &rl);
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);

    std::vector<std::unique_ptr<Worker>> workers;
    for (int i = 0; i < o.threads; ++i) {
        workers.push_back(std::make_unique<Worker>());
        workers.back()->ep = epoll_create1(EPOLL_CLOEXEC);
    }
    for (auto& w : workers)
        w->thread = std::thread(run, std::ref(*w));

    // Connect at a bounded rate and with a bounded number of handshakes in
    // flight: a small accept backlog would otherwise drop SYNs, and the
    // clients behind them would wait for the retransmission (1 s and more).
    // --max-unserved also bounds the clients connected but not yet served,
    // for a server that accepts slowly behind a tiny backlog (a connection
    // the kernel completed but the full accept queue could not take waits
    // for retransmissions as well).
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(o.port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::vector<std::unique_ptr<Client>> clients;
    auto failed = [&] {
        int f = 0;
        for (auto& w : workers)
            f += w->connectFailed.load();
        return f;
    };
    const auto connectStart = std::chrono::steady_clock::now();
    const auto connectEnd = connectStart + std::chrono::duration<double>(o.connectLimit);
    for (int i = 0; i < o.clients && std::chrono::steady_clock::now() < connectEnd; ++i) {
        std::this_thread::sleep_until(connectStart + std::chrono::duration<double>(i / o.connectRate));
        while (std::chrono::steady_clock::now() < connectEnd &&
               (static_cast<int>(clients.size()) - g_connected.load() - failed() >= 64 ||
                (o.maxUnserved > 0 &&
                 static_cast<int>(clients.size()) - g_receiving.load() - failed() >= o.maxUnserved)))
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        auto c = std::make_unique<Client>();
        c->fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (c->fd < 0) {
            std::perror("fanout_load: socket");
            return 1;
        }
        connect(c->fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
        Worker& w = *workers[static_cast<size_t>(i) % workers.size()];
        epoll_event ev{};
        ev.events = EPOLLOUT;
        ev.data.ptr = c.get();
        epoll_ctl(w.ep, EPOLL_CTL_ADD, c->fd, &ev);
        clients.push_back(std::move(c));
    }
    // Every client made has connected and received something, or the
    // limit passed.
    const int made = static_cast<int>(clients.size());
    while (g_receiving.load() + failed() < made && std::chrono::steady_clock::now() < connectEnd)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const int receiving = g_receiving.load();
    const double connectSeconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - connectStart).count();
    sleepFor(o.warmup);

    double cpu0 = 0, cpu1 = 0;
    const bool cpu = o.serverPid > 0 && readCpu(o.serverPid, cpu0);
    const uint64_t bytes0 = totalBytes(clients);
    uint64_t lost0 = 0, damaged0 = 0;
    for (auto& w : workers) {
        lost0 += w->lost.load();
        damaged0 += w->damaged.load();
        w->measuring.store(true);
    }
    const auto t0 = std::chrono::steady_clock::now();
    sleepFor(o.duration);
    for (auto& w : workers)
        w->measuring.store(false);
    const double window = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const uint64_t bytes1 = totalBytes(clients);
    if (cpu)
        readCpu(o.serverPid, cpu1);
    g_stop.store(true);
    for (auto& w : workers)
        w->thread.join();

    uint64_t lost = 0, damaged = 0, skipped = 0, samples = 0;
    int closed = 0;
    std::vector<uint64_t> hist(kBuckets);
    for (auto& w : workers) {
        lost += w->lost.load();
        damaged += w->damaged.load();
        skipped += w->skipped.load();
        closed += w->closed.load();
        for (size_t b = 0; b < kBuckets; ++b)
            hist[b] += w->hist[b];
    }
    for (uint64_t h : hist)
        samples += h;
    auto percentile = [&](double q) {
        uint64_t want = static_cast<uint64_t>(q * static_cast<double>(samples)), seen = 0;
        for (size_t b = 0; b < kBuckets; ++b) {
            seen += hist[b];
            if (seen > want)
                return static_cast<double>(b) * kBucketNs / 1e6;
        }
        return 0.0;
    };
    double maxLag = 0, worstMean = 0;
    for (size_t b = kBuckets; b-- > 0;) {
        if (hist[b]) {
            maxLag = static_cast<double>(b + 1) * kBucketNs / 1e6;
            break;
        }
    }
    int starved = 0; // clients that received nothing in the window
    for (auto& c : clients) {
        if (c->lagSamples)
            worstMean = std::max(worstMean, static_cast<double>(c->lagSumNs) / static_cast<double>(c->lagSamples) / 1e6);
        else
            ++starved;
    }
    const double delivered = static_cast<double>(bytes1 - bytes0);
    const double mbps = delivered * 8 / window / 1e6;
    const double expected = static_cast<double>(o.bitrate) * o.clients / 1e6;
    std::printf("RESULT clients=%d connected=%d receiving=%d starved=%d closed=%d connect_s=%.2f window_s=%.2f bytes=%.0f "
                "mbit_s=%.1f expected_mbit_s=%.1f lag_p50_ms=%.2f lag_p99_ms=%.2f lag_max_ms=%.1f "
                "lag_worst_client_mean_ms=%.2f lost=%llu damaged=%llu damaged_window=%llu lost_window=%llu "
                "skipped_bytes=%llu cpu_s=%.3f\n",
                o.clients, made - failed(), receiving, starved, closed, connectSeconds, window, delivered, mbps, expected,
                percentile(0.5), percentile(0.99), maxLag, worstMean, static_cast<unsigned long long>(lost),
                static_cast<unsigned long long>(damaged), static_cast<unsigned long long>(damaged - damaged0),
                static_cast<unsigned long long>(lost - lost0), static_cast<unsigned long long>(skipped),
                cpu ? cpu1 - cpu0 : -1.0);
    for (auto& c : clients)
        if (!c->gone)
            close(c->fd);
    return 0;
}
