#include "Socket/Plain/BlockRecycler.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

using namespace Darazad::Quorix;

namespace {

// A container's nodes come back to it instead of going to malloc: after the
// largest size it reached, a container that empties and fills again takes
// exactly the blocks it had.
TEST(BlockRecycler, MapNodesAreReusedAfterTheirErase) {
    CBlockRecycler nodes;
    using Alloc = RecyclingAllocator<std::pair<const int, int>, CBlockRecycler>;
    std::map<int, int, std::less<int>, Alloc> m{Alloc(&nodes)};
    std::set<const void*> first_round;
    for (int i = 0; i < 100; ++i)
        first_round.insert(&*m.emplace(i, i).first);
    for (int round = 0; round < 3; ++round) {
        m.clear();
        for (int i = 0; i < 100; ++i)
            EXPECT_EQ(1u, first_round.count(&*m.emplace(1000 + i, i).first)) << "round " << round << " node " << i;
    }
}

TEST(BlockRecycler, OtherSizesPassThroughAndSmallBlocksHoldALink) {
    CBlockRecycler blocks;
    void* a = blocks.Take(1); // fixes the recycled size (at least a link)
    void* big = blocks.Take(64);
    blocks.Give(big, 64); // not recycled: freed
    blocks.Give(a, 1);
    EXPECT_EQ(a, blocks.Take(1));
    void* b = blocks.Take(2); // the same class, but none spare: a new block
    EXPECT_NE(a, b);
    blocks.Give(a, 1);
    blocks.Give(b, 2); // both freed with the recycler
}

} // namespace
