// Lock order: the event's lock is taken alone, or after its timer's lock.
#include <Quorix/CNTimerEvent.h>

#include "Tool/NTimerState.h"

#include <Darazad/Ostra/Log.h>

namespace Darazad {
namespace Quorix {

CNTimerEvent::CNTimerEvent() : m_event(new SNTimerEventState) {}

CNTimerEvent::CNTimerEvent(int pool) : CNetHandler(pool), m_event(new SNTimerEventState) {}

CNTimerEvent::~CNTimerEvent() { delete m_event; }

// The default callback does nothing, and run_events ignores the result.
int CNTimerEvent::handle_timer_event() { return -1; }

// Works from Ready, which a push to a timer sets, or from Stopped, so a stopped event restarts
// without a new push.
int CNTimerEvent::Start() {
    static const char* const kFunc = "Darazad::Quorix::CNTimerEvent::Start";
    uint32_t state;
    {
        Ostra::CGuard g(m_event->lock);
        state = m_event->state.load();
        if (state == kEventReady || state == kEventStopped) {
            m_event->state.store(kEventRunning, std::memory_order_release);
            return 0;
        }
    }
    if (state == kEventCreated)
        OSTRA_LOG(Ostra::LOG_WARN, "this:%p %s : this timer event not ready for start!\n", static_cast<void*>(this),
                  kFunc);
    else
        OSTRA_LOG(Ostra::LOG_FATAL, "this:%p %s : this timer event already started!\n", static_cast<void*>(this),
                  kFunc);
    return -1;
}

// The event stays on its timer's list, where run_events skips it.
int CNTimerEvent::Stop() {
    {
        Ostra::CGuard g(m_event->lock);
        if (m_event->state.load() == kEventRunning) {
            m_event->state.store(kEventStopped, std::memory_order_release);
            return 0;
        }
    }
    OSTRA_LOG(Ostra::LOG_WARN, "this:%p %s : Can't stop a timer event not in running state!\n",
              static_cast<void*>(this), "Darazad::Quorix::CNTimerEvent::Stop");
    return -1;
}

// A Created event is on no list and closes at once. Any other is only marked here, and its timer
// later unlinks and closes it.
void CNTimerEvent::Close() {
    uint32_t state;
    {
        Ostra::CGuard g(m_event->lock);
        state = m_event->state.load();
        if (state == kEventClosed || state == kEventClosing)
            return;
        m_event->state.store(state == kEventCreated ? kEventClosed : kEventClosing, std::memory_order_release);
    }
    if (state == kEventCreated) {
        CNetHandler::Close(); // on no timer's list
        return;
    }
    // Stored after the event's lock is released, and as the last access: once the timer sees
    // Closed it may drop its reference, and the event may be deleted together with that lock.
    m_event->state.store(kEventClosed, std::memory_order_release);
}

} // namespace Quorix
} // namespace Darazad
