// The record allocator across threads: records allocated by one thread and
// freed by others are reused rather than piling up, a thread that ends with
// records out does not lose them, and a thread that stops allocating does
// not keep what others free.
#include "Core/EventAllocator.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

using namespace Darazad::Quorix;

namespace {

std::vector<SEvent*> alloc_n(size_t n) {
    std::vector<SEvent*> v;
    for (size_t i = 0; i < n; ++i) {
        SEvent* ev = EventAllocator::Alloc(EVENT_KEY_MSG);
        EXPECT_NE(nullptr, ev);
        if (!ev)
            break;
        EXPECT_EQ(EVENT_KEY_MSG, ev->m_key);
        EXPECT_EQ(nullptr, ev->m_next);
        EXPECT_EQ(0, ev->m_attach);             // cleared when it was freed
        ev->m_attach = static_cast<int64_t>(i); // dirtied, as a message would be
        v.push_back(ev);
    }
    return v;
}

// Frees `recs` from `freers` threads at once, each its share.
void free_from(const std::vector<SEvent*>& recs, int freers) {
    std::vector<std::thread> threads;
    for (int f = 0; f < freers; ++f)
        threads.emplace_back([&, f] {
            for (size_t i = static_cast<size_t>(f); i < recs.size(); i += static_cast<size_t>(freers))
                EventAllocator::Free(recs[i]);
        });
    for (auto& t : threads)
        t.join();
}

struct TradeCase {
    size_t per_round;
    int rounds;
    int freers;
};

class RecordTrade : public ::testing::TestWithParam<TradeCase> {};

// One long-lived thread allocates (a poster), other threads free (workers):
// after the first round the records come back to the poster, so what exists
// stays near one round's worth however many rounds run.
TEST_P(RecordTrade, RecordsFreedElsewhereAreReusedByTheThreadThatAllocates) {
    const TradeCase c = GetParam();
    const size_t before = EventAllocator::Existing();
    std::thread poster([&] {
        for (int r = 0; r < c.rounds; ++r) {
            free_from(alloc_n(c.per_round), c.freers);
        }
    });
    poster.join();
    // A round's records plus what each freeing thread's batches and the
    // shared list's refills may hold apart.
    EXPECT_LE(EventAllocator::Existing() - before, 2 * c.per_round + 256u * static_cast<size_t>(c.freers));
}

INSTANTIATE_TEST_SUITE_P(Shapes, RecordTrade,
                         ::testing::Values(TradeCase{1000, 40, 1}, TradeCase{1000, 40, 3}, TradeCase{31, 200, 2},
                                           TradeCase{5000, 10, 4}));

TEST(EventAllocator, RecordsOfAnEndedThreadAreReusedWhenFreedLater) {
    std::vector<SEvent*> recs;
    std::thread([&] { recs = alloc_n(700); }).join();
    const size_t existing = EventAllocator::Existing();
    free_from(recs, 2);
    // A new thread gets them back: none is made.
    std::vector<SEvent*> again;
    std::thread([&] { again = alloc_n(700); }).join();
    EXPECT_EQ(existing, EventAllocator::Existing());
    free_from(again, 1);
}

TEST(EventAllocator, ThreadThatStopsAllocatingDoesNotKeepWhatOthersFree) {
    constexpr size_t kRecords = 6000;
    std::vector<SEvent*> recs = alloc_n(kRecords); // this thread lives on
    const size_t shared_before = EventAllocator::FreeCount();
    const size_t existing_before = EventAllocator::Existing();
    free_from(recs, 2);
    // At most about a thousand wait for this thread; the rest are free for
    // all (on the shared list, or released to the heap by its trimming).
    const size_t for_all =
        (EventAllocator::FreeCount() - shared_before) + (existing_before - EventAllocator::Existing());
    EXPECT_GE(for_all, kRecords - 1200);
}

} // namespace
