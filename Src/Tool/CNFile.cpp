/*
 * Reads and writes a file through in-memory buffers that passes on the file threads fill and
 * empty. Without buffers, the calls go straight to the device. A buffered call that can't be
 * served in full returns 0 or a short count, and a message to the receiver tells it when to go on.
 * The position and the choice of buffers are guarded by op_lock, the message flags by msg_lock.
 * Close submits what is still buffered, and the object deletes itself in handle_close.
 */
#include <Quorix/CNFile.h>

#include <Quorix/CDefaultStorDev.h>
#include <Quorix/Types.h>

#include "Tool/NFileState.h"

#include <Darazad/Ostra/Log.h>

#include <algorithm>
#include <cstring>

// Lock order: see Tool/NFileState.h.

namespace Darazad {
namespace Quorix {

// Open takes charge of the device: it is closed on both failure paths, so the caller must not use
// it after a null result.
CNFile* CNFile::Open(long recvr_id, const char* path, const char* mode, CNStorDev_IF* device) {
    if (recvr_id >= 0) {
        OSTRA_LOG(Ostra::LOG_ERROR, "%s : Invalid receiver id: recvr_id:%ld\n", "Darazad::Quorix::CNFile::Open",
                  recvr_id);
        if (device)
            device->Close();
        return nullptr;
    }
    CNFile* file = new CNFile;
    SNFileState& F = *file->m_file;
    F.device = device ? device : new CDefaultStorDev;
    if (F.device->Open(path, mode) < 0) {
        file->Close();
        return nullptr;
    }
    {
        Ostra::CGuard dev(F.device_lock);
        // Without a successful Stat here size_known is not set, which makes Seek from the end
        // fail, and the zeroed m_create_time makes a later Stat ask the device again.
        if (F.device->Stat(&F.info) == 0) {
            F.size_known = true;
            F.end = F.info.m_size;
        } else {
            memset(&F.info, 0, sizeof F.info);
        }
    }
    F.receiver = recvr_id;
    if (F.count == 0)
        file->SetBufferSize(CNFileBuf::kCapacity, SNFileState::kDefaultCount);
    return file;
}

CNFile::CNFile() : m_file(new SNFileState(this)) {}

CNFile::~CNFile() { delete m_file; }

int CNFile::Read(char* buf, uint32_t len, bool& eof) {
    SNFileState& F = *m_file;
    eof = false;
    if (int r = F.may_transfer(&SNFileState::read_msg, buf, len); r <= 0)
        return r; // message 7 (or 8) follows
    Ostra::CGuard op(F.op_lock);
    if (F.closing)
        return -1;
    if (!F.buffered()) {
        const int n = F.device_read_all(buf, len, eof);
        if (n < 0)
            F.fail();
        return n;
    }
    uint32_t copied = 0;
    // One call may span several buffers: asked for 100 bytes with 60 left in the first, it copies
    // 60, lets go of that buffer and looks for the next one at the advanced offset.
    while (copied < len) {
        CNFileBuf* b = F.reclaim(op, F.cur_read, F.after_read, false);
        if (!b)
            b = F.find_read_buffer(op);
        if (!b)
            break; // a read-ahead was started, or every buffer is busy
        bool used_up = false;
        bool at_eof = false;
        const uint32_t n = b->Read(buf + copied, len - copied, used_up, at_eof, F.offset);
        b->UnLock();
        // cur_read only remembers a buffer whose lock is already given up, so its next use goes
        // through reclaim.
        F.cur_read = used_up ? nullptr : b;
        copied += n;
        F.offset += n;
        F.after_read = F.offset;
        if (at_eof) {
            eof = true;
            break;
        }
        if (n == 0)
            break;
    }
    if (copied > 0 && !eof)
        F.top_up(op);
    return static_cast<int>(copied);
}

int CNFile::Write(const char* data, uint32_t len) {
    SNFileState& F = *m_file;
    if (int r = F.may_transfer(&SNFileState::write_msg, data, len); r <= 0)
        return r; // message 6 (or 8) follows
    Ostra::CGuard op(F.op_lock);
    if (F.closing)
        return -1;
    if (!F.buffered()) {
        const int n = F.device_write_all(data, len);
        if (n < 0)
            F.fail();
        return n;
    }
    bool reading;
    {
        Ostra::CGuard g(F.msg_lock);
        reading = F.reading;
    }
    if (reading) {
        // The buffer being read may cover these bytes: write once it is
        // filled, after the pass queued behind the read.
        F.want_write_message();
        // The 1 makes handle_write_file call space_ready even if no buffer was submitted, so the
        // notice does not depend on a write.
        F.post(CFileThread::KIND_WRITE, 1);
        return 0;
    }
    uint32_t copied = 0;
    CNFileBuf* b = F.reclaim(op, F.cur_write, F.after_write, true);
    while (copied < len) {
        if (!b && !(b = F.find_write_buffer(op)))
            break; // every buffer busy: message 6 follows
        if (!b->Malloc()) {
            b->UnLock();
            b = nullptr;
            F.fail();
            break;
        }
        bool full = false;
        const uint32_t n = b->Write(data + copied, len - copied, full, F.offset);
        copied += n;
        F.offset += n;
        // With the end at 500, 100 bytes written at 450 move it to 550, while the same write at
        // 200 leaves it alone.
        F.end = std::max(F.end, F.offset);
        F.after_write = F.offset;
        if (full) {
            // Submit before posting, as the pass picks only buffers already marked for writing. A
            // buffer that is not full stays in cur_write, so small writes gather in it.
            F.submit_write(op, b);
            F.post(CFileThread::KIND_WRITE, 0);
            b = nullptr;
        }
    }
    F.cur_write = b;
    if (b)
        b->UnLock(); // its bytes stay in memory until it is submitted
    // A device error during the copy may have freed the buffers these bytes
    // went into: they will never be written, so the call fails.
    if (F.failed.load())
        return -1;
    return static_cast<int>(copied);
}

int CNFile::Seek(int64_t offset, int whence) {
    SNFileState& F = *m_file;
    if (F.failed.load())
        return -1;
    Ostra::CGuard op(F.op_lock);
    if (F.closing)
        return -1;
    if (!F.buffered()) {
        Ostra::CGuard dev(F.device_lock);
        return F.device->Seek(offset, whence);
    }
    int64_t pos;
    // With the end at 500, whence 2 and offset -100 give 400. Any whence other than 1 and 2 counts
    // from the start of the file, and a position past the end is accepted.
    if (whence == 1)
        pos = F.offset + offset;
    else if (whence == 2) // the end includes bytes still in the buffers
        pos = F.size_known ? F.end + offset : -1;
    else
        pos = offset;
    if (pos < 0)
        return -1;
    F.offset = pos;
    F.cur_read = F.cur_write = nullptr;
    F.submit_all_buffer(op);
    F.post(CFileThread::KIND_WRITE, 1);
    return 0;
}

int CNFile::Stat(NFile_Info* info) {
    SNFileState& F = *m_file;
    if (!info)
        return -1;
    Ostra::CGuard dev(F.device_lock);
    // A creation time of zero counts as information not yet obtained. If the query fails, *info is
    // left untouched.
    if (F.info.m_create_time == 0 && F.device) {
        if (int r = F.device->Stat(&F.info))
            return r;
    }
    *info = F.info;
    return 0;
}

int CNFile::SetBufferSize(uint32_t size, uint32_t count) {
    SNFileState& F = *m_file;
    const bool direct = !CFileThread::Running() || !F.device || !F.device->NeedAIO();
    // size matters only as a zero test: in buffered mode (0, 8) gives the default count and (4096,
    // 8) gives 8 buffers.
    const uint32_t n = direct ? 0 : (size == 0 || count == 0 ? SNFileState::kDefaultCount : count);
    if (n > SNFileState::kMaxCount) {
        OSTRA_LOG(Ostra::LOG_ERROR, "this:%p %s : too many buffers:%u\n", this, "SetBufferSize", count);
        return -1;
    }
    Ostra::CGuard op(F.op_lock);
    if (F.closing)
        return -1;
    if (F.count == n)
        return 0;
    if (F.count != 0) {
        // Nothing written is dropped, and no buffer goes while a file
        // thread may hold it.
        if (!F.drained(op))
            return -1;
        F.delete_buffers(op);
    }
    if (n != 0)
        F.create_buffers(op, n);
    return 0;
}

void CNFile::Close() {
    SNFileState& F = *m_file;
    bool buffered;
    {
        Ostra::CGuard op(F.op_lock);
        if (F.closing)
            return;
        // Set under op_lock, so a Read, Write, Seek or SetBufferSize that gets the lock later
        // returns -1, and a second Close does nothing.
        F.closing = true;
        buffered = F.buffered();
        if (buffered) {
            F.cur_read = F.cur_write = nullptr;
            F.submit_all_buffer(op);
        }
    }
    if (buffered) {
        // The close runs after every request posted before it.
        F.post(CFileThread::KIND_WRITE, 1);
        if (CFileThread::Post(CFileThread::KIND_CLOSE, 1, &F))
            return;
        // The file threads are gone: nothing else touches the file.
        handle_write_file(0);
        handle_close_file();
        return;
    }
    // No file thread has work queued for an unbuffered file, so the device is closed here; the
    // null keeps handle_close from closing it again.
    if (F.device) {
        F.device->Close();
        F.device = nullptr;
    }
    CNetHandler::Close();
}

// Ends the life of the object, so no pointer to the file may be used afterwards. The guard's scope
// must close before the delete, because the lock lives in the state that the destructor frees.
int CNFile::handle_close(CNetHandler*) {
    {
        Ostra::CGuard op(m_file->op_lock);
        m_file->delete_buffers(op);
    }
    if (m_file->device) {
        m_file->device->Close();
        m_file->device = nullptr;
    }
    delete this;
    return -1;
}

int CNFile::handle_close_file() {
    CNetHandler::Close();
    return 0;
}

} // namespace Quorix
} // namespace Darazad
