/*
 * Checks the process-wide registry that maps names to function pointers: R3Register adds entries,
 * FindR3Entry looks them up and R3ServerExit empties it. The library's own entries occupy places
 * too, so the capacity tests compute the exact room left after them. Since all tests share the one
 * registry, the fixture empties it and registers the library's entries again after each test. The
 * remaining tests show that R3ServerStart only logs and returns -1, and that R3Printf produces no
 * output.
 */
#include <Quorix/R3.h>

#include "R3/R3Levels.h"
#include "R3/R3Registry.h"

#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace Darazad::Quorix;

void probe(int) {}
// Serves only as an address that can be told apart from the library's own functions; no test calls
// it. The registry takes functions as void*, hence the cast.
void* const kProbe = reinterpret_cast<void*>(&probe);

const char* const kLoadTimeNames[] = {"threadpool", "mediastreamreceiver", "quorixversion", "MediaBufferPrt",
                                      "streamsender"};
// Has to match the number of entries the library registers itself, because the tests subtract it
// from the capacity. With a sixth library entry, the fill tests would expect one success too many.
constexpr int kLoadTimeCount = 5;
const char* const kFullLine = "CR3Daemon::Register func box full!\n";
const char* const kExistLine = "TFuncBox::Register already exist!\n";

// Each test starts from the registry as the library leaves it at load, and
// leaves it that way again.
class R3 : public ::testing::Test {
protected:
    // The registry is emptied before the library's entries go back in; otherwise the test's names
    // would stay and the library's would be refused as duplicates. The levels are separate atomics
    // that emptying the registry need not touch, so they are set to 0 one by one.
    void TearDown() override {
        R3ServerExit();
        RegisterR3LevelEntries();
        for (auto* level : {&g_r3_threadpool_level, &g_r3_mediastreamreceiver_level, &g_r3_mediabuffer_level,
                            &g_r3_streamsender_level})
            level->store(0);
    }

    // Registers `count` new names "<prefix><i>"; the number that succeeded.
    int registerNames(const std::string& prefix, int count) {
        // Each name is stored first and registered through the stored string, so the pointer stays
        // valid while the fixture lives. A refusal does not end the loop, so asking for one more
        // than fits returns exactly the room that was left.
        int ok = 0;
        for (int i = 0; i < count; ++i) {
            m_names.push_back(prefix + std::to_string(i));
            ok += R3Register(kProbe, m_names.back().c_str(), "probe") == 0;
        }
        return ok;
    }

    // Registered texts must outlive the registry, which TearDown releases.
    std::deque<std::string> m_names; // keeps its elements in place as it grows
};

TEST_F(R3, LibraryEntriesArePresentAtLoad) {
    for (const char* name : kLoadTimeNames) {
        SCOPED_TRACE(name);
        R3Entry e{};
        ASSERT_TRUE(FindR3Entry(name, e));
        EXPECT_NE(e.func, nullptr);
        ASSERT_NE(e.help, nullptr);
        EXPECT_STRNE(e.help, "");
    }

    // A duplicate name is refused with -1 and one log line, which also contains the address of the
    // registry object.
    QuorixTest::LogCapture log;
    EXPECT_EQ(R3Register(kProbe, "streamsender", "again"), -1);
    EXPECT_EQ(log.count(kExistLine), 1u);
    EXPECT_TRUE(log.contains("this:0x"));
    R3Entry e{};
    ASSERT_TRUE(FindR3Entry("streamsender", e));
    EXPECT_NE(e.func, kProbe); // the first registration stays
}

