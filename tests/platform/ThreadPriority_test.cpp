/*
 * Starts threads with several priority and policy pairs and compares what their bodies observe
 * with what the system permits. The first test gives up CAP_SYS_NICE in a helper thread and starts
 * everything from there; the second runs with the rights the account has and skips checks that
 * need more. Both use runWith, which ends the thread before it returns the observed values.
 */
#include "support/LogCapture.h"

#include <Darazad/Ostra/Log.h>
#include <Darazad/Ostra/Thread.h>

#include <gtest/gtest.h>

#include <linux/capability.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

using namespace Darazad::Ostra;

namespace {

struct Seen {
    // Tells a real result from the defaults when the thread did not start. The policy default of
    // -1 matches no scheduling policy.
    bool ran = false;
    int nice = 0;
    int policy = -1;
};

// Starts a thread with the settings and reports what its body ran with.
Seen runWith(int priority, int policy) {
    Seen seen;
    CThreadLite t(
        [&](CThreadLite*) {
            errno = 0;
            // Linux keeps the nice value per thread, so the thread id is passed. In the next call,
            // 0 means the calling thread.
            seen.nice = getpriority(PRIO_PROCESS, static_cast<id_t>(gettid()));
            seen.policy = sched_getscheduler(0);
            seen.ran = true;
        },
        "prio", priority, policy);
    // destroyThread waits for the body to end, so seen is complete before it is returned and the
    // lambda's reference to it is no longer used.
    if (t.createThread())
        t.destroyThread();
    return seen;
}

// Capabilities belong to each thread on Linux: dropping CAP_SYS_NICE here
// makes this thread, and the threads it starts, unprivileged.
bool dropSysNice() {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    // Version 3 of the interface splits the capability sets over two 32-bit elements, hence the
    // array. CAP_SYS_NICE is number 23, so its bit is in data[0].
    __user_cap_data_struct data[2] = {};
    // Reads the current sets first, so that only this one bit changes. Clearing it in the
    // permitted set as well stops the thread from raising it again.
    if (syscall(SYS_capget, &header, data) != 0)
        return false;
    const unsigned bit = 1u << CAP_SYS_NICE;
    data[0].effective &= ~bit;
    data[0].permitted &= ~bit;
    data[0].inheritable &= ~bit;
    return syscall(SYS_capset, &header, data) == 0;
}

bool hasSysNice() {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] = {};
    // Looks at the effective set, the one the kernel consults for permission. A failed call counts
    // as not having the capability.
    return syscall(SYS_capget, &header, data) == 0 && (data[0].effective & (1u << CAP_SYS_NICE)) != 0;
}

bool limitIsZero(int resource) {
    // A failed query counts as not zero, which turns the strict checks off instead of making them
    // fail.
    rlimit lim{};
    return getrlimit(resource, &lim) == 0 && lim.rlim_cur == 0;
}

struct Setting {
    int priority;
    int policy;
};
// Covers a low, a middle and a high priority under both policies. The tests expect priority 1 to
// give nice 19 and, where permitted, 127 to give a negative nice value and policy 1 to give
// SCHED_RR.
const Setting kSettings[] = {{1, 0}, {64, 0}, {127, 0}, {1, 1}, {64, 1}, {127, 1}};

TEST(ThreadPriorityTest, UnprivilegedProcessStartsEveryThreadAtNormalOrLowerPriority) {
    QuorixTest::LogCapture capture(LOG_DEBUG);
    // New threads inherit this value, so it is what a refused or neutral setting leaves behind.
    const int base_nice = getpriority(PRIO_PROCESS, 0);
    std::vector<std::pair<Setting, Seen>> results;
    bool dropped = false;
    // A separate thread takes the loss of the capability, so the test thread keeps its rights for
    // the tests that follow.
    std::thread unprivileged([&] {
        dropped = dropSysNice();
        for (const Setting& s : kSettings)
            results.emplace_back(s, runWith(s.priority, s.policy));
    });
    unprivileged.join();
    ASSERT_TRUE(dropped);
    // Without the capability only the resource limits could still permit more.
    const bool strict = limitIsZero(RLIMIT_RTPRIO) && limitIsZero(RLIMIT_NICE);

    for (const auto& r : results) {
        const Setting& s = r.first;
        const Seen& seen = r.second;
        SCOPED_TRACE("priority " + std::to_string(s.priority) + " policy " + std::to_string(s.policy));
        ASSERT_TRUE(seen.ran);
        if (s.priority == 1) {
            EXPECT_EQ(seen.nice, 19); // lowering is always permitted
        }
        if (strict) {
            EXPECT_EQ(seen.policy, SCHED_OTHER);
            if (s.priority != 1) {
                EXPECT_EQ(seen.nice, base_nice);
            }
        }
    }
    // Refusals are reported once per process, at Info.
    EXPECT_LE(capture.count("running without it"), 1u);
    for (const auto& line : capture.lines()) {
        if (line.find("running without it") != std::string::npos) {
            EXPECT_NE(line.find("[Info]"), std::string::npos) << line;
        }
    }
}

TEST(ThreadPriorityTest, PermittedSettingsAreApplied) {
    for (const Setting& s : kSettings) {
        SCOPED_TRACE("priority " + std::to_string(s.priority) + " policy " + std::to_string(s.policy));
        Seen seen = runWith(s.priority, s.policy);
        ASSERT_TRUE(seen.ran);
        // The nice value is checked only under the normal policy; a thread that was granted
        // SCHED_RR is left out.
        if (s.priority == 1 && seen.policy == SCHED_OTHER) {
            EXPECT_EQ(seen.nice, 19);
        }
        if (s.policy == 0) {
            EXPECT_EQ(seen.policy, SCHED_OTHER);
        }
        if (!hasSysNice())
            continue; // what else is permitted depends on the account
        if (s.policy == 1) {
            EXPECT_EQ(seen.policy, SCHED_RR);
        }
        if (s.policy == 0 && s.priority == 127) {
            EXPECT_LT(seen.nice, 0);
        }
    }
}

} // namespace
