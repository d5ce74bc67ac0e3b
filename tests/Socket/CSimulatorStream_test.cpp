/*
 * Tests a stream that limits bandwidth: it lets a fixed number of bytes through per one-second
 * window, cuts a write short when the budget runs out, and returns 0 until the next window. With a
 * real stream attached it forwards the data but does not own that stream; without one it just
 * counts. The tests read the clock before creating the simulator, so at most 1000 ms on that clock
 * means the first window is still running. Checks that need the same window are skipped when more
 * time has passed.
 */
#include "support/LoopbackPair.h"
#include "support/Loopback.h"

#include <Quorix/CSimulatorStream.h>
#include <Quorix/Types.h>

#include <Darazad/Ostra/Time.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

using namespace Darazad::Quorix;
using QuorixTest::LogCapture;

namespace {

uint64_t nowMs() { return Darazad::Ostra::CTime::getCurrentMilliSecond(); }

constexpr size_t kMiB = 1024 * 1024;

// Bytes a fresh simulator of `mbps` lets through in its first window,
// counted by gathered writes of 1024 buffers of 1 MiB (the simulator without
// a real stream reads none of them). False when the count could not be
// finished within one window, which a very slow machine may cause.
bool budgetOf(unsigned int mbps, uint64_t* budget) {
    static std::vector<char> block(kMiB);
    // The 1024 entries share one block, so a call offers 1 GiB while using 1 MiB of memory, and
    // the count still fits the int that WriteV returns.
    std::vector<iovec> vec(1024, iovec{block.data(), kMiB});
    const uint64_t start = nowMs();
    CSimulatorStream sim;
    sim.SetBandWidth(mbps);
    uint64_t passed = 0;
    // Runs until a call passes nothing. At 40000 Mbit/s four calls pass 1 GiB each, the fifth
    // passes the remaining 947912704 bytes and the sixth returns 0.
    for (int n; (n = sim.WriteV(vec.data(), static_cast<int>(vec.size()))) > 0;)
        passed += static_cast<uint64_t>(n);
    *budget = passed;
    return nowMs() - start <= 1000;
}

} // namespace

TEST(CSimulatorStream, BudgetIsMegabitsPerSecondInBytes) {
    // A megabit counts as 1024 * 1024 bits, so one unit is 1048576 / 8 = 131072 bytes. At 4096 the
    // number of bits reaches 2^32, which is why the rows cluster around that value.
    const struct {
        unsigned int mbps;
        uint64_t budget;
    } cases[] = {
        {0, 0},
        {1, 131072},
        {10, 1310720},
        {4095, 536739840},
        // From here on the budget no longer fits the arithmetic of 32 bits.
        {4096, 536870912},
        {4097, 537001984},
        {40000, 5242880000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mbps);
        uint64_t budget = 0;
        bool counted = false;
        // A count that ran past its window may include a second budget, so it is discarded and
        // taken again, up to five times.
        for (int attempt = 0; attempt < 5 && !counted; ++attempt)
            counted = budgetOf(c.mbps, &budget);
        ASSERT_TRUE(counted);
        EXPECT_EQ(budget, c.budget);
    }
}

TEST(CSimulatorStream, WindowRestartsAfterOneSecond) {
    static char buf[200000];
    const uint64_t before = nowMs();
    CSimulatorStream sim;
    EXPECT_EQ(0, sim.Send(buf, 10)); // no budget before SetBandWidth
    EXPECT_EQ(0, sim.SetBandWidth(1));
    // 200000 bytes are offered and 131072 accepted: a write over the budget is shortened, not
    // refused.
    EXPECT_EQ(131072, sim.Send(buf, sizeof buf));
    const int again = sim.Send(buf, sizeof buf);
    if (nowMs() - before <= 1000) {
        EXPECT_EQ(0, again);
    }
    // Sends return 0 while the budget is used up, so polling until 100 bytes pass finds the start
    // of the next window.
    ASSERT_TRUE(QuorixTest::waitUntil([&] { return sim.Send(buf, 100) == 100; }));
    EXPECT_GT(nowMs() - before, 1000u);
}

