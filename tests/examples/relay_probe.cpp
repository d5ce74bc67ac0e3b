// Hostile and ordinary clients of the live relay, one scenario per command;
// the scripts beside this file start the relay and run them.
//
//   relay_probe slow HTTP_PORT TCP_PORT COUNT ADDRESSES TIMEOUT_MS MAX_PENDING
//   relay_probe publishers INGEST_PORT HTTP_PORT first-wins|last-wins TIMEOUT_MS RELAY_LOG
//   relay_probe leave HTTP_PORT TCP_PORT COUNT GO_FILE
//   relay_probe notfound HTTP_PORT
//
// Prints "ok: ..." or "FAILED: ..." per check; exits 1 when a check failed.
#include "TsGenerator.h"
#include "support/Loopback.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

using Clock = std::chrono::steady_clock;
using QuorixTest::ConnectLoopback;
using QuorixTest::ConnectLoopbackFrom;
using QuorixTest::WriteAll;

namespace {

int g_failed = 0;

void check(bool ok, const char* format, ...) __attribute__((format(printf, 2, 3)));
void check(bool ok, const char* format, ...) {
    char text[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    std::printf("%s: %s\n", ok ? "ok" : "FAILED", text);
    std::fflush(stdout);
    if (!ok)
        ++g_failed;
}

long msSince(Clock::time_point t) {
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count());
}

// Polls `done` until it holds or `timeoutMs` passes.
bool waitFor(const std::function<bool()>& done, long timeoutMs) {
    const auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!done()) {
        if (Clock::now() >= end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// True once the peer has closed or reset `fd`; never waits. Data that
// arrives is read and dropped.
bool peerGone(int fd) {
    char buf[4096];
    for (;;) {
        const ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n == 0)
            return true;
        if (n < 0)
            return errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
    }
}

std::string sourceAddress(int i) {
    return "127.0.0." + std::to_string(10 + i);
}

// Reads the live stream from `fd` (after the response head when `http`)
// until `want` bytes of it came or `timeoutMs` passed. The bytes of stream
// received; -1 when the stream does not start with a TS sync byte.
long readStream(int fd, bool http, long want, long timeoutMs) {
    const auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
    std::string head;
    bool inBody = !http;
    long got = 0;
    char buf[65536];
    while (got < want) {
        const long left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
        if (left <= 0)
            break;
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left)) <= 0)
            continue;
        const ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0)
            break;
        size_t at = 0;
        if (!inBody) {
            head.append(buf, static_cast<size_t>(n));
            const size_t e = head.find("\r\n\r\n");
            if (e == std::string::npos)
                continue;
            if (head.compare(0, 15, "HTTP/1.1 200 OK") != 0)
                return -1;
            inBody = true;
            const std::string rest = head.substr(e + 4);
            if (!rest.empty() && static_cast<uint8_t>(rest[0]) != 0x47)
                return -1;
            got = static_cast<long>(rest.size());
            continue;
        }
        if (got == 0 && static_cast<uint8_t>(buf[at]) != 0x47)
            return -1;
        got += n;
    }
    return got;
}

const char kStreamRequest[] = "GET /live.ts HTTP/1.1\r\nHost: relay\r\n\r\n";

// ---- slow clients ------------------------------------------------------

