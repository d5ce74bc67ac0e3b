#pragma once

#include <Quorix/CMediaStreamReceiver.h>

#include <Darazad/Ostra/Mutex.h>

#include <atomic>
#include <cstdint>

namespace Darazad {
namespace Quorix {

// Receiver states.
enum : uint32_t {
    kReceiverRemoved = 0, // to be removed by its thread
    kReceiverCreated = 1,
    kReceiverRunning = 2,
    kReceiverStopped = 3,
    kReceiverClosing = 4,
};

// State of a media stream receiver. The state and mode are atomic so that its
// thread reads them without the receiver's lock; changes of the state are
// made under the lock.
struct SReceiverState {
    Ostra::CMutex lock; // guards the pacing fields and the state changes
    std::atomic<uint32_t> state{kReceiverCreated};
    std::atomic<uint32_t> mode{CMediaStreamReceiver::MODE_INPUT};
    std::atomic<long> exception_receiver{0};

    // Pacing, under the lock.
    int64_t first_ts = -1;  // scaled media time of the first item since the start
    uint64_t start_time = 0; // us, wall clock of that item
    int64_t due_time = 0;    // us, wall clock since the start plus the head start
    int64_t fast_start = 0;  // us
    int32_t countdown = 1;   // ticks before the next paced call
    float rate = 1.0f;

    // Link in its thread's list, guarded by that thread's lock.
    CMediaStreamReceiver* next = nullptr;
};

} // namespace Quorix
} // namespace Darazad