TEST(CSimulatorStream, GatheredWriteEndsAtTheCut) {
    static char buf[131072];
    // In the first row 50000 + 50000 leaves 31072 for the third buffer. In the second, 131000
    // leaves 72 of the middle buffer's 100 and the last is not reached.
    const struct {
        const char* what;
        std::vector<size_t> lens;
        int result;
    } cases[] = {
        {"third buffer cut", {50000, 50000, 50000}, 131072},
        {"second buffer cut", {131000, 100, 100}, 131072},
        {"all pass", {1000, 2000}, 3000},
        {"empty buffers passed over", {0, 10, 0, 5, 0}, 15},
        {"no buffers", {}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const uint64_t before = nowMs();
        CSimulatorStream sim;
        sim.SetBandWidth(1);
        std::vector<iovec> vec;
        for (size_t len : c.lens)
            vec.push_back(iovec{buf, len});
        // data() of an empty vector may be null, and a null array is an error with result -1, so
        // the row without buffers passes a valid pointer with count 0.
        static iovec none;
        EXPECT_EQ(c.result, sim.WriteV(vec.empty() ? &none : vec.data(), static_cast<int>(vec.size())));
        const int more = sim.WriteV(vec.empty() ? &none : vec.data(), static_cast<int>(vec.size()));
        if (c.result == 131072 && nowMs() - before <= 1000) {
            EXPECT_EQ(0, more); // the budget is used up for this window
        }
    }
    CSimulatorStream sim;
    EXPECT_EQ(-1, sim.WriteV(nullptr, 1));
}

TEST(CSimulatorStream, ForwardsToTheRealStreamAndLeavesItOpen) {
    QuorixTest::LoopbackPair pair;
    ASSERT_TRUE(pair.Open());
    const int fd = pair.client.GetHandle();
    const std::string a = QuorixTest::RandomBytes(1000, 1);
    const std::string b = QuorixTest::RandomBytes(2000, 2);
    {
        CSimulatorStream sim;
        EXPECT_EQ(SOCK_KIND_SIMULATOR, static_cast<int>(sim.GetType()));
        EXPECT_EQ(-1, sim.GetHandle());
        sim.SetRealSocket(&pair.client);
        // The simulator has no handle of its own and reports that of the attached stream.
        EXPECT_EQ(fd, sim.GetHandle());
        sim.SetBandWidth(1);
        iovec vec[] = {{const_cast<char*>(a.data()), a.size()}, {const_cast<char*>(b.data()), b.size()}};
        EXPECT_EQ(3000, sim.WriteV(vec, 2));
        EXPECT_EQ(5, sim.Send("hello", 5));
        std::string got(3005, '\0');
        ASSERT_TRUE(QuorixTest::ReadExact(pair.server.GetHandle(), &got[0], got.size()));
        EXPECT_EQ(a + b + "hello", got);

        // Close detaches the real stream without closing it: the handle reads -1 afterwards while
        // fd stays open.
        EXPECT_EQ(0, sim.Close());
        EXPECT_EQ(-1, sim.GetHandle());
        EXPECT_TRUE(QuorixTest::isOpen(fd));
        // Attached again so that the destructor, too, is shown to leave the stream open.
        sim.SetRealSocket(&pair.client);
    } // destroyed while attached
    EXPECT_TRUE(QuorixTest::isOpen(fd));
    EXPECT_EQ(fd, pair.client.GetHandle());
    EXPECT_EQ(2, pair.client.Send("ok", 2));
    char ok[2];
    ASSERT_TRUE(QuorixTest::ReadExact(pair.server.GetHandle(), ok, 2));
}

TEST(CSimulatorStream, RealStreamFailureIsReported) {
    CSockStream unconnected;
    CSimulatorStream sim;
    sim.SetRealSocket(&unconnected);
    sim.SetBandWidth(1);
    static char buf[10];
    // The empty first buffer is passed over, so the failure must be logged for index 1.
    iovec vec[] = {{buf, 0}, {buf, sizeof buf}};
    LogCapture log;
    EXPECT_EQ(-1, sim.WriteV(vec, 2));
    EXPECT_TRUE(log.contains("Send failed! vector[1].iov_base:"));
    EXPECT_TRUE(log.contains("len:10, fd:-1"));
    EXPECT_EQ(-1, sim.Send(buf, sizeof buf));
    // Nothing failed was counted: the whole budget is still there.
    sim.SetRealSocket(nullptr);
    std::vector<char> big(131072);
    const uint64_t before = nowMs();
    // The full 131072 bytes still pass, although 10 bytes were tried twice before; one byte more
    // finds the budget empty.
    EXPECT_EQ(131072, sim.Send(big.data(), static_cast<unsigned int>(big.size())));
    if (nowMs() - before <= 1000) {
        EXPECT_EQ(0, sim.Send(buf, 1));
    }
}
