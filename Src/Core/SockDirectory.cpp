#include "Core/SockDirectory.h"

#include <new>

namespace Darazad {
namespace Quorix {

namespace {

// Three levels over the descriptor's 31 bits: 11 + 10 + 10.
constexpr unsigned int kLeafBits = 10;
constexpr unsigned int kMidBits = 10;
constexpr unsigned int kTopBits = 11;
constexpr int64_t kLimit = int64_t(1) << (kLeafBits + kMidBits + kTopBits);

struct Leaf {
    std::atomic<uint64_t> pools[1u << kLeafBits] = {};
};
struct Mid {
    std::atomic<Leaf*> leaves[1u << kMidBits] = {};
};

std::atomic<Mid*> g_top[1u << kTopBits];

// The page at `slot`, made when `make` and missing (the loser of a race
// frees its copy).
template <typename Page>
Page* page(std::atomic<Page*>& slot, bool make) {
    Page* p = slot.load(std::memory_order_acquire);
    if (p || !make)
        return p;
    Page* fresh = new (std::nothrow) Page;
    if (!fresh)
        return nullptr;
    if (slot.compare_exchange_strong(p, fresh, std::memory_order_acq_rel, std::memory_order_acquire))
        return fresh;
    delete fresh;
    return p;
}

} // namespace

std::atomic<uint64_t>* SockDirectory::cell(int64_t fd, bool make) {
    if (fd < 0 || fd >= kLimit)
        return nullptr;
    const uint64_t n = static_cast<uint64_t>(fd);
    Mid* mid = page(g_top[n >> (kLeafBits + kMidBits)], make);
    if (!mid)
        return nullptr;
    Leaf* leaf = page(mid->leaves[(n >> kLeafBits) & ((1u << kMidBits) - 1)], make);
    return leaf ? &leaf->pools[n & ((1u << kLeafBits) - 1)] : nullptr;
}

bool SockDirectory::Add(int64_t fd, unsigned int slot) {
    std::atomic<uint64_t>* c = cell(fd, true);
    if (!c)
        return false;
    c->fetch_or(uint64_t(1) << slot, std::memory_order_seq_cst);
    return true;
}

void SockDirectory::Drop(int64_t fd, unsigned int slot) {
    if (std::atomic<uint64_t>* c = cell(fd, false))
        c->fetch_and(~(uint64_t(1) << slot), std::memory_order_seq_cst);
}

uint64_t SockDirectory::Pools(int64_t fd) {
    std::atomic<uint64_t>* c = cell(fd, false);
    return c ? c->load(std::memory_order_seq_cst) : 0;
}

} // namespace Quorix
} // namespace Darazad
