#pragma once

#include "Core/SEvent.h"

#include <cstddef>

namespace Darazad {
namespace Quorix {

// Recycles SEvent records. Each thread keeps a cache of free records. A
// record freed by another thread than the one that allocated it (a message:
// posted by one, dispatched by a worker) goes back to its allocating
// thread's cache through a lock-free return stack, in batches, so that a
// thread that only posts and one that only dispatches trade records without
// a lock. What a cache holds beyond its need goes to one shared list under a
// lock, trimmed by 1000 when more than 1000 of more than 10000 records are
// free there.
//
// Lock: the shared list's own, innermost; the steady state takes none.
class EventAllocator {
public:
    // A cleared record with its link cleared, or nullptr when the heap is out.
    static SEvent* Alloc(int64_t key);
    // Clears the record and keeps it for reuse.
    static void Free(SEvent* ev);

    // Records in existence, and free on the shared list.
    static size_t Existing();
    static size_t FreeCount();
};

} // namespace Quorix
} // namespace Darazad
