#pragma once

#include <Darazad/Ostra/OstraExport.h>

#include <memory>
#include <string>

namespace Darazad {
namespace Ostra {

// Runs a callback on a thread of its own, once or periodically.
class OSTRA_EXPORT CTimer {
public:
    using Callback = void (*)(unsigned long param);

    explicit CTimer(const char* name);
    ~CTimer(); // stops and waits
    CTimer(const CTimer&) = delete;
    CTimer& operator=(const CTimer&) = delete;

    // Calls `cb(param)` after `delay_ms`, then every `period_ms` (0: once).
    // False when the timer is already running or its thread cannot start.
    bool start(Callback cb, unsigned int delay_ms, unsigned int period_ms, unsigned long param);
    // Stops further calls; a call in progress finishes on its own. Safe from
    // inside the callback.
    void stop();
    // Stops and waits for a call in progress. From inside the callback it
    // only stops.
    void stopAndWait();
    bool isRunning() const;

private:
    bool startThread();

    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

} // namespace Ostra
} // namespace Darazad
