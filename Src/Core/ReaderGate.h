#pragma once

#include <Darazad/Ostra/Mutex.h>

#include <atomic>

namespace Darazad {
namespace Quorix {

// A reader/writer lock for a table read on every dispatch and written
// rarely: a reader marks its own slot (one of kSlots, each on its own cache
// line, picked per thread: ThreadShard) and goes on unless a writer is in, so readers on
// different processors do not share a line. A writer closes the gate and
// waits until every slot is empty; readers hold the gate for a look-up or a
// short walk only, so that wait is brief. A reader that meets a writer
// steps back and blocks on the writers' mutex until the writer is done.
//
// Lock order: the writers' mutex is taken alone (a writer holds it while it
// changes the table; nothing else is taken under the gate).
class ReaderGate {
public:
    ReaderGate() = default;
    ReaderGate(const ReaderGate&) = delete;
    ReaderGate& operator=(const ReaderGate&) = delete;

    // The names of a shared mutex, so that std::shared_lock (reading) and
    // std::lock_guard (writing) hold the gate.
    void lock_shared();
    void unlock_shared();
    void lock();
    void unlock();

private:
    static constexpr unsigned int kSlots = 16;
    struct alignas(64) Slot {
        std::atomic<int> readers{0};
    };

    Slot m_slots[kSlots];
    alignas(64) std::atomic<bool> m_writer{false};
    Ostra::CMutex m_write_lock;
};

} // namespace Quorix
} // namespace Darazad
