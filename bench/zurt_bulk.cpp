// One-way bulk throughput of the reliable-UDP transport: one CZurtStream pair
// on loopback, both ends driven by reactor handlers (the sender writes on
// write readiness, the receiver reads and checks on read readiness), against
// libsrt's own srt-file-transmit moving a file of the same size between two
// processes over the same loopback, alternating in one run.
//
//   bench_zurt_bulk [--quick] [--mib N] [--reps R] [--tool PATH]
//                   [--sndbuf BYTES] [--rcvbuf BYTES] [--fc PACKETS]

#include <Quorix/CNetHandler.h>
#include <Quorix/CNetThread.h>
#include <Quorix/CSockAddrIPv4.h>
#include <Quorix/CZurtAcceptor.h>
#include <Quorix/CZurtStream.h>
#include <Quorix/Types.h>

#include <Darazad/Ostra/Log.h>

#include "support/UdpPort.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

// Times the same number of bytes over loopback through an in-process stream pair, at default and
// at enlarged settings, and through an external program, then prints median rates side by side. A
// stream run builds a thread pool, lets one Bulk object send and check a repeating pattern from
// its callbacks while the calling thread sleeps on a Done, and tears everything down before the
// next run starts. A tool run spawns two child processes and times them from outside. Every run
// reports failure as a negative time, which the median, the table and the exit code rely on.
extern char** environ;

using namespace Darazad::Quorix;
using Clock = std::chrono::steady_clock;

namespace {

struct Settings {
    size_t bytes = size_t(256) << 20;
    int reps = 3;
    std::string tool = "/usr/bin/srt-file-transmit";
    unsigned sndbuf = 0, rcvbuf = 0, fc = 0; // 0: the transport's default
};

// The payload: a pattern longer than any one read, so that a shifted or
// repeated piece does not compare equal.
constexpr size_t kPattern = (1u << 20) + 4093;

// Built once, on the first call; later calls return the same vector. Sender, checker and file
// writer all use it, so the byte expected at stream position i is the one at i % kPattern.
const std::vector<char>& pattern() {
    static const std::vector<char> p = [] {
        std::vector<char> v(kPattern);
        // The seed must not be zero: shifts and xors of zero stay zero, and the pattern would be
        // constant.
        uint32_t x = 2463534242u;
        for (char& c : v) {
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            c = static_cast<char>(x);
        }
        return v;
    }();
    return p;
}

class Done {
public:
    // The flag is set under the lock, so a Wait that begins after Set still returns at once. A
    // second Set would overwrite the result, which is why callers claim m_finished first.
    void Set(bool ok) {
        std::lock_guard<std::mutex> l(m_lock);
        m_done = true;
        m_ok = ok;
        m_cv.notify_all();
    }
    // False means either that the limit passed or that Set reported failure. The predicate also
    // absorbs spurious wakeups.
    bool Wait(std::chrono::seconds limit) {
        std::unique_lock<std::mutex> l(m_lock);
        return m_cv.wait_for(l, limit, [&] { return m_done; }) && m_ok;
    }

private:
    std::mutex m_lock;
    std::condition_variable m_cv;
    bool m_done = false, m_ok = false;
};

// Both ends in one handler: the acceptor and the accepted stream read, the
// connecting stream writes. Callbacks of one socket never overlap.
class Bulk : public CNetHandler {
public:
    explicit Bulk(const Settings& s) : m_s(s) {}

