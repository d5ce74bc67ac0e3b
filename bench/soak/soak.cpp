// Soak run of the live relay: starts the relay (--relay PATH) with a TCP
// ingest, publishes the relay's own generated stream into it (dropping the
// connection now and then and coming back), and keeps a few hundred clients
// joining and leaving at random: HTTP and raw TCP, reads of 0.5 to 5 s,
// then an orderly close or a reset; a few stalled readers that stop reading
// for long enough to be dropped. Every byte a client receives is checked: TS
// sync every 188 bytes, a start with the PAT, continuity counters without a
// gap. Every 10 s it samples the relay's RSS, threads and descriptors and
// its own "stats" figures.
//
//   relay_soak --relay PATH [--minutes M] [--clients N] [--stalled K] [--bitrate B]
//        [--sample-s S] [--warmup-min W] [--ingest-up-s U] [--tsv FILE] [--relay-log FILE]
//
// The ingest stays up U/2 to 3U/2 s (90 by default), then is away 2 to 6 s.
//
// Pass: no client error, no continuity error in the relay's input, RSS and descriptors flat after the warm-up (the
// mean of the last quarter of the samples within 5 % of the first
// quarter's), and at the end, with every client gone, no client counted and
// the descriptors and threads of the start. Exit status 0 on pass.
#include "../common/BenchUtil.h"
#include "TsGenerator.h"
#include "TsPacket.h"
#include "support/Loopback.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <mutex>
#include <poll.h>
#include <random>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

using Clock = std::chrono::steady_clock;
using LiveRelay::kTsPacket;

namespace {

std::atomic<bool> g_stop{false};          // the clients
std::atomic<bool> g_stopPublisher{false};

struct Totals {
    std::atomic<uint64_t> sessions{0}, bytes{0}, resets{0}, closes{0};
    std::atomic<uint64_t> empty{0};  // left before the first key frame came
    std::atomic<uint64_t> cutOff{0}; // a reading client whose connection the relay ended
    std::atomic<uint64_t> syncErrors{0}, ccErrors{0}, badStarts{0}, connectFailures{0}, badHeads{0};
    std::atomic<uint64_t> stalledDropped{0}, stalledResumed{0};
    uint64_t errors() const { return syncErrors + ccErrors + badStarts + connectFailures + badHeads + cutOff; }
} g_totals;

void sleepFor(double seconds) {
    const auto end = Clock::now() + std::chrono::duration<double>(seconds);
    while (!g_stop && Clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

int connectTo(int port) {
    return QuorixTest::ConnectLoopback(static_cast<unsigned short>(port));
}

// Checks one client's stream: whole packets in sync, the first one the
// PAT, each PID's continuity counter one up from the last (a repeat is an
// allowed duplicate; the discontinuity indicator starts afresh).
class TsCheck {
public:
    void feed(const uint8_t* data, size_t len) {
        m_bytes += len;
        size_t at = 0;
        if (!m_partial.empty()) {
            const size_t take = std::min(len, kTsPacket - m_partial.size());
            m_partial.insert(m_partial.end(), data, data + take);
            at = take;
            if (m_partial.size() < kTsPacket)
                return;
            packet(m_partial.data());
            m_partial.clear();
        }
        for (; len - at >= kTsPacket; at += kTsPacket)
            packet(data + at);
        m_partial.assign(data + at, data + len);
    }
    uint64_t bytes() const { return m_bytes; }
    // A reader that stalled may have had frames skipped: its counters
    // start afresh.
    void forgetCounters() { std::fill(m_cc.begin(), m_cc.end(), -1); }

private:
    void packet(const uint8_t* p) {
        if (p[0] != LiveRelay::kTsSync) {
            ++g_totals.syncErrors;
            return;
        }
        const uint16_t pid = LiveRelay::tsPid(p);
        if (m_packets++ == 0 && pid != LiveRelay::kPidPat)
            ++g_totals.badStarts;
        if (!LiveRelay::tsHasPayload(p) || pid == LiveRelay::kPidNull)
            return;
        const int cc = static_cast<int>(LiveRelay::tsContinuity(p));
        const bool discontinuity = LiveRelay::tsHasAdaptation(p) && p[4] > 0 && (p[5] & 0x80) != 0;
        const int last = m_cc[pid];
        if (last >= 0 && !discontinuity && cc != last && cc != ((last + 1) & 0x0F))
            ++g_totals.ccErrors;
        m_cc[pid] = static_cast<int8_t>(cc);
    }

    uint64_t m_bytes = 0;
    uint64_t m_packets = 0;
    std::vector<uint8_t> m_partial;
    std::vector<int8_t> m_cc = std::vector<int8_t>(8192, -1);
};

// One session's reading for `seconds` (or until the relay closes). The
// response head first for HTTP. False when the connection ended early.
// A wrong response head is counted and ends the reading.
bool readFor(int fd, bool http, double seconds, TsCheck& check) {
    const auto end = Clock::now() + std::chrono::duration<double>(seconds);
    std::string head;
    bool inBody = !http;
    std::vector<uint8_t> buf(65536);
    while (!g_stop) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
        if (left <= 0)
            return true;
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(std::min<long>(left, 200))) <= 0)
            continue;
        const ssize_t n = recv(fd, buf.data(), buf.size(), 0);
        if (n <= 0)
            return false;
        if (inBody) {
            check.feed(buf.data(), static_cast<size_t>(n));
            continue;
        }
        head.append(reinterpret_cast<const char*>(buf.data()), static_cast<size_t>(n));
        const size_t e = head.find("\r\n\r\n");
        if (e == std::string::npos)
            continue;
        if (head.compare(0, 15, "HTTP/1.1 200 OK") != 0) {
            ++g_totals.badHeads;
            return true; // counted here, not as a cut-off
        }
        inBody = true;
        check.feed(reinterpret_cast<const uint8_t*>(head.data()) + e + 4, head.size() - e - 4);
    }
    return true;
}

