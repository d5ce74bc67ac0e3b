#pragma once

#include "Core/SEvent.h"

#include <cstddef>

namespace Darazad {
namespace Quorix {

// Recycles SEvent records through one process-wide free list.
class EventAllocator {
public:
    // A cleared record with its link cleared, or nullptr when the heap is out.
    static SEvent* Alloc(int64_t key);
    // Clears the record and keeps it for reuse; the list is trimmed by 1000
    // when more than 1000 of more than 10000 records are free.
    static void Free(SEvent* ev);

    static size_t Existing();
    static size_t FreeCount();
};

} // namespace Quorix
} // namespace Darazad
