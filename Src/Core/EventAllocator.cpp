#include "Core/EventAllocator.h"

#include <atomic>
#include <new>

// Lock order: the shared list's lock is innermost; nothing else is taken
// while it is held. The return stacks are lock-free.

namespace Darazad {
namespace Quorix {

namespace {

constexpr size_t kTrimAbove = 10000;
constexpr size_t kTrimFreeAbove = 1000;
constexpr size_t kTrimStep = 1000;
// Records move between a cache and the shared list, and back to their home
// cache, in batches.
constexpr int kBatch = 32;
constexpr int kCacheMax = 2 * kBatch;
// A home whose return stack holds this many (its thread allocates no more
// for now) gets no more: further batches go to the shared list.
constexpr int kReturnedMax = 1024;
// Batches on their way home, kept apart for this many homes at once (a
// worker freeing the records of several posting threads in turn).
constexpr unsigned int kPendingSlots = 4;

} // namespace

// A thread's cache of free records. A cache is never deleted: when its
// thread ends it is emptied and kept for the next thread that starts, as
// records it handed out may still be on their way back to it.
struct EventCache {
    // Used by the owning thread only.
    SEvent* head = nullptr;
    int count = 0;
    struct Pending {
        EventCache* home = nullptr;
        SEvent* first = nullptr;
        SEvent* last = nullptr;
        int count = 0;
    } pending[kPendingSlots];
    // Under the shared list's lock.
    EventCache* next_spare = nullptr;
    EventCache* next_all = nullptr;
    // Records freed by other threads, pushed in batches and taken whole by
    // the owner (no single entry is ever popped, so no ABA). The count is
    // approximate (raised after a push, lowered after a take).
    alignas(64) std::atomic<SEvent*> returned{nullptr};
    std::atomic<int> returned_count{0};
    // Its thread ended: what comes back goes to the shared list instead.
    std::atomic<bool> retired{false};
};

namespace {

struct Shared {
    Ostra::CMutex lock;
    SEvent* head = nullptr;
    size_t free = 0;
    EventCache* spare = nullptr; // caches of ended threads
    EventCache* all = nullptr;   // every cache, so that none counts as leaked
    std::atomic<size_t> existing{0};
};

Shared& shared() {
    static Shared* s = new Shared; // outlives static destruction
    return *s;
}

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
    Shared& s = shared();
    SEvent* trimmed = nullptr;
    {
        Ostra::CGuard g(s.lock);
        last->m_next = s.head;
        s.head = first;
        s.free += static_cast<size_t>(count);
        if (s.existing.load(std::memory_order_relaxed) > kTrimAbove && s.free > kTrimFreeAbove) {
            for (size_t i = 0; i < kTrimStep && s.head; ++i) {
                SEvent* e = s.head;
                s.head = e->m_next;
                e->m_next = trimmed;
                trimmed = e;
                --s.free;
                s.existing.fetch_sub(1, std::memory_order_relaxed);
            }
        }
    }
    free_chain(trimmed);
}

SEvent* take_one_shared() {
    Shared& s = shared();
    Ostra::CGuard g(s.lock);
    SEvent* e = s.head;
    if (e) {
        s.head = e->m_next;
        --s.free;
    }
    return e;
}

// Sends a batch to the cache it came from, or to the shared list when that
// cache holds enough already or its thread ended. (A batch that meets the
// end of the thread on its way waits in the cache for the next thread.)
void send_home(EventCache* home, SEvent* first, SEvent* last, int count) {
    if (home->retired.load(std::memory_order_seq_cst) ||
        home->returned_count.load(std::memory_order_relaxed) >= kReturnedMax) {
        give_back(first, last, count);
        return;
    }
    SEvent* top = home->returned.load(std::memory_order_relaxed);
    do {
        last->m_next = top;
    } while (!home->returned.compare_exchange_weak(top, first, std::memory_order_release, std::memory_order_relaxed));
    home->returned_count.fetch_add(count, std::memory_order_relaxed);
}

void flush_pending(EventCache::Pending& p) {
    if (p.count > 0)
        send_home(p.home, p.first, p.last, p.count);
    p = EventCache::Pending();
}

// Takes everything on the cache's return stack; the chain's length in `count`.
SEvent* take_returned(EventCache& c, int& count) {
    count = 0;
    if (c.returned.load(std::memory_order_relaxed) == nullptr)
        return nullptr;
    SEvent* chain = c.returned.exchange(nullptr, std::memory_order_acquire);
    for (SEvent* e = chain; e; e = e->m_next)
        ++count;
    c.returned_count.fetch_sub(count, std::memory_order_relaxed);
    return chain;
}

// Refills an empty cache: what came home first, else a batch of the shared list.
void refill(EventCache& c) {
    int n = 0;
    if (SEvent* back = take_returned(c, n)) {
        c.head = back;
        c.count = n;
        return;
    }
    Shared& s = shared();
    Ostra::CGuard g(s.lock);
    for (int i = 0; i < kBatch && s.head; ++i) {
        SEvent* e = s.head;
        s.head = e->m_next;
        --s.free;
        e->m_next = c.head;
        c.head = e;
        ++c.count;
    }
}

// Moves `n` of the cache's own records to the shared list.
void flush_own(EventCache& c, int n) {
    SEvent* first = c.head;
    if (n <= 0 || !first)
        return;
    SEvent* last = first;
    int moved = 1;
    for (; moved < n && last->m_next; ++moved)
        last = last->m_next;
    c.head = last->m_next;
    c.count -= moved;
    give_back(first, last, moved);
}

EventCache* adopt_cache() {
    Shared& s = shared();
    {
        Ostra::CGuard g(s.lock);
        if (EventCache* c = s.spare) {
            s.spare = c->next_spare;
            c->next_spare = nullptr;
            c->retired.store(false, std::memory_order_relaxed);
            return c;
        }
    }
    EventCache* c = new (std::nothrow) EventCache;
    if (!c)
        return nullptr;
    Ostra::CGuard g(s.lock);
    c->next_all = s.all;
    s.all = c;
    return c;
}

// Empties the cache of an ending thread and keeps it for the next thread.
void retire_cache(EventCache* c) {
    c->retired.store(true, std::memory_order_seq_cst);
    for (EventCache::Pending& p : c->pending)
        flush_pending(p);
    int n = 0;
    if (SEvent* back = take_returned(*c, n)) {
        SEvent* last = back;
        while (last->m_next)
            last = last->m_next;
        give_back(back, last, n);
    }
    flush_own(*c, c->count);
    c->head = nullptr;
    c->count = 0;
    Shared& s = shared();
    Ostra::CGuard g(s.lock);
    c->next_spare = s.spare;
    s.spare = c;
}

// The calling thread's cache; nullptr once the thread is ending (its
// cache is retired) or when none could be made.
class ThreadCache {
public:
    EventCache* Get() {
        if (!m_cache && !m_ended)
            m_cache = adopt_cache();
        return m_cache;
    }
    ~ThreadCache() {
        m_ended = true;
        if (m_cache)
            retire_cache(m_cache);
        m_cache = nullptr;
    }

private:
    EventCache* m_cache = nullptr;
    bool m_ended = false;
};

thread_local ThreadCache t_cache;

} // namespace

SEvent* EventAllocator::Alloc(int64_t key) {
    EventCache* c = t_cache.Get();
    SEvent* ev = nullptr;
    if (c) {
        if (!c->head)
            refill(*c);
        ev = c->head;
        if (ev) {
            c->head = ev->m_next;
            --c->count;
        }
    } else {
        ev = take_one_shared();
    }
    if (!ev) {
        ev = new (std::nothrow) SEvent;
        if (!ev)
            return nullptr;
        shared().existing.fetch_add(1, std::memory_order_relaxed);
    }
    ev->m_next = nullptr;
    ev->m_key = key;
    ev->m_home = c;
    return ev;
}

void EventAllocator::Free(SEvent* ev) {
    if (!ev)
        return;
    EventCache* home = ev->m_home;
    ev->reset();
    EventCache* c = t_cache.Get();
    if (!c) {
        give_back(ev, ev, 1);
        return;
    }
    if (home == c || home == nullptr) {
        ev->m_next = c->head;
        c->head = ev;
        if (++c->count > kCacheMax)
            flush_own(*c, kBatch);
        return;
    }
    EventCache::Pending& p = c->pending[(reinterpret_cast<uintptr_t>(home) / alignof(EventCache)) % kPendingSlots];
    if (p.home != home) {
        flush_pending(p);
        p.home = home;
    }
    ev->m_next = p.first;
    p.first = ev;
    if (!p.last)
        p.last = ev;
    if (++p.count >= kBatch)
        flush_pending(p);
}

size_t EventAllocator::Existing() { return shared().existing.load(std::memory_order_relaxed); }

size_t EventAllocator::FreeCount() {
    Ostra::CGuard g(shared().lock);
    return shared().free;
}

} // namespace Quorix
} // namespace Darazad