    bool Start() {
        // A zero setting short-circuits its call and leaves the default in place. The options are
        // applied before Open here, and before Connect for the sender below. Port 0 lets the
        // system choose, so the real port is read back afterwards.
        if ((m_s.sndbuf && m_acceptor.SetSockSendBuf(m_s.sndbuf) != 0) ||
            (m_s.rcvbuf && m_acceptor.SetSockRecvBuf(m_s.rcvbuf) != 0) ||
            (m_s.fc && m_acceptor.SetFlowWindow(m_s.fc) != 0) ||
            m_acceptor.Open(CSockAddrIPv4("127.0.0.1", 0)) != 0)
            return false;
        CSockAddrIPv4 bound;
        m_acceptor.GetLocalAddr(&bound);
        if (RegisterSock(m_acceptor, MASK_READ, 0) != 0)
            return false;
        if ((m_s.sndbuf && m_sender.SetSockSendBuf(m_s.sndbuf) != 0) ||
            (m_s.rcvbuf && m_sender.SetSockRecvBuf(m_s.rcvbuf) != 0) ||
            (m_s.fc && m_sender.SetFlowWindow(m_s.fc) != 0))
            return false;
        // Taken before Connect, so the time for setting up the connection is part of the result.
        m_start = Clock::now();
        return m_sender.Connect(CSockAddrIPv4("127.0.0.1", bound.GetPort()), nullptr) == 0 &&
               RegisterSock(m_sender, MASK_WRITE, 0) == 0;
    }
    // Seconds from Connect to the last byte checked; negative on failure.
    double Wait() {
        const bool ok = m_done.Wait(std::chrono::seconds(300));
        // m_end is written before m_done.Set, and the lock inside Done makes that write visible
        // here. After a failure it may never have been written, so it is not read.
        return ok ? std::chrono::duration<double>(m_end - m_start).count() : -1;
    }
    void Stop() {
        RemoveSock(m_acceptor);
        RemoveSock(m_sender);
        // The receiver has a handle only once a connection was accepted.
        if (m_receiver.GetHandle() != -1)
            RemoveSock(m_receiver);
        Close();
    }
    // Only signals, and does not delete the object: runOurs owns it and must keep it alive until
    // this has run.
    int handle_close(CNetHandler*) override {
        m_closed.Set(true);
        return 0;
    }
    void WaitClosed() { m_closed.Wait(std::chrono::seconds(60)); }

    int handle_input(int fd) override {
        if (fd == m_acceptor.GetHandle()) {
            // One connection is all a run needs. Once the receiver has a handle, further events on
            // the acceptor accept nothing.
            if (m_receiver.GetHandle() == -1 && m_acceptor.Accept(m_receiver, nullptr) == 0)
                RegisterSock(m_receiver, MASK_READ, 0);
            return 0;
        }
        // The sender is registered for writing only, so any other descriptor here is the receiver.
        receive();
        return 0;
    }
    int handle_output(int) override {
        send();
        return 0;
    }
    int handle_exception(int fd) override {
        // The exchange lets only the first outcome count, so an exception raised after the last
        // byte was checked cannot turn a success into a failure.
        if (!m_finished.exchange(true))
            m_done.Set(false);
        return 0;
    }

private:
    // Sends until the stream takes no more. m_sent keeps the position, so the next write event
    // resumes exactly where this one stopped.
    void send() {
        const std::vector<char>& p = pattern();
        while (m_sent < m_s.bytes) {
            const size_t at = m_sent % kPattern;
            // A piece ends at the pattern's end, at the load's end or at 1 MiB, whichever is
            // nearest. From the start, a full 1048576 bytes go first, then the remaining 4093 of
            // the pattern, then the position wraps to 0.
            const size_t n = std::min({kPattern - at, m_s.bytes - m_sent, size_t(1) << 20});
            const int w = m_sender.Send(p.data() + at, static_cast<unsigned int>(n), 0);
            // Zero means nothing was taken now and leaves the rest to a later write event; a
            // negative result ends the run.
            if (w <= 0) {
                if (w < 0 && !m_finished.exchange(true))
                    m_done.Set(false);
                return;
            }
            m_sent += static_cast<size_t>(w);
        }
        // Everything is handed over, so write events are no longer wanted. The stream itself stays
        // open until Stop, as the receiver may still be reading.
        UnregisterSock(m_sender, MASK_WRITE);
    }
    void receive() {
        const std::vector<char>& p = pattern();
        for (;;) {
            const int n = m_receiver.Recv(m_buf, sizeof m_buf, 0);
            if (n <= 0) {
                if (n < 0 && !m_finished.exchange(true))
                    m_done.Set(false);
                return;
            }
            // Check against the pattern, wrapping where it does.
            size_t off = 0;
            while (off < static_cast<size_t>(n)) {
                // A read may straddle the pattern's end. With m_received at 1000000 and n at
                // 262144, the first comparison covers 52669 bytes and the second covers 209475
                // from the pattern's start.
                const size_t at = (m_received + off) % kPattern;
                const size_t len = std::min(kPattern - at, static_cast<size_t>(n) - off);
                // A mismatch is only remembered; the transfer runs on and is reported as failed at
                // its end.
                if (std::memcmp(m_buf + off, p.data() + at, len) != 0)
                    m_bad = true;
                off += len;
            }
            m_received += static_cast<size_t>(n);
            if (m_received >= m_s.bytes) {
                m_end = Clock::now();
                // Receiving more than was sent also fails: the loop stops at or past the target,
                // but success needs the exact count.
                if (!m_finished.exchange(true))
                    m_done.Set(!m_bad && m_received == m_s.bytes);
                return;
            }
        }
    }

