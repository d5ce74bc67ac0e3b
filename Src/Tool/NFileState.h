#pragma once

// Lock order: the operation lock before a buffer's lock, the message lock,
// the device lock and the file-request queue lock. The message lock and the
// device lock are never held together. The file threads never take the
// operation lock.

#include <Quorix/CNFile.h>
#include <Quorix/CNFileBuf.h>

#include "Core/CFileThread.h"

#include <Darazad/Ostra/Mutex.h>

#include <atomic>
#include <cstdint>

namespace Darazad {
namespace Quorix {

// State of a CNFile. The buffer table, the current buffers, the position
// and the logical end of the file belong to the application side (under the
// operation lock); a buffer's contents belong to whoever holds it.
struct SNFileState final : CFileRequestTarget {
    static constexpr uint32_t kDefaultCount = 4;
    static constexpr uint32_t kMaxCount = 1024;

    explicit SNFileState(CNFile* file) : self(file) {}

    CNetHandler* Handler() override { return self; }
    int handle_read_file() override { return self->handle_read_file(); }
    int handle_write_file(uint64_t notify) override { return self->handle_write_file(notify); }
    int handle_close_file() override { return self->handle_close_file(); }

    bool buffered() const { return count * size != 0; }

    // Buffer choice, under the operation lock.
    CNFileBuf* find_read_buffer(const Ostra::CGuard& op);
    CNFileBuf* find_write_buffer(const Ostra::CGuard& op);
    // Submits (dirty) or empties every claimable buffer whose range holds
    // `end`; true when one was submitted.
    bool clean_overlap(const Ostra::CGuard& op, int64_t end);
    // A claimed buffer in the way: submitted for writing when dirty (it
    // stays claimed by the request; true), else emptied and released.
    bool retire(const Ostra::CGuard& op, CNFileBuf* buf);
    // Submits every claimable dirty buffer and releases the others.
    void submit_all_buffer(const Ostra::CGuard& op);
    void submit_write(const Ostra::CGuard& op, CNFileBuf* buf);
    // Claims the kept current buffer again if it still covers the position.
    CNFileBuf* reclaim(const Ostra::CGuard& op, CNFileBuf*& current, int64_t after, bool for_write);
    // Submits `buf` for the position and, with every buffer at hand, the
    // free ones for the ranges after it: one pass and one message serve
    // them all.
    void start_read_ahead(const Ostra::CGuard& op, CNFileBuf* buf);
    // After a Read: while no read-ahead runs, the free buffers take the
    // ranges after the data held, so the reader rarely waits.
    void top_up(const Ostra::CGuard& op);
    // Claims every buffer but `except`; false (none claimed) when one is busy.
    bool claim_all(const Ostra::CGuard& op, CNFileBuf* except);
    void release_unsubmitted(const Ostra::CGuard& op, CNFileBuf* except);
    // With all claimed: submits free buffers for [at, at + size), ... up to
    // the logical end, stopping at a range some buffer holds. The count.
    uint32_t fill_ahead(const Ostra::CGuard& op, CNFileBuf* first, int64_t at);
    // False while buffers hold unwritten bytes or requests are pending; then
    // the unwritten ones are submitted and message 6 is wanted.
    bool drained(const Ostra::CGuard& op);
    void create_buffers(const Ostra::CGuard& op, uint32_t n);
    void delete_buffers(const Ostra::CGuard& op);

    // Device access from any side, one call sequence (seek and transfer) at
    // a time. Bytes read (short only at the end of the file) or written in
    // full, or -1.
    int device_read_all(char* buf, uint32_t len, bool& eof);
    int device_write_all(const char* data, uint32_t len);
    int device_read_at(int64_t pos, char* buf, uint32_t len, bool& eof);
    int device_write_at(int64_t pos, const char* data, uint32_t len);
    int read_locked(const Ostra::CGuard& dev, char* buf, uint32_t len, bool& eof);
    int write_locked(const Ostra::CGuard& dev, const char* data, uint32_t len);

    // Common start of Read and Write: -1 after a device error, 0 while the
    // message `wish` is awaited or for a null buffer or length 0 (message 8
    // sent), 1 to go on with `len` cut to what the result can count.
    int may_transfer(bool SNFileState::*wish, const void* data, uint32_t& len);

    void post(CFileThread::Kind kind, uint64_t argument);
    // Message to the receiver, under the message lock.
    void notify(unsigned int type);
    // Wants message 6, and sends it (once) when space is free again.
    void want_write_message();
    void space_ready();
    // A device error: message 8 once, and the file refuses further I/O.
    void fail();

    CNFile* self;
    CNStorDev_IF* device = nullptr;
    Ostra::CMutex device_lock;
    NFile_Info info{};
    long receiver = 0;

    CNFileBuf** buffers = nullptr;
    CNFileBuf** sort_nodes = nullptr; // the write pass orders its buffers here
    uint32_t count = 0;
    uint32_t size = 0;

    Ostra::CMutex op_lock;
    int64_t offset = 0;
    int64_t end = 0;          // logical size: the device's at open, grown by Write
    bool size_known = false;  // the device reported a size
    CNFileBuf* cur_read = nullptr;
    int64_t after_read = -1;
    CNFileBuf* cur_write = nullptr;
    int64_t after_write = -1;
    uint32_t next_read = 0;
    uint64_t submit_seq = 0;
    bool closing = false;

    Ostra::CMutex msg_lock;
    bool reading = false; // a read pass is on its way
    bool read_msg = false;
    bool write_msg = false;

    std::atomic<bool> failed{false};
};

} // namespace Quorix
} // namespace Darazad
