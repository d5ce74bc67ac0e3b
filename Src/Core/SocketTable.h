#pragma once

#include "Core/BTree.h"
#include "Core/EventAllocator.h"
#include "Core/ReaderGate.h"
#include "Core/RecordLock.h"
#include "Core/SEvent.h"
#include "Core/SockDirectory.h"

#include <cassert>
#include <cstddef>
#include <type_traits>
#include <utility>

namespace Darazad {
namespace Quorix {

// Locks: table part, then record (then the socket-timer list, CSockTimer.h).
// A descriptor's record lives in one part of the table, chosen by the
// descriptor, and only that part's lock covers it: a record found under it
// cannot be freed while it is held, as freeing takes the record out under
// the part's write lock. A thread holds at most one part's lock at a time,
// and never asks for one while it holds a record lock: a part's lock is a
// ReaderGate, whose readers wait for a writer that has come in (a reader
// holding a record that writer needs would never let it finish).
// Both locks are handed from function to function as the move-only guards
// below, so a signature shows who releases what.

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
    // Whether this guard holds `lock` (debug checks of the part a record needs).
    bool Covers(const ReaderGate& lock) const { return m_lock == &lock; }
    void release() {
        if (!m_lock)
            return;
        ReaderGate* lock = std::exchange(m_lock, nullptr);
        if (m_writing)
            lock->unlock();
        else
            lock->unlock_shared();
    }

private:
    friend class SocketTable;
    TableLock(ReaderGate& lock, bool writing) : m_lock(&lock), m_writing(writing) {
        if (writing)
            lock.lock();
        else
            lock.lock_shared();
    }
    ReaderGate* m_lock = nullptr;
    bool m_writing = false;
};

// The socket records of one pool keyed by descriptor; it owns them: only
// Clear and a removal through Take free records. The records are spread
// over kParts parts, each with its own lock, so that a registration or a
// removal (the write lock) holds off only the lookups of its own part
// instead of every lookup and wait of the pool. The lock is a ReaderGate:
// a look-up marks only the reading thread's own slot, and the rarer writer
// pays for waiting out the readers. Each part keeps the records its removals
// freed and hands them to its next registrations: a record's memory stays a
// socket record of the pool until the pool goes, so an epoll event that
// still points at a removed registration meets a record whose m_gen moved on
// (SEvent.h). Records entering and leaving the table enter and leave the
// descriptor directory (SockDirectory.h) under the same lock.
class SocketTable {
public:
    static constexpr unsigned int kParts = 16;

    explicit SocketTable(unsigned int slot) : m_slot(slot) {}
    SocketTable(const SocketTable&) = delete;
    SocketTable& operator=(const SocketTable&) = delete;

    // The lock of the part that holds `fd`'s record.
    TableLock LockForReading(int64_t fd) { return TableLock(part(fd).gate, false); }
    TableLock LockForWriting(int64_t fd) { return TableLock(part(fd).gate, true); }

    // The record of `fd`, or nullptr; valid while `held` (fd's part) is.
    SEvent* Find(const TableLock& held, int64_t fd) const {
        assert(held.Covers(part(fd).gate));
        return record(part(fd).tree.find(fd));
    }
    // The record of `fd` locked, or an empty lock.
    RecordLock FindLocked(const TableLock& held, int64_t fd) const {
        SEvent* rec = Find(held, fd);
        return rec ? RecordLock(rec) : RecordLock();
    }
    // A cleared record for `fd` (its part's write lock held), not yet in the
    // table; nullptr when the heap is out.
    SEvent* NewRecord(const TableLock& held, int64_t fd) {
        assert(held.Writing() && held.Covers(part(fd).gate));
        Part& p = part(fd);
        SEvent* rec = p.spare;
        if (!rec)
            return EventAllocator::Alloc(fd);
        p.spare = rec->m_next;
        rec->m_next = nullptr;
        rec->m_key = fd;
        return rec;
    }
    // Enters a new record (its part's write lock held); false when its
    // descriptor has one, or the directory has no room for it.
    bool Insert(const TableLock& held, SEvent* rec) {
        assert(held.Writing() && held.Covers(part(rec->m_key).gate));
        // A refused insertion leaves the bit to the record already there.
        return SockDirectory::Add(rec->m_key, m_slot) && part(rec->m_key).tree.insert(&rec->m_key);
    }
    // Takes the locked record out (its part's write lock held): its removal
    // is no longer deferrable; the caller retires it.
    void Take(const TableLock& held, const RecordLock& rec) {
        assert(held.Writing() && held.Covers(part(rec->m_key).gate));
        part(rec->m_key).tree.remove(rec->m_key);
        SockDirectory::Drop(rec->m_key, m_slot);
    }
    // Ends the registration of a record taken out (or never entered), its
    // part's write lock still held: cleared, unlocked and kept for the
    // part's next registration.
    void Retire(const TableLock& held, RecordLock rec) {
        assert(held.Writing() && held.Covers(part(rec->m_key).gate));
        Part& p = part(rec->m_key);
        SEvent* r = rec.get();
        ++r->m_gen;
        r->reset();
        rec.release();
        r->m_next = p.spare;
        p.spare = r;
    }

    // The number of records; takes each part's read lock in turn.
    size_t Size() {
        size_t n = 0;
        for (Part& p : m_parts) {
            const TableLock held(p.gate, false);
            n += p.tree.size();
        }
        return n;
    }

    // fn(SEvent*) for every record, part by part (ascending descriptors
    // within a part), each part under its read lock; fn returns false to
    // stop. A writer of the part spins and yields until fn is through with
    // it, so fn should be short (the console's dumps print from it).
    template <typename F>
    void ForEach(F&& fn) {
        bool go_on = true;
        for (Part& p : m_parts) {
            const TableLock held(p.gate, false);
            p.tree.traverse([&](int64_t* key) { return go_on = fn(record(key)); });
            if (!go_on)
                return;
        }
    }
    // Empties the table, handing every record to fn, and frees the kept ones
    // (pool teardown: no other thread uses the pool any more).
    template <typename F>
    void Clear(F&& fn) {
        for (Part& p : m_parts) {
            p.tree.clear([&](int64_t* key) {
                SockDirectory::Drop(*key, m_slot);
                fn(record(key));
            });
            while (SEvent* rec = p.spare) {
                p.spare = rec->m_next;
                EventAllocator::Free(rec);
            }
        }
    }

private:
    struct Part {
        BTree tree;
        ReaderGate gate;
        SEvent* spare = nullptr; // retired records, linked through m_next
    };
    Part& part(int64_t fd) { return m_parts[static_cast<uint64_t>(fd) % kParts]; }
    const Part& part(int64_t fd) const { return m_parts[static_cast<uint64_t>(fd) % kParts]; }
    // The tree stores pointers to the records' keys: the key is a record's
    // first member, so the key's address is the record's.
    static SEvent* record(int64_t* key) {
        static_assert(std::is_standard_layout<SEvent>::value && offsetof(SEvent, m_key) == 0,
                      "the socket table keys records by the address of their first member");
        return reinterpret_cast<SEvent*>(key);
    }
    Part m_parts[kParts];
    unsigned int m_slot;
};

} // namespace Quorix
} // namespace Darazad
