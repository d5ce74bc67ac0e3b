/*
 * Checks how CIdPool creates, encodes and reuses identifiers, on one thread. An identifier is
 * negative and holds a generation in its low 4 bits, the slot in steps of 16 and a sequence in
 * steps of 1024. Released ones wait in a ring and are reused, oldest first, only while more than
 * 1024 are waiting.
 */
#include "Core/CIdPool.h"

#include <gtest/gtest.h>

#include <vector>

using Darazad::Quorix::CIdPool;

TEST(CIdPool, FreshIdentifiersEncodeSlotAndSequence) {
    // Slot 5 starts at -102400 + 5 * 16 = -102320, and its next identifier is 1024 lower.
    struct Case {
        unsigned int slot;
        std::vector<int64_t> first;
    } cases[] = {
        {0, {-102400, -103424, -104448}},
        {5, {-102320, -103344}},
        {63, {-102400 + 63 * 16}},
    };
    for (const auto& c : cases) {
        CIdPool pool(c.slot);
        for (int64_t expected : c.first) {
            int64_t id = pool.GetId();
            EXPECT_EQ(expected, id) << "slot " << c.slot;
            EXPECT_EQ(c.slot, CIdPool::SlotOf(id));
            EXPECT_LT(id, 0);
        }
    }
}

TEST(CIdPool, ReleasedIdComesBackOnlyAfterMoreThan1024OthersWithNextGeneration) {
    CIdPool pool(3);
    const int64_t first = pool.GetId();
    pool.ReleaseId(first);
    std::vector<int64_t> others;
    for (int i = 0; i < 1024; ++i)
        others.push_back(pool.GetId());
    // The generation is masked out, since a reused identifier would differ from the first in those
    // bits alone.
    for (int64_t id : others)
        ASSERT_NE(id & ~int64_t(0xF), first & ~int64_t(0xF));
    for (int64_t id : others)
        pool.ReleaseId(id);
    // 1025 waiting now: the oldest comes back with its generation bumped.
    int64_t again = pool.GetId();
    // For slot 3 the first is -102352 with generation 0, so it returns as -102351.
    EXPECT_EQ((first & ~int64_t(0xF)) | ((first + 1) & 0xF), again);
    EXPECT_EQ(3u, CIdPool::SlotOf(again));
    // 1024 waiting: no reuse, a fresh one is minted.
    int64_t fresh = pool.GetId();
    EXPECT_EQ(0, fresh & 0xF);
}

TEST(CIdPool, GenerationWrapsModulo16) {
    CIdPool pool(1);
    const int64_t id = -102400 + 16 + 15; // slot 1, generation 15
    pool.ReleaseId(id);
    for (int i = 0; i < 1024; ++i)
        pool.ReleaseId(-(int64_t(i) + 200) * 1024);
    // Generation 15 goes to 0 without a carry, which would turn slot 1 into slot 2.
    EXPECT_EQ(id - 15, pool.GetId());
}

TEST(CIdPool, RingGrowsByDoublingUpToItsCapAndKeepsOrder) {
    CIdPool pool(0);
    std::vector<unsigned int> capacities;
    const int total = 204800 + 10;
    for (int i = 0; i < total; ++i) {
        pool.ReleaseId(-(int64_t(i) + 1) * 1024);
        if (capacities.empty() || capacities.back() != pool.Capacity())
            capacities.push_back(pool.Capacity());
    }
    // Doubling 131072 would pass the cap, so the last step is 204800.
    std::vector<unsigned int> expected = {2048, 4096, 8192, 16384, 32768, 65536, 131072, 204800};
    EXPECT_EQ(expected, capacities);
    EXPECT_EQ(204800u, pool.Waiting()); // the surplus was dropped
    // Reuse takes them in release order.
    for (int i = 0; i < 5; ++i) {
        int64_t id = pool.GetId();
        EXPECT_EQ(-(int64_t(i) + 1) * 1024 + 1, id);
    }
}
