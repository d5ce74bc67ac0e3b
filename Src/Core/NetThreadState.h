#pragma once

#include "Core/SEvent.h"

namespace Darazad {
namespace Quorix {

class CThreadPool;

// The pool slots of the process, and posting records to them. The facade
// (CNetThread) creates and destroys the pools and puts them in and out of
// their slots; the parts of the reactor that reach a pool by a handler's or
// a timer's slot go through here.
class NetThreadState {
public:
    static constexpr unsigned int kSlots = 64;

    // The pool in `slot`, or nullptr. Callers either run on that pool or hold
    // a handler of it, so the pool outlives the use.
    static CThreadPool* Pool(unsigned int slot);

    // Appends to the pool's main (or serial) queue, the pool pinned meanwhile,
    // or frees the record(s) when the slot holds no pool. True when queued.
    static bool PostMain(unsigned int slot, SEvent* ev);
    static bool PostMainChain(unsigned int slot, SEvent* first, SEvent* last, unsigned int count);
    static bool PostSerial(unsigned int slot, SEvent* ev);

    // Calls fn(pool) for every existing pool, pinned so that it cannot be
    // destroyed meanwhile. Empty slots are passed over without pinning them
    // (a pool created meanwhile may be missed, as if it came a moment later).
    template <typename F>
    static void ForEachPool(F&& fn) {
        for (unsigned int slot = 0; slot < kSlots; ++slot)
            if (Pool(slot) != nullptr)
                with_slot(slot, [](CThreadPool* p, void* ctx) { (*static_cast<F*>(ctx))(p); }, &fn);
    }

    // As ForEachPool, for one slot.
    template <typename F>
    static void ForEachPoolIn(unsigned int slot, F&& fn) {
        with_slot(slot, [](CThreadPool* p, void* ctx) { (*static_cast<F*>(ctx))(p); }, &fn);
    }

    // The facade's side: a new pool enters its slot; a pool leaves it, and
    // the call returns once no thread uses it any more (the pool, or
    // nullptr when the slot was empty).
    static void Install(unsigned int slot, CThreadPool* pool);
    static CThreadPool* TakeOut(unsigned int slot);

private:
    static void with_slot(unsigned int slot, void (*fn)(CThreadPool*, void*), void* ctx);
};

} // namespace Quorix
} // namespace Darazad
