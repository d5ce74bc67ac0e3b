/*
 * Formats into a local buffer first, cutting text after 1023 characters, then prints and flushes
 * under one lock so that lines stay whole.
 */
#include "Say.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>

namespace LiveRelay {

void say(const char* format, ...) {
    static std::mutex lock;
    char line[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    std::lock_guard<std::mutex> g(lock);
    std::printf("relay: %s\n", line);
    std::fflush(stdout);
}

} // namespace LiveRelay
