#pragma once

#include <Quorix/CNTimerEvent.h>

#include <Darazad/Ostra/Mutex.h>

#include <atomic>
#include <cstdint>

namespace Darazad {
namespace Quorix {

// Timer event states.
enum : uint32_t {
    kEventClosed = 0, // to be retired by its timer
    kEventCreated = 1,
    kEventReady = 2, // pushed onto a timer
    kEventRunning = 3,
    kEventStopped = 4,
    kEventClosing = 5,
};

// State of a timer event. The state is atomic so that its timer's tick reads
// it without the event's lock; changes are made under the lock.
struct SNTimerEventState {
    Ostra::CMutex lock;
    std::atomic<uint32_t> state{kEventCreated};
    CNTimerEvent* next = nullptr; // link in its timer's list, under the timer's lock
};

// State of a user timer.
struct SNTimerState {
    Ostra::CMutex lock; // guards everything below
    uint64_t time_base = 0; // us
    int64_t tick_counter = 0;
    int64_t period = 0; // us
    long tick_timer = -1;
    long cleanup_timer = -1;
    CNTimerEvent* first = nullptr;
    CNTimerEvent* last = nullptr;
    // Thread running the events' callbacks (holding the lock), or 0: lets a
    // callback push an event onto its own timer.
    std::atomic<unsigned long> ticking{0};
};

} // namespace Quorix
} // namespace Darazad
