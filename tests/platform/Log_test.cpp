#include "support/FdCapture.h"
#include "support/LogCapture.h"

#include "Ostra/LogRateLimit.h"

#include <Darazad/Ostra/Log.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdint>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

using namespace Darazad::Ostra;
using PlatformTest::FdCapture;
using QuorixTest::waitUntil;

namespace LogProbe {
// Sits in a named namespace so that the logged function name has both a namespace and a class to
// show.
struct Widget {
    int line = 0;
    // The assignment and the macro must stay on one source line: the test expects the number in
    // the log to equal the stored __LINE__.
    void speak(int v) { line = __LINE__; OSTRA_LOG(LOG_INFO, "value %d", v); }
};
} // namespace LogProbe

namespace {

std::vector<std::string> splitLines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    // getline drops the newline and adds no empty last element, so "a\nb\n" gives two strings, not
    // three.
    for (std::string l; std::getline(in, l);)
        lines.push_back(l);
    return lines;
}

// Restores the default sink and level whatever a test changed.
class LogTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_level = getLogLevel();
        m_rate = getLogRateLimit();
    }
    void TearDown() override {
        setLogSink(nullptr);
        setLogLevel(m_level);
        setLogRateLimit(m_rate);
    }

private:
    int m_level = LOG_INFO;
    unsigned int m_rate = 10;
};

TEST_F(LogTest, LineCarriesTimeLevelQualifiedFunctionLineAndMessage) {
    QuorixTest::LogCapture capture(LOG_DEBUG);
    LogProbe::Widget w;
    w.speak(7);
    ASSERT_EQ(capture.lines().size(), 1u);
    // The string needs a name of its own: smatch keeps iterators into it, and regex_match does not
    // accept a temporary here.
    const std::string line = capture.lines()[0];
    // regex_match must cover the whole text, so nothing may stand before the date or after the
    // newline. The line number is the only group and becomes m[1].
    std::regex shape(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} \[Info\] LogProbe::Widget::speak:(\d+) value 7\n$)");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, shape)) << line;
    EXPECT_EQ(std::stoi(m[1]), w.line);
}

TEST_F(LogTest, OneNewlineEndsEachLine) {
    QuorixTest::LogCapture capture(LOG_DEBUG);
    OSTRA_LOG(LOG_WARN, "without newline");
    OSTRA_LOG(LOG_WARN, "with newline\n");
    auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 2u);
    for (const auto& l : lines) {
        // The first newline being the last character proves there is exactly one. An empty line
        // would pass too, since npos equals 0 - 1, but the level check below catches it.
        EXPECT_EQ(l.find('\n'), l.size() - 1) << l;
        EXPECT_NE(l.find("[Warn]"), std::string::npos) << l;
    }
}

// The name must lose its return type, parameters, trailing const and template bindings. The traps
// are the space inside std::map<int, int>, which does not start the name, and operator(), whose
// own parentheses belong to it.
TEST_F(LogTest, FunctionTextIsCutToTheQualifiedName) {
    struct Case {
        const char* func;
        const char* name;
    } cases[] = {
        {"Darazad::Quorix::CNetThread::Create", "Darazad::Quorix::CNetThread::Create"},
        {"int Darazad::Quorix::CNetThread::Create(unsigned int)", "Darazad::Quorix::CNetThread::Create"},
        {"std::map<int, int> A::B::get() const", "A::B::get"},
        {"const char* A::B::name() const", "A::B::name"},
        {"void A::F::operator()(int)", "A::F::operator()"},
        {"void A::T<X>::run() [with X = int]", "A::T<X>::run"},
    };
    for (const auto& c : cases) {
        QuorixTest::LogCapture capture(LOG_DEBUG);
        // Calls logFilter directly because the macro gives no way to pass a chosen function text.
        // In the check below, "] " in front and ":12 x" behind pin both ends of the name, so a
        // leftover return type or parameter list fails.
        logFilter(LOG_ERROR, "Unknown", __FILE__, c.func, 12, "Unknown", "x");
        ASSERT_EQ(capture.lines().size(), 1u);
        EXPECT_NE(capture.lines()[0].find(std::string("] ") + c.name + ":12 x\n"), std::string::npos)
            << c.func << " -> " << capture.lines()[0];
    }
}

