/*
 * Sends "qrx" command lines through the local console and compares the log lines they produce with
 * the expected texts. A LogCapture has to be alive before a command runs, since the replies are
 * read from the log. Some commands also change the trace filter or the output level in
 * CDebugControl, and the tests then query that state directly. As this state is shared by the
 * whole process, the fixture resets it after each test.
 */
#include "Core/CDebugControl.h"
#include "Debug/ConsoleDebug.h"

#include "support/LogCapture.h"
#include "support/PoolFixture.h"

#include <Darazad/Component/Console.h>

#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <string>
#include <vector>

using namespace Darazad::Quorix;
using QuorixTest::LogCapture;

namespace {

// Runs one "qrx" command line through the console, as an operator would.
class QrxTest : public QuorixTest::PoolFixture {
protected:
    // Runs before each test, so InitConsoleDebug has to return true again when called repeatedly
    // in one process.
    void SetUp() override {
        PoolFixture::SetUp();
        ASSERT_TRUE(ConsoleDebug::InitConsoleDebug());
        m_console = Darazad::Component::getLocalConsole();
    }
    // The trace filter and output level would otherwise carry over into later tests. Level 4 is
    // the one LogLevelIsCheckedAndSet expects to find at its start. The console is given back
    // before the base fixture is torn down.
    void TearDown() override {
        CDebugControl::ResetTrace();
        CDebugControl::SetOutputLevel(4);
        m_console->release();
        PoolFixture::TearDown();
    }
    // The tests check the log and CDebugControl right after this returns, without waiting, so a
    // command must have finished its work by then.
    void Run(const std::string& line) { m_console->runLine(line.c_str()); }
    Darazad::Component::IConsole* m_console = nullptr;
};

} // namespace

TEST_F(QrxTest, MessagesOfTheOptions) {
    // Numeric values are split into bits and each set bit is named: mask 3 is 1 + 2 and gives Read
    // and Write, while revents 1281 is 1 + 256 + 1024 and gives three names, the last being the
    // 1024 that "revents all" lists as EV_POLLDEL. Zero has a name of its own, EV_NOPOLL, instead
    // of an empty list.
    struct Case {
        const char* line;
        const char* expected;
    } cases[] = {
        {"qrx -man mask 3", "event mask type[3] = 3|Read|Write|"},
        {"qrx -man mask 2048", "event mask type[2048] = 2048|Protect|"},
        {"qrx -man revents 0", "revents type[0] = 0|EV_NOPOLL|"},
        {"qrx -man revents 1281", "revents type[1281] = 1281|EV_POLLIN|EV_POLLIN_TIMEOUT|EV_POLLDEL|"},
        {"qrx -man", "command error: qrx -man mask|revents, reinput it! (qrx -h for help)"},
        {"qrx -man foo", "Please reinput qrx -man mask|revents value for help"},
        {"qrx -man mask", "<Quorix Debug>mask[2048] = Protect"},
        {"qrx -man revents all", "<Quorix Debug>revents[1024] = EV_POLLDEL"},
        {"qrx -sock", "command error: qrx -sock <on|off|more|less|dump|-fd <value>>, reinput it! (qrx -h for help)"},
        {"qrx -sock on",
         "Turn on socket event flow dump, please run 'qrx -sock -fd <all>|<fd-list>' to set sock event dump"},
        {"qrx -sock more", "Display socket event flow level 2[more]"},
        {"qrx -sock mid", "Display socket event flow level 1[middle]"},
        {"qrx -sock less", "Display socket event flow level 0[less]"},
        {"qrx -sock -fd", "command error: qrx -dump -fd <all|fd-list>, reinput it! (qrx -h for help)"},
        {"qrx -sock -fd all", "Display socket event flow. [ALL]"},
        {"qrx -sock bogus", "command error, unknow param[bogus], reinput it! (qrx -h for help)"},
        {"qrx -dump", "command error: qrx -dump <-fd|-obj <value>>, reinput it! (qrx -h for help)"},
        {"qrx -dump -fd", "Display all fd info"},
        {"qrx -dump -fd 5 6", "Display Sevent info socket: 5 6"},
        {"qrx -dump -obj", "Display all obj info"},
        {"qrx -dump -obj -102400", "Display obj[-102400] info"},
        {"qrx -dump -x", "command error, unknow param[-x], reinput it! (qrx -h for help)"},
        {"qrx -thd", "Display all thread info"},
        {"qrx -thd 1", "<Quorix Debug>---- thread[1] not found"},
        {"qrx -nonsense", "command error, Please refer to the help manual to reinput it! ( qrx -h )"},
        {"qrx -h", "- qrx  -man   revents [all]|<value> Display the meaning of revents [all] or <value>        -"},
        {"qrx", "-                                 Quorix Debug help                                  -"},
        {"qrx help", "- qrx  -h                           Display help information.                              -"},
        {"qrx --help", "- qrx  -sock  dump                  Display socket event flow filter condition.            -"},
    };
    for (const auto& c : cases) {
        // A new capture for each line, so that text logged by an earlier command cannot satisfy a
        // later case. The trace settings, however, do carry over from line to line.
        LogCapture log;
        Run(c.line);
        EXPECT_TRUE(log.contains(c.expected)) << c.line;
        // The tips line is not required for the help screens or for lines that mention mask or
        // revents. "qrx -man" and "qrx -man foo" contain neither word, so they are still checked.
        if (std::string(c.line) != "qrx -h" && std::string(c.line) != "qrx" &&
            std::string(c.line).find("help") == std::string::npos &&
            std::string(c.line).find("mask") == std::string::npos &&
            std::string(c.line).find("revents") == std::string::npos) {
            EXPECT_TRUE(log.contains("Quorix tips")) << c.line;
        }
    }
}

