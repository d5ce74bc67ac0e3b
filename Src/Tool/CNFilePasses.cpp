#include <Quorix/CNFile.h>

#include <Quorix/Types.h>

#include "Tool/NFileState.h"

#include <algorithm>

// The read and write passes, run by the file threads: one request of a file
// at a time, so they never meet each other. They take no operation lock;
// they touch only the buffers submitted to them.

namespace Darazad {
namespace Quorix {

int CNFile::handle_read_file() {
    SNFileState& F = *m_file;
    uint32_t n = 0;
    for (uint32_t i = 0; i < F.count; ++i) {
        if (F.buffers[i]->GetSubmitType() == SUBMIT_READ)
            F.sort_nodes[n++] = F.buffers[i];
    }
    // In file order: a sequential read-ahead reads on without seeking back.
    std::sort(F.sort_nodes, F.sort_nodes + n,
              [](const CNFileBuf* a, const CNFileBuf* b) { return a->m_file_offset < b->m_file_offset; });
    for (uint32_t i = 0; i < n; ++i) {
        CNFileBuf* b = F.sort_nodes[i];
        bool eof = false;
        const int got = F.failed.load() || !b->Malloc() ? -1
                                                        : F.device_read_at(b->m_file_offset, b->m_data,
                                                                           CNFileBuf::kCapacity, eof);
        if (got < 0) {
            F.fail(); // the reader gets message 8; later calls -1
            b->Reset();
            b->Free();
        } else {
            b->m_buf_offset = static_cast<uint32_t>(got);
            b->m_eof = eof;
            b->m_dirty = false;
        }
        b->UnLock();
    }
    if (n > 0) {
        // Under the message lock: a Read that finds the read-ahead still
        // running wants message 7 under the same lock.
        Ostra::CGuard g(F.msg_lock);
        F.reading = false;
        if (F.read_msg) {
            F.read_msg = false;
            if (!F.failed.load())
                Notify(F.receiver, MSG_FILE_DATA_READY, 0);
        }
    }
    return F.failed.load() ? -1 : 1;
}

int CNFile::handle_write_file(uint64_t notify) {
    SNFileState& F = *m_file;
    uint32_t n = 0;
    for (uint32_t i = 0; i < F.count; ++i) {
        const SUBMIT_EVENT t = F.buffers[i]->GetSubmitType();
        if (t == SUBMIT_WRITE || t == SUBMIT_WRITE_FREE)
            F.sort_nodes[n++] = F.buffers[i];
    }
    // Submission order: a buffer that overlaps an older one is written after
    // it. Sequential writing submits in ascending file order.
    std::sort(F.sort_nodes, F.sort_nodes + n,
              [](const CNFileBuf* a, const CNFileBuf* b) { return a->SubmitSeq() < b->SubmitSeq(); });
    for (uint32_t i = 0; i < n; ++i) {
        CNFileBuf* b = F.sort_nodes[i];
        // After a failure nothing more reaches the device: the receiver was
        // told, and the bytes are dropped rather than kept for ever.
        if (!F.failed.load() && F.device_write_at(b->m_file_offset, b->m_data, b->m_buf_offset) < 0)
            F.fail();
        if (F.failed.load() || b->GetSubmitType() == SUBMIT_WRITE_FREE) {
            b->Reset();
            b->Free();
        } else {
            b->m_dirty = false;
        }
        b->UnLock();
        // A writer waiting for space goes on while the rest is written.
        if (!F.failed.load())
            F.space_ready();
    }
    if (F.failed.load()) {
        Ostra::CGuard g(F.msg_lock);
        F.write_msg = false; // message 8 came instead
        return -1;
    }
    if (notify == 1)
        F.space_ready();
    return 1;
}


} // namespace Quorix
} // namespace Darazad