// COUNT connections to the HTTP port, spread over ADDRESSES source
// addresses, each sending its request head a byte at a time and never
// finishing it; a quarter as many raw TCP clients that never read, with
// small receive buffers. Meanwhile a good HTTP client and a good raw TCP
// client must get the stream, and every slow HTTP connection must be closed
// by the relay within the request deadline (plus room for a loaded machine),
// however steadily it trickles.
int slowClients(int http, int tcp, int count, int addresses, long timeoutMs, long maxPending) {
    const int rawCount = count / 4;
    QuorixTest::RaiseFdLimit(count + rawCount + 256);
    struct Slow {
        int fd;
        Clock::time_point opened;
        long lived = -1; // ms until the relay closed it
        size_t sent = 1;
    };
    std::vector<Slow> slow;
    const std::string trickle = "GET /live.ts HTTP/1.1\r\nX-Pad: " + std::string(4096, 'a');
    for (int i = 0; i < count; ++i) {
        const int fd = ConnectLoopbackFrom(static_cast<unsigned short>(http), sourceAddress(i % addresses).c_str());
        if (fd < 0) {
            check(false, "slow connection %d of %d could not connect: %s", i, count, strerror(errno));
            return 1;
        }
        send(fd, trickle.data(), 1, MSG_NOSIGNAL);
        slow.push_back({fd, Clock::now()});
    }
    std::vector<int> stalled;
    for (int i = 0; i < rawCount; ++i) {
        const int fd =
            ConnectLoopbackFrom(static_cast<unsigned short>(tcp), sourceAddress(i % addresses).c_str(), 4096);
        if (fd >= 0)
            stalled.push_back(fd);
    }
    check(static_cast<int>(stalled.size()) == rawCount, "%d slow HTTP and %zu stalled raw TCP connections open",
          count, stalled.size());

    // Trickle a byte to every open slow connection each 300 ms, and note
    // when the relay closes one.
    std::atomic<bool> stop{false};
    std::atomic<long> open{count};
    std::thread watcher([&] {
        std::vector<pollfd> fds(slow.size());
        auto lastTrickle = Clock::now();
        while (!stop && open > 0) {
            for (size_t i = 0; i < slow.size(); ++i)
                fds[i] = {slow[i].lived < 0 ? slow[i].fd : -1, POLLIN, 0};
            poll(fds.data(), fds.size(), 100);
            for (size_t i = 0; i < slow.size(); ++i) {
                if (slow[i].lived < 0 && fds[i].revents && peerGone(slow[i].fd)) {
                    slow[i].lived = msSince(slow[i].opened);
                    --open;
                }
            }
            if (msSince(lastTrickle) >= 300) {
                lastTrickle = Clock::now();
                for (Slow& s : slow)
                    if (s.lived < 0 && s.sent < trickle.size())
                        s.sent += send(s.fd, trickle.data() + s.sent, 1, MSG_NOSIGNAL | MSG_DONTWAIT) == 1;
            }
        }
    });

    // The good clients come while the slow ones hold every place, from
    // addresses at their bound.
    long httpGot = 0, tcpGot = 0;
    std::thread goodHttp([&] {
        const int fd = ConnectLoopbackFrom(static_cast<unsigned short>(http), sourceAddress(0).c_str());
        if (fd >= 0 && WriteAll(fd, kStreamRequest, sizeof kStreamRequest - 1))
            httpGot = readStream(fd, true, 256 * 1024, 20000);
        if (fd >= 0)
            close(fd);
    });
    std::thread goodTcp([&] {
        const int fd = ConnectLoopbackFrom(static_cast<unsigned short>(tcp), sourceAddress(1).c_str());
        if (fd >= 0)
            tcpGot = readStream(fd, false, 256 * 1024, 20000);
        if (fd >= 0)
            close(fd);
    });
    goodHttp.join();
    goodTcp.join();
    const long openAfterGood = open;
    check(httpGot >= 256 * 1024, "a good HTTP client gets the stream among %d slow connections (%ld bytes)", count,
          httpGot);
    check(tcpGot >= 256 * 1024, "a good raw TCP client gets the stream meanwhile (%ld bytes)", tcpGot);
    check(openAfterGood <= maxPending, "the relay holds at most %ld connections without a request (%ld open)",
          maxPending, openAfterGood);

    const long limit = timeoutMs + 5000;
    waitFor([&] { return open == 0; }, limit + 5000);
    stop = true;
    watcher.join();
    long longest = 0, unclosed = 0;
    for (const Slow& s : slow) {
        if (s.lived < 0)
            ++unclosed;
        longest = std::max(longest, s.lived);
    }
    check(unclosed == 0 && longest <= limit,
          "every trickling connection is closed within the request deadline of %ld ms (longest %ld ms, %ld left open)",
          timeoutMs, longest, unclosed);
    for (const Slow& s : slow)
        close(s.fd);
    for (int fd : stalled)
        close(fd);
    return g_failed ? 1 : 0;
}

