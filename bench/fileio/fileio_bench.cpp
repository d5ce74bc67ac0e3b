// Sequential file I/O through CNFile from a reactor handler against plain
// buffered stdio on the same file system, in one run, with the reactor's
// dispatch latency probed all the while: a plain thread posts one message
// per millisecond to a handler of the same pool, which records the time from
// post to dispatch. It must stay flat while the disk works, because the
// handler that streams the file never waits for the disk.
//
// The file is written fresh each time (both sides end with every byte handed
// to the kernel: CNFile through Close and its device's close, stdio through
// fclose) and then read back; reads come from the page cache for both sides,
// as dropping it needs root.
//
// Calls of 1 MiB (more than the file's four buffers hold) and of 128 KiB
// (one buffer) are measured.
//
//   bench_fileio [--quick] [--size-mib N] [--chunk-kib K,...] [--reps R] [--dir DIR]
#include "../common/BenchUtil.h"

#include <Quorix/CDefaultStorDev.h>
#include <Quorix/CNFile.h>
#include <Quorix/CNetHandler.h>
#include <Quorix/CNetThread.h>
#include <Quorix/Types.h>

#include <Darazad/Ostra/Log.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

using namespace Darazad::Quorix;
using bench::nowNs;

namespace {

// main sets size once but rewrites chunk before each block of runs. The run functions take the
// struct by reference, so a new value reaches the next run without further plumbing.
struct Config {
    uint64_t size = 1024ull << 20;
    uint32_t chunk = 1u << 20; // bytes per call
    int reps = 3;
    std::string dir;
};

// One-shot signal between threads. m_done is set and stays set, so it doesn't matter whether Done
// or Wait comes first, and a new run needs a new latch.
class Latch {
public:
    void Done() {
        std::lock_guard<std::mutex> l(m_m);
        m_done = true;
        // Notifying with the mutex held keeps the waiter inside Wait until notify_all has
        // returned. The latches live on the stack of ours(), so a waiter that left sooner could
        // destroy the condition variable in use.
        m_cv.notify_all();
    }
    void Wait() {
        std::unique_lock<std::mutex> l(m_m);
        m_cv.wait(l, [&] { return m_done; });
    }

private:
    std::mutex m_m;
    std::condition_variable m_cv;
    bool m_done = false;
};

// Records post-to-dispatch latency of its messages into the current phase.
class Probe : public CNetHandler {
public:
    // The send time travels in the message itself as nanoseconds in a long, so probes still queued
    // need no bookkeeping here.
    void Ping() { Notify(GetID(), 1, static_cast<long>(nowNs())); }
    int handle_message(long, unsigned int, long attach) override {
        // Posted at 1,000,000 ns and dispatched at 1,012,500 ns gives 12,500 ns, which the final
        // table shows as 12.5 us.
        const uint64_t lat = static_cast<uint64_t>(nowNs() - attach);
        std::lock_guard<std::mutex> l(m_m);
        if (m_phase)
            m_phase->add(lat);
        return 0;
    }
    // Once this returns, no callback can still be adding to the previous histogram, as add runs
    // under the same lock. A probe counts for the phase set when it is dispatched, not when it was
    // posted, and with a null phase it is dropped.
    void SetPhase(bench::Histogram* h) {
        std::lock_guard<std::mutex> l(m_m);
        m_phase = h;
    }
    // The object deletes itself here, so it has to come from new and must not be touched after
    // Close was called on it.
    int handle_close(CNetHandler*) override {
        delete this;
        return 0;
    }

private:
    std::mutex m_m;
    bench::Histogram* m_phase = nullptr;
};

// The default device, telling when the file has closed it (every byte is
// then with the kernel).
class WatchedDevice : public CDefaultStorDev {
public:
    explicit WatchedDevice(Latch& closed) : m_closed(closed) {}
    void Close() override {
        // The reference is copied to a local first so that no member is read after the base Close,
        // whatever that call does to the object. Done comes last, since a waiter takes it to mean
        // that closing is over.
        Latch& l = m_closed;
        CDefaultStorDev::Close();
        l.Done();
    }

private:
    Latch& m_closed;
};

// Streams a file in or out from its message callbacks, going on at
// messages 6 and 7.
class Streamer : public CNetHandler {
public:
    Streamer(const Config& cfg, bool writing, Latch& done) : m_cfg(cfg), m_writing(writing), m_done(done), m_buf(cfg.chunk) {
        for (size_t i = 0; i < m_buf.size(); ++i)
            m_buf[i] = static_cast<char>(i * 131 + 7);
    }
    // Returns false when the open fails. In that case no transfer starts and the done latch is not
    // signalled, so the caller must not wait on it.
    bool Start(const std::string& path, Latch& closed) {
        m_file = CNFile::Open(GetID(), path.c_str(), m_writing ? "wb" : "rb", new WatchedDevice(closed));
        if (!m_file)
            return false;
        // Message 100 has no handling of its own. It gets the first transfer going inside
        // handle_message, so all file calls after the open are made from the handler.
        Notify(GetID(), 100, 0);
        return true;
    }
    int handle_message(long, unsigned int type, long) override {
        std::lock_guard<std::mutex> l(m_m);
        // An error does not return early: the call below then skips its transfer loop and goes
        // straight to finish, which releases the thread waiting in ours().
        if (type == MSG_FILE_ERROR)
            m_failed = true;
        // Messages may still come in after finish has closed the file; this test keeps them from
        // using m_file again.
        if (!m_finished)
            m_writing ? write_more() : read_more();
        return 0;
    }
    int handle_close(CNetHandler*) override {
        delete this;
        return 0;
    }
    bool failed() const { return m_failed; }
    uint64_t bytes() const { return m_bytes; }

private:
    void write_more() {
        while (!m_failed && m_bytes < m_cfg.size) {
            // The request ends at the buffer's end or the file's end, whichever is nearer. With a
            // chunk of 1048576 and 524288 bytes accepted, m_off becomes 524288 and the next
            // request is for the other 524288; once taken, m_off wraps to 0.
            const uint32_t want = static_cast<uint32_t>(std::min<uint64_t>(m_cfg.chunk - m_off, m_cfg.size - m_bytes));
            const int n = m_file->Write(m_buf.data() + m_off, want);
            if (n < 0)
                m_failed = true;
            if (n <= 0)
                break;
            m_bytes += static_cast<uint64_t>(n);
            m_off = (m_off + static_cast<uint32_t>(n)) % m_cfg.chunk;
            if (static_cast<uint32_t>(n) < want)
                return; // message 6 follows
        }
        // A Write that returned 0 also arrives here with neither condition true. The handler then
        // simply returns and carries on at the next message.
        if (m_failed || m_bytes >= m_cfg.size)
            finish();
    }
    void read_more() {
        bool eof = false;
        while (!m_failed) {
            const int n = m_file->Read(m_buf.data(), m_cfg.chunk, eof);
            if (n < 0)
                m_failed = true;
            else
                m_bytes += static_cast<uint64_t>(n);
            // Tested after the count was added, because the call that reports the end may also
            // deliver the last bytes. A short read without eof just goes round again.
            if (eof || n < 0)
                break;
            if (n == 0)
                return; // message 7 follows
        }
        finish();
    }
    // m_finished is set before Close so that later messages are ignored, and Done follows last
    // because ours() reads the results once it is signalled.
    void finish() {
        m_finished = true;
        m_file->Close();
        m_done.Done();
    }