TEST_F(LogTest, SixtyFourBitConversions) {
    struct Case {
        std::string got;
        const char* want;
    } cases[] = {
        {formatText("%I64d %I64u", static_cast<int64_t>(INT64_MIN), static_cast<uint64_t>(UINT64_MAX)),
         "-9223372036854775808 18446744073709551615"},
        {formatText("[%22I64d][%-22I64u]", static_cast<int64_t>(INT64_MIN), static_cast<uint64_t>(UINT64_MAX)),
         "[  -9223372036854775808][18446744073709551615  ]"},
        {formatText("%s=%I64d,%d", "a", static_cast<int64_t>(-1), 5), "a=-1,5"},
        {formatText("%%I64d %I64x", static_cast<uint64_t>(255)), "%I64d ff"},
        {formatText("%I64u", static_cast<uint64_t>(0)), "0"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.got, c.want);

    // Repeats the extremes through the macro, to show that the log path formats like formatText.
    QuorixTest::LogCapture capture(LOG_DEBUG);
    OSTRA_LOG(LOG_INFO, "min:%I64d max:%I64u\n", static_cast<int64_t>(INT64_MIN), static_cast<uint64_t>(UINT64_MAX));
    ASSERT_EQ(capture.lines().size(), 1u);
    EXPECT_NE(capture.lines()[0].find(" min:-9223372036854775808 max:18446744073709551615\n"), std::string::npos);
}

TEST_F(LogTest, LongMessagesAreFormattedWhole) {
    // With the brackets the result is 5002 characters, so a formatter that stopped at a smaller
    // fixed buffer would fail the comparison.
    std::string big(5000, 'q');
    EXPECT_EQ(formatText("<%s>", big.c_str()), "<" + big + ">");
}

TEST_F(LogTest, LevelThresholdAndSinkRouting) {
    std::vector<std::pair<int, std::string>> got;
    setLogSink([&](int level, const std::string& line) { got.emplace_back(level, line); });
    setLogLevel(LOG_WARN);
    EXPECT_TRUE(logEnabled(LOG_FATAL));
    EXPECT_TRUE(logEnabled(LOG_WARN));
    EXPECT_FALSE(logEnabled(LOG_INFO));
    for (int level = LOG_FATAL; level <= LOG_DEBUG; ++level)
        OSTRA_LOG(level, "at %d", level);
    ASSERT_EQ(got.size(), 3u);
    const char* names[] = {"", "[Fatal]", "[Error]", "[Warn]"};
    // Smaller numbers are more severe, so a threshold of Warn lets the first three levels through.
    // Level 3 is found at got[2] and names[3]; names[0] only fills the unused slot.
    for (int level = LOG_FATAL; level <= LOG_WARN; ++level) {
        EXPECT_EQ(got[level - 1].first, level);
        EXPECT_NE(got[level - 1].second.find(names[level]), std::string::npos);
        EXPECT_NE(got[level - 1].second.find(" at " + std::to_string(level) + "\n"), std::string::npos);
    }

    // Levels out of range are pulled to the nearest end: 0 becomes Fatal and 99 becomes Debug.
    setLogLevel(0);
    EXPECT_EQ(getLogLevel(), LOG_FATAL);
    setLogLevel(99);
    EXPECT_EQ(getLogLevel(), LOG_DEBUG);

    // An empty sink puts standard error back.
    setLogSink(nullptr);
    // Emptied first, so that finding it still empty later proves the line bypassed the old sink.
    got.clear();
    FdCapture err(STDERR_FILENO);
    OSTRA_LOG(LOG_ERROR, "to stderr");
    EXPECT_TRUE(got.empty());
    EXPECT_NE(err.text().find("[Error]"), std::string::npos);
    EXPECT_NE(err.text().find(" to stderr\n"), std::string::npos);
}

// Each thread logs lines made of its own letter; a line mixing letters or
// split in two shows interleaving.
void logFromThreads(int threads, int per_thread, size_t width) {
    std::vector<std::thread> pool;
    // Capturing by copy gives each thread its own t while the loop goes on changing it. Thread 0
    // writes 'a', thread 3 writes 'd'.
    for (int t = 0; t < threads; ++t)
        pool.emplace_back([=] {
            std::string body(width, static_cast<char>('a' + t));
            for (int i = 0; i < per_thread; ++i)
                OSTRA_LOG(LOG_INFO, "<%s>", body.c_str());
        });
    // All threads have finished when the function returns, so callers can read what was collected
    // without a lock.
    for (auto& th : pool)
        th.join();
}

// Takes lines with their newline, as a sink receives them, or without it, as splitLines returns
// them. A failed ASSERT leaves only this helper, not the calling test.
void expectWholeLines(const std::vector<std::string>& lines, size_t expected, size_t width) {
    ASSERT_EQ(lines.size(), expected);
    for (const auto& l : lines) {
        std::string body = l;
        if (!body.empty() && body.back() == '\n')
            body.pop_back();
        size_t open = body.find(" <");
        ASSERT_NE(body.find(" [Info] "), std::string::npos) << body.substr(0, 200);
        ASSERT_NE(open, std::string::npos) << body.substr(0, 200);
        // From the found space to the end there are a space, '<', the letters and '>', so width
        // 300 must give 303. A shortened or joined line has another length.
        ASSERT_EQ(body.size() - open, width + 3) << body.substr(0, 200);
        ASSERT_EQ(body.back(), '>');
        // Searches for the first character that differs from the first letter. It must be the
        // closing '>' at the end; a letter from another thread would be found earlier.
        ASSERT_EQ(body.find_first_not_of(body[open + 2], open + 2), body.size() - 1) << body.substr(0, 200);
    }
}

TEST_F(LogTest, LinesNeverInterleaveOnStandardError) {
    setLogRateLimit(0); // many lines from one place
    const int threads = 4, per_thread = 50;
    const size_t width = 6000; // well above what one pipe write keeps whole
    setLogLevel(LOG_INFO);
    FdCapture err(STDERR_FILENO);
    logFromThreads(threads, per_thread, width);
    expectWholeLines(splitLines(err.text()), threads * per_thread, width);
}

TEST_F(LogTest, SinkCallsAreSerialisedAndWhole) {
    setLogRateLimit(0); // many lines from one place
    const int threads = 4, per_thread = 200;
    const size_t width = 300;
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false};
    std::vector<std::string> lines; // guarded by the serialisation under test
    setLogSink([&](int, const std::string& line) {
        if (inside.fetch_add(1) != 0)
            overlapped = true;
        lines.push_back(line);
        inside.fetch_sub(1);
    });
    setLogLevel(LOG_INFO);
    logFromThreads(threads, per_thread, width);
    setLogSink(nullptr);
    EXPECT_FALSE(overlapped);
    expectWholeLines(lines, threads * per_thread, width);
}

