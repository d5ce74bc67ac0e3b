/*
 * Turns the command line into an Options in one pass over argv, then checks how the options go
 * together. The small helpers at the top each test one value's text and write the result out only
 * when it is good; parseOptions picks the helper by option name and makes one error message from a
 * false. Rules that involve two or more options wait until the loop is over, so the order on the
 * command line does not matter to them. Files named by options are not opened here, only their
 * paths are kept.
 */
#include "Options.h"

#include "HttpPull.h"
#include "PeerText.h"
#include "TsGenerator.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace LiveRelay {

namespace {

// The whole text has to be one finite number: "12x" leaves `end` at the x and fails, and "inf" is
// read by strtod but stopped by isfinite.
bool number(const std::string& text, double& out) {
    // strtod on an empty text leaves `end` on the terminator and gives 0, so without this test an
    // empty value would pass as 0.
    if (text.empty())
        return false;
    char* end = nullptr;
    // strtod sets errno when a value is out of range but does not clear it otherwise; an older
    // error left there would fail a good number.
    errno = 0;
    out = std::strtod(text.c_str(), &end);
    return errno == 0 && *end == '\0' && std::isfinite(out);
}

// `out` is written only on success, so a refused value leaves the caller's port as it was. With
// `allowOff`, "off" gives -1, the value that stands for a disabled listener.
bool port(const std::string& text, bool allowOff, int& out) {
    if (allowOff && text == "off") {
        out = -1;
        return true;
    }
    double v;
    // `v` has no value until number() has succeeded, so that call must stay first in the chain.
    // The floor test refuses fractions such as 80.5, which the cast would cut to 80.
    if (!number(text, v) || v < 0 || v > 65535 || v != std::floor(v))
        return false;
    out = static_cast<int>(v);
    return true;
}

// "4000000", "4000k", "4M", "4.5M".
bool bitrate(const std::string& text, uint64_t& out) {
    // Also the mark that a suffix was found: it stays 1 without one. "4.5M" gives scale 1e6 and
    // digits "4.5", so 4500000.
    double scale = 1;
    std::string digits = text;
    if (!digits.empty() && (digits.back() == 'k' || digits.back() == 'K'))
        scale = 1e3;
    else if (!digits.empty() && (digits.back() == 'm' || digits.back() == 'M'))
        scale = 1e6;
    // The suffix has to go before number() sees the text, as it accepts nothing after the digits.
    // A lone "M" leaves an empty text, which is refused there.
    if (scale != 1)
        digits.pop_back();
    double v;
    // The limits apply to the scaled value, not to the digits: "1000M" is just 1e9 and passes,
    // "1001M" does not.
    if (!number(digits, v) || v * scale < TsGenerator::kMinBitrate || v * scale > 1e9)
        return false;
    out = static_cast<uint64_t>(v * scale);
    return true;
}

// "16777216", "512k", "16M" (k and M: 1024 and 1024 x 1024).
bool bytes(const std::string& text, uint64_t& out) {
    // Powers of two here, unlike bitrate(): "512k" is 512 x 1024 = 524288.
    double scale = 1;
    std::string digits = text;
    if (!digits.empty() && (digits.back() == 'k' || digits.back() == 'K'))
        scale = 1024;
    else if (!digits.empty() && (digits.back() == 'm' || digits.back() == 'M'))
        scale = 1024 * 1024;
    if (scale != 1)
        digits.pop_back();
    double v;
    // 0 is allowed, as it switches the cache off. The upper limit holds after scaling: "3814M" is
    // 3999268864 and passes, "3815M" is 4000317440 and fails.
    if (!number(digits, v) || v < 0 || v * scale > 4e9)
        return false;
    out = static_cast<uint64_t>(v * scale);
    return true;
}

// Names match exactly, in lower case; any other text leaves `out` alone. The numbers are those
// Options::logLevel documents, so the two must change together.
bool logLevel(const std::string& text, int& out) {
    static const struct {
        const char* name;
        int level;
    } levels[] = {{"error", 2}, {"warn", 3}, {"info", 4}, {"debug", 6}};
    for (const auto& l : levels) {
        if (text == l.name) {
            out = l.level;
            return true;
        }
    }
    return false;
}

// The SRT options: --ingest-srt PORT or ADDR:PORT, --srt-port, the
// passphrase file and the latency.
bool parseSrtOption(const std::string& a, const std::string& v, Options& o) {
    double d = 0;
    int p = 0;
    if (a == "--ingest-srt") {
        std::string host;
        // Kept as text, since its form carries the meaning: a colon in it means calling, none
        // means listening. parseOptions relies on that for the stream id.
        o.ingestSrt = v;
        // A bare port is tried first, and 0 is accepted there. The calling form needs a real port
        // and a literal address, because makeAddress looks up no host names. `p` serves the check
        // alone and is then dropped.
        return port(v, false, p) || (splitHostPort(v, host, p) && p > 0 && makeAddress(host, p));
    }
    if (a == "--srt-port")
        return port(v, true, o.srtPort);
    if (a == "--srt-latency-ms") {
        // Whole milliseconds up to a minute. The default of -1 cannot be typed in; leaving the
        // option out is the way to get it.
        if (!number(v, d) || d < 0 || d > 60000 || d != std::floor(d))
            return false;
        o.srtLatencyMs = static_cast<int>(d);
        return true;
    }
    // Reached for --srt-passphrase-file, the one name left of the four that parseOptions sends
    // here. A fifth name would end up here too unless it gets its own branch above.
    o.srtPassphraseFile = v;
    return !v.empty();
}

} // namespace