    const Config& m_cfg;
    bool m_writing;
    Latch& m_done;
    std::vector<char> m_buf;
    std::mutex m_m;
    CNFile* m_file = nullptr;
    uint64_t m_bytes = 0;
    uint32_t m_off = 0;
    bool m_finished = false;
    // Atomic because an error message can still set it after finish, while ours() reads it from
    // another thread. m_bytes needs no such care: it stays fixed after finish, and the latch's
    // mutex orders the read.
    std::atomic<bool> m_failed{false};
};

struct Run {
    double seconds = 0;
    double cpu = 0;
    bool ok = false;
};

// The streamer is built before the clock starts, so filling its buffer is not timed. Waiting for
// both latches puts the device's close into the measured time and keeps the latches alive until
// they have been signalled.
Run ours(const Config& cfg, const std::string& path, bool writing) {
    Latch done, closed;
    auto* s = new Streamer(cfg, writing, done);
    Run r;
    const double cpu0 = bench::processCpuSeconds();
    const int64_t t0 = nowNs();
    if (s->Start(path, closed)) {
        done.Wait();
        closed.Wait();
        r.seconds = static_cast<double>(nowNs() - t0) / 1e9;
        r.cpu = bench::processCpuSeconds() - cpu0;
        r.ok = !s->failed() && s->bytes() == cfg.size;
    }
    // Needed after a failed Start too, since handle_close is what frees the streamer. Its results
    // have to be read before this call.
    s->Close();
    return r;
}

Run stdio(const Config& cfg, const std::string& path, bool writing) {
    std::vector<char> buf(cfg.chunk, 'x');
    Run r;
    const double cpu0 = bench::processCpuSeconds();
    const int64_t t0 = nowNs();
    FILE* f = fopen(path.c_str(), writing ? "wbe" : "rbe");
    if (!f)
        return r;
    uint64_t done = 0;
    bool ok = true;
    if (writing) {
        while (ok && done < cfg.size) {
            const size_t want = static_cast<size_t>(std::min<uint64_t>(cfg.chunk, cfg.size - done));
            // A short fwrite clears ok and ends the loop. done is then too high, but the run
            // already counts as failed.
            ok = fwrite(buf.data(), 1, want, f) == want;
            done += want;
        }
    } else {
        size_t n;
        // fread returns 0 both at the end and on an error, so the comparison of done with the
        // expected size is what exposes a read that stopped early.
        while ((n = fread(buf.data(), 1, buf.size(), f)) > 0)
            done += n;
    }
    // fclose stands on the left so that it runs even when ok is already false. It also flushes the
    // last buffered bytes, so it has to come before the clock is read.
    ok = fclose(f) == 0 && ok;
    r.seconds = static_cast<double>(nowNs() - t0) / 1e9;
    r.cpu = bench::processCpuSeconds() - cpu0;
    r.ok = ok && done == cfg.size;
    return r;
}

std::string us(uint64_t ns) { return bench::fmt("%.1f", static_cast<double>(ns) / 1e3); }

} // namespace

