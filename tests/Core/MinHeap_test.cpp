/*
 * Runs one seeded random sequence of operations on the heap and on a multimap from deadline to
 * key, and compares the two after each step. The multimap's first element gives the deadline the
 * heap must have on top, and its size the expected count. At the end the heap is emptied by pops
 * alone.
 */
#include "Core/MinHeap.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <random>
#include <vector>

using Darazad::Quorix::MinHeap;
using Darazad::Quorix::SEvent;

// Random inserts, removals by key and pops against an ordered model; growth
// past the first 200 places included.
TEST(MinHeap, KeepsDeadlineOrderThroughInsertsRemovalsAndGrowth) {
    std::mt19937 gen(7);
    // Owns the records to the end of the test. The heap gets raw pointers, which stay good while
    // this vector grows because only the unique_ptrs move.
    std::vector<std::unique_ptr<SEvent>> records;
    std::multimap<uint64_t, int64_t> model;
    MinHeap heap;
    int64_t next_key = -102400;
    for (int step = 0; step < 20000; ++step) {
        int op = static_cast<int>(gen() % 10);
        // An empty model forces an insert, since the removal branch takes a remainder by its size.
        if (op < 6 || model.empty()) {
            records.push_back(std::make_unique<SEvent>());
            SEvent* ev = records.back().get();
            ev->m_key = next_key;
            next_key -= 1024;
            ev->m_deadline = gen() % 1000; // many equal deadlines
            ASSERT_TRUE(heap.Insert(ev));
            model.emplace(ev->m_deadline, ev->m_key);
        } else if (op < 8) {
            auto it = model.begin();
            std::advance(it, static_cast<long>(gen() % model.size()));
            SEvent* ev = heap.RemoveKey(it->second);
            ASSERT_NE(nullptr, ev);
            EXPECT_EQ(it->second, ev->m_key);
            model.erase(it);
        } else {
            SEvent* top = heap.PopTop();
            ASSERT_NE(nullptr, top);
            EXPECT_EQ(model.begin()->first, top->m_deadline);
            // Records with equal deadlines may leave in any order, so the popped key is looked up
            // among all model entries of that deadline.
            auto range = model.equal_range(top->m_deadline);
            bool found = false;
            for (auto it = range.first; it != range.second; ++it) {
                if (it->second == top->m_key) {
                    model.erase(it);
                    found = true;
                    break;
                }
            }
            ASSERT_TRUE(found);
        }
        ASSERT_EQ(static_cast<int>(model.size()), heap.Count());
        if (heap.Top()) {
            ASSERT_EQ(model.begin()->first, heap.Top()->m_deadline);
        }
    }
    EXPECT_EQ(nullptr, heap.RemoveKey(1)); // unknown key
    while (heap.PopTop()) {
    }
    EXPECT_EQ(0, heap.Count());
}
