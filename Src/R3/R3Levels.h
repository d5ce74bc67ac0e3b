#pragma once

#include <atomic>

namespace Darazad {
namespace Quorix {

// Print levels an operator switches through the R3 entries of the same name:
// 0 prints nothing, any other value asks the subsystem to print its reports.
extern std::atomic<int> g_r3_threadpool_level;           // "threadpool"
extern std::atomic<int> g_r3_mediastreamreceiver_level;  // "mediastreamreceiver"
extern std::atomic<int> g_r3_mediabuffer_level;          // "MediaBufferPrt": buffered amounts
extern std::atomic<int> g_r3_streamsender_level;         // "streamsender"

// Registers the library's own entries: the four level switches above, each a
// function taking one int, and "quorixversion", taking none, which logs the
// library's version and build. Runs once when the library loads.
void RegisterR3LevelEntries();

} // namespace Quorix
} // namespace Darazad
