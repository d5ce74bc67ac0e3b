#pragma once

#include <Darazad/Ostra/OstraExport.h>

#include <cstdarg>
#include <functional>
#include <string>

namespace Darazad {
namespace Ostra {

enum LogLevel {
    LOG_FATAL = 1,
    LOG_ERROR = 2,
    LOG_WARN = 3,
    LOG_INFO = 4,
    LOG_TRACE = 5,
    LOG_DEBUG = 6,
};

// Name of a level as it appears in a line ("Fatal" ... "Debug").
OSTRA_EXPORT const char* logLevelName(int level);

// Writes one whole line: time, level name, qualified function, source line and
// the formatted message. Besides the printf conversions, %I64d and %I64u take
// 64-bit values. `func` may be a plain qualified name or a
// __PRETTY_FUNCTION__ text; return type and parameters are cut off.
OSTRA_EXPORT void logFilter(int level, const char* tag, const char* file, const char* func, int line,
                            const char* tag2, const char* format, ...);
OSTRA_EXPORT void vlogFilter(int level, const char* tag, const char* file, const char* func, int line,
                             const char* tag2, const char* format, va_list args);

/// Limits repeated lines of logFilter: from one call site (`file` and `line`)
/// at most `lines_per_second` lines pass in each second, the rest are dropped
/// before they are formatted, and the next line of that site that passes is
/// preceded by one "suppressed N similar lines" line (same level, function
/// and line). Fatal lines always pass. 0 turns the limit off; the default is
/// 10. Any thread, at any time.
OSTRA_EXPORT void setLogRateLimit(unsigned int lines_per_second);
OSTRA_EXPORT unsigned int getLogRateLimit();

/// As logFilter without the rate limit: for output an operator asked for,
/// such as console dumps and traces, where every line counts.
OSTRA_EXPORT void logUnlimited(int level, const char* func, int line, const char* format, ...);
OSTRA_EXPORT void vlogUnlimited(int level, const char* func, int line, const char* format, va_list args);

// Receives every line that passes the level filter, already formatted and
// ending in a newline. Calls are serialised: a sink never runs on two threads
// at once.
using LogSink = std::function<void(int level, const std::string& line)>;

// Routes lines to `sink`; an empty sink restores the default, standard error.
OSTRA_EXPORT void setLogSink(LogSink sink);

// Lines whose level number is above `level` are not written (1 writes only
// Fatal, 6 everything). The default is LOG_INFO.
OSTRA_EXPORT void setLogLevel(int level);
OSTRA_EXPORT int getLogLevel();
OSTRA_EXPORT bool logEnabled(int level);

// Reports a broken invariant at Fatal (expression, function, file, line) and
// aborts the process. This is how the library stops on a broken invariant.
[[noreturn]] OSTRA_EXPORT void assertionFailed(const char* expr, const char* func, const char* file, int line);

// Printf-style formatting with the %I64d and %I64u conversions.
OSTRA_EXPORT std::string formatText(const char* format, ...);
OSTRA_EXPORT std::string vformatText(const char* format, va_list args);

} // namespace Ostra
} // namespace Darazad

#define OSTRA_LOG(level, ...)                                                                                          \
    do {                                                                                                               \
        if (::Darazad::Ostra::logEnabled(level))                                                                       \
            ::Darazad::Ostra::logFilter((level), "Unknown", __FILE__, __PRETTY_FUNCTION__, __LINE__, "Unknown",       \
                                        __VA_ARGS__);                                                                  \
    } while (0)

#define OSTRA_ASSERT(expr)                                                                                             \
    ((expr) ? (void)0 : ::Darazad::Ostra::assertionFailed(#expr, __PRETTY_FUNCTION__, __FILE__, __LINE__))
