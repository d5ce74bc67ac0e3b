#include "Tool/SendQueue.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

using Darazad::Quorix::CSendQueue;

namespace {

constexpr uint32_t kBlock = CSendQueue::kBlockSize;

std::string Gathered(CSendQueue& q, int* entries = nullptr) {
    const int n = q.Gather();
    if (entries)
        *entries = n;
    std::string out;
    for (int i = 0; i < n; ++i)
        out.append(static_cast<const char*>(q.GatherList()[i].iov_base), q.GatherList()[i].iov_len);
    return out;
}

std::string Bytes(size_t n, unsigned seed) {
    std::string s(n, '\0');
    std::mt19937 rng(seed);
    for (char& c : s)
        c = static_cast<char>(rng());
    return s;
}

// Entries a gathered write needs: the head block, the tail block when it is
// another one, and the full blocks between them.
uint32_t ExpectedEntries(uint32_t head_bytes, uint32_t tail_bytes, uint32_t used, bool tail_is_head) {
    if (used == 0)
        return 0;
    if (tail_is_head)
        return 1;
    return 1 + (tail_bytes > 0 ? 1 : 0) + (used - head_bytes - tail_bytes) / kBlock;
}

} // namespace

TEST(SendQueue, GatherListHasOneEntryPerBlockInUse) {
    struct Case {
        const char* name;
        uint32_t append;
        uint32_t remove;
        int entries;
    } cases[] = {
        {"empty", 0, 0, 0},
        {"a few bytes", 10, 0, 1},
        {"exactly one block", kBlock, 0, 1},
        {"one byte into the second block", kBlock + 1, 0, 2},
        {"three full blocks", 3 * kBlock, 0, 3},
        // The head partly sent: the rest of the head and two full blocks.
        {"three blocks after the head was partly sent", 3 * kBlock, 100, 3},
        {"head partly sent, tail partly filled", 3 * kBlock + 5, 7, 4},
        {"whole head block sent", 3 * kBlock, kBlock, 2},
        {"everything sent", 2 * kBlock, 2 * kBlock, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CSendQueue q;
        const std::string data = Bytes(c.append, 1);
        q.Append(data.data(), c.append);
        EXPECT_EQ(c.remove, q.Remove(c.remove));
        int n = -1;
        EXPECT_EQ(data.substr(c.remove), Gathered(q, &n));
        EXPECT_EQ(c.entries, n);
        EXPECT_EQ(c.append - c.remove, q.Used());
    }
}

// Random appends and removals against a model string: the gathered bytes are
// always the queued bytes in order, the entry count follows the block
// layout, and the chain never spans more blocks than the room allows.
TEST(SendQueue, MatchesAModelUnderRandomTraffic) {
    CSendQueue q;
    std::string model;
    std::mt19937 rng(7);
    uint64_t counter = 0;
    for (int step = 0; step < 1500; ++step) {
        const uint32_t free_bytes = static_cast<uint32_t>(q.Free());
        if (rng() % 16 == 0) { // a clear that keeps a start of the queue
            const uint32_t keep = static_cast<uint32_t>(rng() % (model.size() + kBlock));
            q.Clear(keep);
            model.resize(std::min<size_t>(keep, model.size()));
        } else if (rng() % 2 && free_bytes > 0) {
            const uint32_t n = std::min<uint32_t>(free_bytes, rng() % (3 * kBlock));
            std::string chunk(n, '\0');
            for (char& c : chunk)
                c = static_cast<char>(counter++ * 131);
            q.Append(chunk.data(), n);
            model += chunk;
        } else {
            const uint32_t n = rng() % (3 * kBlock);
            const uint32_t removed = q.Remove(n);
            ASSERT_EQ(std::min<size_t>(n, model.size()), removed);
            model.erase(0, removed);
        }
        ASSERT_EQ(model.size(), q.Used());
        int entries = 0;
        ASSERT_EQ(model, Gathered(q, &entries));
        ASSERT_LE(static_cast<uint32_t>(entries), q.Blocks() + 1);
        // Recompute the expected count from the entry lengths at the ends.
        if (entries > 0) {
            const iovec* v = q.GatherList();
            const uint32_t head = static_cast<uint32_t>(v[0].iov_len);
            const uint32_t tail = entries > 1 ? static_cast<uint32_t>(v[entries - 1].iov_len) : 0;
            ASSERT_EQ(ExpectedEntries(head, tail, q.Used(), entries == 1), static_cast<uint32_t>(entries));
        }
    }
}

TEST(SendQueue, ClearKeepsTheBlocksForReuse) {
    CSendQueue q;
    const std::string a = Bytes(5 * kBlock + 3, 2);
    q.Append(a.data(), static_cast<uint32_t>(a.size()));
    q.Remove(kBlock + 1);
    q.Clear();
    EXPECT_EQ(0u, q.Used());
    EXPECT_EQ(0, q.Gather());
    const std::string b = Bytes(4 * kBlock, 3);
    q.Append(b.data(), static_cast<uint32_t>(b.size()));
    int n = 0;
    EXPECT_EQ(b, Gathered(q, &n));
    EXPECT_EQ(4, n);
}

// The gather list covers every block a full queue can span, up to the
// most a gathered write takes.
TEST(SendQueue, GatherListIsSizedForTheRoom) {
    CSendQueue q;
    q.Grow(1100);
    const uint32_t len = 1030 * kBlock;
    std::string data(len, 'x');
    q.Append(data.data(), 7);
    q.Remove(7);
    q.Append(data.data(), len);
    EXPECT_EQ(static_cast<int>(CSendQueue::kMaxGather), q.Gather());
    EXPECT_EQ(4294934528ull, static_cast<uint64_t>(CSendQueue::kMaxBlocks) * kBlock);
}
