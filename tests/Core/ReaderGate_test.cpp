// The handler table's gate: readers never see a writer's change half done,
// writers exclude each other, and a reader that meets a writer waits for it.
#include "Core/ReaderGate.h"

#include "support/Latch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

using namespace Darazad::Quorix;

namespace {

struct GateCase {
    int readers;
    int writers;
};

class GateUnderLoad : public ::testing::TestWithParam<GateCase> {};

// Writers move two fields from equal to equal through an unequal step; a
// reader that gets in between sees them differ.
TEST_P(GateUnderLoad, ReadersSeeOnlyWholeChangesAndWritersExcludeEachOther) {
    const GateCase c = GetParam();
    constexpr int kWritesEach = 3000;
    ReaderGate gate;
    long a = 0;
    long b = 0;
    std::atomic<bool> done{false};
    std::atomic<long> torn{0};
    QuorixTest::Latch reading(c.readers); // writers start once every reader has read

    std::vector<std::thread> readers;
    for (int r = 0; r < c.readers; ++r)
        readers.emplace_back([&] {
            bool first = true;
            while (!done.load(std::memory_order_relaxed)) {
                {
                    const std::shared_lock<ReaderGate> g(gate);
                    if (a != b)
                        torn.fetch_add(1, std::memory_order_relaxed);
                }
                if (first)
                    reading.CountDown();
                first = false;
            }
        });
    std::vector<std::thread> writers;
    for (int w = 0; w < c.writers; ++w)
        writers.emplace_back([&] {
            EXPECT_TRUE(reading.Wait());
            for (int i = 0; i < kWritesEach; ++i) {
                const std::lock_guard<ReaderGate> g(gate);
                const long next = a + 1;
                a = next;
                std::atomic_signal_fence(std::memory_order_seq_cst);
                b = next;
            }
        });
    for (auto& t : writers)
        t.join();
    done.store(true);
    for (auto& t : readers)
        t.join();

    EXPECT_EQ(0, torn.load());
    EXPECT_EQ(static_cast<long>(c.writers) * kWritesEach, a); // no write lost to another writer
    EXPECT_EQ(a, b);
}

INSTANTIATE_TEST_SUITE_P(Shapes, GateUnderLoad,
                         ::testing::Values(GateCase{0, 3}, GateCase{1, 1}, GateCase{4, 1}, GateCase{20, 2},
                                           GateCase{3, 3}));

} // namespace
