#include "Core/ReaderGate.h"

#include "Core/CpuRelax.h"
#include "Core/ThreadShard.h"

#include <sched.h>

namespace Darazad {
namespace Quorix {

namespace {

constexpr int kSpinsBeforeYield = 64;

} // namespace

void ReaderGate::lock_shared() {
    Slot& s = m_slots[ThreadShard() % kSlots];
    for (;;) {
        // Marked before the writer flag is read; a writer sets the flag
        // before it reads the marks (both seq_cst), so one sees the other.
        s.readers.fetch_add(1, std::memory_order_seq_cst);
        if (!m_writer.load(std::memory_order_seq_cst))
            return;
        s.readers.fetch_sub(1, std::memory_order_release);
        // Waits for the writer without spinning: it holds the mutex.
        m_write_lock.enter();
        m_write_lock.leave();
    }
}

void ReaderGate::unlock_shared() { m_slots[ThreadShard() % kSlots].readers.fetch_sub(1, std::memory_order_release); }

void ReaderGate::lock() {
    m_write_lock.enter();
    m_writer.store(true, std::memory_order_seq_cst);
    for (Slot& s : m_slots) {
        for (int spins = 0; s.readers.load(std::memory_order_seq_cst) != 0; ++spins) {
            if (spins < kSpinsBeforeYield)
                cpu_relax();
            else
                sched_yield();
        }
    }
}

void ReaderGate::unlock() {
    m_writer.store(false, std::memory_order_release);
    m_write_lock.leave();
}

} // namespace Quorix
} // namespace Darazad