void endConnection(int fd, bool reset) {
    if (reset) {
        const linger l{1, 0};
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        ++g_totals.resets;
    } else {
        ++g_totals.closes;
    }
    close(fd);
}

const char kRequest[] = "GET /live.ts HTTP/1.1\r\nHost: soak\r\n\r\n";

void client(int index, int httpPort, int tcpPort) {
    std::mt19937 rnd(static_cast<unsigned>(index) * 7919u + 1);
    std::uniform_real_distribution<double> readTime(0.5, 5.0), pause(0.0, 1.0);
    while (!g_stop) {
        const bool http = rnd() % 2 == 0;
        const int fd = connectTo(http ? httpPort : tcpPort);
        if (fd < 0) {
            ++g_totals.connectFailures;
            sleepFor(1);
            continue;
        }
        if (http)
            QuorixTest::WriteAll(fd, kRequest, sizeof kRequest - 1);
        TsCheck check;
        if (!readFor(fd, http, readTime(rnd), check) && !g_stop)
            ++g_totals.cutOff;
        ++g_totals.sessions;
        g_totals.bytes += check.bytes();
        if (check.bytes() == 0)
            ++g_totals.empty;
        endConnection(fd, rnd() % 3 == 0);
        sleepFor(pause(rnd));
    }
}

