/*
 * Chooses the buffers that file reads and writes go through, hands them to the file threads as
 * requests, and makes the device transfers. A buffer is claimed with TryLock and never waited for;
 * once submitted, it stays locked for its request. When no buffer serves the position, the find
 * methods return null with a message wanted or already sent, and the caller tries again after it.
 * Methods that take `op` need the operation lock, because they use the table, the position and the
 * logical end without locking. The message flags are shared with the file threads and guarded by
 * the message lock.
 */
#include "Tool/NFileState.h"

#include <Quorix/Types.h>

#include <algorithm>
#include <climits>

namespace Darazad {
namespace Quorix {

namespace {
// Whether a claimed buffer can serve a read at `pos`: inside its valid bytes,
// or at its first byte (an empty buffer read at the end of the file).
bool readable_at(const CNFileBuf* b, int64_t pos) {
    return b->Holds(pos) && (pos < b->m_file_offset + b->m_buf_offset || pos == b->m_file_offset);
}
// Whether a claimed buffer can take a write at `pos` without a gap.
bool writable_at(const CNFileBuf* b, int64_t pos) {
    // With 40 valid bytes from file offset 300, a write at 340 appends, while one at 341 would
    // leave a gap. A read there stops at 339.
    return b->Holds(pos) && pos <= b->m_file_offset + b->m_buf_offset;
}
} // namespace

CNFileBuf* SNFileState::reclaim(const Ostra::CGuard&, CNFileBuf*& current, int64_t after, bool for_write) {
    CNFileBuf* b = current;
    // Cleared before the checks, so a failed claim leaves no pointer to a buffer that may since
    // serve another range. A position other than `after` drops the buffer without claiming it.
    current = nullptr;
    if (!b || after != offset || !b->TryLock())
        return nullptr;
    if (for_write ? writable_at(b, offset) : readable_at(b, offset)) {
        current = b;
        return b;
    }
    b->UnLock();
    return nullptr;
}

CNFileBuf* SNFileState::find_read_buffer(const Ostra::CGuard& op) {
    const int64_t pos = offset;
    bool submitted = false;
    for (uint32_t i = 0; i < count; ++i) {
        CNFileBuf* b = buffers[i];
        if (!b->TryLock())
            continue;
        if (readable_at(b, pos))
            return b;
        if (b->Holds(pos)) // stale: the position lies beyond its bytes
            submitted |= retire(op, b);
        else
            b->UnLock();
    }
    {
        // A read-ahead on its way may bring the position; it tells when done.
        Ostra::CGuard g(msg_lock);
        // The test and the wish share one hold of the message lock, so the pass cannot end between
        // them and leave the reader without its message.
        if (reading) {
            read_msg = true;
            if (submitted)
                post(CFileThread::KIND_WRITE, 0);
            return nullptr;
        }
    }
    // A new buffer at `pos` will span `size` bytes, so one that begins inside that span has to go
    // first. With size 100 and pos 250, a buffer at 300 covers 300 to 399 and therefore holds 350.
    submitted |= clean_overlap(op, pos + size);
    if (submitted)
        post(CFileThread::KIND_WRITE, 0);
    for (uint32_t i = 0; i < count; ++i) {
        CNFileBuf* b = buffers[i];
        if (!b->TryLock())
            continue;
        // Free buffers are tried before clean ones, so data already read is thrown away only when
        // nothing else is left.
        if (b->m_file_offset == -1) {
            start_read_ahead(op, b);
            return nullptr;
        }
        b->UnLock();
    }
    for (uint32_t i = 0; i < count; ++i) {
        // Starting at next_read spreads the evictions over the table: with 4 buffers and next_read
        // 3, the order is 3, 0, 1, 2.
        CNFileBuf* b = buffers[(next_read + i) % count];
        if (!b->TryLock())
            continue;
        if (!b->m_dirty) {
            b->Reset();
            next_read = (next_read + 1) % count;
            start_read_ahead(op, b);
            return nullptr;
        }
        b->UnLock();
    }
    // read_msg stays unset on this path, so may_transfer lets the next Read search again.
    notify(MSG_FILE_DATA_READY); // every buffer busy or dirty: try again
    return nullptr;
}

void SNFileState::start_read_ahead(const Ostra::CGuard& op, CNFileBuf* b) {
    {
        // Both flags are set before the request is posted, so even a pass that ends at once finds
        // the reader's wish.
        Ostra::CGuard g(msg_lock);
        reading = true;
        read_msg = true;
    }
    b->m_file_offset = offset;
    b->Submit(SUBMIT_READ);
    // The ranges ahead are compared with the whole table, which needs every buffer claimed. If one
    // is busy, only `b` is read.
    if (claim_all(op, b)) {
        fill_ahead(op, b, offset + size);
        release_unsubmitted(op, b);
    }
    // Posted last, when all buffers for this pass are marked and the others released.
    post(CFileThread::KIND_READ, 0);
}

void SNFileState::top_up(const Ostra::CGuard& op) {
    {
        Ostra::CGuard g(msg_lock);
        if (reading)
            return; // the next Read after it tops up
    }
    // A busy buffer costs only this round of read-ahead.
    if (!claim_all(op, nullptr))
        return;
    // The end of the data held from the position on, in whole buffers.
    int64_t next = offset;
    bool more = true;
    // Follows full buffers end to end. With size 100 and offset 250, full buffers at 200 and 300
    // move `next` to 300 and then 400, where filling starts. The hop limit ends the walk after one
    // step per buffer.
    for (uint32_t hops = 0; more && hops < count; ++hops) {
        CNFileBuf* hit = nullptr;
        for (uint32_t i = 0; i < count && !hit; ++i)
            hit = buffers[i]->Holds(next) ? buffers[i] : nullptr;
        if (!hit)
            break;
        more = !hit->m_eof && hit->m_buf_offset == size; // else the end of the file, or a gap
        next = hit->m_file_offset + size;
    }
    const bool queued = more && fill_ahead(op, nullptr, next) > 0;
    release_unsubmitted(op, nullptr);
    if (queued) {
        {
            Ostra::CGuard g(msg_lock);
            // read_msg is left alone: no reader is waiting for this pass.
            reading = true;
        }
        post(CFileThread::KIND_READ, 0);
    }
}

bool SNFileState::claim_all(const Ostra::CGuard& op, CNFileBuf* except) {
    for (uint32_t i = 0; i < count; ++i) {
        if (buffers[i] != except && !buffers[i]->TryLock()) {
            // Gives back the claims made so far, so a failed call leaves the locks as it found
            // them. `except` belongs to the caller and is skipped.
            for (uint32_t j = 0; j < i; ++j) {
                if (buffers[j] != except)
                    buffers[j]->UnLock();
            }
            return false;
        }
    }
    return true;
}

void SNFileState::release_unsubmitted(const Ostra::CGuard&, CNFileBuf* except) {
    for (uint32_t i = 0; i < count; ++i) {
        CNFileBuf* b = buffers[i];
        // A submitted buffer now belongs to the read request; unlocking it here would let someone
        // else claim it during the read.
        if (b != except && b->GetSubmitType() != SUBMIT_READ)
            b->UnLock();
    }
}

uint32_t SNFileState::fill_ahead(const Ostra::CGuard&, CNFileBuf* first, int64_t at) {
    uint32_t queued = 0;
    // With an unknown size the loop still ends, because each round either uses up a buffer or
    // breaks.
    for (; !size_known || at < end; at += size) {
        CNFileBuf* victim = nullptr;
        bool held = false;
        for (uint32_t i = 0; i < count && !held; ++i) {
            CNFileBuf* b = buffers[i];
            if (b == first || b->GetSubmitType() == SUBMIT_READ)
                continue;
            const int64_t fo = b->m_file_offset;
            // With size 100 and `at` 300, a buffer at 250 overlaps the range, while one at 400
            // only touches its end and does not count.
            held = fo != -1 && fo < at + size && fo + size > at; // those bytes have a buffer
            // A buffer wholly behind the position or wholly past this range may be reused, the
            // nearer range taking precedence. With offset 250 and size 100, a buffer at 100 ends
            // at 200 and can go; one at 200 still holds bytes to be read.
            const bool out_of_the_way = fo == -1 || fo + size <= offset || fo >= at + size;
            if (!victim && !b->m_dirty && out_of_the_way)
                victim = b;
        }
        if (held || !victim)
            break;
        victim->Reset();
        victim->m_file_offset = at;
        victim->Submit(SUBMIT_READ);
        ++queued;
    }
    return queued;
}

CNFileBuf* SNFileState::find_write_buffer(const Ostra::CGuard& op) {
    const int64_t pos = offset;
    bool submitted = false;
    CNFileBuf* taken = nullptr;
    for (uint32_t i = 0; i < count; ++i) {
        CNFileBuf* b = buffers[i];
        if (!b->TryLock())
            continue;
        // The chosen buffer stays locked while the scan goes on, so that any other buffer holding
        // the position is retired and the new bytes have one home.
        if (!taken && writable_at(b, pos)) {
            taken = b;
            continue;
        }
        if (b->Holds(pos)) // its bytes end before the position
            submitted |= retire(op, b);
        else
            b->UnLock();
    }
    if (!taken) {
        submitted |= clean_overlap(op, pos + size);
        for (uint32_t i = 0; i < count && !taken; ++i) {
            CNFileBuf* b = buffers[i];
            if (!b->TryLock())
                continue;
            if (b->m_file_offset == -1)
                taken = b;
            else
                b->UnLock();
        }
        for (uint32_t i = 0; i < count && !taken; ++i) {
            CNFileBuf* b = buffers[i];
            if (!b->TryLock())
                continue;
            if (!b->m_dirty) {
                b->Reset();
                taken = b;
            } else {
                b->UnLock();
            }
        }
        if (taken)
            taken->m_file_offset = pos;
    }
    if (!taken) {
        // The wish is recorded before the request is posted; otherwise the pass could free space
        // before anyone had asked to be told.
        want_write_message();
        post(CFileThread::KIND_WRITE, 1);
        return nullptr;
    }
    if (submitted)
        post(CFileThread::KIND_WRITE, 1);
    return taken;
}

bool SNFileState::clean_overlap(const Ostra::CGuard& op, int64_t at) {
    bool submitted = false;
    for (uint32_t i = 0; i < count; ++i) {
        CNFileBuf* b = buffers[i];
        if (!b->TryLock())
            continue;
        if (b->Holds(at))
            submitted |= retire(op, b);
        else
            b->UnLock();
    }
    return submitted;
}

bool SNFileState::retire(const Ostra::CGuard& op, CNFileBuf* b) {
    if (b->m_dirty) {
        submit_write(op, b);
        return true;
    }
    b->Reset();
    b->UnLock();
    return false;
}

void SNFileState::submit_all_buffer(const Ostra::CGuard& op) {
    for (uint32_t i = 0; i < count; ++i) {
        CNFileBuf* b = buffers[i];
        if (!b->TryLock())
            continue;
        if (b->m_dirty)
            submit_write(op, b);
        else
            b->UnLock();
    }
}

// The rising number keeps the order of submission, which tells older bytes from newer ones when
// two buffers cover the same range.
void SNFileState::submit_write(const Ostra::CGuard&, CNFileBuf* b) { b->Submit(SUBMIT_WRITE_FREE, ++submit_seq); }

bool SNFileState::drained(const Ostra::CGuard& op) {
    bool clean = CFileThread::Count(this) == 0;
    for (uint32_t i = 0; i < count; ++i) {
        CNFileBuf* b = buffers[i];
        // A buffer that cannot be claimed counts as unwritten, since its contents cannot be
        // checked. The loop still goes on, so that every claimable dirty buffer is submitted in
        // one call.
        if (!b->TryLock()) {
            clean = false;
            continue;
        }
        if (b->m_dirty) {
            submit_write(op, b);
            clean = false;
            continue;
        }
        b->UnLock();
    }
    if (!clean) {
        want_write_message();
        post(CFileThread::KIND_WRITE, 1);
    }
    return clean;
}

void SNFileState::create_buffers(const Ostra::CGuard&, uint32_t n) {
    buffers = new CNFileBuf*[n];
    sort_nodes = new CNFileBuf*[n];
    for (uint32_t i = 0; i < n; ++i)
        buffers[i] = new CNFileBuf;
    count = n;
    size = CNFileBuf::kCapacity;
    next_read = 0;
}

void SNFileState::delete_buffers(const Ostra::CGuard&) {
    for (uint32_t i = 0; i < count; ++i)
        delete buffers[i];
    delete[] buffers;
    delete[] sort_nodes;
    buffers = sort_nodes = nullptr;
    // The current buffers point into the table just deleted. With count and size at 0, buffered()
    // turns false.
    cur_read = cur_write = nullptr;
    count = size = 0;
}

int SNFileState::device_read_all(char* buf, uint32_t len, bool& eof) {
    Ostra::CGuard dev(device_lock);
    return read_locked(dev, buf, len, eof);
}

int SNFileState::device_write_all(const char* data, uint32_t len) {
    Ostra::CGuard dev(device_lock);
    return write_locked(dev, data, len);
}

int SNFileState::device_read_at(int64_t pos, char* buf, uint32_t len, bool& eof) {
    Ostra::CGuard dev(device_lock);
    // Seek and transfer share one hold of the device lock, so no other thread can move the device
    // position between them. A failed seek leaves `eof` as the caller set it.
    if (device->Seek(pos, 0) < 0)
        return -1;
    return read_locked(dev, buf, len, eof);
}

int SNFileState::device_write_at(int64_t pos, const char* data, uint32_t len) {
    Ostra::CGuard dev(device_lock);
    if (device->Seek(pos, 0) < 0)
        return -1;
    return write_locked(dev, data, len);
}

int SNFileState::read_locked(const Ostra::CGuard&, char* buf, uint32_t len, bool& eof) {
    uint32_t got = 0;
    eof = false;
    while (got < len) {
        const int n = device->Read(buf + got, len - got);
        // For 100 bytes wanted, reads of 60 and then 0 return 60 with `eof` set. A read that is
        // filled exactly at the end of the file leaves `eof` false.
        if (n == 0) {
            eof = true;
            break;
        }
        // A count above what was asked for would carry `got` past `len` and the next read past the
        // buffer.
        if (n < 0 || static_cast<uint32_t>(n) > len - got)
            return -1;
        got += static_cast<uint32_t>(n);
    }
    return static_cast<int>(got);
}

int SNFileState::write_locked(const Ostra::CGuard&, const char* data, uint32_t len) {
    uint32_t put = 0;
    while (put < len) {
        // 0 makes no progress: taken as an error rather than tried for ever.
        const int n = device->Write(data + put, len - put);
        // After an error the result is -1 even if earlier rounds wrote part of the data.
        if (n <= 0 || static_cast<uint32_t>(n) > len - put)
            return -1;
        put += static_cast<uint32_t>(n);
    }
    return static_cast<int>(put);
}

void SNFileState::post(CFileThread::Kind kind, uint64_t argument) { CFileThread::Post(kind, argument, this); }

void SNFileState::notify(unsigned int type) {
    Ostra::CGuard g(msg_lock);
    self->Notify(receiver, type, 0);
}

void SNFileState::want_write_message() {
    Ostra::CGuard g(msg_lock);
    write_msg = true;
}

int SNFileState::may_transfer(bool SNFileState::*wish, const void* data, uint32_t& len) {
    if (failed.load())
        return -1;
    {
        Ostra::CGuard g(msg_lock);
        // `wish` selects the read or the write flag, so a pending wait on one side does not hold
        // up the other.
        if (this->*wish)
            return 0;
    }
    if (!data || len == 0) {
        notify(MSG_FILE_ERROR);
        return 0;
    }
    // A request for 3000000000 bytes is cut to 2147483647, and the caller learns from the result
    // how far it got.
    len = std::min<uint32_t>(len, INT_MAX); // the count must fit the result
    return 1;
}

void SNFileState::space_ready() {
    Ostra::CGuard g(msg_lock);
    if (write_msg) {
        // Cleared before sending, so one wish brings one message. The lock is already held here,
        // hence the direct call instead of notify().
        write_msg = false;
        self->Notify(receiver, MSG_FILE_SPACE_READY, 0);
    }
}

void SNFileState::fail() {
    // The exchange lets just one of several failing threads send the message.
    if (!failed.exchange(true))
        notify(MSG_FILE_ERROR);
}

} // namespace Quorix
} // namespace Darazad
