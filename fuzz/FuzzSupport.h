#pragma once

#include <Darazad/Ostra/Log.h>

#include <cstdio>
#include <cstdlib>
#include <string>

// Shared by the fuzz programs.
namespace QuorixFuzz {

// Log lines are still formatted (their arguments are part of what is
// checked) but go nowhere: millions of runs would drown the fuzzer's output.
inline void quietLogs() {
    static const bool once = [] {
        Darazad::Ostra::setLogSink([](int, const std::string&) {});
        return true;
    }();
    (void)once;
}

// A broken property of the code under test: reported and stopped like a
// crash, so the fuzzer keeps the input.
[[noreturn]] inline void broken(const char* what, const std::string& input) {
    std::fprintf(stderr, "fuzz property broken: %s (input \"%s\")\n", what, input.c_str());
    std::abort();
}

} // namespace QuorixFuzz
