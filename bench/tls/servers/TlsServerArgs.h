// Command line shared by the TLS echo servers of the benchmark:
// --port P --threads N --cert PEM --key PEM.
#pragma once

#include "../../common/BenchUtil.h"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace tlsbench {

struct Args {
    int port = 0;
    int threads = 1;
    std::string cert, key;
};

inline Args parseArgs(int argc, char** argv, const char* name) {
    Args a;
    try {
        a.port = std::stoi(bench::option(argc, argv, "--port", "0"));
        a.threads = std::stoi(bench::option(argc, argv, "--threads", "1"));
    } catch (const std::exception&) {
        a.port = 0;
    }
    a.cert = bench::option(argc, argv, "--cert", "");
    a.key = bench::option(argc, argv, "--key", "");
    if (a.port <= 0 || a.port > 65535 || a.threads < 1 || a.cert.empty() || a.key.empty()) {
        fprintf(stderr, "usage: %s --port P --threads N --cert PEM --key PEM\n", name);
        exit(2);
    }
    return a;
}

// Printed once the server accepts connections.
inline void announce(const char* name, const Args& a, int loops) {
    fprintf(stderr, "%s: listening on 127.0.0.1:%d with %d event loop thread(s)\n", name, a.port, loops);
}

constexpr int kBacklog = 4096;
constexpr size_t kBufferSize = 16384 + 512; // one TLS record of plaintext and some

} // namespace tlsbench