// Reads a little, then nothing for 30 to 60 s, then reads again. The relay
// drops it once its socket has stayed full for the send timeout; on
// loopback the kernel buffers take megabytes first, so a reader may also
// come back before that and must then get an intact stream (frames skipped
// while it stalled are allowed).
void stalledReader(int index, int tcpPort) {
    std::mt19937 rnd(static_cast<unsigned>(index) * 104729u + 3);
    while (!g_stop) {
        // The kernel holds little for it.
        const int c = QuorixTest::ConnectLoopbackFrom(static_cast<unsigned short>(tcpPort), nullptr, 8192);
        if (c < 0) {
            ++g_totals.connectFailures;
            sleepFor(1);
            continue;
        }
        TsCheck check;
        readFor(c, false, 1.0, check);
        sleepFor(30 + static_cast<double>(rnd() % 30));
        if (g_stop) {
            close(c);
            break;
        }
        check.forgetCounters();
        const bool ended = !readFor(c, false, 5.0, check);
        ++(ended ? g_totals.stalledDropped : g_totals.stalledResumed);
        close(c);
    }
}

// The relay's own generated stream at its pace, 25 frames a second. Now
// and then the connection goes for a few seconds; it always ends before a
// key frame, so the next connection starts with PAT, PMT and a key frame
// and the continuity counters go on.
std::atomic<uint64_t> g_ingestDrops{0};
void publisher(int ingestPort, uint64_t bitrate, int upS) {
    std::mt19937 rnd(12345);
    LiveRelay::TsGenerator generator(bitrate);
    const auto period = std::chrono::microseconds(1000000 / LiveRelay::TsGenerator::kFps);
    while (!g_stopPublisher) {
        const int fd = connectTo(ingestPort);
        if (fd < 0) {
            sleepFor(1);
            continue;
        }
        const auto up = Clock::now() + std::chrono::seconds(upS / 2 + static_cast<int>(rnd() % static_cast<unsigned>(upS)));
        auto next = Clock::now();
        bool ok = true;
        while (!g_stopPublisher && ok && !(Clock::now() >= up && generator.nextIsKey())) {
            const std::vector<uint8_t> frame = generator.nextFrame();
            ok = QuorixTest::WriteAll(fd, frame.data(), frame.size());
            next += period;
            std::this_thread::sleep_until(next);
        }
        close(fd);
        if (g_stopPublisher)
            break;
        ++g_ingestDrops;
        const auto back = Clock::now() + std::chrono::seconds(2 + rnd() % 5);
        while (!g_stopPublisher && Clock::now() < back)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// ---- the relay process -------------------------------------------------

struct Relay {
    pid_t pid = -1;
    int in = -1;  // its standard input
    int out = -1; // its standard output
    std::mutex lock;
    std::vector<std::string> lines; // "relay: ..." lines not taken yet
    std::thread reader;
    int http = 0, tcp = 0, ingest = 0;
};

int numberAfter(const std::string& line, const std::string& key) {
    const size_t at = line.find(key);
    return at == std::string::npos ? -1 : std::atoi(line.c_str() + at + key.size());
}

long long figure(const std::string& line, const std::string& key) {
    const size_t at = line.find(key);
    return at == std::string::npos ? -1 : std::atoll(line.c_str() + at + key.size());
}

bool startRelay(Relay& r, const std::string& path, double sendTimeoutS, const std::string& logPath) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0)
        return false;
    const std::string timeout = std::to_string(static_cast<int>(sendTimeoutS * 1000));
    r.pid = fork();
    if (r.pid == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        const int devnull = open("/dev/null", O_WRONLY);
        dup2(devnull, 2);
        execl(path.c_str(), path.c_str(), "--http-port", "0", "--tcp-port", "0", "--ingest-tcp", "0",
              "--send-timeout-ms", timeout.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    close(in[0]);
    close(out[1]);
    r.in = in[1];
    r.out = out[0];
    r.reader = std::thread([&r, logPath] {
        FILE* log = logPath.empty() ? nullptr : std::fopen(logPath.c_str(), "w");
        std::string partial;
        char buf[65536];
        for (;;) {
            const ssize_t n = read(r.out, buf, sizeof buf);
            if (n <= 0)
                break;
            partial.append(buf, static_cast<size_t>(n));
            if (log)
                std::fwrite(buf, 1, static_cast<size_t>(n), log);
            size_t eol;
            while ((eol = partial.find('\n')) != std::string::npos) {
                std::string line = partial.substr(0, eol);
                partial.erase(0, eol + 1);
                // Only what the soak reads: ports and stats.
                if (line.find("relay: stats:") == 0 || line.find("relay: serving") == 0 ||
                    line.find("relay: source:") == 0) {
                    std::lock_guard<std::mutex> l(r.lock);
                    r.lines.push_back(line);
                }
            }
        }
        if (log)
            std::fclose(log);
    });
    const auto end = Clock::now() + std::chrono::seconds(30);
    while (Clock::now() < end && (!r.http || !r.tcp || !r.ingest)) {
        {
            std::lock_guard<std::mutex> l(r.lock);
            for (const std::string& line : r.lines) {
                if (numberAfter(line, "http://127.0.0.1:") > 0)
                    r.http = numberAfter(line, "http://127.0.0.1:");
                if (numberAfter(line, "raw TCP on 127.0.0.1:") > 0)
                    r.tcp = numberAfter(line, "raw TCP on 127.0.0.1:");
                if (numberAfter(line, "pushed to TCP port ") > 0)
                    r.ingest = numberAfter(line, "pushed to TCP port ");
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return r.http && r.tcp && r.ingest;
}

// A fresh "stats" line, or empty.
std::string relayStats(Relay& r) {
    {
        std::lock_guard<std::mutex> l(r.lock);
        r.lines.clear();
    }
    if (write(r.in, "stats\n", 6) != 6)
        return std::string();
    const auto end = Clock::now() + std::chrono::seconds(10);
    while (Clock::now() < end) {
        {
            std::lock_guard<std::mutex> l(r.lock);
            for (const std::string& line : r.lines)
                if (line.find("relay: stats:") == 0)
                    return line;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return std::string();
}

long procStatus(pid_t pid, const char* key) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.compare(0, strlen(key), key) == 0)
            return std::atol(line.c_str() + strlen(key));
    return -1;
}

long descriptors(pid_t pid) {
    DIR* d = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
    if (!d)
        return -1;
    long n = 0;
    while (dirent* e = readdir(d))
        n += e->d_name[0] != '.';
    closedir(d);
    return n;
}

struct Sample {
    double minutes;
    long rssKiB, threads, fds;
    long long clients, bytesOut, drops, left, ccErrors;
};

Sample sample(Relay& r, Clock::time_point start) {
    const std::string stats = relayStats(r);
    return {std::chrono::duration<double>(Clock::now() - start).count() / 60, procStatus(r.pid, "VmRSS:"),
            procStatus(r.pid, "Threads:"), descriptors(r.pid), figure(stats, "clients "), figure(stats, "bytes out "),
            figure(stats, "drops "), figure(stats, "left "), figure(stats, "continuity errors ")};
}

double meanOf(const std::vector<Sample>& s, size_t from, size_t to, long Sample::*field) {
    double sum = 0;
    for (size_t i = from; i < to; ++i)
        sum += static_cast<double>(s[i].*field);
    return to > from ? sum / static_cast<double>(to - from) : 0;
}

} // namespace

int main(int argc, char** argv) {
    const std::string relayPath = bench::option(argc, argv, "--relay", "");
    const double minutes = std::atof(bench::option(argc, argv, "--minutes", "60").c_str());
    const int clients = std::atoi(bench::option(argc, argv, "--clients", "200").c_str());
    const int stalled = std::atoi(bench::option(argc, argv, "--stalled", "20").c_str());
    const uint64_t bitrate = std::strtoull(bench::option(argc, argv, "--bitrate", "1000000").c_str(), nullptr, 10);
    const double sampleS = std::atof(bench::option(argc, argv, "--sample-s", "10").c_str());
    const double warmupMin =
        std::atof(bench::option(argc, argv, "--warmup-min", std::to_string(std::min(5.0, minutes / 4)).c_str()).c_str());
    const std::string tsv = bench::option(argc, argv, "--tsv", "");
    const int upS = std::max(2, std::atoi(bench::option(argc, argv, "--ingest-up-s", "90").c_str()));
    const double sendTimeoutS = 2;
    if (relayPath.empty() || minutes <= 0 || clients < 1 || bitrate < LiveRelay::TsGenerator::kMinBitrate) {
        std::fprintf(stderr, "usage: relay_soak --relay PATH [--minutes M] [--clients N] [--stalled K] [--bitrate B] "
                             "[--sample-s S] [--warmup-min W] [--ingest-up-s U] [--tsv FILE]\n");
        return 2;
    }
    std::signal(SIGPIPE, SIG_IGN);
    QuorixTest::RaiseFdLimit(1L << 20);

    Relay relay;
    if (!startRelay(relay, relayPath, sendTimeoutS, bench::option(argc, argv, "--relay-log", ""))) {
        std::fprintf(stderr, "soak: the relay did not start\n");
        return 1;
    }
    const auto start = Clock::now();
    std::thread pub(publisher, relay.ingest, bitrate, upS);
    sleepFor(3); // the stream is there before the baseline is taken
    const Sample baseline = sample(relay, start);
    std::printf("soak: %.0f min, %d clients, %d stalled readers, %llu bit/s; baseline RSS %ld KiB, %ld threads, "
                "%ld descriptors\n",
                minutes, clients, stalled, static_cast<unsigned long long>(bitrate), baseline.rssKiB, baseline.threads,
                baseline.fds);
    std::printf("%6s %9s %7s %5s %7s %9s %8s %7s %6s %6s\n", "min", "rss_kib", "threads", "fds", "clients", "sessions",
                "gbytes", "drops", "errors", "ingest");
    std::fflush(stdout);

    std::vector<std::thread> threads;
    for (int i = 0; i < clients; ++i)
        threads.emplace_back(client, i, relay.http, relay.tcp);
    for (int i = 0; i < stalled; ++i)
        threads.emplace_back(stalledReader, i, relay.tcp);

    FILE* out = tsv.empty() ? nullptr : std::fopen(tsv.c_str(), "w");
    if (out)
        std::fprintf(out, "min\trss_kib\tthreads\tfds\tclients\tbytes_out\tdrops\tleft\tsessions\terrors\n");
    std::vector<Sample> samples;
    const auto end = start + std::chrono::duration<double>(minutes * 60);
    auto nextSample = Clock::now() + std::chrono::duration<double>(sampleS);
    while (Clock::now() < end) {
        std::this_thread::sleep_until(std::min(nextSample, end));
        if (Clock::now() < nextSample)
            continue;
        nextSample += std::chrono::duration<double>(sampleS);
        const Sample s = sample(relay, start);
        samples.push_back(s);
        std::printf("%6.1f %9ld %7ld %5ld %7lld %9llu %8.2f %7lld %6llu %6llu\n", s.minutes, s.rssKiB, s.threads,
                    s.fds, s.clients, static_cast<unsigned long long>(g_totals.sessions.load()),
                    static_cast<double>(g_totals.bytes.load()) / 1e9, s.drops,
                    static_cast<unsigned long long>(g_totals.errors()),
                    static_cast<unsigned long long>(g_ingestDrops.load()));
        std::fflush(stdout);
        if (out) {
            std::fprintf(out, "%.2f\t%ld\t%ld\t%ld\t%lld\t%lld\t%lld\t%lld\t%llu\t%llu\n", s.minutes, s.rssKiB,
                         s.threads, s.fds, s.clients, s.bytesOut, s.drops, s.left,
                         static_cast<unsigned long long>(g_totals.sessions.load()),
                         static_cast<unsigned long long>(g_totals.errors()));
            std::fflush(out);
        }
    }
    g_stop = true;
    for (std::thread& t : threads)
        t.join();

    // Every client gone: the relay must come back to where it started.
    Sample last{};
    const auto settle = Clock::now() + std::chrono::seconds(30);
    do {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        last = sample(relay, start);
    } while (Clock::now() < settle && (last.clients != 0 || last.fds > baseline.fds));
    g_stopPublisher = true;
    pub.join();

    // Flat after the warm-up: first and last quarter of the later samples.
    size_t from = 0;
    while (from < samples.size() && samples[from].minutes < warmupMin)
        ++from;
    const size_t n = samples.size() - from;
    const size_t q = std::max<size_t>(1, n / 4);
    const double rss0 = meanOf(samples, from, from + q, &Sample::rssKiB);
    const double rss1 = meanOf(samples, samples.size() - q, samples.size(), &Sample::rssKiB);
    const double fds0 = meanOf(samples, from, from + q, &Sample::fds);
    const double fds1 = meanOf(samples, samples.size() - q, samples.size(), &Sample::fds);
    const bool enough = n >= 4;
    const bool rssFlat = enough && rss1 <= rss0 * 1.05 && rss1 >= rss0 * 0.95;
    const bool fdsFlat = enough && fds1 <= fds0 * 1.05 && fds1 >= fds0 * 0.95;
    const bool back = last.clients == 0 && last.fds <= baseline.fds && last.threads == baseline.threads;

    std::printf("\nsoak: %llu sessions (%llu closes, %llu resets, %llu left before a key frame came), %.2f GB checked\n",
                static_cast<unsigned long long>(g_totals.sessions.load()),
                static_cast<unsigned long long>(g_totals.closes.load()),
                static_cast<unsigned long long>(g_totals.resets.load()),
                static_cast<unsigned long long>(g_totals.empty.load()), static_cast<double>(g_totals.bytes) / 1e9);
    std::printf("soak: errors: sync %llu, continuity %llu, bad start %llu, bad head %llu, connect %llu, cut off %llu; "
                "stalled readers dropped %llu, resumed %llu; relay input continuity errors %lld; ingest drops %llu\n",
                static_cast<unsigned long long>(g_totals.syncErrors.load()),
                static_cast<unsigned long long>(g_totals.ccErrors.load()),
                static_cast<unsigned long long>(g_totals.badStarts.load()),
                static_cast<unsigned long long>(g_totals.badHeads.load()),
                static_cast<unsigned long long>(g_totals.connectFailures.load()),
                static_cast<unsigned long long>(g_totals.cutOff.load()),
                static_cast<unsigned long long>(g_totals.stalledDropped.load()),
                static_cast<unsigned long long>(g_totals.stalledResumed.load()), last.ccErrors,
                static_cast<unsigned long long>(g_ingestDrops.load()));
    std::printf("soak: after warm-up (%.1f min): RSS %.0f -> %.0f KiB (%+.1f %%), descriptors %.0f -> %.0f (%+.1f %%)\n",
                warmupMin, rss0, rss1, rss0 > 0 ? (rss1 / rss0 - 1) * 100 : 0, fds0, fds1,
                fds0 > 0 ? (fds1 / fds0 - 1) * 100 : 0);
    std::printf("soak: end: clients %lld, descriptors %ld (start %ld), threads %ld (start %ld), RSS %ld KiB (start %ld)\n",
                last.clients, last.fds, baseline.fds, last.threads, baseline.threads, last.rssKiB, baseline.rssKiB);
    const bool pass = g_totals.errors() == 0 && last.ccErrors == 0 && rssFlat && fdsFlat && back;
    std::printf("soak: %s\n", pass ? "PASS" : "FAIL");
    if (out)
        std::fclose(out);

    kill(relay.pid, SIGTERM);
    int status = 0;
    waitpid(relay.pid, &status, 0);
    close(relay.in);
    relay.reader.join();
    close(relay.out);
    return pass ? 0 : 1;
}