// ---- publishers --------------------------------------------------------

// Whether a line of the relay's log holds `text` and `also`.
bool logHas(const std::string& path, const std::string& text, const std::string& also = std::string()) {
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line))
        if (line.find(text) != std::string::npos && line.find(also) != std::string::npos)
            return true;
    return false;
}

std::string localPeer(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
}

// One publisher on its own thread: a valid stream at 25 frames a second
// (until told to fall silent), nothing at all, or bytes that are no TS.
class Publisher {
public:
    enum Kind { Valid, Idle, Garbage };

    Publisher(int port, Kind kind) : m_kind(kind), m_fd(ConnectLoopback(static_cast<unsigned short>(port))) {
        m_peer = m_fd >= 0 ? localPeer(m_fd) : "?";
        m_thread = std::thread([this] { run(); });
    }
    ~Publisher() {
        m_stop = true;
        m_thread.join();
        if (m_fd >= 0)
            close(m_fd);
    }

    const std::string& peer() const { return m_peer; }
    bool closed() const { return m_closed; }
    long closedAfterMs() const { return m_closedAfter; }
    void fallSilent() { m_silent = true; }

private:
    void run() {
        LiveRelay::TsGenerator generator(1000000);
        const std::string garbage(4096, 'x');
        while (!m_stop && m_fd >= 0) {
            if (m_kind == Valid && !m_silent) {
                const std::vector<uint8_t> frame = generator.nextFrame();
                if (!WriteAll(m_fd, frame.data(), frame.size()))
                    break;
            } else if (m_kind == Garbage && !WriteAll(m_fd, garbage.data(), garbage.size())) {
                break;
            }
            pollfd p{m_fd, POLLIN, 0};
            if (poll(&p, 1, 1000 / LiveRelay::TsGenerator::kFps) > 0 && peerGone(m_fd))
                break;
        }
        if (!m_stop) {
            m_closedAfter = msSince(m_start);
            m_closed = true;
        }
    }

    const Kind m_kind;
    const int m_fd;
    std::string m_peer;
    const Clock::time_point m_start = Clock::now();
    std::atomic<bool> m_stop{false}, m_silent{false}, m_closed{false};
    std::atomic<long> m_closedAfter{-1};
    std::thread m_thread;
};

// An HTTP client reading the stream all along, counting its bytes.
class Viewer {
public:
    explicit Viewer(int port) : m_fd(ConnectLoopback(static_cast<unsigned short>(port))) {
        if (m_fd >= 0)
            WriteAll(m_fd, kStreamRequest, sizeof kStreamRequest - 1);
        m_thread = std::thread([this] {
            char buf[65536];
            while (!m_stop && m_fd >= 0) {
                pollfd p{m_fd, POLLIN, 0};
                if (poll(&p, 1, 50) <= 0)
                    continue;
                const ssize_t n = recv(m_fd, buf, sizeof buf, 0);
                if (n <= 0)
                    break;
                m_bytes += n;
            }
        });
    }
    ~Viewer() {
        m_stop = true;
        m_thread.join();
        if (m_fd >= 0)
            close(m_fd);
    }
    // True when at least `more` bytes arrive within `timeoutMs`.
    bool receives(long more, long timeoutMs) {
        const long from = m_bytes;
        return waitFor([&] { return m_bytes - from >= more; }, timeoutMs);
    }

private:
    const int m_fd;
    std::atomic<bool> m_stop{false};
    std::atomic<long> m_bytes{0};
    std::thread m_thread;
};

