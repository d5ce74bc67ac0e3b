#include "Tool/SendQueue.h"

#include <Darazad/Ostra/Log.h>

#include <algorithm>
#include <cstring>

namespace Darazad {
namespace Quorix {

namespace {

// Queued bytes can span one block more than the room (the head partly sent,
// the tail partly filled); a gathered write takes no more than kMaxGather.
uint32_t gather_entries(uint32_t blocks) { return std::min(blocks + 1, CSendQueue::kMaxGather); }

} // namespace

SSendBuf::SSendBuf() : m_read(m_data), m_write(m_data), m_end(m_data + kSize), m_next(nullptr), m_prev(nullptr) {}

CSendQueue::CSendQueue()
    : m_head(nullptr), m_tail(nullptr), m_last(nullptr), m_gather(new iovec[gather_entries(kInitialBlocks)]),
      m_gather_len(gather_entries(kInitialBlocks)), m_blocks(kInitialBlocks), m_data_len(0) {}

CSendQueue::~CSendQueue() {
    for (SSendBuf* b = m_head; b;) {
        SSendBuf* next = b->m_next;
        delete b;
        b = next;
    }
    delete[] m_gather;
}

void CSendQueue::Grow(uint32_t blocks) {
    OSTRA_ASSERT(blocks > Blocks() && blocks <= kMaxBlocks);
    const uint32_t entries = gather_entries(blocks);
    // Old entries are not copied, so gather again after growing. From 1023 blocks on, the size
    // stays at 1024 and the array is kept.
    if (entries != m_gather_len) {
        delete[] m_gather;
        m_gather = new iovec[entries];
        m_gather_len = entries;
    }
    m_blocks.store(blocks, std::memory_order_relaxed);
}

void CSendQueue::Append(const char* data, uint32_t len) {
    if (len == 0)
        return;
    if (!m_head)
        m_head = m_tail = m_last = new SSendBuf;
    // A separate load and store are enough because the sender's lock serializes writers; other
    // threads only read the count.
    m_data_len.store(Used() + len, std::memory_order_relaxed);
    for (;;) {
        // Zero when earlier data filled the tail exactly; the loop then copies nothing and moves
        // on.
        const uint32_t room = static_cast<uint32_t>(m_tail->m_end - m_tail->m_write);
        const uint32_t n = std::min(room, len);
        memcpy(m_tail->m_write, data, n);
        m_tail->m_write += n;
        data += n;
        len -= n;
        if (len == 0)
            return;
        if (!m_tail->m_next) {
            SSendBuf* b = new SSendBuf;
            b->m_prev = m_tail;
            m_tail->m_next = b;
            m_last = b;
        }
        m_tail = m_tail->m_next;
    }
}

uint32_t CSendQueue::Remove(uint32_t len) {
    uint32_t removed = 0;
    while (len > 0 && m_head) {
        const uint32_t head_bytes = m_head->Bytes();
        // With 100 bytes in the head, Remove(250) empties and recycles it, then advances the next
        // block's read pointer by 150.
        if (len < head_bytes) {
            m_head->m_read += len;
            removed += len;
            break;
        }
        m_head->Empty();
        removed += head_bytes;
        len -= head_bytes;
        // The last data block stays in place, emptied, so head and tail remain valid for the next
        // Append.
        if (m_head == m_tail)
            break;
        // The emptied head goes behind the last spare block.
        SSendBuf* b = m_head;
        m_head = b->m_next;
        m_head->m_prev = nullptr;
        b->m_next = nullptr;
        b->m_prev = m_last;
        m_last->m_next = b;
        m_last = b;
    }
    m_data_len.store(Used() - removed, std::memory_order_relaxed);
    return removed;
}

int CSendQueue::Gather() {
    uint32_t n = 0;
    if (Used() == 0)
        return 0;
    for (SSendBuf* b = m_head; b && n < m_gather_len; b = b->m_next) {
        m_gather[n].iov_base = b->m_read;
        m_gather[n].iov_len = b->Bytes();
        ++n;
        if (b == m_tail)
            break;
    }
    return static_cast<int>(n);
}

void CSendQueue::Clear(uint32_t keep) {
    if (!m_head)
        return;
    keep = std::min(keep, Used());
    // The block in which the kept bytes end becomes the tail; the blocks
    // behind it are emptied and spare.
    SSendBuf* last_kept = m_head;
    uint32_t left = keep;
    while (left > last_kept->Bytes() && last_kept != m_tail) {
        left -= last_kept->Bytes();
        last_kept = last_kept->m_next;
    }
    for (SSendBuf* b = m_tail; b != last_kept; b = b->m_prev)
        b->Empty();
    if (keep == 0)
        last_kept->Empty();
    else
        last_kept->m_write = last_kept->m_read + left;
    m_tail = last_kept;
    m_data_len.store(keep, std::memory_order_relaxed);
}

} // namespace Quorix
} // namespace Darazad
