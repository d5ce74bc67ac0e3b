#include "Ostra/Processors.h"
#include "support/ChildProcess.h"
#include "support/LogCapture.h"

#include <Quorix/CMediaStreamReceiver.h>
#include <Quorix/CNetThread.h>

#include <Darazad/Ostra/Thread.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using namespace Darazad::Quorix;
using Darazad::Ostra::allowedProcessors;
using Darazad::Ostra::quotaProcessors;
using Darazad::Ostra::usableProcessorCount;
using QuorixTest::waitUntil;

namespace {

TEST(ProcessorQuota, QuotaTextGivesProcessorsRoundedUp) {
    struct Case {
        const char* text;
        unsigned int processors;
    };
    const Case cases[] = {
        {"max 100000", 0},    {"-1 100000", 0},     {"", 0},         {"abc", 0},           {"150000", 0},
        {"100000 0", 0},      {"100000 100000", 1}, {"1 100000", 1}, {"150000 100000", 2}, {"200000 100000", 2},
        {"250000 100000", 3}, {"50000 50000", 1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.processors, quotaProcessors(c.text)) << '"' << c.text << '"';
}

// Counts the threads that call a set of input receivers: one per thread of
// the group, once there are more receivers than threads.
class CountingReceiver : public CMediaStreamReceiver {
public:
    struct Shared {
        std::mutex m;
        std::set<unsigned long> threads;
        std::atomic<int> called{0};
        std::atomic<int> closed{0};
    };
    explicit CountingReceiver(Shared* s) : m_shared(s) {}
    int handle_stream_input() override {
        if (!m_called) {
            m_called = true;
            std::lock_guard<std::mutex> l(m_shared->m);
            m_shared->threads.insert(Darazad::Ostra::CThread::getCurrentThreadID());
            ++m_shared->called;
        }
        return 0;
    }
    int handle_close(CNetHandler*) override {
        Shared* s = m_shared;
        delete this;
        ++s->closed;
        return 0;
    }

private:
    Shared* m_shared;
    bool m_called = false; // only its receiver thread touches it
};

// Run in a child process by the tests below (under taskset or in a
// cgroup): prints what the library sized itself by.
TEST(ProcessorProbe, DISABLED_Report) {
    ASSERT_EQ(0, CNetThread::CreateThreadPool(1, false)); // "one worker per processor"
    SReactorStats stats;
    CNetThread::GetReactorStats(stats);
    CountingReceiver::Shared shared;
    const int receivers = 2 * static_cast<int>(allowedProcessors().size()) + 1;
    std::vector<CountingReceiver*> started;
    for (int i = 0; i < receivers; ++i) {
        started.push_back(new CountingReceiver(&shared));
        ASSERT_EQ(0, started.back()->StartReceive(0, 1.0f));
    }
    ASSERT_TRUE(waitUntil([&] { return shared.called.load() == receivers; }));
    for (CountingReceiver* r : started)
        r->Close();
    ASSERT_TRUE(waitUntil([&] { return shared.closed.load() == receivers; }));
    printf("probe usable=%u workers=%u receiver_threads=%zu\n", usableProcessorCount(), stats.workers,
           shared.threads.size());
    fflush(stdout);
    EXPECT_EQ(0, CNetThread::DestroyThreadPool());
}

std::string selfPath() {
    char buf[4096];
    const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// The probe's figures from a child run with `prefix` before it.
struct ProbeResult {
    bool ran = false;
    unsigned int usable = 0, workers = 0, receiver_threads = 0;
    std::string output;
};

ProbeResult runProbe(std::vector<std::string> prefix) {
    ProbeResult r;
    prefix.push_back(selfPath());
    prefix.push_back("--gtest_filter=ProcessorProbe.DISABLED_Report");
    prefix.push_back("--gtest_also_run_disabled_tests");
    QuorixTest::ChildProcess child;
    if (!child.Start(prefix, 120))
        return r;
    const int status = child.Wait(std::chrono::seconds(100));
    r.output = child.Output();
    const size_t at = r.output.find("probe usable=");
    r.ran = status == 0 && at != std::string::npos &&
            sscanf(r.output.c_str() + at, "probe usable=%u workers=%u receiver_threads=%u", &r.usable, &r.workers,
                   &r.receiver_threads) == 3;
    return r;
}

// A request of one worker per processor gives that many, at least two.
unsigned int workersFor(unsigned int processors) { return processors < 2 ? 2 : processors; }

// All processors the test may use but one.
std::vector<int> fewerProcessors() {
    std::vector<int> cpus = allowedProcessors();
    cpus.resize(std::min<size_t>(cpus.size(), usableProcessorCount()));
    if (cpus.size() > 1)
        cpus.pop_back();
    return cpus;
}

TEST(ProcessorCount, PoolsAndReceiverThreadsFollowTaskset) {
    const std::vector<int> cpus = fewerProcessors();
    if (allowedProcessors().size() < 2)
        GTEST_SKIP() << "one processor: taskset cannot take one away";
    std::string list;
    for (int cpu : cpus)
        list += (list.empty() ? "" : ",") + std::to_string(cpu);
    const ProbeResult r = runProbe({"taskset", "-c", list});
    ASSERT_TRUE(r.ran) << r.output;
    const unsigned int n = static_cast<unsigned int>(cpus.size());
    EXPECT_EQ(n, r.usable);
    EXPECT_EQ(workersFor(n), r.workers);
    EXPECT_EQ(n, r.receiver_threads);
}

// A cgroup of the cpu controller of its own, made for the test and removed
// after it; empty when this machine does not let the test make one.
class QuotaGroup {
public:
    QuotaGroup(long long quota_us, long long period_us) {
        const std::string name = "quorix-test-" + std::to_string(getpid());
        const std::string quota = std::to_string(quota_us), period = std::to_string(period_us);
        // cgroup v1 with the cpu controller, else the unified v2 hierarchy.
        if (make("/sys/fs/cgroup/cpu/" + name))
            m_ok = write("cpu.cfs_period_us", period) && write("cpu.cfs_quota_us", quota);
        else if (make("/sys/fs/cgroup/" + name))
            m_ok = write("cpu.max", quota + " " + period);
    }
    ~QuotaGroup() {
        if (!m_dir.empty())
            rmdir(m_dir.c_str()); // empty again once the child has ended
    }
    // The file a shell writes its pid to, to enter the group; empty when
    // there is no such group.
    std::string Procs() const { return m_ok ? m_dir + "/cgroup.procs" : std::string(); }

private:
    bool make(const std::string& dir) {
        if (mkdir(dir.c_str(), 0755) != 0)
            return false;
        m_dir = dir;
        return true;
    }
    bool write(const char* file, const std::string& value) {
        std::ofstream out(m_dir + "/" + file);
        out << value << '\n';
        out.flush();
        return static_cast<bool>(out);
    }

    std::string m_dir;
    bool m_ok = false;
};

TEST(ProcessorCount, PoolsAndReceiverThreadsFollowTheCgroupQuota) {
    const std::vector<int> cpus = fewerProcessors();
    if (allowedProcessors().size() < 2)
        GTEST_SKIP() << "one processor: no quota can take one away";
    const unsigned int n = static_cast<unsigned int>(cpus.size());
    // Half a processor more than n - 1: rounded up to n.
    const QuotaGroup group(static_cast<long long>(n - 1) * 100000 + 50000, 100000);
    if (group.Procs().empty())
        GTEST_SKIP() << "this machine does not let the test make a cgroup with a CPU quota";
    const ProbeResult r = runProbe({"sh", "-c", "echo $$ > \"$0\" && exec \"$@\"", group.Procs()});
    ASSERT_TRUE(r.ran) << r.output;
    EXPECT_EQ(n, r.usable);
    EXPECT_EQ(workersFor(n), r.workers);
    EXPECT_EQ(n, r.receiver_threads);
}

} // namespace