int publishers(int ingest, int http, bool lastWins, long timeoutMs, const std::string& log) {
    // The viewer comes once the stream is published, and stays while
    // publishers come and go (the stream waits for them).
    std::unique_ptr<Viewer> watching;
    const long kLogWaitMs = 10000;
    const long kCloseMs = 5000; // for the relay to act on a loaded machine
    const long kStreamBytes = 60000; // about half a second of the 1 Mbit/s stream
    auto connected = [&](const Publisher& p) {
        return waitFor([&] { return logHas(log, "publisher " + p.peer() + " connected"); }, kLogWaitMs);
    };
    auto gone = [&](const Publisher& p) {
        return waitFor([&] { return p.closed(); }, kCloseMs) &&
               waitFor([&] { return logHas(log, "publisher " + p.peer() + " ", "; waiting for the next"); }, kLogWaitMs);
    };
    // A publisher the test itself ends: wait until the relay has let it go,
    // so the next case starts on a free ingest.
    auto end = [&](std::unique_ptr<Publisher>& p) {
        const std::string peer = p->peer();
        p.reset();
        waitFor([&] { return logHas(log, "publisher " + peer + " disconnected"); }, kLogWaitMs);
    };

    {
        auto idle = std::make_unique<Publisher>(ingest, Publisher::Idle);
        check(connected(*idle), "an idle connection to the ingest is taken as the publisher");
        watching = std::make_unique<Viewer>(http);
        auto real = std::make_unique<Publisher>(ingest, Publisher::Valid);
        check(connected(*real) && gone(*idle), "a real publisher takes over from the idle one, which is closed");
        check(watching->receives(kStreamBytes, 10000), "the viewer gets the real publisher's stream");
        std::this_thread::sleep_for(std::chrono::milliseconds(timeoutMs + 500)); // past the timeout
        check(!real->closed() && watching->receives(kStreamBytes, 10000),
              "a publisher that keeps sending is kept past the timeout");
        end(real);
    }
    {
        auto first = std::make_unique<Publisher>(ingest, Publisher::Valid);
        check(connected(*first) && watching->receives(kStreamBytes, 10000), "a publisher streams");
        auto second = std::make_unique<Publisher>(ingest, Publisher::Valid);
        if (lastWins) {
            check(gone(*first) && !second->closed(), "last-wins: a second publisher takes over");
        } else {
            check(waitFor([&] { return second->closed(); }, kCloseMs) && !first->closed(),
                  "first-wins: a second publisher is refused while the first streams");
        }
        check(watching->receives(kStreamBytes, 10000), "the viewer keeps getting a stream");
        end(lastWins ? second : first);
    }
    {
        auto first = std::make_unique<Publisher>(ingest, Publisher::Valid);
        check(connected(*first) && watching->receives(kStreamBytes, 10000), "a publisher streams, then falls silent");
        first->fallSilent();
        std::this_thread::sleep_for(std::chrono::milliseconds(1500)); // silent for longer than a second
        auto second = std::make_unique<Publisher>(ingest, Publisher::Valid);
        check(connected(*second) && gone(*first) && watching->receives(kStreamBytes, 10000),
              "a new publisher takes over from the silent one");
        end(second);
    }
    // Nothing, or bytes that are no stream: dropped once the timeout
    // passes, not before.
    const struct {
        Publisher::Kind kind;
        const char* what;
    } dropped[] = {{Publisher::Idle, "a publisher that sends nothing"},
                   {Publisher::Garbage, "a publisher that sends bytes that are no TS"}};
    for (const auto& c : dropped) {
        Publisher p(ingest, c.kind);
        const bool in = connected(p);
        const bool out = waitFor([&] { return p.closed(); }, timeoutMs + kCloseMs);
        check(in && out && p.closedAfterMs() >= timeoutMs * 8 / 10,
              "%s is dropped after the %ld ms timeout (after %ld ms)", c.what, timeoutMs, p.closedAfterMs());
    }
    return g_failed ? 1 : 0;
}