    const Settings m_s;
    CZurtAcceptor m_acceptor;
    CZurtStream m_sender, m_receiver;
    // Each counter belongs to one socket's callbacks, m_sent to the sender's and m_received to the
    // receiver's, so neither needs a lock even when two workers run at once.
    size_t m_sent = 0, m_received = 0;
    bool m_bad = false;
    char m_buf[256 * 1024];
    Clock::time_point m_start, m_end;
    // Shared by the callbacks of all the sockets, which may run on different workers, hence
    // atomic.
    std::atomic<bool> m_finished{false};
    Done m_done, m_closed;
};

// The order of teardown matters: sockets are removed, the close callback is awaited, the pool is
// destroyed, and only then does the return free the Bulk object those workers used.
double runOurs(const Settings& s) {
    CNetThread::CreateThreadPool(0x80000000u | 4u, false);
    auto bulk = std::make_unique<Bulk>(s);
    double secs = bulk->Start() ? bulk->Wait() : -1;
    bulk->Stop();
    bulk->WaitClosed();
    CNetThread::DestroyThreadPool();
    return secs;
}

// Returns the child's pid, or -1. The argv pointers borrow from args, which must stay unchanged
// until posix_spawn returns. The first argument is used as a path, with no search through PATH.
pid_t spawn(const std::vector<std::string>& args) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // Output and errors of the child are discarded so that they do not mix with the result table.
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char*> argv;
    for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0)
        pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    return pid;
}

// Waits for the child and reaps it. The pid test comes first because waitpid would take spawn's -1
// to mean any child.
bool exitedWell(pid_t pid) {
    int status = 0;
    return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The tool's file moves from one process to the other: seconds from starting
// the sender to the receiver's exit (the file written and closed); negative
// on failure. Both files live in memory (/dev/shm).
double runTool(const Settings& s, const std::string& dir) {
    const std::string in = dir + "/bulk.in", outDir = dir + "/out/";
    const unsigned short port = QuorixTest::FreeUdpPort();
    const pid_t receiver = spawn({s.tool, "-q", "srt://:" + std::to_string(port) + "?mode=listener", "file://" + outDir});
    // Gives the listener about five seconds to take its port before the sender starts. This wait
    // lies outside the measured time.
    for (int i = 0; i < 5000 && !QuorixTest::UdpPortTaken(port); ++i)
        usleep(1000);
    const Clock::time_point start = Clock::now();
    const pid_t sender = spawn({s.tool, "-q", "file://" + in, "srt://127.0.0.1:" + std::to_string(port)});
    const bool ok = exitedWell(receiver);
    const double secs = std::chrono::duration<double>(Clock::now() - start).count();
    // Reaps the sender after the clock has stopped; its status does not affect the result.
    exitedWell(sender);
    struct stat st{};
    // Only the size of the received file is compared, not its content.
    const bool whole = stat((outDir + "bulk.in").c_str(), &st) == 0 && static_cast<size_t>(st.st_size) == s.bytes;
    unlink((outDir + "bulk.in").c_str());
    return ok && whole ? secs : -1;
}

bool writeInput(const Settings& s, const std::string& dir) {
    mkdir((dir + "/out").c_str(), 0700);
    FILE* f = std::fopen((dir + "/bulk.in").c_str(), "wb");
    if (!f)
        return false;
    const std::vector<char>& p = pattern();
    for (size_t off = 0; off < s.bytes;) {
        // Each piece starts at the pattern's beginning, so the file holds the same bytes the
        // streams send. For 256 MiB that is 255 whole patterns and a last piece of 4861 bytes.
        const size_t n = std::min(kPattern, s.bytes - off);
        std::fwrite(p.data(), 1, n, f);
        off += n;
    }
    return std::fclose(f) == 0;
}

// Takes a copy, since it sorts. An even count yields the upper middle value, and an empty list
// yields -1. Failures sort first: {-1, 0.9, 1.0} gives 0.9, while two failures out of three give
// -1.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? -1 : v[v.size() / 2];
}

std::string settingsText(const Settings& s) {
    auto one = [](unsigned v, const char* unit) { return v ? std::to_string(v) + unit : std::string("default"); };
    return "sndbuf " + one(s.sndbuf, " B") + ", rcvbuf " + one(s.rcvbuf, " B") + ", fc " + one(s.fc, " pkts");
}

} // namespace

