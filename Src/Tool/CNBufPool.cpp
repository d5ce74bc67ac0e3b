/*
 * Recycles fixed-size data blocks, each owned by a list node, so that a returned block can be
 * handed out again without a heap call. Push appends at the tail and Pop takes from the head, both
 * under m_mutex, while their heap work runs outside it. A node belongs to the caller from Pop
 * until it is given back with Push.
 */
#include <Quorix/CNBufPool.h>

#include <new>

// Lock order: m_mutex is innermost.

namespace Darazad {
namespace Quorix {

namespace {
constexpr uint32_t kInitialNodes = 64;
constexpr uint32_t kMaxKept = 256; // a Push beyond this frees the node
} // namespace

// A failed allocation just leaves fewer nodes to start with; Pop makes new ones on demand.
CNBufPool::CNBufPool() : m_first(nullptr), m_last(nullptr), m_count(0) {
    for (uint32_t i = 0; i < kInitialNodes; ++i) {
        buffer_node* node = make_node();
        if (!node)
            break;
        Push(node);
    }
}

CNBufPool::~CNBufPool() {
    while (buffer_node* node = m_first) {
        m_first = node->m_next;
        free_node(node);
    }
}

buffer_node* CNBufPool::Pop() {
    {
        Ostra::CGuard g(m_mutex);
        if (buffer_node* node = m_first) {
            m_first = node->m_next;
            // With m_last left set, the next Push would link behind a node that the caller now
            // owns.
            if (!m_first)
                m_last = nullptr;
            --m_count;
            node->m_next = nullptr;
            return node;
        }
    }
    return make_node();
}

void CNBufPool::Push(buffer_node* node) {
    if (!node)
        return;
    {
        Ostra::CGuard g(m_mutex);
        if (m_count <= kMaxKept) {
            node->m_next = nullptr;
            if (m_last)
                m_last->m_next = node;
            else
                m_first = node;
            m_last = node;
            ++m_count;
            return;
        }
    }
    free_node(node);
}

uint32_t CNBufPool::Size() {
    Ostra::CGuard g(m_mutex);
    return m_count;
}

buffer_node* CNBufPool::make_node() {
    auto* node = new (std::nothrow) buffer_node;
    if (!node)
        return nullptr;
    // Node and block are made together or not at all, so a non-null result has a block.
    node->m_block = new (std::nothrow) char[buffer_node::kBlockSize];
    node->m_next = nullptr;
    if (!node->m_block) {
        delete node;
        return nullptr;
    }
    return node;
}

void CNBufPool::free_node(buffer_node* node) {
    delete[] node->m_block;
    delete node;
}

} // namespace Quorix
} // namespace Darazad
