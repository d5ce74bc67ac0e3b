/*
 * Keeps timer records in an array-backed binary heap, where a place's parent is at (i - 1) / 2.
 * Insertion appends and sifts up; both removals go through remove_at, which refills the hole from
 * the end. The heap frees its array but not the records.
 */
#include "Core/MinHeap.h"

#include <cstring>
#include <new>

namespace Darazad {
namespace Quorix {

MinHeap::MinHeap() : m_array(new Place[200]) {}

MinHeap::~MinHeap() { delete[] m_array; }

bool MinHeap::Insert(SEvent* ev) {
    if (m_count == m_capacity) {
        const int grown_capacity = m_capacity + m_capacity / 2;
        Place* grown = new (std::nothrow) Place[grown_capacity];
        if (!grown)
            return false;
        std::memcpy(grown, m_array, sizeof(Place) * static_cast<size_t>(m_count));
        delete[] m_array;
        m_array = grown;
        m_capacity = grown_capacity;
    }
    // The deadline is copied here, so changing the record's own deadline later does not move it.
    m_array[m_count] = Place{ev->m_deadline, ev};
    sift_up(m_count++);
    return true;
}

SEvent* MinHeap::PopTop() {
    if (m_count == 0)
        return nullptr;
    SEvent* top = m_array[0].ev;
    remove_at(0);
    return top;
}

SEvent* MinHeap::RemoveKey(int64_t key) {
    // Keys have no order in the heap, so this is a linear scan.
    for (int i = 0; i < m_count; ++i) {
        if (m_array[i].ev->m_key == key) {
            SEvent* ev = m_array[i].ev;
            remove_at(i);
            return ev;
        }
    }
    return nullptr;
}

void MinHeap::remove_at(int i) {
    --m_count;
    if (i == m_count)
        return;
    m_array[i] = m_array[m_count];
    // The moved record may come from another branch and be earlier than its new parent: removing
    // 11 from 1, 10, 2, 11, 12, 3 puts 3 under 10, so it must rise.
    if (i > 0 && m_array[(i - 1) / 2].deadline > m_array[i].deadline)
        sift_up(i);
    else
        sift_down(i);
}

void MinHeap::sift_up(int i) {
    const Place p = m_array[i];
    while (i > 0) {
        int parent = (i - 1) / 2;
        if (m_array[parent].deadline <= p.deadline)
            break;
        m_array[i] = m_array[parent];
        i = parent;
    }
    m_array[i] = p;
}

void MinHeap::sift_down(int i) {
    const Place p = m_array[i];
    for (;;) {
        int child = 2 * i + 1;
        if (child >= m_count)
            break;
        if (child + 1 < m_count && m_array[child + 1].deadline < m_array[child].deadline)
            ++child;
        if (m_array[child].deadline >= p.deadline)
            break;
        m_array[i] = m_array[child];
        i = child;
    }
    m_array[i] = p;
}

} // namespace Quorix
} // namespace Darazad
