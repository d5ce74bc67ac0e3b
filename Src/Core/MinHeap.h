#pragma once

#include "Core/SEvent.h"

#include <Darazad/Ostra/Mutex.h>

namespace Darazad {
namespace Quorix {

// Binary min-heap of timer records ordered by deadline; index 0 is the
// earliest. Grows by 50 places when full. Callers hold Lock().
class MinHeap {
public:
    MinHeap();
    ~MinHeap();
    MinHeap(const MinHeap&) = delete;
    MinHeap& operator=(const MinHeap&) = delete;

    // Inserts; returns false when the array cannot grow.
    bool Insert(SEvent* ev);
    SEvent* Top() const { return m_count > 0 ? m_array[0] : nullptr; }
    SEvent* PopTop();
    // Removes the record keyed `key`, or returns nullptr.
    SEvent* RemoveKey(int64_t key);
    int Count() const { return m_count; }
    int Capacity() const { return m_capacity; }

    Ostra::CMutex& Lock() { return m_lock; }

private:
    void sift_up(int i);
    void sift_down(int i);
    void remove_at(int i);

    int m_capacity = 200;
    int m_count = 0;
    SEvent** m_array;
    Ostra::CMutex m_lock;
};

} // namespace Quorix
} // namespace Darazad
