/*
 * Formats the relay's messages and writes them as single prefixed lines to standard output or
 * standard error; a shared level decides whether the info and warning lines appear.
 */
#include "Say.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <mutex>

namespace LiveRelay {

namespace {

std::atomic<int> g_level{3};

void vsay(FILE* to, const char* format, va_list args) {
    static std::mutex lock;
    // A longer message is cut to 1023 characters. It is formatted before the lock is taken, so
    // threads wait only for the writing.
    char line[1024];
    std::vsnprintf(line, sizeof line, format, args);
    std::lock_guard<std::mutex> g(lock);
    std::fprintf(to, to == stderr ? "relay: error: %s\n" : "relay: %s\n", line);
    // Flushed per line, so a reader on a pipe sees it at once.
    std::fflush(to);
}

} // namespace

void setSayLevel(int level) { g_level = level; }

void say(const char* format, ...) {
    va_list args;
    va_start(args, format);
    vsay(stdout, format, args);
    va_end(args);
}

void sayInfo(const char* format, ...) {
    if (g_level < 4)
        return;
    va_list args;
    va_start(args, format);
    vsay(stdout, format, args);
    va_end(args);
}

void sayWarn(const char* format, ...) {
    if (g_level < 3)
        return;
    va_list args;
    va_start(args, format);
    vsay(stdout, format, args);
    va_end(args);
}

void sayError(const char* format, ...) {
    va_list args;
    va_start(args, format);
    vsay(stderr, format, args);
    va_end(args);
}

} // namespace LiveRelay
