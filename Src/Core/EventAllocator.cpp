#include "Core/EventAllocator.h"

#include <new>

namespace Darazad {
namespace Quorix {

namespace {

struct FreeList {
    Ostra::CMutex lock;
    SEvent* head = nullptr;
    size_t existing = 0;
    size_t free = 0;
};

FreeList& freeList() {
    static FreeList* list = new FreeList; // outlives static destruction
    return *list;
}

constexpr size_t kTrimAbove = 10000;
constexpr size_t kTrimFreeAbove = 1000;
constexpr size_t kTrimStep = 1000;
// Records move between a thread's cache and the shared list in batches, so
// the shared lock is taken once per batch rather than once per record.
constexpr int kBatch = 32;
constexpr int kCacheMax = 2 * kBatch;

void free_chain(SEvent* chain) {
    while (chain) {
        SEvent* next = chain->m_next;
        delete chain;
        chain = next;
    }
}

// Hands `count` records (a chain) to the shared list, trimming it when it
// holds more than it needs.
void give_back(SEvent* first, SEvent* last, int count) {
    FreeList& fl = freeList();
    SEvent* trimmed = nullptr;
    {
        Ostra::CGuard g(fl.lock);
        last->m_next = fl.head;
        fl.head = first;
        fl.free += static_cast<size_t>(count);
        if (fl.existing > kTrimAbove && fl.free > kTrimFreeAbove) {
            for (size_t i = 0; i < kTrimStep && fl.head; ++i) {
                SEvent* e = fl.head;
                fl.head = e->m_next;
                e->m_next = trimmed;
                trimmed = e;
                --fl.free;
                --fl.existing;
            }
        }
    }
    free_chain(trimmed);
}

struct ThreadCache {
    SEvent* head = nullptr;
    int count = 0;
    ~ThreadCache() { flush(count); }

    // Moves `n` cached records to the shared list.
    void flush(int n) {
        if (n <= 0 || !head)
            return;
        SEvent* first = head;
        SEvent* last = head;
        for (int i = 1; i < n && last->m_next; ++i)
            last = last->m_next;
        head = last->m_next;
        int moved = 0;
        for (SEvent* e = first; e != head; e = e->m_next)
            ++moved;
        count -= moved;
        give_back(first, last, moved);
    }

    // Takes up to a batch from the shared list.
    void refill() {
        FreeList& fl = freeList();
        Ostra::CGuard g(fl.lock);
        for (int i = 0; i < kBatch && fl.head; ++i) {
            SEvent* e = fl.head;
            fl.head = e->m_next;
            --fl.free;
            e->m_next = head;
            head = e;
            ++count;
        }
    }
};

thread_local ThreadCache t_cache;

} // namespace

SEvent* EventAllocator::Alloc(int64_t key) {
    ThreadCache& c = t_cache;
    if (!c.head)
        c.refill();
    SEvent* ev = c.head;
    if (ev) {
        c.head = ev->m_next;
        --c.count;
    } else {
        ev = new (std::nothrow) SEvent;
        if (!ev)
            return nullptr;
        FreeList& fl = freeList();
        Ostra::CGuard g(fl.lock);
        ++fl.existing;
    }
    ev->m_next = nullptr;
    ev->m_key = key;
    return ev;
}

void EventAllocator::Free(SEvent* ev) {
    if (!ev)
        return;
    ev->reset();
    ThreadCache& c = t_cache;
    ev->m_next = c.head;
    c.head = ev;
    if (++c.count > kCacheMax)
        c.flush(kBatch);
}

size_t EventAllocator::Existing() {
    Ostra::CGuard g(freeList().lock);
    return freeList().existing;
}

size_t EventAllocator::FreeCount() {
    Ostra::CGuard g(freeList().lock);
    return freeList().free;
}

} // namespace Quorix
} // namespace Darazad
