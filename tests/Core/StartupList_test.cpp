/*
 * Makes every start-up step fail in turn and checks that the process returns to the threads and
 * descriptors it had before, and that a later start works. Two extra steps, registered above the
 * library's own, write their calls to g_calls, which shows that steps start in order and stop in
 * reverse. Both kinds of check go through CNetThread's pool calls, since creating a pool starts
 * the library and the last destroy stops it. The baseline is only usable because the fixture runs
 * one whole start and stop before taking it.
 */
#include "Core/StartupList.h"
#include "support/LogCapture.h"
#include "support/ProcessState.h"

#include <Quorix/CNetThread.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

using Darazad::Quorix::CNetThread;
using Darazad::Quorix::StartupList;
using Darazad::Quorix::StartupOrder;
using Darazad::Quorix::StartupRegistration;

namespace {

// Steps of a higher layer, registered as a subsystem would: they record
// their calls, and the second one can be told to fail.
std::vector<std::string> g_calls;
// Read by the second step each time it starts, not when it is registered, so a test sets it just
// before creating a pool.
bool g_fail_upper = false;

// Registration happens during static initialization, so both steps are in the list before a test
// creates a pool. Their callbacks use g_calls, which is defined above them and is therefore
// constructed first.
const StartupRegistration kUpperA(StartupOrder::kTool + 1, {"test upper a",
                                                            [] {
                                                                g_calls.push_back("start a");
                                                                return 0;
                                                            },
                                                            [] { g_calls.push_back("stop a"); }});
const StartupRegistration kUpperB(StartupOrder::kTool + 2, {"test upper b",
                                                            [] {
                                                                // The call is recorded before the result is chosen,
                                                                // so a failed start still shows up as "start b".
                                                                g_calls.push_back("start b");
                                                                return g_fail_upper ? -1 : 0;
                                                            },
                                                            [] { g_calls.push_back("stop b"); }});

std::vector<std::string> stepNames() {
    const char* names[64];
    const int n = StartupList::Names(names, 64);
    // The count is capped at the array's size, so a larger return value cannot make the vector
    // read past names.
    return std::vector<std::string>(names, names + std::min(n, 64));
}

struct Snapshot {
    std::vector<std::string> threads;
    std::vector<int> fds;
};

// Thread names are sorted so that the order in which threads are listed makes no difference. Equal
// names are kept, so one leftover worker among several of the same name still changes the
// snapshot.
Snapshot snapshot() {
    Snapshot s{QuorixTest::threadNames(), QuorixTest::openDescriptors()};
    std::sort(s.threads.begin(), s.threads.end());
    return s;
}

// Holds once the process is back to `before`: no thread, descriptor or timer
// thread of the library is left. Leaked memory is the sanitizer's part.
bool backTo(const Snapshot& before) {
    Snapshot now;
    // Polls instead of comparing once, because a thread may need a moment to disappear from the
    // process. Each poll overwrites now, so after a timeout it holds the last state seen and the
    // failure messages below list that.
    const bool same = QuorixTest::waitUntil([&] {
        now = snapshot();
        return now.threads == before.threads && now.fds == before.fds;
    });
    if (!same) {
        for (const auto& t : now.threads)
            ADD_FAILURE() << "thread now: " << t;
        for (int fd : now.fds)
            ADD_FAILURE() << "descriptor now: " << fd;
    }
    return same;
}

class StartupFailure : public ::testing::Test {
protected:
    void SetUp() override {
        // One full cycle first, so that what lives for the whole process
        // (the log's own state) is in the baseline.
        ASSERT_EQ(0, CNetThread::CreateThreadPool(0x80000000u | 2, false));
        ASSERT_EQ(0, CNetThread::DestroyThreadPool());
        g_calls.clear();
        g_fail_upper = false;
        // Must come after the cycle above; a snapshot taken before it would count process-long
        // state as left behind.
        m_before = snapshot();
    }
    Snapshot m_before;
};

} // namespace

TEST_F(StartupFailure, EveryStepFailingLeavesNothingAndAStartUpLaterWorks) {
    const QuorixTest::LogRateLimitOff every_line; // one failure line per step, from one place
    const std::vector<std::string> names = stepNames();
    // Keeps the loop from passing with nothing tested if the list came back empty or nearly so.
    ASSERT_GE(names.size(), 5u);
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        {
            QuorixTest::LogCapture log;
            // The failure lasts for one start only: it is set again before the private pool below,
            // and the creation after that succeeds without anything clearing it.
            StartupList::FailStepForTest(name.c_str());
            EXPECT_EQ(-1, CNetThread::CreateThreadPool(0x80000000u | 2, false));
            EXPECT_TRUE(log.contains("start-up step \"" + name + "\" failed"));
        }
        EXPECT_TRUE(backTo(m_before));
        // A private pool also starts the library; its failure leaves nothing either.
        StartupList::FailStepForTest(name.c_str());
        EXPECT_EQ(-1, CNetThread::CreatePrivatePool(0x80000000u | 1, false));
        EXPECT_TRUE(backTo(m_before));

        ASSERT_EQ(0, CNetThread::CreateThreadPool(0x80000000u | 2, false));
        const int slot = CNetThread::CreatePrivatePool(0x80000000u | 1, false);
        EXPECT_GT(slot, 0);
        EXPECT_EQ(0, CNetThread::DestroyPrivatePool(slot));
        EXPECT_EQ(0, CNetThread::DestroyThreadPool());
        EXPECT_TRUE(backTo(m_before));
    }
}

TEST_F(StartupFailure, AFailingStepStopsTheStartedOnesInReverseAndTeardownRunsBackwards) {
    g_fail_upper = true;
    EXPECT_EQ(-1, CNetThread::CreateThreadPool(0x80000000u | 2, false));
    // There is no "stop b": a step whose own start failed is not stopped, only those that had
    // started before it.
    EXPECT_EQ((std::vector<std::string>{"start a", "start b", "stop a"}), g_calls);
    EXPECT_TRUE(backTo(m_before));

    g_calls.clear();
    g_fail_upper = false;
    ASSERT_EQ(0, CNetThread::CreateThreadPool(0x80000000u | 2, false));
    ASSERT_EQ(0, CNetThread::CreateThreadPool(0x80000000u | 2, false)); // started once only
    // Two creations need two destroys. The first leaves the steps running, so g_calls is
    // unchanged; the second runs the stops.
    EXPECT_EQ(0, CNetThread::DestroyThreadPool());
    EXPECT_EQ((std::vector<std::string>{"start a", "start b"}), g_calls);
    EXPECT_EQ(0, CNetThread::DestroyThreadPool());
    EXPECT_EQ((std::vector<std::string>{"start a", "start b", "stop b", "stop a"}), g_calls);
    EXPECT_TRUE(backTo(m_before));
}

TEST(StartupOrder, TheReactorStartsBeforeTheLayersAbove) {
    const std::vector<std::string> names = stepNames();
    // A name that is not in the list gives names.size(), which is beyond every real position, so a
    // comparison with the missing name on its left fails.
    const auto at = [&](const char* n) { return std::find(names.begin(), names.end(), n) - names.begin(); };
    EXPECT_LT(at("reliable-UDP transport"), at("public pool"));
    EXPECT_LT(at("memory pools"), at("public pool"));
    EXPECT_LT(at("public pool"), at("socket timer"));
    EXPECT_LT(at("socket timer"), at("test upper a"));
    EXPECT_LT(at("test upper a"), at("test upper b"));
}
