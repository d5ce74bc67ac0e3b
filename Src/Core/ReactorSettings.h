#pragma once

namespace Darazad {
namespace Quorix {

// Priority, policy and stack size of a pool's (or the media receiver's) threads.
struct ThreadSettings {
    int priority = 64;
    int policy = 0;
    int stack = 0;
};

// Settings the facade (CNetThread) stores for the parts of the library that
// read them; each is read and written whole, from any thread.
class ReactorSettings {
public:
    // Read once when the library starts.
    static unsigned int ProcessorCount();
    static void SetProcessorCount(unsigned int n);
    // Worker watchdog: armed around each dispatch when ms >= 1 and selector == -1.
    static int WatchdogMs();
    static void SetWatchdog(int ms, int selector);
    // Threads of the media stream receiver, and its receive budget.
    static ThreadSettings RecvThreadSettings();
    static void SetRecvThreadSettings(const ThreadSettings& settings);
    static int RcvBudget();
    static void SetRcvBudget(int budget);
};

} // namespace Quorix
} // namespace Darazad
