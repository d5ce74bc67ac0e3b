// Command line shared by the peer echo servers: --port P --threads N
// [--backlog B] (listen queue, default kBacklog).
#pragma once

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace echo {

constexpr int kBacklog = 4096;
constexpr size_t kBufferSize = 65536;

struct Args {
    int port = 0;
    int threads = 1;
    int backlog = kBacklog;
};

// Parses into the defaults of Args, so an option left out keeps its value there. An unknown option
// prints the usage text and exits with status 2.
inline Args parseArgs(int argc, char** argv, const char* name) {
    Args a;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        // Matches the current argument against one option, as "--port=7000" or "--port 7000". The
        // second form advances i, so the loop does not see the value as an option of its own. A
        // longer word such as "--ports" yields null.
        auto value = [&](const char* opt) -> const char* {
            size_t n = strlen(opt);
            if (arg.compare(0, n, opt) != 0)
                return nullptr;
            if (arg.size() > n && arg[n] == '=')
                return argv[i] + n + 1;
            if (arg.size() == n && i + 1 < argc)
                return argv[++i];
            return nullptr;
        };
        if (const char* v = value("--port"))
            a.port = atoi(v);
        else if (const char* v = value("--threads"))
            a.threads = atoi(v);
        else if (const char* v = value("--backlog"))
            a.backlog = atoi(v);
        else {
            fprintf(stderr, "usage: %s --port P [--threads N] [--backlog B]\n", name);
            exit(2);
        }
    }
    // atoi gives 0 for text that is not a number, so "--port abc" ends here, as does a missing
    // --port.
    if (a.port <= 0 || a.port > 65535 || a.threads < 1 || a.backlog < 1) {
        fprintf(stderr, "usage: %s --port P [--threads N] [--backlog B]\n", name);
        exit(2);
    }
    return a;
}

// Printed once the server accepts connections.
inline void announce(const char* name, const Args& a, int loops) {
    fprintf(stderr, "%s: listening on 127.0.0.1:%d with %d event loop thread(s)\n", name, a.port, loops);
}

} // namespace echo
