// The live source of the fan-out benchmark: the relay example's generated
// MPEG-TS stream at a fixed bitrate, every packet stamped (Stamp.h), one
// frame written every 40 ms, to standard output or to a TCP server.
//
//   fanout_source --bitrate BPS [--connect HOST:PORT] [--duration S]
#include "Stamp.h"
#include "TsGenerator.h"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Produces a paced, stamped transport stream and writes it to one descriptor, either standard
// output or a connected socket. After parsing and connecting, main repeats one cycle per frame:
// wait for the frame's deadline, generate it, stamp its packets, write it whole. Sequence numbers
// run on across frames, so a reader can detect gaps anywhere in the stream. The run ends after the
// requested number of frames or at the first failed write.
struct Options {
    uint64_t bitrate = 4000000;
    std::string connect; // empty: standard output
    double duration = 0; // 0: until the reader goes away
};

bool parse(int argc, char** argv, Options& o) {
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // A known option without a value fails this test and the ones after it, so it is rejected
        // like an unknown one.
        if (a == "--bitrate" && i + 1 < argc)
            o.bitrate = std::strtoull(argv[++i], nullptr, 10);
        else if (a == "--connect" && i + 1 < argc)
            o.connect = argv[++i];
        else if (a == "--duration" && i + 1 < argc)
            o.duration = std::atof(argv[++i]);
        else
            return false;
    }
    return o.bitrate >= LiveRelay::TsGenerator::kMinBitrate;
}

int connectTo(const std::string& hostPort) {
    const size_t colon = hostPort.rfind(':');
    if (colon == std::string::npos)
        return -1;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(std::atoi(hostPort.c_str() + colon + 1)));
    // Only a numeric IPv4 address is accepted; a host name fails here, before any socket is
    // opened.
    if (inet_pton(AF_INET, hostPort.substr(0, colon).c_str(), &sa.sin_addr) != 1)
        return -1;
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The receiving server may still be starting.
    for (int attempt = 0; attempt < 100; ++attempt) {
        if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0)
            return fd;
        // With 100 attempts, the pauses add up to about 5 s before giving up.
        usleep(50000);
    }
    close(fd);
    return -1;
}

// Continues after short writes, since a pipe or socket may take only part of a frame and a lost
// tail would break the packet alignment.
bool writeAll(int fd, const uint8_t* p, size_t len) {
    while (len > 0) {
        const ssize_t n = write(fd, p, len);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

} // namespace

int main(int argc, char** argv) {
    Options o;
    if (!parse(argc, argv, o)) {
        std::fprintf(stderr, "usage: %s --bitrate BPS (at least %llu) [--connect HOST:PORT] [--duration S]\n", argv[0],
                     static_cast<unsigned long long>(LiveRelay::TsGenerator::kMinBitrate));
        return 2;
    }
    // Without this, writing to a closed pipe or socket would kill the process instead of making
    // writeAll return false.
    std::signal(SIGPIPE, SIG_IGN);
    const int fd = o.connect.empty() ? STDOUT_FILENO : connectTo(o.connect);
    if (fd < 0) {
        std::fprintf(stderr, "fanout_source: cannot connect to %s\n", o.connect.c_str());
        return 1;
    }
    LiveRelay::TsGenerator gen(o.bitrate);
    const uint64_t start = Fanout::nowNs();
    const uint64_t period = 1000000000ull / LiveRelay::TsGenerator::kFps;
    // Zero stands for no limit in the loop below. At 25 frames per second, a duration of 2 s gives
    // 50 frames.
    const uint64_t frames = static_cast<uint64_t>(o.duration * LiveRelay::TsGenerator::kFps);
    uint64_t seq = 0;
    for (uint64_t n = 0; frames == 0 || n < frames; ++n) {
        // Deadlines are counted from the start, not from the previous frame, so delays don't
        // accumulate; after a late frame, the following ones go out without waiting until the
        // schedule is met again.
        const uint64_t due = start + n * period;
        timespec ts{static_cast<time_t>(due / 1000000000ull), static_cast<long>(due % 1000000000ull)};
        // clock_nanosleep returns its error rather than setting errno, and the absolute deadline
        // lets an interrupted wait resume unchanged.
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
        }
        std::vector<uint8_t> frame = gen.nextFrame();
        // Taken after generation, so measured lag excludes that time; all packets of a frame share
        // this value.
        const uint64_t sent = Fanout::nowNs();
        for (size_t at = 0; at < frame.size(); at += Fanout::kPacket)
            Fanout::stampPacket(&frame[at], seq++, sent);
        if (!writeAll(fd, frame.data(), frame.size()))
            return 0; // the reader has gone
    }
    return 0;
}
