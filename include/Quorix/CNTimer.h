#pragma once

#include <Quorix/CNTimerEvent.h>
#include <Quorix/CNetHandler.h>
#include <Quorix/Export.h>

#include <cstdint>

namespace Darazad {
namespace Ostra {
class CGuard;
}
namespace Quorix {

struct SNTimerState;

/// One periodic clock driving any number of CNTimerEvent objects, called in
/// push order on every tick.
///
/// Ticks keep to a fixed grid (start + n x period), so late callbacks do not
/// make the clock drift; after a stall of more than 20 periods the grid
/// starts afresh instead of catching up. No interval is shorter than 2 ms.
/// Closed events are retired at the next tick and at least once a second.
///
/// Life: Create(), PushTimerEvent() and CNTimerEvent::Start() the events;
/// Close() ends the timer, closing the events still pushed, and the object
/// deletes itself. Any thread.
class QUORIX_EXPORT CNTimer : public CNetHandler {
public:
    /// A new timer in the public pool, ticking at once. The library must be running.
    /// @param period microseconds between ticks.
    /// @return the timer, or null for a period below 1 (logged at Error).
    static CNTimer* Create(int64_t period);
    /// Appends an event that was never pushed; the timer holds a reference
    /// on it until it is retired.
    /// @param event the event.
    /// @return 0, or -1 for any other event.
    int PushTimerEvent(CNTimerEvent* event);
    /// Ends the timer and closes the events still pushed.
    void Close() override;
    /// A tick. @param timer_id the reactor timer. @return the next interval.
    int64_t handle_timeout(long timer_id) override;
    /// Frees the timer. @param self this timer. @return 0.
    int handle_close(CNetHandler* self) override;

private:
    explicit CNTimer(int64_t period);
    ~CNTimer() override;

    // Steps under the timer's lock. The closed events are unlinked and
    // returned as a chain, closed by close_retired once the lock is released.
    CNTimerEvent* unlink_closed(const Ostra::CGuard& lock);
    void run_events(const Ostra::CGuard& lock);
    int64_t next_interval(const Ostra::CGuard& lock);
    static void close_retired(CNTimerEvent* chain);

    SNTimerState* m_timer;
};

} // namespace Quorix
} // namespace Darazad
