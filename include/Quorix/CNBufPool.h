#pragma once

#include <Quorix/Export.h>

#include <Darazad/Ostra/Mutex.h>

#include <cstdint>

namespace Darazad {
namespace Quorix {

/// One file-buffer block and its link in the pool.
struct buffer_node {
    static constexpr uint32_t kBlockSize = 131072; ///< bytes of every block
    char* m_block;                                 ///< kBlockSize bytes
    buffer_node* m_next;                           ///< next node in the pool
};

/// Process-wide store of 128 KiB file-buffer blocks, so that steady file
/// streaming allocates nothing: 64 blocks made at construction, at most 257
/// kept. Thread-safe.
class QUORIX_EXPORT CNBufPool {
public:
    /// Makes 64 blocks.
    CNBufPool();
    /// Frees every node it holds.
    ~CNBufPool();
    CNBufPool(const CNBufPool&) = delete;
    CNBufPool& operator=(const CNBufPool&) = delete;

    /// @return the first node, or a new one when the pool is empty; null
    ///         only when memory is exhausted.
    buffer_node* Pop();
    /// Keeps the node, or frees it when more than 256 are held already.
    /// @param node a node from Pop().
    void Push(buffer_node* node);
    /// @return the nodes held.
    uint32_t Size();

private:
    static buffer_node* make_node();
    static void free_node(buffer_node* node);

    Ostra::CMutex m_mutex;
    buffer_node* m_first;
    buffer_node* m_last;
    uint32_t m_count;
};

} // namespace Quorix
} // namespace Darazad
