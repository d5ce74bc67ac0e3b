#pragma once

#include "Core/SEvent.h"

#include <utility>

namespace Darazad {
namespace Quorix {

// A held record lock; empty when no record was found.
class RecordLock {
public:
    RecordLock() = default;
    explicit RecordLock(SEvent* rec) : m_rec(rec) { rec->m_lock.enter(); }
    RecordLock(RecordLock&& o) noexcept : m_rec(std::exchange(o.m_rec, nullptr)) {}
    RecordLock& operator=(RecordLock&& o) noexcept {
        if (this != &o) {
            release();
            m_rec = std::exchange(o.m_rec, nullptr);
        }
        return *this;
    }
    RecordLock(const RecordLock&) = delete;
    RecordLock& operator=(const RecordLock&) = delete;
    ~RecordLock() { release(); }

    explicit operator bool() const { return m_rec != nullptr; }
    SEvent* get() const { return m_rec; }
    SEvent* operator->() const { return m_rec; }
    // Unlocks; returns the record, which the caller may no longer touch
    // unless it knows the record lives on (see SEvent.h).
    SEvent* release() {
        SEvent* rec = std::exchange(m_rec, nullptr);
        if (rec)
            rec->m_lock.leave();
        return rec;
    }

private:
    SEvent* m_rec = nullptr;
};

} // namespace Quorix
} // namespace Darazad
