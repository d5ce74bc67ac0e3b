#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace LiveRelay {

// Command line of the relay. Ports: 0 lets the system pick a free one
// (printed at start), -1 ("off") disables the listener.
struct Options {
    int httpPort = 8080;
    int tcpPort = 8081;
    int ingestTcpPort = -1;   // -1: no TCP ingest
    std::string ingestUdp;    // ADDR:PORT, empty: no UDP ingest
    std::string ingestSrt;    // PORT (listen) or ADDR:PORT (call), empty: no SRT ingest
    int srtPort = -1;         // SRT clients, -1: off
    std::string srtPassphraseFile; // SRT passphrase, first line of the file; empty: none
    int srtLatencyMs = -1;    // -1: SRT's default
    std::string bind = "::";  // IPv6 and IPv4; or one IPv4 or IPv6 literal
    uint64_t bitrate = 4000000; // of the built-in source
    unsigned threads = 0;       // 0: the library's choice
    unsigned sendTimeoutMs = 5000;
    double duration = 0;        // seconds; 0: until a signal or "quit"
    bool quitOnEof = false;
    std::string record;         // FILE: record the stream into it; empty: no recording
    // HTTP clients: the whole request head within this time from accept;
    // connections still sending one, in total and per source address.
    unsigned requestTimeoutMs = 5000;
    unsigned maxPending = 1024;
    unsigned maxPendingPerAddress = 64;
    // TCP ingest: a publisher sending no valid TS this long is dropped;
    // which of two publishers keeps the ingest (see TcpIngest).
    unsigned publisherTimeoutMs = 5000;
    bool publisherLastWins = false;
    std::string ingestFile;     // FILE: play a recorded TS file as the source; empty: none
    bool loop = false;          // play the file again and again
    double ingestRate = 1.0;    // of the file's clock
    unsigned ingestHeadStartMs = 0; // sent at once at the start (rate 1 only)
    std::string tlsCert, tlsKey; // PEM files; both given: HTTPS on tlsPort
    int tlsPort = 8443;
    // Streams: how many at most, how long one waits for its publisher to
    // return, and the bytes held for instant start (0: off).
    unsigned maxStreams = 64;
    unsigned publisherGraceMs = 10000;
    uint64_t gopCacheBytes = 16u << 20;
    int logLevel = 3; // as the library's log counts: 2 error, 3 warn, 4 info, 6 debug
    // HLS: the target duration of a segment and how many are held (0: no HLS).
    unsigned hlsSegmentMs = 2000;
    unsigned hlsSegments = 6;
    // Access keys ("KEY [NAME]" lines); empty: none needed.
    std::string publishKeyFile, readKeyFile;
    // Pulled from elsewhere: streams read over HTTP (URL, or NAME=URL), the
    // stream id the SRT caller gives (--ingest-srt ADDR:PORT), and the file
    // whose first line is the key both give the origin.
    std::vector<std::string> ingestHttp;
    std::string ingestSrtStreamId;
    std::string originKeyFile;

    bool tls() const { return !tlsCert.empty() && tlsPort >= 0; }
    bool builtInSource() const {
        return ingestTcpPort < 0 && ingestUdp.empty() && ingestSrt.empty() && ingestFile.empty() && ingestHttp.empty();
    }
    // The file source works through the file threads.
    bool needsFileThreads() const { return !ingestFile.empty(); }
};

// A port number 0..65535 in `text` (digits only, nothing after them).
bool parsePort(const std::string& text, int& out);

// Parses argv into `o`. False, with a message in `error`, when the command
// line is wrong; `help` is set for --help.
bool parseOptions(int argc, char** argv, Options& o, std::string& error, bool& help);
void printUsage(const char* program);

} // namespace LiveRelay
