#pragma once

#include <Darazad/Ostra/OstraExport.h>

#include <memory>
#include <string>

namespace Darazad {
namespace Ostra {

/// Runs a callback on a thread of its own, once or periodically.
/// Thread-safe.
class OSTRA_EXPORT CTimer {
public:
    /// The callback, given the parameter passed to start().
    using Callback = void (*)(unsigned long param);

    /// A timer that is not running. @param name name of its thread.
    explicit CTimer(const char* name);
    /// Stops and waits.
    ~CTimer();
    CTimer(const CTimer&) = delete;
    CTimer& operator=(const CTimer&) = delete;

    /// Calls @p cb(@p param) after @p delay_ms, then every @p period_ms.
    /// @param cb the callback. @param delay_ms first delay in milliseconds.
    /// @param period_ms period in milliseconds, 0 for once.
    /// @param param passed to @p cb.
    /// @return false when the timer is already running or its thread cannot start.
    bool start(Callback cb, unsigned int delay_ms, unsigned int period_ms, unsigned long param);
    /// Stops further calls; a call in progress finishes on its own. Safe
    /// from inside the callback.
    void stop();
    /// Stops and waits for a call in progress. From inside the callback it
    /// only stops.
    void stopAndWait();
    /// @return true between start() and stop() (or the end of a one-shot call).
    bool isRunning() const;

private:
    bool startThread();

    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

} // namespace Ostra
} // namespace Darazad