TEST_F(R3, LevelEntriesSwitchTheirPrintLevels) {
    struct Case {
        const char* name;
        std::atomic<int>* level;
    };
    const Case cases[] = {{"threadpool", &g_r3_threadpool_level},
                          {"mediastreamreceiver", &g_r3_mediastreamreceiver_level},
                          {"MediaBufferPrt", &g_r3_mediabuffer_level},
                          {"streamsender", &g_r3_streamsender_level}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        R3Entry e{};
        ASSERT_TRUE(FindR3Entry(c.name, e));
        // The registry keeps no signature, so the caller must cast back to the function's real
        // type. Level entries take an int, while the version entry further down takes nothing.
        auto set = reinterpret_cast<void (*)(int)>(e.func);
        set(1);
        EXPECT_EQ(c.level->load(), 1);
        // Setting one level must leave the other three at 0. Both loops go by reference over the
        // same array, so comparing addresses tells whether other is the case under test.
        for (const Case& other : cases)
            EXPECT_EQ(other.level->load(), &other == &c ? 1 : 0) << other.name;
        set(0);
        EXPECT_EQ(c.level->load(), 0);
    }
}

TEST_F(R3, VersionEntryLogsTheVersion) {
    R3Entry e{};
    ASSERT_TRUE(FindR3Entry("quorixversion", e));
    QuorixTest::LogCapture log;
    reinterpret_cast<void (*)()>(e.func)();
    // The newline directly after the version requires the line to end there, unlike the padded
    // banner of the console command.
    EXPECT_EQ(log.count(", Version:" QUORIX_TEST_VERSION "\n"), 1u);
    EXPECT_EQ(log.count("Quorix Build:"), 1u);
}

TEST_F(R3, RegistryHoldsAtMost1024Entries) {
    QuorixTest::LogCapture log;
    // With a capacity of 1024 and 5 library entries, 1019 names fit: fill0 to fill1018. That is
    // why fill1018 is looked up at the end, as the last one accepted.
    EXPECT_EQ(registerNames("fill", TFuncBox::CAPACITY - kLoadTimeCount), TFuncBox::CAPACITY - kLoadTimeCount);
    EXPECT_TRUE(log.lines().empty());

    EXPECT_EQ(R3Register(kProbe, "one too many", "probe"), -1);
    // This name is both a duplicate and one too many. Two "full" lines and no "already exist" line
    // show which check answered.
    EXPECT_EQ(R3Register(kProbe, "streamsender", "probe"), -1); // fullness is checked first
    EXPECT_EQ(log.count(kFullLine), 2u);
    EXPECT_EQ(log.count(kExistLine), 0u);
    R3Entry e{};
    EXPECT_FALSE(FindR3Entry("one too many", e));
    EXPECT_TRUE(FindR3Entry("fill1018", e));
}

TEST_F(R3, NullFunctionOrNameIsRefused) {
    // These refusals are silent, unlike those for a full registry or a duplicate name: the capture
    // must still be empty after all the calls.
    QuorixTest::LogCapture log;
    EXPECT_EQ(R3Register(nullptr, "nofunc", "help"), -1);
    EXPECT_EQ(R3Register(kProbe, nullptr, "help"), -1);
    EXPECT_EQ(R3Register(nullptr, nullptr, nullptr), -1);
    R3Entry e{};
    EXPECT_FALSE(FindR3Entry("nofunc", e));
    // This accepted entry takes a place, so of the 1019 names tried below only 1018 fit and the
    // last is refused.
    EXPECT_EQ(R3Register(kProbe, "nohelp", nullptr), 0); // help is optional
    EXPECT_TRUE(log.lines().empty());
    // Nothing was taken by the refused calls.
    EXPECT_EQ(registerNames("fill", TFuncBox::CAPACITY - kLoadTimeCount), TFuncBox::CAPACITY - kLoadTimeCount - 1);
}

TEST_F(R3, ServerExitLeavesANewEmptyRegistry) {
    EXPECT_EQ(R3ServerExit(), 0);
    EXPECT_EQ(R3ServerExit(), 0); // nothing left to release
    R3Entry e{};
    for (const char* name : kLoadTimeNames)
        EXPECT_FALSE(FindR3Entry(name, e)) << name;

    QuorixTest::LogCapture log;
    // The library's name is free after the exit, so a caller can take it with its own function. It
    // uses one place, which leaves 1023 for the names below.
    EXPECT_EQ(R3Register(kProbe, "streamsender", "mine now"), 0);
    ASSERT_TRUE(FindR3Entry("streamsender", e));
    EXPECT_EQ(e.func, kProbe);
    EXPECT_EQ(registerNames("fill", TFuncBox::CAPACITY - 1), TFuncBox::CAPACITY - 1);
    EXPECT_EQ(R3Register(kProbe, "one too many", "probe"), -1);
    EXPECT_EQ(log.count(kFullLine), 1u);
}

