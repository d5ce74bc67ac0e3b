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

// One periodic clock driving any number of CNTimerEvent objects, called in
// push order on every tick. Ticks keep to a fixed grid (start + n x period),
// so late callbacks do not make the clock drift; after a stall of more than
// 20 periods the grid starts afresh instead of catching up. No interval is
// shorter than 2 ms. Closed events are retired at the next tick and at least
// once a second.
//
// Life: Create, PushTimerEvent and Start the events; Close ends the timer,
// closing the events still pushed, and the object deletes itself.
class QUORIX_EXPORT CNTimer : public CNetHandler {
public:
    // `period` in microseconds. The timer joins the public pool.
    static CNTimer* Create(int64_t period);

    // Appends an event that was never pushed; 0, or -1 for any other event.
    // The timer holds a reference on the event until it is retired.
    int PushTimerEvent(CNTimerEvent* event);

    void Close() override;
    int64_t handle_timeout(long timer_id) override;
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
