#pragma once

#include "Core/BTree.h"
#include "Core/SEvent.h"

#include <Darazad/Ostra/Mutex.h>

#include <cstddef>
#include <type_traits>
#include <utility>

namespace Darazad {
namespace Quorix {

// Locks: table, then record (then the socket-timer list, CSockTimer.h). A
// record found under the table lock cannot be freed while that lock is
// held: freeing takes it out under the write lock. Both locks are handed
// from function to function as the move-only guards below, so a signature
// shows who releases what.

// A held lock of a socket table, for reading or writing.
class TableLock {
public:
    TableLock() = default;
    TableLock(TableLock&& o) noexcept : m_lock(std::exchange(o.m_lock, nullptr)), m_writing(o.m_writing) {}
    TableLock& operator=(TableLock&& o) noexcept {
        if (this != &o) {
            release();
            m_lock = std::exchange(o.m_lock, nullptr);
            m_writing = o.m_writing;
        }
        return *this;
    }
    TableLock(const TableLock&) = delete;
    TableLock& operator=(const TableLock&) = delete;
    ~TableLock() { release(); }

    bool Writing() const { return m_lock && m_writing; }
    void release() {
        if (m_lock)
            std::exchange(m_lock, nullptr)->leave();
    }

private:
    friend class SocketTable;
    TableLock(Ostra::CReadWriteMutex& lock, bool writing) : m_lock(&lock), m_writing(writing) {
        if (writing)
            lock.enterWriting();
        else
            lock.enterReading();
    }
    Ostra::CReadWriteMutex* m_lock = nullptr;
    bool m_writing = false;
};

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

// The socket records of one pool keyed by descriptor; it owns them: only
// Clear and a removal through Take free records.
class SocketTable {
public:
    TableLock LockForReading() { return TableLock(m_tree.lock(), false); }
    TableLock LockForWriting() { return TableLock(m_tree.lock(), true); }

    // The record of `fd`, or nullptr; valid while `held` is.
    SEvent* Find(const TableLock& held, int64_t fd) const { return record(m_tree.find(fd)); }
    // The record of `fd` locked, or an empty lock.
    RecordLock FindLocked(const TableLock& held, int64_t fd) const {
        SEvent* rec = Find(held, fd);
        return rec ? RecordLock(rec) : RecordLock();
    }
    // Enters a new record (write lock held); false when its descriptor has one.
    bool Insert(const TableLock& held, SEvent* rec) { return m_tree.insert(&rec->m_key); }
    // Takes the locked record out (write lock held): its removal is no longer
    // deferrable and the caller frees it once unlocked.
    void Take(const TableLock& held, const RecordLock& rec) { m_tree.remove(rec->m_key); }

    // The number of records (read lock held).
    size_t Size(const TableLock& held) const { return m_tree.size(); }

    // fn(SEvent*) for every record (read lock held); fn returns false to stop.
    template <typename F>
    size_t ForEach(const TableLock& held, F&& fn) const {
        return m_tree.traverse([&](int64_t* key) { return fn(record(key)); });
    }
    // Empties the table, handing every record to fn (pool teardown: no other
    // thread uses the pool any more).
    template <typename F>
    void Clear(F&& fn) {
        m_tree.clear([&](int64_t* key) { fn(record(key)); });
    }

private:
    // The tree stores pointers to the records' keys: the key is a record's
    // first member, so the key's address is the record's.
    static SEvent* record(int64_t* key) {
        static_assert(std::is_standard_layout<SEvent>::value && offsetof(SEvent, m_key) == 0,
                      "the socket table keys records by the address of their first member");
        return reinterpret_cast<SEvent*>(key);
    }
    BTree m_tree;
};

} // namespace Quorix
} // namespace Darazad