// The banner names the project's version and the commit the library was
// built from with its date ("unknown" outside a git checkout).
TEST_F(QrxTest, VersionShowsTheVersionAndTheBuild) {
    LogCapture log;
    Run("qrx -v");
    // The build part is either twelve hex digits, an optional "-dirty" and a date, or the word
    // unknown. The version macro is joined in as a string literal and so becomes part of the
    // pattern; the " *" after it takes up padding of whatever width.
    const std::regex banner(
        "<Quorix Debug>-           Quorix Build:([0-9a-f]{12}(-dirty)? [0-9]{4}-[0-9]{2}-[0-9]{2}|unknown), "
        "Version:" QUORIX_TEST_VERSION " *           -\n");
    // Counted line by line so that a banner printed twice fails as well. The search accepts other
    // text in front of the banner on its line.
    size_t found = 0;
    for (const std::string& line : log.lines())
        found += std::regex_search(line, banner);
    EXPECT_EQ(found, 1u) << "no banner with version " QUORIX_TEST_VERSION;
}

TEST_F(QrxTest, TraceFilterShowsAndResets) {
    {
        LogCapture log;
        // The descriptors are chosen while tracing has not been turned on yet; the dump below
        // shows that "on" keeps them.
        Run("qrx -sock -fd 7 9");
        EXPECT_TRUE(log.contains("Display socket event flow, fd: 7 9"));
    }
    {
        LogCapture log;
        Run("qrx -sock on");
        Run("qrx -sock dump");
        EXPECT_TRUE(log.contains("<Quorix Debug> sm_sock_on    = true ."));
        EXPECT_TRUE(log.contains("<Quorix Debug> sm_sock_fd    = 7 9  ."));
        EXPECT_TRUE(log.contains("<Quorix Debug> sm_sock_level = less ."));
    }
    // Tracing applies when the descriptor is listed and the event's level is not above the current
    // one. With 7 and 9 listed and level less (0), descriptor 7 passes at level 0, 8 is not
    // listed, and 7 at level 1 is too detailed.
    EXPECT_TRUE(CDebugControl::SockTraceOn(7, 0));
    EXPECT_FALSE(CDebugControl::SockTraceOn(8, 0));
    EXPECT_FALSE(CDebugControl::SockTraceOn(7, 1));
    {
        LogCapture log;
        // Turning tracing off also empties the descriptor list, which the dump then reports as
        // none.
        Run("qrx -sock off");
        Run("qrx -sock dump");
        EXPECT_TRUE(log.contains("<Quorix Debug> sm_sock_on    = false ."));
        EXPECT_TRUE(log.contains("<Quorix Debug> sm_sock_level = less ."));
        EXPECT_TRUE(log.contains("<Quorix Debug> sm_sock_fd    = none ."));
    }
    EXPECT_FALSE(CDebugControl::SockTraceOn(7, 0));
}

TEST_F(QrxTest, LogLevelIsCheckedAndSet) {
    {
        // One capture spans both commands: the error count staying at 1 after the second shows
        // that only the out-of-range 9 was refused. The refusal must also leave the level at 4, as
        // checked below.
        LogCapture log;
        Run("qrx -log 9");
        EXPECT_TRUE(log.contains("command error: qrx -log 1|2|3|4|5|6, The current log level is 4"));
        EXPECT_EQ(1u, log.count("command error"));
        Run("qrx -log");
        EXPECT_EQ(1u, log.count("command error")) << "asking for the level is no error";
        EXPECT_TRUE(log.contains("The current log level is Info"));
    }
    EXPECT_EQ(4, CDebugControl::OutputLevel());
    {
        LogCapture log;
        // Going from 4 (Info) to 3 (Warn) must still leave the confirmation visible in the log,
        // along with a line tagged [Warn].
        Run("qrx -log 3");
        EXPECT_TRUE(log.contains("The current log level is Warn"));
        EXPECT_TRUE(log.contains("[Warn]"));
    }
    EXPECT_EQ(3, CDebugControl::OutputLevel());
}

TEST_F(QrxTest, ThreadDumpListsTheWorkers) {
    LogCapture log;
    Run("qrx -thd 0");
    EXPECT_TRUE(log.contains("thread module info"));
    // One matching line is enough, so the test does not depend on how many workers the fixture
    // starts.
    EXPECT_GE(log.count("name[Quorix0], module[NULL]"), 1u);
}

TEST_F(QrxTest, SocketDumpOfAnUnknownDescriptor) {
    LogCapture log;
    // Calls the dump directly, not through the console. The test registers no socket, so 5 has no
    // entry even if the process happens to have that descriptor open; the heading is logged all
    // the same.
    CNetThread::DumpSockEvent(5);
    EXPECT_TRUE(log.contains("<Quorix Debug>------------ Dump Sock fd[5]"));
    EXPECT_TRUE(log.contains("<Quorix Debug>---- sock fd[5] not found"));
}
