#pragma once

#include <atomic>
#include <cstdint>
#include <sys/uio.h>

namespace Darazad {
namespace Quorix {

// One block of a send queue's chain.
struct SSendBuf {
    static constexpr uint32_t kSize = 32768;

    char m_data[kSize];
    char* m_read;  // first unsent byte
    char* m_write; // one past the last queued byte
    char* m_end;   // end of m_data
    SSendBuf* m_next;
    SSendBuf* m_prev;

    SSendBuf();
    uint32_t Bytes() const { return static_cast<uint32_t>(m_write - m_read); }
    void Empty() { m_read = m_write = m_data; }
};

// The byte queue of a stream sender: a chain of fixed blocks from the head
// (oldest byte) to the tail (newest), followed by spare emptied blocks that
// are reused before anything new is allocated. The room is counted in
// blocks; blocks are allocated only as data arrives and freed only with the
// queue. Not locked: the sender holds its lock around every call. The two
// counters may be read from any thread.
class CSendQueue {
public:
    static constexpr uint32_t kBlockSize = SSendBuf::kSize;
    // Most blocks a queue may have: the room in bytes must fit 32 bits.
    static constexpr uint32_t kMaxBlocks = 0xFFFFFFFFu / kBlockSize;
    // A gathered write sends at most this many buffers.
    static constexpr uint32_t kMaxGather = 1024;
    static constexpr uint32_t kInitialBlocks = 8;

    CSendQueue();
    ~CSendQueue();
    CSendQueue(const CSendQueue&) = delete;
    CSendQueue& operator=(const CSendQueue&) = delete;

    uint32_t Blocks() const { return m_blocks.load(std::memory_order_relaxed); }
    uint32_t Used() const { return m_data_len.load(std::memory_order_relaxed); }
    uint64_t Capacity() const { return static_cast<uint64_t>(Blocks()) * kBlockSize; }
    uint64_t Free() const { return Capacity() - Used(); }

    // Raises the room to `blocks` (above the current count, at most
    // kMaxBlocks) and sizes the gather list for it.
    void Grow(uint32_t blocks);
    // Appends `len` bytes; the caller has checked that they fit.
    void Append(const char* data, uint32_t len);
    // Drops up to `len` bytes from the front; the bytes dropped.
    uint32_t Remove(uint32_t len);
    // Fills the gather list with the queued bytes, one entry per block from
    // the head on, at most kMaxGather; the entry count.
    int Gather();
    const iovec* GatherList() const { return m_gather; }
    // Drops everything queued but the first `keep` bytes; the blocks stay
    // for reuse.
    void Clear(uint32_t keep = 0);

private:
    SSendBuf* m_head; // block with the oldest queued byte
    SSendBuf* m_tail; // block new bytes go into
    SSendBuf* m_last; // end of the chain, behind the spare blocks
    iovec* m_gather;
    uint32_t m_gather_len;
    std::atomic<uint32_t> m_blocks;
    std::atomic<uint32_t> m_data_len;
};

} // namespace Quorix
} // namespace Darazad
