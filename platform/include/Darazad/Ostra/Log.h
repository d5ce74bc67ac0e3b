#pragma once

#include <Darazad/Ostra/OstraExport.h>

#include <cstdarg>
#include <functional>
#include <string>

/// @file
/// Logging of the library and the base services.

namespace Darazad {
namespace Ostra {

/// Levels of a log line; a lower number is more severe.
enum LogLevel {
    LOG_FATAL = 1, ///< broken invariants; the program stops
    LOG_ERROR = 2, ///< bad parameters, failed creation
    LOG_WARN = 3,  ///< platform failures
    LOG_INFO = 4,  ///< life-cycle events (the default level)
    LOG_TRACE = 5, ///< more detail
    LOG_DEBUG = 6, ///< everything
};

/// @param level a LogLevel.
/// @return its name as it appears in a line ("Fatal" ... "Debug").
OSTRA_EXPORT const char* logLevelName(int level);

/// Writes one whole line: time, level name, qualified function, source line
/// and the formatted message ("2027-01-05 10:00:00.123 [Warn]
/// Darazad::Quorix::CSockStream::Send:88 this:0x... "). Use OSTRA_LOG().
/// @param level a LogLevel. @param tag ignored ("Unknown").
/// @param file source file. @param func a qualified name or a
///        __PRETTY_FUNCTION__ text (return type and parameters are cut off).
/// @param line source line. @param tag2 ignored ("Unknown").
/// @param format printf format; %I64d and %I64u take 64-bit values.
OSTRA_EXPORT void logFilter(int level, const char* tag, const char* file, const char* func, int line,
                            const char* tag2, const char* format, ...);
/// As logFilter() with a va_list.
/// @param level a LogLevel. @param tag ignored. @param file source file.
/// @param func qualified function. @param line source line. @param tag2 ignored.
/// @param format printf format. @param args its arguments.
OSTRA_EXPORT void vlogFilter(int level, const char* tag, const char* file, const char* func, int line,
                             const char* tag2, const char* format, va_list args);

/// Limits repeated lines of logFilter(): from one call site (`file` and
/// `line`) at most @p lines_per_second lines pass in each second, the rest
/// are dropped before they are formatted, and the next line of that site
/// that passes is preceded by one "suppressed N similar lines" line (same
/// level, function and line). Fatal lines always pass. Any thread, at any
/// time.
/// @param lines_per_second the limit; 0 turns it off. The default is 10.
OSTRA_EXPORT void setLogRateLimit(unsigned int lines_per_second);
/// @return the limit of setLogRateLimit().
OSTRA_EXPORT unsigned int getLogRateLimit();

/// As logFilter() without the rate limit: for output an operator asked for,
/// such as console dumps and traces, where every line counts.
/// @param level a LogLevel. @param func qualified function. @param line
///        source line. @param format printf format, %I64d and %I64u too.
OSTRA_EXPORT void logUnlimited(int level, const char* func, int line, const char* format, ...);
/// As logUnlimited() with a va_list.
/// @param level a LogLevel. @param func qualified function. @param line
///        source line. @param format printf format. @param args its arguments.
OSTRA_EXPORT void vlogUnlimited(int level, const char* func, int line, const char* format, va_list args);

/// Receives every line that passes the level filter, already formatted and
/// ending in a newline. Calls are serialised: a sink never runs on two
/// threads at once.
using LogSink = std::function<void(int level, const std::string& line)>;

/// Routes lines to a sink.
/// @param sink the sink; an empty one restores the default, standard error.
OSTRA_EXPORT void setLogSink(LogSink sink);

/// Sets the level filter: lines whose level number is above it are not written.
/// @param level 1 writes only Fatal, 6 everything; the default is LOG_INFO.
OSTRA_EXPORT void setLogLevel(int level);
/// @return the level filter.
OSTRA_EXPORT int getLogLevel();
/// @param level a LogLevel.
/// @return true when lines of that level are written.
OSTRA_EXPORT bool logEnabled(int level);

/// Reports a broken invariant at Fatal (expression, function, file, line)
/// and aborts the process. This is how the library stops on a broken invariant.
/// @param expr the expression that failed. @param func function.
/// @param file source file. @param line source line.
[[noreturn]] OSTRA_EXPORT void assertionFailed(const char* expr, const char* func, const char* file, int line);

/// Printf-style formatting with the %I64d and %I64u conversions.
/// @param format the format. @return the text.
OSTRA_EXPORT std::string formatText(const char* format, ...);
/// As formatText() with a va_list.
/// @param format the format. @param args its arguments. @return the text.
OSTRA_EXPORT std::string vformatText(const char* format, va_list args);

} // namespace Ostra
} // namespace Darazad

/// Logs a line at @p level from the calling function, when that level is
/// enabled (the arguments are not evaluated otherwise).
/// @param level a LogLevel. @param ... printf format and arguments.
#define OSTRA_LOG(level, ...)                                                                                          \
    do {                                                                                                               \
        if (::Darazad::Ostra::logEnabled(level))                                                                       \
            ::Darazad::Ostra::logFilter((level), "Unknown", __FILE__, __PRETTY_FUNCTION__, __LINE__, "Unknown",       \
                                        __VA_ARGS__);                                                                  \
    } while (0)

/// Stops the program through assertionFailed() when @p expr is false.
/// @param expr the invariant.
#define OSTRA_ASSERT(expr)                                                                                             \
    ((expr) ? (void)0 : ::Darazad::Ostra::assertionFailed(#expr, __PRETTY_FUNCTION__, __FILE__, __LINE__))