TEST_F(LogTest, SinkThatLogsGoesToStandardErrorInsteadOfDeadlocking) {
    std::vector<std::string> got;
    setLogSink([&](int, const std::string& line) {
        got.push_back(line);
        OSTRA_LOG(LOG_ERROR, "from inside the sink");
    });
    FdCapture err(STDERR_FILENO);
    OSTRA_LOG(LOG_ERROR, "outer");
    // One entry shows that the inner line did not re-enter the sink. A deadlock would show as a
    // test that does not end.
    ASSERT_EQ(got.size(), 1u);
    EXPECT_NE(got[0].find(" outer\n"), std::string::npos);
    EXPECT_NE(err.text().find(" from inside the sink\n"), std::string::npos);
}

TEST_F(LogTest, SinkMayReplaceItself) {
    std::vector<std::string> first, second;
    // Kept outside the first lambda, which holds only a reference, so the new sink does not depend
    // on the one being replaced.
    LogSink replacement = [&](int, const std::string& line) { second.push_back(line); };
    setLogSink([&](int, const std::string& line) {
        first.push_back(line);
        setLogSink(replacement); // destroys the running sink's holder slot
    });
    OSTRA_LOG(LOG_ERROR, "one");
    OSTRA_LOG(LOG_ERROR, "two");
    // The switch happens while "one" is being delivered and affects only the next line: "one"
    // stays with the first sink and "two" goes to the second.
    ASSERT_EQ(first.size(), 1u);
    ASSERT_EQ(second.size(), 1u);
    EXPECT_NE(second[0].find(" two\n"), std::string::npos);
}

// Once setLogSink has returned the old sink must not run again: the owner of
// the sink (like a LogCapture) may be gone right after.
TEST_F(LogTest, ReplacedSinkIsNeverCalledAfterwards) {
    setLogRateLimit(0); // many lines from one place
    std::atomic<bool> removed{false};
    std::atomic<bool> late_call{false};
    std::atomic<int> calls{0};
    std::atomic<bool> stop{false};
    std::atomic<int> logged_after{0};
    setLogLevel(LOG_INFO);
    setLogSink([&](int, const std::string&) {
        if (removed)
            late_call = true;
        ++calls;
    });
    std::vector<std::thread> loggers;
    for (int t = 0; t < 3; ++t)
        loggers.emplace_back([&] {
            while (!stop) {
                OSTRA_LOG(LOG_INFO, "tick");
                if (removed)
                    ++logged_after;
            }
        });
    ASSERT_TRUE(waitUntil([&] { return calls > 100; }));
    {
        FdCapture err(STDERR_FILENO); // the lines after the switch land here
        setLogSink(nullptr);
        removed = true;
        ASSERT_TRUE(waitUntil([&] { return logged_after > 300; }));
        stop = true;
        for (auto& th : loggers)
            th.join();
    }
    EXPECT_FALSE(late_call);
}

} // namespace