// The options that take a value, each between spaces.
constexpr const char* kValueOptions =
    " --http-port --tcp-port --ingest-tcp --ingest-udp --ingest-srt --srt-port --srt-passphrase-file --srt-latency-ms"
    " --tls-cert --tls-key --tls-port --bind --max-streams --publisher-grace-ms --gop-cache-bytes --log-level --bitrate"
    " --threads --send-timeout-ms --record --request-timeout-ms --max-pending --max-pending-per-addr"
    " --publisher-timeout-ms --publisher-policy --ingest-file --ingest-rate --ingest-head-start-ms --duration"
    " --hls-segment-ms --hls-segments --publish-key-file --read-key-file --ingest-http --ingest-srt-stream-id"
    " --origin-key-file ";

// "off" is no port for this function, so splitHostPort, which calls it, cannot hand back -1 as a
// port.
bool parsePort(const std::string& text, int& out) { return port(text, false, out); }

// `o` should come in with its defaults: options not given keep what it holds, and some checks at
// the end compare with those defaults. The first error ends the parse, and `o` may by then be
// partly changed. Each false comes with a text in `error`.
bool parseOptions(int argc, char** argv, Options& o, std::string& error, bool& help) {
    help = false;
    bool tlsPortGiven = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // Returns true at once, with later arguments unread and the checks after the loop not
        // made, so a caller has to look at `help` before it uses `o`. An error in an earlier
        // argument comes first.
        if (a == "-h" || a == "--help") {
            help = true;
            return true;
        }
        // Options without a value have to be handled before the test for a following argument, or
        // "--loop" as the last word would be reported as an error.
        if (a == "--quit-on-eof" || a == "--loop") {
            (a == "--loop" ? o.loop : o.quitOnEof) = true;
            continue;
        }
        if (i + 1 >= argc) {
            // The spaces on both sides make this a match of whole names: "--tls" is not found
            // inside "--tls-cert". The list only chooses the wording of this message; an option
            // that takes a value needs an entry there and a branch in the chain below.
            error = (a.compare(0, 2, "--") == 0 && std::string(kValueOptions).find(" " + a + " ") != std::string::npos
                         ? "missing value after "
                         : "unknown option ") +
                    a;
            return false;
        }
        // The next argument is the value whatever it looks like, even if it begins with "--".
        // Moving `i` on keeps the loop from reading it again as an option.
        const std::string v = argv[++i];
        double d = 0;
        bool ok = true;
        if (a == "--http-port") {
            ok = port(v, true, o.httpPort);
        } else if (a == "--tcp-port") {
            ok = port(v, true, o.tcpPort);
        } else if (a == "--ingest-tcp") {
            ok = port(v, false, o.ingestTcpPort);
        } else if (a == "--ingest-udp") {
            std::string host;
            int p = 0;
            // Port 0 passes splitHostPort but is refused here, as the sender must know where to
            // send. The address object is built just to see whether the text is a literal, then
            // freed.
            ok = splitHostPort(v, host, p) && p > 0 && makeAddress(host, p);
            o.ingestUdp = v;
        } else if (a == "--ingest-srt" || a == "--srt-port" || a == "--srt-passphrase-file" ||
                   a == "--srt-latency-ms") {
            ok = parseSrtOption(a, v, o);
        } else if (a == "--tls-cert" || a == "--tls-key") {
            ok = !v.empty();
            (a == "--tls-cert" ? o.tlsCert : o.tlsKey) = v;
        } else if (a == "--tls-port") {
            ok = port(v, true, o.tlsPort);
            // tlsPort has a default of 8443, so its value alone cannot tell whether the option was
            // given; the check after the loop needs to know.
            tlsPortGiven = true;
        } else if (a == "--bind") {
            // Port 0 is a filler: only the address is being tested, and the listeners' ports come
            // from their own options.
            ok = makeAddress(v, 0) != nullptr;
            o.bind = v;
        } else if (a == "--max-streams") {
            ok = number(v, d) && d >= 1 && d <= 100000 && d == std::floor(d);
            o.maxStreams = static_cast<unsigned>(d);
        } else if (a == "--publisher-grace-ms") {
            ok = number(v, d) && d >= 0 && d <= 3600000 && d == std::floor(d);
            o.publisherGraceMs = static_cast<unsigned>(d);
        } else if (a == "--gop-cache-bytes") {
            ok = bytes(v, o.gopCacheBytes);
        } else if (a == "--log-level") {
            ok = logLevel(v, o.logLevel);
        } else if (a == "--bitrate") {
            ok = bitrate(v, o.bitrate);
        } else if (a == "--threads") {
            ok = number(v, d) && d >= 0 && d <= 256;
            o.threads = static_cast<unsigned>(d);
        } else if (a == "--send-timeout-ms") {
            // The lower limit of 1 also keeps the cast from turning a fraction such as 0.5 into a
            // timeout of 0.
            ok = number(v, d) && d >= 1 && d <= 3600000;
            o.sendTimeoutMs = static_cast<unsigned>(d);
        } else if (a == "--record") {
            ok = !v.empty();
            o.record = v;
        } else if (a == "--request-timeout-ms") {
            ok = number(v, d) && d >= 1 && d <= 3600000;
            o.requestTimeoutMs = static_cast<unsigned>(d);
        } else if (a == "--max-pending") {
            ok = number(v, d) && d >= 1 && d <= 1000000;
            o.maxPending = static_cast<unsigned>(d);
        } else if (a == "--max-pending-per-addr") {
            ok = number(v, d) && d >= 1 && d <= 1000000;
            o.maxPendingPerAddress = static_cast<unsigned>(d);
        } else if (a == "--publisher-timeout-ms") {
            ok = number(v, d) && d >= 1 && d <= 3600000;
            o.publisherTimeoutMs = static_cast<unsigned>(d);
        } else if (a == "--publisher-policy") {
            ok = v == "first-wins" || v == "last-wins";
            // Only the two exact names get past the test above, so anything but last-wins that is
            // accepted means first-wins.
            o.publisherLastWins = v == "last-wins";
        } else if (a == "--ingest-file") {
            ok = !v.empty();
            o.ingestFile = v;
        } else if (a == "--ingest-rate") {
            ok = number(v, d) && d >= 0.01 && d <= 100;
            o.ingestRate = d;
        } else if (a == "--ingest-head-start-ms") {
            ok = number(v, d) && d >= 0 && d <= 60000 && d == std::floor(d);
            o.ingestHeadStartMs = static_cast<unsigned>(d);
        } else if (a == "--hls-segment-ms") {
            ok = number(v, d) && d >= 100 && d <= 60000 && d == std::floor(d);
            o.hlsSegmentMs = static_cast<unsigned>(d);
        } else if (a == "--hls-segments") {
            // 0 is a valid count and means no HLS.
            ok = number(v, d) && d >= 0 && d <= 1000 && d == std::floor(d);
            o.hlsSegments = static_cast<unsigned>(d);
        } else if (a == "--publish-key-file" || a == "--read-key-file" || a == "--origin-key-file") {
            // These three differ only in the field that takes the path, which the nested choice
            // below picks; a new name in this condition needs its own arm there, or it would land
            // in originKeyFile.
            ok = !v.empty();
            (a == "--publish-key-file" ? o.publishKeyFile
             : a == "--read-key-file"  ? o.readKeyFile
                                       : o.originKeyFile) = v;
        } else if (a == "--ingest-http") {
            ok = validHttpIngest(v);
            // The one option that adds up: each use appends a source, in command line order. For
            // the others, a repeat replaces the earlier value.
            o.ingestHttp.push_back(v);
        } else if (a == "--ingest-srt-stream-id") {
            ok = !v.empty();
            o.ingestSrtStreamId = v;
        } else if (a == "--duration") {
            // 0 is refused because the field uses it to mean no time limit.
            ok = number(v, d) && d > 0;
            o.duration = d;
        } else {
            // An unknown name followed by another argument ends here; as the last argument it is
            // caught before a value is read.
            error = "unknown option " + a;
            return false;
        }
        if (!ok) {
            error = "bad value for " + a + ": " + v;
            return false;
        }
    }
    // Each term counts as 0 or 1, so the sum is the number of inputs chosen. TCP port 0 counts as
    // chosen, since only -1 means none. ingestHttp is left out, as pulls may run beside any of
    // these.
    if ((o.ingestTcpPort >= 0) + !o.ingestUdp.empty() + !o.ingestSrt.empty() + !o.ingestFile.empty() > 1) {
        error = "take one input: --ingest-tcp, --ingest-udp, --ingest-srt or --ingest-file (and any --ingest-http)";
        return false;
    }
    // A stream id is given by the calling side, so the listening form, a port without a colon such
    // as "9000", is refused.
    if (!o.ingestSrtStreamId.empty() && (o.ingestSrt.empty() || o.ingestSrt.find(':') == std::string::npos)) {
        error = "--ingest-srt-stream-id goes with --ingest-srt ADDR:PORT (calling)";
        return false;
    }
    // These fields are compared with their defaults, so "--ingest-rate 1" without a file goes
    // through: it changes nothing. 1.0 is exact in a double, which makes the direct comparison
    // sound.
    if (o.ingestFile.empty() && (o.loop || o.ingestRate != 1.0 || o.ingestHeadStartMs > 0)) {
        error = "--loop, --ingest-rate and --ingest-head-start-ms go with --ingest-file";
        return false;
    }
    if (o.ingestHeadStartMs > 0 && o.ingestRate != 1.0) {
        error = "--ingest-head-start-ms needs --ingest-rate 1";
        return false;
    }
    // True when just one of the two is given. Past this point, an empty tlsCert means that both
    // are empty.
    if (o.tlsCert.empty() != o.tlsKey.empty()) {
        error = "HTTPS needs both --tls-cert and --tls-key";
        return false;
    }
    // "--tls-port off" without a certificate is allowed, as it asks for no listener.
    if (tlsPortGiven && o.tlsCert.empty() && o.tlsPort >= 0) {
        error = "--tls-port needs --tls-cert and --tls-key";
        return false;
    }
    // tls() also wants a certificate, so the default HTTPS port by itself does not count as
    // something to serve. A port of 0 does count, as the system then picks one.
    if (o.httpPort < 0 && o.tcpPort < 0 && o.srtPort < 0 && !o.tls()) {
        error = "nothing to serve: --http-port, --tcp-port, --tls-port and --srt-port are off";
        return false;
    }
    return true;
}

