#pragma once

#include <Quorix/CNetHandler.h>
#include <Quorix/Export.h>

namespace Darazad {
namespace Quorix {

class CNTimer;
struct SNTimerEventState;

/// One periodic job of a CNTimer.
///
/// The application derives from it, overrides handle_timer_event(), pushes
/// the event onto one timer and starts it; every tick of the timer then
/// calls it, on a reactor thread, until it is stopped. Start(), Stop() and
/// Close() may be called from any thread, also from within a callback. A
/// closed event is never called again; its timer closes its handler at the
/// next tick (or within a second), and its handle_close() ends it.
///
/// States: 1 created, 2 pushed, 3 running, 4 stopped, 5 closing, 0 closed.
class QUORIX_EXPORT CNTimerEvent : public CNetHandler {
public:
    /// Joins the public pool.
    CNTimerEvent();
    /// Joins a pool. @param pool 0 public, 1 to 63 private.
    explicit CNTimerEvent(int pool);
    ~CNTimerEvent() override;
    /// Closes the event; one never pushed is closed at once.
    void Close() override;
    /// Called on every tick while running, under the timer's lock (it may
    /// push events onto its own timer).
    /// @return not used.
    virtual int handle_timer_event();
    /// Pushed or stopped events run from the next tick.
    /// @return 0, or -1 in another state.
    int Start();
    /// A running event is not called from the next tick on.
    /// @return 0, or -1 when it was not running.
    int Stop();

private:
    friend class CNTimer;

    SNTimerEventState* m_event;
};

} // namespace Quorix
} // namespace Darazad