// The rate limit of repeated lines, decided with explicit times.
TEST(LogRateLimitTest, CountsPerSiteAndWindowAndReportsDrops) {
    const unsigned int saved = CLogRateLimit::Limit();
    CLogRateLimit::SetLimit(3);
    static const char kFileA[] = "a.cpp";
    static const char kFileB[] = "b.cpp";
    struct Step {
        const char* file;
        int line;
        uint64_t at_ms;
        bool pass;
        uint64_t suppressed; // reported before this line
    };
    const Step steps[] = {
        {kFileA, 1, 1000, true, 0},  {kFileA, 1, 1001, true, 0}, {kFileA, 1, 1002, true, 0},
        {kFileA, 1, 1003, false, 0},                             // the fourth in the second: dropped
        {kFileA, 2, 1004, true, 0},                              // another line of the same file is another site
        {kFileB, 1, 1005, true, 0},                              // as is the same line of another file
        {kFileA, 1, 1999, false, 0}, {kFileA, 1, 2000, true, 2}, // a new second: the drops come first
        {kFileA, 1, 2001, true, 0},  {kFileA, 1, 2002, true, 0}, {kFileA, 1, 2003, false, 0},
    };
    for (const Step& s : steps) {
        const CLogRateLimit::Verdict v = CLogRateLimit::Admit(s.file, "f", s.line, LOG_WARN, s.at_ms);
        EXPECT_EQ(s.pass, v.pass) << s.file << ":" << s.line << " at " << s.at_ms;
        EXPECT_EQ(s.suppressed, v.suppressed) << s.file << ":" << s.line << " at " << s.at_ms;
        EXPECT_EQ(0u, v.gone_suppressed);
    }
    CLogRateLimit::SetLimit(0);
    for (int i = 0; i < 20; ++i)
        EXPECT_TRUE(CLogRateLimit::Admit(kFileA, "f", 1, LOG_WARN, 2004).pass);
    CLogRateLimit::SetLimit(saved);
}

TEST_F(LogTest, RepeatedLinesOfOneSiteAreLimitedAndTheDropsReported) {
    ASSERT_EQ(10u, getLogRateLimit()); // on by default
    QuorixTest::LogCapture capture(LOG_DEBUG);
    const auto start = std::chrono::steady_clock::now();
    constexpr int kBurst = 100;
    auto flood = [](int i) { OSTRA_LOG(LOG_WARN, "bad datagram %d\n", i); };
    for (int i = 0; i < kBurst; ++i)
        flood(i);
    const double burst_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    OSTRA_LOG(LOG_WARN, "another site\n"); // not held back by the flood
    // A line after a whole second has passed opens a new window.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    flood(kBurst);

    size_t passed = 0;
    uint64_t reported = 0;
    for (const std::string& line : capture.lines()) {
        std::smatch m;
        if (std::regex_search(line, m, std::regex(R"(suppressed (\d+) similar lines\n$)")))
            reported += std::stoull(m[1]);
        else if (line.find("bad datagram") != std::string::npos)
            ++passed;
    }
    EXPECT_EQ(1u, capture.count("another site"));
    EXPECT_EQ(static_cast<uint64_t>(kBurst + 1), passed + reported); // every line written or counted
    EXPECT_LE(passed, 10u * (static_cast<size_t>(burst_s) + 2));
    EXPECT_TRUE(capture.contains("bad datagram 100")); // the line after the second passes
}

TEST_F(LogTest, FatalAndUnlimitedLinesAreNeverDropped) {
    QuorixTest::LogCapture capture(LOG_DEBUG);
    for (int i = 0; i < 30; ++i)
        logFilter(LOG_FATAL, "Unknown", __FILE__, "fatal_site", __LINE__, "Unknown", "fatal %d\n", i);
    for (int i = 0; i < 30; ++i)
        logUnlimited(LOG_INFO, "dump_site", __LINE__, "dump %d\n", i);
    EXPECT_EQ(30u, capture.count("fatal "));
    EXPECT_EQ(30u, capture.count("dump "));
    EXPECT_EQ(0u, capture.count("suppressed"));
}

TEST_F(LogTest, RateLimitCanBeTurnedOff) {
    QuorixTest::LogCapture capture(LOG_DEBUG);
    setLogRateLimit(0);
    for (int i = 0; i < 50; ++i)
        OSTRA_LOG(LOG_INFO, "unlimited %d\n", i);
    EXPECT_EQ(50u, capture.count("unlimited "));
}
