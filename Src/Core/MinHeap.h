#pragma once

#include "Core/SEvent.h"

#include <Darazad/Ostra/Mutex.h>

namespace Darazad {
namespace Quorix {

// Binary min-heap of timer records ordered by deadline; index 0 is the
// earliest. Each place keeps the deadline beside the record, so sifting
// does not touch the records. Starts with 200 places and grows by half when
// full. Callers hold Lock().
class MinHeap {
public:
    MinHeap();
    ~MinHeap();
    MinHeap(const MinHeap&) = delete;
    MinHeap& operator=(const MinHeap&) = delete;

    // Inserts; returns false when the array cannot grow.
    bool Insert(SEvent* ev);
    SEvent* Top() const { return m_count > 0 ? m_array[0].ev : nullptr; }
    SEvent* PopTop();
    // Removes the record keyed `key`, or returns nullptr.
    SEvent* RemoveKey(int64_t key);
    int Count() const { return m_count; }

    Ostra::CMutex& Lock() { return m_lock; }

private:
    void sift_up(int i);
    void sift_down(int i);
    void remove_at(int i);

    struct Place {
        uint64_t deadline;
        SEvent* ev;
    };
    int m_capacity = 200;
    int m_count = 0;
    Place* m_array;
    Ostra::CMutex m_lock;
};

} // namespace Quorix
} // namespace Darazad