void printUsage(const char* program) {
    std::printf(
        "usage: %s [options]\n"
        "Relays live MPEG-TS streams to any number of clients, over HTTP (GET /NAME.ts),\n"
        "HTTPS, raw TCP and SRT, and as HLS (GET /NAME/index.m3u8; a player page at /NAME/,\n"
        "the live streams listed at /). Encoders publish named streams over SRT (stream id\n"
        "publish:NAME or #!::r=NAME,m=publish); the input below, or without one a built-in\n"
        "test stream, is the stream \"live\" (GET /live.ts, the raw TCP port, SRT without a\n"
        "stream id). SRT clients read NAME with read:NAME or #!::r=NAME,m=request. The\n"
        "HTTP port also serves GET /metrics (Prometheus) and GET /stats.json.\n"
        "\n"
        "  --http-port P        HTTP port (default 8080; 0 picks a free one, off disables)\n"
        "  --tcp-port P         raw TCP port (default 8081; 0 picks a free one, off disables)\n"
        "  --tls-cert F --tls-key K  also serve HTTPS (GET /live.ts and the pages) with the\n"
        "                       PEM certificate (chain) F and its unencrypted key K\n"
        "  --tls-port P         HTTPS port (default 8443; 0 picks a free one, off disables)\n"
        "  --bind ADDR          local address of every listener, IPv4 or IPv6 (default ::,\n"
        "                       IPv6 and IPv4 on one socket each)\n"
        "  --ingest-tcp P       take the stream pushed to TCP port P, e.g. by\n"
        "                       ffmpeg -re -i in.ts -c copy -f mpegts tcp://127.0.0.1:P\n"
        "  --ingest-udp A:P     take the stream from UDP datagrams to A:P or [V6]:P (unicast,\n"
        "                       or a multicast group to join)\n"
        "  --ingest-srt P       take streams pushed over SRT (live mode) to UDP port P, e.g. by\n"
        "                       ffmpeg -re -i in.ts -c copy -f mpegts 'srt://127.0.0.1:P?streamid=publish:NAME'\n"
        "                       (no stream id: the stream live)\n"
        "  --ingest-srt A:P     take live by calling the SRT listener at A:P instead\n"
        "  --ingest-file FILE   play the recorded MPEG-TS file FILE as the live stream, at the\n"
        "                       pace of its own timestamps\n"
        "  --loop               with --ingest-file: start the file again at its end, its clock\n"
        "                       and continuity counters going on without a jump\n"
        "  --ingest-rate R      with --ingest-file: play R times as fast (0.01 to 100, default 1)\n"
        "  --ingest-head-start-ms T  with --ingest-file at rate 1: send the first T ms at once\n"
        "  --ingest-http URL    pull a stream over HTTP, e.g. http://origin:8080/NAME.ts from another\n"
        "                       relay (published here as NAME; NAME=URL names it), calling again\n"
        "                       with back-off when it ends or fails; may be given more than once,\n"
        "                       beside one of the inputs above\n"
        "  --ingest-srt-stream-id ID  with --ingest-srt A:P: the stream id given, e.g. read:NAME to\n"
        "                       pull NAME from another relay's SRT client port (published here as NAME)\n"
        "  --origin-key-file F  the read key those pulls give the origin (first line of F)\n"
        "  --srt-port P         SRT port for clients in live mode (default off; 0 picks a free\n"
        "                       one), e.g. ffplay 'srt://127.0.0.1:P?streamid=read:NAME'\n"
        "  --srt-passphrase-file F  encrypt SRT (ingest and clients) with the passphrase on\n"
        "                       the first line of F (10 to 79 characters)\n"
        "  --srt-latency-ms T   SRT latency (default SRT's, 120)\n"
        "  --bitrate B          bitrate of the built-in stream (default 4M; k and M allowed)\n"
        "  --threads N          reactor worker threads\n"
        "  --send-timeout-ms T  drop a client whose socket stays full this long (default\n"
        "                       5000; counted in whole seconds, rounded up)\n"
        "  --request-timeout-ms T  an HTTP client must send its whole request within T of\n"
        "                       connecting (default 5000)\n"
        "  --max-pending N      HTTP connections still sending a request, at most (default\n"
        "                       1024); beyond, the oldest is closed to make room\n"
        "  --max-pending-per-addr N  the same per source address (default 64)\n"
        "  --publisher-timeout-ms T  drop a TCP publisher that sends no valid TS this long,\n"
        "                       and count a UDP input as gone after as long (default 5000)\n"
        "  --publisher-policy P first-wins (default): a second publisher of a stream is refused\n"
        "                       while the first sends, and takes over once it has gone\n"
        "                       silent (1 s); last-wins: the newest publisher takes over\n"
        "  --publisher-grace-ms T  a stream whose publisher left keeps its viewers this long\n"
        "                       for a publisher to return (default 10000), then closes them\n"
        "  --max-streams N      streams at most (default 64); a publisher beyond is refused\n"
        "  --gop-cache-bytes B  instant start: hold up to B bytes per stream from its newest\n"
        "                       key frame on, where a new viewer starts (default 16M; k and M\n"
        "                       allowed; 0: a viewer waits for the next key frame)\n"
        "  --hls-segment-ms T   HLS: a segment's target duration (default 2000); segments are cut at\n"
        "                       key frames, so a longer GOP makes longer segments\n"
        "  --hls-segments N     HLS: the newest N segments are held and listed (default 6; 0: no HLS)\n"
        "  --publish-key-file F publishers need a key of F in their SRT stream id\n"
        "                       (publish:NAME:KEY, #!::r=NAME,m=publish,s=KEY); F has lines KEY [NAME],\n"
        "                       NAME limiting the key to that stream; reread on SIGHUP\n"
        "  --read-key-file F    viewers need a key of F: ?key=KEY on HTTP and HLS, read:NAME:KEY or\n"
        "                       #!::r=NAME,m=request,s=KEY over SRT (raw TCP viewers are refused)\n"
        "  --log-level L        error, warn (default), info or debug: the relay's events and\n"
        "                       the library's log lines shown\n"
        "  --duration S         stop after S seconds\n"
        "  --quit-on-eof        stop at the end of standard input\n"
        "  --record FILE        write the stream live into FILE, from its first key frame\n"
        "\n"
        "Commands on standard input: stats, qrx ... (qrx -h), help, quit. SIGINT or SIGTERM stops;\n"
        "SIGHUP rereads the key files.\n",
        program);
}

} // namespace LiveRelay