TEST_F(R3, ServerStartOnlyReportsThatR3IsDisabled) {
    struct Args {
        unsigned short port;
        const char* host;
        bool flag;
    };
    QuorixTest::LogCapture log;
    // Neither the port, the host nor the flag changes the result, not even port 0 with a null
    // host. Each call logs one line, so three calls must give exactly three, all at Info level.
    for (const Args& a : {Args{0, nullptr, false}, Args{9000, "0.0.0.0", true}, Args{65535, "", false}})
        EXPECT_EQ(R3ServerStart(a.port, a.host, a.flag), -1);
    EXPECT_EQ(log.count("R3 has been disable.\n"), 3u);
    EXPECT_EQ(log.lines().size(), 3u);
    for (const std::string& line : log.lines())
        EXPECT_NE(line.find("[Info]"), std::string::npos) << line;
}

TEST_F(R3, PrintfWritesNothing) {
    QuorixTest::LogCapture log;
    // Output could go to either stream or to the log, so all three are watched. Reading a captured
    // stream below also ends its capture and restores the stream.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    R3Printf("plain text\n");
    R3Printf("%s %d %I64d %p\n", "args", 42, static_cast<long long>(7), static_cast<void*>(nullptr));
    R3Printf("%s %s %s\n"); // arguments missing: still nothing is read
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(R3, ConcurrentRegistrationsKeepTheRegistryWhole) {
    const QuorixTest::LogRateLimitOff every_line; // every refused registration is counted
    constexpr int kThreads = 4;
    constexpr int kPerThread = 200;
    // All names are built before the threads start, so the threads only read these vectors and no
    // string moves while its pointer is being registered.
    std::vector<std::vector<std::string>> names(kThreads);
    for (int t = 0; t < kThreads; ++t)
        for (int i = 0; i < kPerThread; ++i)
            names[t].push_back("t" + std::to_string(t) + "_" + std::to_string(i));

    QuorixTest::LogCapture log;
    std::atomic<int> ready{0};
    std::atomic<int> ok{0};
    std::atomic<int> shared_ok{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            // Each thread spins until all four have arrived, so that the registrations really
            // overlap instead of running one thread after another.
            ready.fetch_add(1);
            while (ready.load() < kThreads)
                std::this_thread::yield();
            for (int i = 0; i < kPerThread; ++i) {
                ok += R3Register(kProbe, names[t][i].c_str(), "probe") == 0;
                // True for i = 0, 50, 100 and 150, so four threads make 16 attempts at the same
                // name. One wins and the other 15 each log a duplicate, which is the 800 / 50 - 1
                // expected below.
                if (i % 50 == 0)
                    shared_ok += R3Register(kProbe, "contested", "probe") == 0;
            }
        });
    }
    for (auto& th : threads)
        th.join();

    EXPECT_EQ(ok.load(), kThreads * kPerThread);
    EXPECT_EQ(shared_ok.load(), 1);
    EXPECT_EQ(log.count(kExistLine), static_cast<size_t>(kThreads * kPerThread / 50 - 1));
    R3Entry e{};
    for (int t = 0; t < kThreads; ++t)
        for (const std::string& n : names[t])
            ASSERT_TRUE(FindR3Entry(n.c_str(), e)) << n;
    // Exactly the remaining room is left.
    const int room = TFuncBox::CAPACITY - kLoadTimeCount - kThreads * kPerThread - 1;
    // The room is 1024 - 5 - 800 - 1 = 218. Trying 219 and getting 218 shows that the refused
    // duplicates used no place and that no registration was counted twice.
    EXPECT_EQ(registerNames("fill", room + 1), room);
}

} // namespace