int main(int argc, char** argv) {
    Config cfg;
    const bool quick = bench::flag(argc, argv, "--quick");
    cfg.size = std::stoull(bench::option(argc, argv, "--size-mib", quick ? "256" : "1024")) << 20;
    std::vector<uint32_t> chunks;
    {
        const std::string list = bench::option(argc, argv, "--chunk-kib", "1024,128");
        // For "1024,128" the first comma is at 4, giving 1048576 bytes, and at moves to 5. The
        // next find fails, min turns npos into the length 8, 131072 is added, and at becomes 9,
        // which ends the loop.
        for (size_t at = 0; at < list.size();) {
            const size_t comma = std::min(list.find(',', at), list.size());
            chunks.push_back(static_cast<uint32_t>(std::stoul(list.substr(at, comma - at)) << 10));
            at = comma + 1;
        }
    }
    cfg.reps = std::stoi(bench::option(argc, argv, "--reps", quick ? "1" : "3"));
    const char* tmp = getenv("TMPDIR");
    std::string base = bench::option(argc, argv, "--dir", tmp && *tmp ? tmp : "/tmp");
    // mkdtemp overwrites the six X's in place, so they must end the string, and pattern holds the
    // real directory name afterwards.
    std::string pattern = base + "/bench_fileio-XXXXXX";
    if (!mkdtemp(pattern.data())) {
        fprintf(stderr, "cannot make a directory under %s\n", base.c_str());
        return 1;
    }
    cfg.dir = pattern;
    const std::string oursFile = cfg.dir + "/ours", stdioFile = cfg.dir + "/stdio";

    Darazad::Ostra::setLogLevel(Darazad::Ostra::LOG_ERROR);
    if (CNetThread::CreateThreadPool(0x80000000u | 4, true) != 0) {
        fprintf(stderr, "no thread pool\n");
        return 1;
    }
    auto* probe = new Probe;
    std::atomic<bool> probing{true};
    std::thread pinger([&] {
        while (probing.load()) {
            probe->Ping();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });

    // The values index names, lat and the arrays in Times, so a new phase goes before PHASES and
    // needs its name at the same position.
    enum { IDLE, OURS_W, STDIO_W, OURS_R, STDIO_R, PHASES };
    const char* names[PHASES] = {"idle", "CNFile write", "stdio write", "CNFile read", "stdio read"};
    bench::Histogram lat[PHASES];
    struct Times {
        std::vector<double> secs[PHASES], cpu[PHASES];
    };
    std::vector<Times> times(chunks.size());
    bool ok = true;
    auto measure = [&](Times& t, int phase, Run (*fn)(const Config&, const std::string&, bool),
                       const std::string& path, bool writing) {
        // Removed while no phase is set, so neither the run's time nor its latency figures include
        // the deletion. A read run keeps the file, as it needs what the write run before it left.
        if (writing)
            unlink(path.c_str());
        probe->SetPhase(&lat[phase]);
        Run r = fn(cfg, path, writing);
        probe->SetPhase(nullptr);
        ok = ok && r.ok;
        t.secs[phase].push_back(r.seconds);
        t.cpu[phase].push_back(r.cpu);
    };

    // The baseline is taken with the pinger and the pool running but no file work, to compare the
    // other phases with.
    probe->SetPhase(&lat[IDLE]);
    std::this_thread::sleep_for(std::chrono::seconds(quick ? 1 : 2));
    probe->SetPhase(nullptr);
    for (size_t c = 0; c < chunks.size(); ++c) {
        // Changed between runs only: a Streamer holds a reference to cfg and uses chunk until it
        // has finished.
        cfg.chunk = chunks[c];
        for (int rep = 0; rep < cfg.reps; ++rep) {
            // Alternate who goes first, so neither always meets a warmer cache.
            Times& t = times[c];
            if (rep % 2 == 0) {
                measure(t, STDIO_W, stdio, stdioFile, true);
                measure(t, OURS_W, ours, oursFile, true);
                measure(t, STDIO_R, stdio, stdioFile, false);
                measure(t, OURS_R, ours, oursFile, false);
            } else {
                measure(t, OURS_W, ours, oursFile, true);
                measure(t, STDIO_W, stdio, stdioFile, true);
                measure(t, OURS_R, ours, oursFile, false);
                measure(t, STDIO_R, stdio, stdioFile, false);
            }
        }
    }
    // The order matters: the pinger must be joined before Close, because the probe deletes itself
    // on closing and a later Ping would use freed memory. The pool goes last.
    probing = false;
    pinger.join();
    probe->Close();
    unlink(oursFile.c_str());
    unlink(stdioFile.c_str());
    rmdir(cfg.dir.c_str());
    CNetThread::DestroyThreadPool();

    const double mib = static_cast<double>(cfg.size) / (1 << 20);
    printf("%.0f MiB, median of %d, directory %s\n", mib, cfg.reps, base.c_str());
    bench::Table t({"sequential", "calls KiB", "CNFile MiB/s", "stdio MiB/s", "CNFile/stdio", "CNFile cpu s",
                    "stdio cpu s"});
    const int pairs[2][2] = {{OURS_W, STDIO_W}, {OURS_R, STDIO_R}};
    const char* rows[2] = {"write", "read"};
    for (int i = 0; i < 2; ++i) {
        for (size_t c = 0; c < chunks.size(); ++c) {
            const Times& m = times[c];
            // Median seconds become a rate, so 1024 MiB in 0.5 s gives 2048 MiB/s. A ratio above 1
            // in the table means CNFile was faster.
            const double a = mib / bench::median(m.secs[pairs[i][0]]), b = mib / bench::median(m.secs[pairs[i][1]]);
            t.row({rows[i], std::to_string(chunks[c] >> 10), bench::fmt("%.0f", a), bench::fmt("%.0f", b),
                   bench::ratio(a, b), bench::fmt("%.2f", bench::median(m.cpu[pairs[i][0]])),
                   bench::fmt("%.2f", bench::median(m.cpu[pairs[i][1]]))});
        }
    }
    t.print();
    printf("\n");
    bench::Table l({"dispatch latency during", "probes", "p50 us", "p99 us", "p99.9 us", "max us"});
    // Unlike the throughput rows, each latency row covers all chunk sizes and repetitions
    // together.
    for (int p = 0; p < PHASES; ++p)
        l.row({names[p], std::to_string(lat[p].count()), us(lat[p].quantile(0.5)), us(lat[p].quantile(0.99)),
               us(lat[p].quantile(0.999)), us(lat[p].max())});
    l.print();
    if (!ok)
        fprintf(stderr, "a run failed or moved the wrong byte count\n");
    return ok ? 0 : 1;
}
