#include "Core/NetThreadState.h"

#include "Core/CThreadPool.h"
#include "Core/EventAllocator.h"
#include "Core/ThreadShard.h"

#include <Darazad/Ostra/Mutex.h>

#include <atomic>
#include <sched.h>

// Lock order: a slot lock is taken alone (Install, TakeOut), for a moment.

namespace Darazad {
namespace Quorix {

namespace {

// Slot pointers are atomic so that a dispatching thread may read its own
// pool's slot without the slot lock.
struct Slots {
    std::atomic<CThreadPool*> pools[NetThreadState::kSlots] = {};
    // Threads using a slot's pool right now (posting, dumps); a pool taken
    // out of its slot is destroyed only once none is left. Counted in
    // shards (ThreadShard), so that posters on different processors do not
    // fight over one line.
    static constexpr unsigned int kUserShards = 8;
    struct alignas(64) Users {
        std::atomic<int> n{0};
    } users[NetThreadState::kSlots][kUserShards];
    Ostra::CMutex locks[NetThreadState::kSlots];
};

Slots& slots() {
    static Slots* s = new Slots; // reachable after static destruction
    return *s;
}

// Pins the pool of a slot for the lifetime of the object. Cheaper than the
// slot lock on the posting path: posters to one pool share no mutex.
class SlotPin {
public:
    explicit SlotPin(unsigned int slot) : m_users(slots().users[slot & 63][ThreadShard() % Slots::kUserShards].n) {
        m_users.fetch_add(1, std::memory_order_seq_cst);
        m_pool = slots().pools[slot & 63].load(std::memory_order_seq_cst);
    }
    ~SlotPin() { m_users.fetch_sub(1, std::memory_order_release); }
    SlotPin(const SlotPin&) = delete;
    SlotPin& operator=(const SlotPin&) = delete;
    CThreadPool* pool() const { return m_pool; }

private:
    std::atomic<int>& m_users;
    CThreadPool* m_pool;
};

} // namespace

CThreadPool* NetThreadState::Pool(unsigned int slot) {
    return slot < kSlots ? slots().pools[slot].load(std::memory_order_acquire) : nullptr;
}

void NetThreadState::Install(unsigned int slot, CThreadPool* pool) {
    Ostra::CGuard g(slots().locks[slot]);
    slots().pools[slot].store(pool);
}

CThreadPool* NetThreadState::TakeOut(unsigned int slot) {
    Slots& S = slots();
    CThreadPool* pool;
    {
        Ostra::CGuard g(S.locks[slot]);
        pool = S.pools[slot].exchange(nullptr, std::memory_order_seq_cst);
    }
    for (const Slots::Users& users : S.users[slot])
        while (users.n.load(std::memory_order_seq_cst) != 0)
            sched_yield();
    return pool;
}

bool NetThreadState::PostMain(unsigned int slot, SEvent* ev) {
    {
        SlotPin pin(slot);
        if (CThreadPool* p = pin.pool()) {
            p->PostMain(ev);
            return true;
        }
    }
    EventAllocator::Free(ev);
    return false;
}

bool NetThreadState::PostMainChain(unsigned int slot, SEvent* first, SEvent* last, unsigned int count) {
    SlotPin pin(slot);
    if (CThreadPool* p = pin.pool()) {
        p->PostMainChain(first, last, count);
        return true;
    }
    return false;
}

bool NetThreadState::PostSerial(unsigned int slot, SEvent* ev) {
    {
        SlotPin pin(slot);
        if (CThreadPool* p = pin.pool()) {
            p->PostSerial(ev);
            return true;
        }
    }
    EventAllocator::Free(ev);
    return false;
}

void NetThreadState::with_slot(unsigned int slot, void (*fn)(CThreadPool*, void*), void* ctx) {
    SlotPin pin(slot);
    if (CThreadPool* p = pin.pool())
        fn(p, ctx);
}

} // namespace Quorix
} // namespace Darazad