// ---- clients leaving while no stream comes -----------------------------

int leave(int http, int tcp, int count, const std::string& goFile) {
    QuorixTest::RaiseFdLimit(count + 256);
    std::vector<int> fds;
    for (int i = 0; i < count; ++i) {
        const bool viaHttp = i % 2 == 0;
        const int fd = ConnectLoopback(static_cast<unsigned short>(viaHttp ? http : tcp));
        if (fd < 0) {
            check(false, "client %d could not connect", i);
            return 1;
        }
        if (viaHttp) {
            // Served once the response head is there.
            WriteAll(fd, kStreamRequest, sizeof kStreamRequest - 1);
            std::string head;
            char c;
            while (head.find("\r\n\r\n") == std::string::npos && QuorixTest::ReadExact(fd, &c, 1, 10000))
                head += c;
            if (head.compare(0, 15, "HTTP/1.1 200 OK") != 0) {
                check(false, "HTTP client %d got no stream response", i);
                return 1;
            }
        }
        fds.push_back(fd);
    }
    std::printf("joined %d\n", count);
    std::fflush(stdout);
    struct stat st;
    if (!waitFor([&] { return stat(goFile.c_str(), &st) == 0; }, 60000)) {
        check(false, "no go from the script");
        return 1;
    }
    // Half leave with a reset, half with an orderly close.
    for (size_t i = 0; i < fds.size(); ++i) {
        if (i % 4 < 2) {
            const linger reset{1, 0};
            setsockopt(fds[i], SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        }
        close(fds[i]);
    }
    std::printf("left %d\n", count);
    return 0;
}

// ---- the 404 page ------------------------------------------------------

int notFound(int http) {
    std::string nul = "/a";
    for (int i = 0; i < 2000; ++i)
        nul += std::string("\0b", 2) + "\x01q";
    const struct {
        const char* what;
        std::string path;
    } cases[] = {
        {"an 8 KB path with NUL bytes", nul},
        {"a path with markup and a terminal escape", "/<script>alert(1)</script>\x1b[2J"},
        {"a plain unknown path", "/unknown-stream-name"},
    };
    for (const auto& c : cases) {
        const int fd = ConnectLoopback(static_cast<unsigned short>(http));
        const std::string request = "GET " + c.path + " HTTP/1.1\r\nHost: relay\r\n\r\n";
        std::string response;
        if (fd >= 0 && WriteAll(fd, request.data(), request.size())) {
            char buf[4096];
            for (;;) {
                pollfd p{fd, POLLIN, 0};
                if (poll(&p, 1, 10000) <= 0)
                    break;
                const ssize_t n = recv(fd, buf, sizeof buf, 0);
                if (n <= 0)
                    break;
                response.append(buf, static_cast<size_t>(n));
            }
        }
        if (fd >= 0)
            close(fd);
        const std::string tail = c.path.substr(2);
        check(response.compare(0, 22, "HTTP/1.1 404 Not Found") == 0 && response.size() < 512 &&
                  response.find('\0') == std::string::npos && response.find(tail) == std::string::npos,
              "%s: 404 without the path (%zu bytes)", c.what, response.size());
    }
    return g_failed ? 1 : 0;
}

int number(const char* text) {
    return std::atoi(text);
}

} // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "slow" && argc == 8)
        return slowClients(number(argv[2]), number(argv[3]), number(argv[4]), number(argv[5]), number(argv[6]),
                           number(argv[7]));
    if (mode == "publishers" && argc == 7)
        return publishers(number(argv[2]), number(argv[3]), std::string(argv[4]) == "last-wins", number(argv[5]),
                          argv[6]);
    if (mode == "leave" && argc == 6)
        return leave(number(argv[2]), number(argv[3]), number(argv[4]), argv[5]);
    if (mode == "notfound" && argc == 3)
        return notFound(number(argv[2]));
    std::fprintf(stderr, "usage: see the head of relay_probe.cpp\n");
    return 2;
}
