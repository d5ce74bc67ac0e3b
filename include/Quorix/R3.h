#pragma once

#include <Quorix/Export.h>

/// @file
/// R3: the registry of named diagnostic functions an operator could run
/// remotely. The remote runner itself is disabled in this library: no
/// server or session ever exists and text printed for it goes nowhere. The
/// registry is filled by the application and, at load, by the library's own
/// entries ("threadpool", "mediastreamreceiver", "quorixversion", ...).

extern "C" {

/// Adds a function to the registry. Neither text is copied: the caller
/// keeps both alive for as long as the registry holds them. Safe to call
/// from several threads at once.
/// @param func the function. @param name its name. @param help a line of help.
/// @return 0, or -1 for a null @p func or @p name, a full registry (1024
///         entries) or a name already present.
QUORIX_EXPORT int R3Register(void* func, const char* name, const char* help);

/// The remote runner is disabled: logs that R3 is disabled.
/// @return -1.
QUORIX_EXPORT int R3ServerStart(unsigned short, const char*, bool);

/// Releases the registry; a later R3Register() starts a new, empty one
/// (without the library's load-time entries). CNetThread::DisableR3() calls
/// it when the last R3 user leaves.
/// @return 0.
QUORIX_EXPORT int R3ServerExit();

/// Writes nothing: there is no R3 session to write to.
/// @param format printf format (ignored).
QUORIX_EXPORT void R3Printf(const char* format, ...);
}
