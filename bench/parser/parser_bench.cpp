// Parsing of protocol text with CStrParser against the same steps written
// directly on std::string_view, in one run: a request head (request line and
// header lines), a session description (lines picked by their head), and the
// rewrite of a session description's address and port. Every variant checks
// its result, so both sides do the whole work.
#include <Quorix/CStrParser.h>

#include <benchmark/benchmark.h>

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

using Darazad::Quorix::CStrParser;

namespace {

// An array rather than a pointer, so that sizeof gives the length. checkRequest holds the expected
// values, including the five header lines, and has to change along with this text.
const char kRequest[] = "SETUP rtsp://10.0.0.1:554/live/track1 RTSP/1.0\r\n"
                        "CSeq: 3\r\n"
                        "Transport: RTP/AVP;unicast;client_port=5000-5001\r\n"
                        "User-Agent: demo-player/2.4 (Linux)\r\n"
                        "Session: 12345678\r\n"
                        "Accept-Language: en\r\n"
                        "\r\n";

// Seven lines start with "a=", and the two rtpmap payload numbers add up to 193; checkSdp expects
// both. The address also occurs in the "o=" line, which matters to rewritten().
const char kSdp[] = "v=0\r\n"
                    "o=- 1700000000 1 IN IP4 10.0.0.1\r\n"
                    "s=Live stream\r\n"
                    "i=camera 1\r\n"
                    "c=IN IP4 10.0.0.1/127\r\n"
                    "t=0 0\r\n"
                    "a=tool:demo\r\n"
                    "a=range:npt=0-\r\n"
                    "m=video 5004 RTP/AVP 96\r\n"
                    "a=rtpmap:96 H264/90000\r\n"
                    "a=fmtp:96 packetization-mode=1;profile-level-id=42e01f\r\n"
                    "a=control:track1\r\n"
                    "m=audio 5006 RTP/AVP 97\r\n"
                    "a=rtpmap:97 MPEG4-GENERIC/48000/2\r\n"
                    "a=control:track2\r\n";

struct Request {
    char method[16];
    char host[64];
    unsigned port;
    int cseq;
    unsigned rtp;
    unsigned rtcp;
    int headers;
};

struct Sdp {
    char addr[64];
    unsigned video_port;
    int attributes;
    int payload_sum;
};

// Aborts by itself instead of using assert, so the check also works in builds that define NDEBUG.
void check(bool ok, const char* what) {
    if (!ok) {
        fprintf(stderr, "bench_parser: wrong result: %s\n", what);
        abort();
    }
}

void checkRequest(const Request& r) {
    check(std::string_view(r.method) == "SETUP" && std::string_view(r.host) == "10.0.0.1" && r.port == 554 &&
              r.cseq == 3 && r.rtp == 5000 && r.rtcp == 5001 && r.headers == 5,
          "request");
}

void checkSdp(const Sdp& s) {
    check(std::string_view(s.addr) == "10.0.0.1" && s.video_port == 5004 && s.attributes == 7 &&
              s.payload_sum == 96 + 97,
          "session description");
}

// --- CStrParser ---------------------------------------------------------

void parseRequest(CStrParser& p, Request& r) {
    // The caller's parser object is reused, so each iteration pays for attaching the text but not
    // for constructing a parser.
    p.Attach(kRequest);
    p.ConsumeWord(r.method, sizeof r.method);
    p.ConsumeWhitespaceInLine();
    p.LocateStringInLine("://");
    // The search leaves the position on the match itself, so the three characters of "://" still
    // have to be stepped over. The other fixed lengths in these functions are likewise the lengths
    // of the text just matched.
    p.ConsumeLength(3);
    p.ConsumeIpAddr(r.host, sizeof r.host);
    p.Expect(':');
    r.port = p.ConsumeUint16();
    p.GetThruEOL();
    r.headers = 0;
    // The empty line after the headers ends the loop. The offset test ends it as well if the text
    // stops without one.
    while (p.ExpectEOL() < 0 && p.GetCurOffset() < p.GetStringLen()) {
        ++r.headers;
        if (p.CompareCase("CSeq:") == 0) {
            p.ConsumeLength(5);
            p.ConsumeWhitespaceInLine();
            r.cseq = p.ConsumeInt32();
        } else if (p.CompareCase("Transport:") == 0 && p.LocateStringInLine("client_port=") >= 0) {
            p.ConsumeLength(12);
            r.rtp = p.ConsumeUint16();
            p.Expect('-');
            r.rtcp = p.ConsumeUint16();
        }
        // Skips whatever is left of the line, which lets headers that were partly read and headers
        // of no interest share the same path.
        p.GetThruEOL();
    }
}

void parseSdp(CStrParser& p, Sdp& s) {
    p.Attach(kSdp);
    s.attributes = p.GetLineNumWithHead("a=");
    p.LocateString("c=IN IP4 ");
    p.ConsumeLength(9);
    p.ConsumeIpAddr(s.addr, sizeof s.addr);
    p.ResetAll();
    p.LocateString("m=video ");
    p.ConsumeLength(8);
    s.video_port = p.ConsumeUint16();
    s.payload_sum = 0;
    // Each search goes on from behind the number just read, so every rtpmap line is met once: 0 +
    // 96 = 96, then 96 + 97 = 193. A negative result ends the loop.
    while (p.LocateString("a=rtpmap:") >= 0) {
        p.ConsumeLength(9);
        s.payload_sum += p.ConsumeInt32();
    }
}

// Rewrites the address of the "c=" line and the port of the video "m=" line.
void rewriteSdp(CStrParser& p) {
    // Starting from the constant text again undoes the previous iteration's rewrite. The new
    // address is 7 characters longer than the old one and the new port 1 longer, so the text after
    // them has to move.
    p.Attach(kSdp);
    p.LocateString("c=IN IP4 ");
    p.ConsumeLength(9);
    p.ReplaceIpAddr("192.168.100.200");
    p.LocateString("m=video ");
    p.ConsumeLength(8);
    p.ReplaceUint16(40000);
}

// --- std::string_view -----------------------------------------------------

bool isWordChar(char c) { return c >= 33 && c <= 126; }
// Handles ASCII letters only and ignores the locale, which is enough for header names.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

bool startsWithCase(std::string_view s, std::string_view head) {
    if (s.size() < head.size())
        return false;
    for (size_t i = 0; i < head.size(); ++i)
        if (lower(s[i]) != lower(head[i]))
            return false;
    return true;
}

// Cuts the text to fit and always terminates it, so a 16-byte field holds at most 15 characters.
// size must be at least 1, or size - 1 wraps round.
void copyTo(std::string_view s, char* dst, size_t size) {
    const size_t n = s.size() < size - 1 ? s.size() : size - 1;
    s.copy(dst, n);
    dst[n] = '\0';
}

// Reads a number at the very front and moves the view past it: "5000-5001" gives 5000 and leaves
// "-5001". Without a digit there the result is 0 and the view stays put; leading blanks are not
// skipped.
template <class T> T number(std::string_view& s) {
    T v = 0;
    auto res = std::from_chars(s.data(), s.data() + s.size(), v);
    s.remove_prefix(static_cast<size_t>(res.ptr - s.data()));
    return v;
}

// The line at the front of `s` without its line break; `s` moves past it.
std::string_view takeLine(std::string_view& s) {
    const size_t lf = s.find('\n');
    std::string_view line = s.substr(0, lf);
    // Without a line feed, substr has already taken the whole rest, so the view is emptied;
    // otherwise it moves past the line feed. Either way a loop over the lines comes to an end.
    s.remove_prefix(lf == std::string_view::npos ? s.size() : lf + 1);
    if (!line.empty() && line.back() == '\r')
        line.remove_suffix(1);
    return line;
}

void parseRequestView(Request& r) {
    std::string_view s(kRequest);
    std::string_view line = takeLine(s);
    size_t w = 0;
    while (w < line.size() && isWordChar(line[w]))
        ++w;
    copyTo(line.substr(0, w), r.method, sizeof r.method);
    // Relies on "://" being in the line, as find's result is used without a test.
    line.remove_prefix(line.find("://") + 3);
    size_t a = 0;
    while (a < line.size() && ((line[a] >= '0' && line[a] <= '9') || line[a] == '.'))
        ++a;
    copyTo(line.substr(0, a), r.host, sizeof r.host);
    line.remove_prefix(a + 1);
    r.port = number<unsigned>(line);
    r.headers = 0;
    // An empty view ends the loop, which covers both the blank line after the headers and the end
    // of the text.
    for (std::string_view h = takeLine(s); !h.empty(); h = takeLine(s)) {
        ++r.headers;
        if (startsWithCase(h, "CSeq:")) {
            h.remove_prefix(5);
            while (!h.empty() && (h.front() == ' ' || h.front() == '\t'))
                h.remove_prefix(1);
            r.cseq = number<int>(h);
        } else if (startsWithCase(h, "Transport:")) {
            const size_t at = h.find("client_port=");
            if (at != std::string_view::npos) {
                h.remove_prefix(at + 12);
                r.rtp = number<unsigned>(h);
                h.remove_prefix(1);
                r.rtcp = number<unsigned>(h);
            }
        }
    }
}

void parseSdpView(Sdp& s) {
    std::string_view text(kSdp);
    // Both totals must be cleared here, because measure passes the same result object to every
    // iteration.
    s.attributes = 0;
    s.payload_sum = 0;
    while (!text.empty()) {
        std::string_view line = takeLine(text);
        // substr from position 0 just gives a shorter view for a short line, so these comparisons
        // fail quietly instead of throwing.
        if (line.substr(0, 2) == "a=") {
            ++s.attributes;
            if (line.substr(0, 9) == "a=rtpmap:") {
                line.remove_prefix(9);
                s.payload_sum += number<int>(line);
            }
        } else if (line.substr(0, 2) == "c=") {
            line.remove_prefix(line.find("IP4 ") + 4);
            size_t a = 0;
            while (a < line.size() && ((line[a] >= '0' && line[a] <= '9') || line[a] == '.'))
                ++a;
            copyTo(line.substr(0, a), s.addr, sizeof s.addr);
        } else if (line.substr(0, 8) == "m=video ") {
            line.remove_prefix(8);
            s.video_port = number<unsigned>(line);
        }
    }
}

void rewriteSdpView(std::string& out) {
    std::string_view s(kSdp);
    // The output is stitched from three kept pieces: up to c, from a to m, and from d on. c and m
    // lie just behind the two line heads, while a and d lie behind the old address and the old
    // port.
    const size_t c = s.find("c=IN IP4 ") + 9;
    size_t a = c;
    while (a < s.size() && ((s[a] >= '0' && s[a] <= '9') || s[a] == '.'))
        ++a;
    const size_t m = s.find("m=video ") + 8;
    size_t d = m;
    while (d < s.size() && s[d] >= '0' && s[d] <= '9')
        ++d;
    out.clear();
    out.append(s.substr(0, c)).append("192.168.100.200").append(s.substr(a, m - a));
    char port[8];
    // to_chars writes no terminator, so the length comes from the returned pointer. The five
    // digits of 40000 fit into the eight bytes.
    auto res = std::to_chars(port, port + sizeof port, 40000);
    out.append(port, static_cast<size_t>(res.ptr - port)).append(s.substr(d));
}

std::string rewritten() {
    std::string s(kSdp);
    // The slash in the search picks the "c=" line, since the same address in the "o=" line has
    // none. Only the 8 characters of the address are replaced, so the slash stays.
    s.replace(s.find("10.0.0.1/"), 8, "192.168.100.200");
    s.replace(s.find("5004"), 4, "40000");
    return s;
}

// --- benchmarks -------------------------------------------------------------

// Runs `parse` into a result per iteration, then checks the last result.
template <class Result, class Parse, class Check>
void measure(benchmark::State& state, size_t bytes, Parse parse, Check check) {
    Result r{};
    for (auto _ : state) {
        parse(r);
        // Makes the compiler treat the result as used, so it can't drop the parsing as dead code.
        benchmark::DoNotOptimize(r);
    }
    check(r);
    // The total is set after the loop, when the iteration count is final, and lets the library
    // report bytes per second.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes));
}

void BM_RequestHead_CStrParser(benchmark::State& state) {
    CStrParser p;
    // The minus one leaves the string's terminating zero out of the byte count.
    measure<Request>(state, sizeof kRequest - 1, [&p](Request& r) { parseRequest(p, r); }, checkRequest);
}

void BM_RequestHead_StringView(benchmark::State& state) {
    measure<Request>(state, sizeof kRequest - 1, parseRequestView, checkRequest);
}

void BM_SessionDescription_CStrParser(benchmark::State& state) {
    CStrParser p;
    measure<Sdp>(state, sizeof kSdp - 1, [&p](Sdp& s) { parseSdp(p, s); }, checkSdp);
}

void BM_SessionDescription_StringView(benchmark::State& state) {
    measure<Sdp>(state, sizeof kSdp - 1, parseSdpView, checkSdp);
}

// Doesn't go through measure, because the result is the parser's own text rather than a struct.
// The comparison with rewritten() stays outside the timed loop.
void BM_SdpRewrite_CStrParser(benchmark::State& state) {
    CStrParser p;
    for (auto _ : state) {
        rewriteSdp(p);
        benchmark::DoNotOptimize(p.GetString());
    }
    check(std::string(p.GetString()) == rewritten(), "rewrite");
}

void BM_SdpRewrite_StringView(benchmark::State& state) {
    // Kept outside the loop so that its storage can be reused from one iteration to the next.
    std::string out;
    for (auto _ : state) {
        rewriteSdpView(out);
        benchmark::DoNotOptimize(out.data());
    }
    check(out == rewritten(), "rewrite");
}

} // namespace

// Each CStrParser benchmark is registered right before its string_view counterpart, which puts the
// two results next to each other in the report.
BENCHMARK(BM_RequestHead_CStrParser);
BENCHMARK(BM_RequestHead_StringView);
BENCHMARK(BM_SessionDescription_CStrParser);
BENCHMARK(BM_SessionDescription_StringView);
BENCHMARK(BM_SdpRewrite_CStrParser);
BENCHMARK(BM_SdpRewrite_StringView);

BENCHMARK_MAIN();
