#include "R3/R3Levels.h"

#include <Quorix/R3.h>

#include <Darazad/Ostra/Log.h>

#include "QuorixBuildInfo.h"

namespace Darazad {
namespace Quorix {

// The levels are constant-initialised, so they can be read or set before any dynamic initialiser
// has run.
std::atomic<int> g_r3_threadpool_level{0};
std::atomic<int> g_r3_mediastreamreceiver_level{0};
std::atomic<int> g_r3_mediabuffer_level{0};
std::atomic<int> g_r3_streamsender_level{0};

namespace {

// The setters store the int as given, without clamping it.
void setThreadPoolLevel(int level) { g_r3_threadpool_level.store(level); }
void setMediaStreamReceiverLevel(int level) { g_r3_mediastreamreceiver_level.store(level); }
void setMediaBufferLevel(int level) { g_r3_mediabuffer_level.store(level); }
void setStreamSenderLevel(int level) { g_r3_streamsender_level.store(level); }

void showVersion() {
    OSTRA_LOG(Ostra::LOG_INFO, "Quorix Build:%s, Version:%s\n", QUORIX_BUILD_TEXT, QUORIX_VERSION_TEXT);
}

// Accepts any function type; the pointer must be cast back to that exact type before it is called.
template <class F>
void* entry(F* func) {
    return reinterpret_cast<void*>(func);
}

} // namespace

// Results are not checked: a name that is already in the table keeps its earlier function.
void RegisterR3LevelEntries() {
    R3Register(entry(setThreadPoolLevel), "threadpool", "Set the thread print level: 0 off, 1 print.");
    R3Register(entry(setMediaStreamReceiverLevel), "mediastreamreceiver",
               "Set the mediastreamreceiver print level: 0 off, 1 print.");
    R3Register(entry(showVersion), "quorixversion", "Show the library version and build time. No argument.");
    R3Register(entry(setMediaBufferLevel), "MediaBufferPrt",
               "Set the MediaBuffer print level: 0 off, 1 print the buffered amounts.");
    R3Register(entry(setStreamSenderLevel), "streamsender", "Set the streamsender print level: 0 off, 1 print.");
}

} // namespace Quorix
} // namespace Darazad
