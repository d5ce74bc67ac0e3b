#pragma once

#include <Quorix/CNBufPool.h>
#include <Quorix/Export.h>

#include <Darazad/Ostra/Mutex.h>

#include <cstdint>

namespace Darazad {
namespace Quorix {

/// What a claimed CNFileBuf waits for.
enum SUBMIT_EVENT : uint32_t {
    SUBMIT_NONE = 0,       ///< nothing
    SUBMIT_READ = 1,       ///< fill it from the device
    SUBMIT_WRITE = 2,      ///< write it and keep it
    SUBMIT_WRITE_FREE = 3, ///< write it, then empty it and give its block back
};

/// One 128 KiB buffer of a CNFile (used by CNFile; applications need not).
///
/// Whoever holds the busy flag (an application call in progress, or a
/// request waiting for a file thread) is the only one that touches it. Its
/// block comes from the process-wide pool, which lives while any CNFileBuf
/// exists.
class QUORIX_EXPORT CNFileBuf {
public:
    static constexpr uint32_t kCapacity = buffer_node::kBlockSize; ///< bytes of the buffer

    /// An empty buffer without a block.
    CNFileBuf();
    /// Gives the block back.
    ~CNFileBuf();
    CNFileBuf(const CNFileBuf&) = delete;
    CNFileBuf& operator=(const CNFileBuf&) = delete;

    /// Claims the buffer if it is not busy.
    /// @return true when claimed.
    bool TryLock();
    /// Releases it: not busy, nothing submitted.
    void UnLock();
    /// On a claimed buffer: hands it to the file threads.
    /// @param type what to do with it: a SUBMIT_EVENT constant or its number
    ///        (0 to 3); another number is logged at Error and changes nothing.
    /// @param seq orders writes of overlapping buffers (the later submission
    ///        is written later).
    void Submit(uint32_t type, uint64_t seq = 0);
    /// As Submit(uint32_t, uint64_t), for programs built against 0.9.0.
    /// @param type what to do with it. @param seq as there.
    void Submit(SUBMIT_EVENT type, uint64_t seq = 0);
    /// @return what the buffer waits for.
    SUBMIT_EVENT GetSubmitType();
    /// @return the sequence given to Submit().
    uint64_t SubmitSeq() const { return m_submit_seq; }
    /// Empty: offset -1, nothing submitted, no bytes, not dirty, no end of file.
    void Reset();
    /// The data block, taken from the pool if the buffer has none.
    /// @return the block, or null when memory is exhausted.
    char* Malloc();
    /// Gives the block back to the pool.
    void Free();
    /// Copies out of the buffer.
    /// @param[out] dst room for @p len bytes. @param len its size.
    /// @param[out] used_up true when that took every valid byte.
    /// @param[out] eof then the buffer's end-of-file flag.
    /// @param pos file position, inside the valid bytes or at their end.
    /// @return bytes copied.
    uint32_t Read(char* dst, uint32_t len, bool& used_up, bool& eof, int64_t pos);
    /// Copies into the buffer.
    /// @param src bytes. @param len how many.
    /// @param[out] full true when the buffer is full afterwards.
    /// @param pos file position, inside the buffer and not beyond its valid bytes.
    /// @return bytes copied.
    uint32_t Write(const char* src, uint32_t len, bool& full, int64_t pos);
    /// @param pos a file position.
    /// @return true when @p pos lies in [offset, offset + capacity).
    bool Holds(int64_t pos) const {
        return m_file_offset >= 0 && pos >= m_file_offset && pos < m_file_offset + kCapacity;
    }

    // Range and contents: read and changed only by the holder of the busy flag.
    int64_t m_file_offset; ///< file position of the first byte; -1 when empty
    uint32_t m_buf_offset; ///< valid bytes from the start
    bool m_dirty;          ///< holds bytes not yet on the device
    bool m_eof;            ///< the read that filled it reached the end of the file
    char* m_data;          ///< the block, or null

private:
    static void pool_ref();
    static void pool_unref();

    static CNBufPool* m_buf_pool;
    static Ostra::CMutex m_pool_mutex;
    static uint32_t m_pool_ref_cnt;

    Ostra::CMutex m_lock; // guards m_busy and m_submit
    bool m_busy;
    SUBMIT_EVENT m_submit;
    uint64_t m_submit_seq;
    buffer_node* m_node;
};

} // namespace Quorix
} // namespace Darazad