int main(int argc, char** argv) {
    Settings s;
    // The buffer and window options change only this set; s keeps zeros there, so its row shows
    // the transport's defaults.
    Settings tuned;
    tuned.sndbuf = 64u << 20;
    tuned.rcvbuf = 64u << 20;
    tuned.fc = 65536;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const char* v = i + 1 < argc ? argv[i + 1] : nullptr;
        if (a == "--quick") {
            s.bytes = size_t(64) << 20;
            s.reps = 1;
        } else if (a == "--mib" && v) {
            s.bytes = static_cast<size_t>(std::atoll(v)) << 20;
            ++i;
        } else if (a == "--reps" && v) {
            // At least one repetition, so the stream medians never see an empty list.
            s.reps = std::max(1, std::atoi(v));
            ++i;
        } else if (a == "--tool" && v) {
            s.tool = v;
            ++i;
        } else if ((a == "--sndbuf" || a == "--rcvbuf" || a == "--fc") && v) {
            unsigned& field = a == "--sndbuf" ? tuned.sndbuf : a == "--rcvbuf" ? tuned.rcvbuf : tuned.fc;
            field = static_cast<unsigned>(std::strtoul(v, nullptr, 10));
            ++i;
        } else {
            std::fprintf(stderr, "usage: %s [--quick] [--mib N] [--reps R] [--tool PATH] [--sndbuf B] [--rcvbuf B] "
                                 "[--fc PACKETS]\n", argv[0]);
            return 2;
        }
    }
    tuned.bytes = s.bytes;
    tuned.reps = s.reps;
    tuned.tool = s.tool;
    Darazad::Ostra::setLogLevel(Darazad::Ostra::LOG_ERROR); // would-block sends are logged at Warn

    char dirTemplate[] = "/dev/shm/zurt_bulk.XXXXXX";
    const bool haveTool = access(s.tool.c_str(), X_OK) == 0;
    // mkdtemp fills in the template in place and dir points into it, so the array must live as
    // long as dir is used.
    const char* dir = haveTool ? mkdtemp(dirTemplate) : nullptr;
    if (haveTool && (!dir || !writeInput(s, dir))) {
        std::fprintf(stderr, "cannot write the tool's input file under /dev/shm\n");
        return 1;
    }
    std::vector<double> ours, oursTuned, tool;
    for (int r = 0; r < s.reps; ++r) {
        ours.push_back(runOurs(s));
        oursTuned.push_back(runOurs(tuned));
        if (haveTool)
            tool.push_back(runTool(s, dir));
    }
    // rmdir removes only empty directories, so the output directory and the input file go before
    // their parent.
    if (dir) {
        rmdir((std::string(dir) + "/out").c_str());
        unlink((std::string(dir) + "/bulk.in").c_str());
        rmdir(dir);
    }

    // Decimal megabytes, unlike the MiB in the heading: 256 MiB is 268.4 MB, and in half a second
    // that makes 536.9 MB/s.
    const double mb = static_cast<double>(s.bytes) / 1e6;
    auto rate = [&](double secs) { return secs > 0 ? mb / secs : 0.0; };
    const double toolRate = rate(median(tool));
    std::printf("one-way bulk, %zu MiB on loopback, median of %d\n", s.bytes >> 20, s.reps);
    std::printf("%-36s %8s %9s %10s  %s\n", "sender -> receiver", "seconds", "MB/s", "vs tool", "settings");
    auto row = [&](const char* name, const std::vector<double>& v, const std::string& settings) {
        const double secs = median(v);
        if (secs <= 0) {
            std::printf("%-36s %8s %9s %10s  %s\n", name, "failed", "-", "-", settings.c_str());
            return;
        }
        // Cuts the six-decimal text to four characters, so 1.234567 prints as 1.23.
        const std::string ratio = toolRate > 0 ? std::to_string(rate(secs) / toolRate).substr(0, 4) : "-";
        std::printf("%-36s %8.2f %9.1f %10s  %s\n", name, secs, rate(secs), ratio.c_str(), settings.c_str());
    };
    row("CZurtStream pair, reactor", ours, settingsText(s));
    row("CZurtStream pair, large buffers", oursTuned, settingsText(tuned));
    if (haveTool)
        row("srt-file-transmit file -> file", tool, "its defaults");
    else
        std::printf("skip: %s is not installed (Debian package srt-tools)\n", s.tool.c_str());
    // A tool that is not installed does not count as a failure.
    const bool failed = median(ours) <= 0 || median(oursTuned) <= 0 || (haveTool && median(tool) <= 0);
    return failed ? 1 : 0;
}
