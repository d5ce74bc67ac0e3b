/*
 * Holds one block of file data for the read and write passes, taken from a pool that the live
 * buffers share. TryLock claims a buffer and Submit tags it for a pass; the pass does the device
 * work and ends with UnLock, which also clears the tag. The pool is created with the first buffer
 * and deleted with the last.
 */
#include <Quorix/CNFileBuf.h>

#include <Darazad/Ostra/Log.h>

#include <algorithm>
#include <cstring>

// Lock order: m_pool_mutex before the pool's own lock; a buffer's m_lock is
// innermost.

namespace Darazad {
namespace Quorix {

CNBufPool* CNFileBuf::m_buf_pool = nullptr;
Ostra::CMutex CNFileBuf::m_pool_mutex;
uint32_t CNFileBuf::m_pool_ref_cnt = 0;

CNFileBuf::CNFileBuf()
    : m_file_offset(-1), m_buf_offset(0), m_dirty(false), m_eof(false), m_data(nullptr), m_busy(false),
      m_submit(SUBMIT_NONE), m_submit_seq(0), m_node(nullptr) {
    pool_ref();
}

CNFileBuf::~CNFileBuf() {
    // The block has to go back before pool_unref, which may delete the pool.
    Free();
    pool_unref();
}

bool CNFileBuf::TryLock() {
    Ostra::CGuard g(m_lock);
    if (m_busy)
        return false;
    // A flag rather than a held mutex, so one thread can claim the buffer and another release it.
    m_busy = true;
    return true;
}

void CNFileBuf::UnLock() {
    Ostra::CGuard g(m_lock);
    m_busy = false;
    m_submit = SUBMIT_NONE;
}

void CNFileBuf::Submit(SUBMIT_EVENT type, uint64_t seq) { Submit(static_cast<uint32_t>(type), seq); }

void CNFileBuf::Submit(uint32_t type, uint64_t seq) {
    if (type > SUBMIT_WRITE_FREE) {
        OSTRA_LOG(Ostra::LOG_ERROR, "this:%p %s : invalid submit type %u\n", static_cast<void*>(this),
                  "Darazad::Quorix::CNFileBuf::Submit", type);
        return;
    }
    Ostra::CGuard g(m_lock);
    m_submit = static_cast<SUBMIT_EVENT>(type);
    m_submit_seq = seq;
}

SUBMIT_EVENT CNFileBuf::GetSubmitType() {
    Ostra::CGuard g(m_lock);
    return m_submit;
}

void CNFileBuf::Reset() {
    m_file_offset = -1;
    m_buf_offset = 0;
    m_dirty = false;
    m_eof = false;
    Ostra::CGuard g(m_lock);
    m_submit = SUBMIT_NONE;
}

char* CNFileBuf::Malloc() {
    if (!m_node) {
        // Needs no m_pool_mutex, since this buffer's own reference keeps the pool alive. After a
        // null Pop a later call tries again.
        m_node = m_buf_pool->Pop();
        m_data = m_node ? m_node->m_block : nullptr;
    }
    return m_data;
}

void CNFileBuf::Free() {
    if (!m_node)
        return;
    m_buf_pool->Push(m_node);
    m_node = nullptr;
    m_data = nullptr;
}

uint32_t CNFileBuf::Read(char* dst, uint32_t len, bool& used_up, bool& eof, int64_t pos) {
    // pos must not lie before m_file_offset or past the filled part, or the unsigned subtractions
    // wrap. With 100 bytes held, reading 50 from the 90th gives 10 and sets used_up.
    const uint32_t at = static_cast<uint32_t>(pos - m_file_offset);
    const uint32_t n = std::min(len, m_buf_offset - at);
    if (n > 0)
        memcpy(dst, m_data + at, n);
    used_up = at + n == m_buf_offset;
    eof = used_up && m_eof;
    return n;
}

uint32_t CNFileBuf::Write(const char* src, uint32_t len, bool& full, int64_t pos) {
    const uint32_t at = static_cast<uint32_t>(pos - m_file_offset);
    const uint32_t n = std::min(len, kCapacity - at);
    memcpy(m_data + at, src, n);
    // The maximum keeps the fill level when bytes before the end are rewritten.
    m_buf_offset = std::max(m_buf_offset, at + n);
    full = at + n == kCapacity;
    m_dirty = true;
    return n;
}

void CNFileBuf::pool_ref() {
    Ostra::CGuard g(m_pool_mutex);
    if (m_pool_ref_cnt++ == 0)
        m_buf_pool = new CNBufPool;
}

void CNFileBuf::pool_unref() {
    Ostra::CGuard g(m_pool_mutex);
    if (--m_pool_ref_cnt == 0) {
        delete m_buf_pool;
        m_buf_pool = nullptr;
    }
}

} // namespace Quorix
} // namespace Darazad
