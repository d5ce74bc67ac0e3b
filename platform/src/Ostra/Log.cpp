/*
 * Builds a log line from time, level, function name, line number and text, and passes it to one
 * process-wide sink slot, with standard error as the default. logFilter goes through vlogFilter,
 * which checks the level, then the per-site rate limit, and formats only what passed both;
 * logUnlimited checks the level alone. Both paths meet in writeFormatted and writeLine.
 */
#include <Darazad/Ostra/Log.h>

#include "Ostra/LogRateLimit.h"
#include "Ostra/SerialCallback.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sys/time.h>
#include <unistd.h>

namespace Darazad {
namespace Ostra {

namespace {

std::atomic<int> g_level{LOG_INFO};

// The sink; also serialises the default writes, so lines never interleave.
CSerialCallback<LogSink>& sinkSlot() {
    static auto* s = new CSerialCallback<LogSink>; // lives past static destruction for late log lines
    return *s;
}

// Rewrites the %I64d / %I64u / %I64x conversions into their ll forms.
const char* translateFormat(const char* format, std::string& storage) {
    // The result is either the caller's format or the buffer of `storage`, so `storage` must stay
    // alive and unchanged while the result is in use.
    if (std::strstr(format, "I64") == nullptr)
        return format;
    storage.clear();
    for (const char* p = format; *p;) {
        if (*p != '%') {
            storage += *p++;
            continue;
        }
        storage += *p++;
        // A doubled percent is copied as a pair; otherwise its second half would start a
        // conversion and the literal text "%%I64d" would be altered.
        if (*p == '%') {
            storage += *p++;
            continue;
        }
        // Flags, width and precision are copied first, so "%-8I64d" becomes "%-8lld". *p is tested
        // because strchr also finds the terminating null, and the loop would run past the end.
        while (*p && std::strchr("-+ #'0123456789.*", *p))
            storage += *p++;
        if (p[0] == 'I' && p[1] == '6' && p[2] == '4') {
            storage += "ll";
            p += 3;
        }
    }
    return storage.c_str();
}

// "int Darazad::Quorix::CNetThread::Create(unsigned int)" -> "Darazad::Quorix::CNetThread::Create"
std::string qualifiedName(const char* func) {
    if (func == nullptr)
        return "Unknown";
    const char* open = std::strchr(func, '(');
    // The "()" of a call operator belongs to the name, not to the parameters.
    if (open && open - func >= 8 && std::strncmp(open - 8, "operator", 8) == 0 && open[1] == ')')
        open = std::strchr(open + 2, '(');
    const char* end = open ? open : func + std::strlen(func);
    // The name starts after the last blank outside template brackets before '('.
    const char* start = func;
    // In "std::map<int, long> A::get(int)" the blank after the comma is at depth 1 and ignored;
    // the one after '>' counts, leaving "A::get".
    int depth = 0;
    for (const char* p = func; p < end; ++p) {
        if (*p == '<')
            ++depth;
        else if (*p == '>')
            --depth;
        else if (*p == ' ' && depth == 0)
            start = p + 1;
    }
    while (start < end && (*start == '*' || *start == '&'))
        ++start;
    return std::string(start, end);
}

std::string timestamp() {
    timeval tv;
    gettimeofday(&tv, nullptr);
    tm parts;
    localtime_r(&tv.tv_sec, &parts);
    char buf[40];
    size_t n = strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &parts);
    snprintf(buf + n, sizeof buf - n, ".%03ld", static_cast<long>(tv.tv_usec / 1000));
    return buf;
}

void writeStderr(const std::string& line) {
    const char* p = line.data();
    size_t left = line.size();
    // write() may take only part of the line, so the loop goes on with the rest; on an error other
    // than EINTR the remainder is given up.
    while (left > 0) {
        ssize_t n = ::write(STDERR_FILENO, p, left);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        p += n;
        left -= static_cast<size_t>(n);
    }
}

void writeLine(int level, const std::string& line) {
    // A line logged from inside the sink cannot wait for the sink: it goes
    // straight to standard error.
    if (!sinkSlot().call([&] { writeStderr(line); }, level, line))
        writeStderr(line);
}

} // namespace

const char* logLevelName(int level) {
    static const char* const names[] = {"Unknown", "Fatal", "Error", "Warn", "Info", "Trace", "Debug"};
    return (level >= 1 && level <= 6) ? names[level] : names[0];
}

std::string vformatText(const char* format, va_list args) {
    if (format == nullptr)
        return std::string();
    std::string storage;
    const char* fmt = translateFormat(format, storage);
    char small[512];
    // The first vsnprintf uses up the list it is given, so it gets a copy and `args` stays fresh
    // for a second pass.
    va_list copy;
    va_copy(copy, args);
    int n = vsnprintf(small, sizeof small, fmt, copy);
    va_end(copy);
    if (n < 0)
        return std::string();
    // `n` leaves out the terminating null: 511 characters still fit the stack buffer, 512 need the
    // second pass, whose extra byte for the null is cut off again.
    if (static_cast<size_t>(n) < sizeof small)
        return std::string(small, static_cast<size_t>(n));
    std::string out(static_cast<size_t>(n) + 1, '\0');
    vsnprintf(&out[0], out.size(), fmt, args);
    out.resize(static_cast<size_t>(n));
    return out;
}

std::string formatText(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string s = vformatText(format, args);
    va_end(args);
    return s;
}

namespace {

std::string linePrefix(int level, const char* func, int line) {
    std::string text = timestamp();
    text += " [";
    text += logLevelName(level);
    text += "] ";
    text += qualifiedName(func);
    text += ':';
    text += std::to_string(line);
    text += ' ';
    return text;
}

void writeFormatted(int level, const char* func, int line, const char* format, va_list args) {
    std::string text = linePrefix(level, func, line);
    text += vformatText(format, args);
    // The prefix ends in a blank, so even an empty message gets its newline here; one that brings
    // its own is not given a second.
    if (text.empty() || text.back() != '\n')
        text += '\n';
    writeLine(level, text);
}

// Goes straight to writeLine, so a report is itself neither counted nor dropped by the rate limit.
void writeSuppressed(int level, const char* func, int line, uint64_t count) {
    writeLine(level, linePrefix(level, func, line) + "suppressed " + std::to_string(count) + " similar lines\n");
}

// The monotonic clock is unaffected by changes of the wall time, as Admit's window arithmetic
// requires; the coarse variant is cheap and precise enough for one-second windows.
uint64_t nowMs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

} // namespace

void vlogFilter(int level, const char*, const char* file, const char* func, int line, const char*, const char* format,
                va_list args) {
    if (!logEnabled(level))
        return;
    if (level > LOG_FATAL) {
        // Decided before the line is formatted: a dropped line costs a
        // hash and one slot's lock.
        CLogRateLimit::Verdict v = CLogRateLimit::Admit(file != nullptr ? file : func, func, line, level, nowMs());
        // Admit has already cleared the counts it returns, so a report not written here would be
        // lost.
        if (v.gone_suppressed > 0)
            writeSuppressed(v.gone_level, v.gone_func.c_str(), v.gone_line, v.gone_suppressed);
        if (!v.pass)
            return;
        // With a limit of 10, a site logging 25 lines within one window writes 10; its first line
        // in a later window then reports the other 15.
        if (v.suppressed > 0)
            writeSuppressed(level, func, line, v.suppressed);
    }
    writeFormatted(level, func, line, format, args);
}

void vlogUnlimited(int level, const char* func, int line, const char* format, va_list args) {
    if (logEnabled(level))
        writeFormatted(level, func, line, format, args);
}

void logUnlimited(int level, const char* func, int line, const char* format, ...) {
    va_list args;
    va_start(args, format);
    vlogUnlimited(level, func, line, format, args);
    va_end(args);
}

void setLogRateLimit(unsigned int lines_per_second) { CLogRateLimit::SetLimit(lines_per_second); }

unsigned int getLogRateLimit() { return CLogRateLimit::Limit(); }

void logFilter(int level, const char* tag, const char* file, const char* func, int line, const char* tag2,
               const char* format, ...) {
    va_list args;
    va_start(args, format);
    vlogFilter(level, tag, file, func, line, tag2, format, args);
    va_end(args);
}

void setLogSink(LogSink sink) { sinkSlot().set(std::move(sink)); }

// Clamped to 1 to 6, so 0 becomes 1 and level 1 can't be switched off. Relaxed order is enough
// because no other data is published through the level.
void setLogLevel(int level) { g_level.store(level < 1 ? 1 : (level > 6 ? 6 : level), std::memory_order_relaxed); }
int getLogLevel() { return g_level.load(std::memory_order_relaxed); }
bool logEnabled(int level) { return level <= g_level.load(std::memory_order_relaxed); }

void assertionFailed(const char* expr, const char* func, const char* file, int line) {
    // LOG_FATAL bypasses the rate limit, so the message can't be dropped as a repeat before the
    // abort.
    logFilter(LOG_FATAL, "Unknown", file, func, line, "Unknown", "assertion failed: %s, function %s, file %s, line %d\n",
              expr, qualifiedName(func).c_str(), file, line);
    std::abort();
}

} // namespace Ostra
} // namespace Darazad
