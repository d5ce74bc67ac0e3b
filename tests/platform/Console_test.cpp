/*
 * Exercises the local console through its component interface: registering and running commands,
 * reading lines from a stream, counting references and printing from several threads. Commands
 * live in a table shared by the whole process, so the fixture records the names a test adds and
 * removes them afterwards. Console output goes to a callback that stores it under a mutex, except
 * in the tests that replace or clear that callback to look at standard output.
 */
#include "Component/LocalConsole.h"
#include "support/FdCapture.h"
#include "support/LogCapture.h"

#include <Darazad/Component/Console.h>
#include <Darazad/Ostra/Error.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

using namespace Darazad::Component;
using namespace Darazad::Ostra;
using QuorixTest::waitUntil;

namespace {

// Holds a console reference, collects its output and removes the commands a
// test registered (the table belongs to the whole process).
class ConsoleTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_console = getLocalConsole();
        ASSERT_NE(m_console, nullptr);
        // The callback captures the fixture, so TearDown has to clear it before the fixture is
        // destroyed. It locks because console output can come from several threads at once.
        m_console->setOutput([this](const std::string& text) {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_output.push_back(text);
        });
    }
    void TearDown() override {
        // Names the test has already unregistered are tried again here; the result is ignored.
        // This comes before release, while the console reference is still held.
        for (const auto& name : m_registered)
            m_console->unregisterCmd(name.c_str());
        m_console->setOutput(nullptr);
        m_console->release();
    }

    // The name is recorded before registration is attempted, so TearDown covers it whatever the
    // outcome. It must not be null, since a std::string is built from it; the null name case below
    // therefore calls registerCmd directly.
    bool add(const char* name, IConsole::Handler handler, const char* help = "") {
        m_registered.emplace_back(name);
        return m_console->registerCmd(std::move(handler), name, help);
    }
    // Returns a copy, so the caller can examine it without holding the lock.
    std::vector<std::string> output() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_output;
    }

    IConsole* m_console = nullptr;
    std::vector<std::string> m_registered;

private:
    std::mutex m_mutex;
    std::vector<std::string> m_output;
};

TEST_F(ConsoleTest, RunLinePassesTheArgumentsAfterTheName) {
    std::vector<std::string> args;
    bool terminated = false;
    ASSERT_TRUE(add("echo", [&](int argc, char** argv) {
        args.assign(argv, argv + argc);
        // The array handed to a handler ends with a null pointer after the last argument, as in
        // main.
        terminated = argv[argc] == nullptr;
        return 42;
    }));
    // Runs of blanks and tabs separate words and count for nothing at either end, so the handler
    // sees argc 3 with a, b and c; the command name itself is not passed.
    EXPECT_EQ(m_console->runLine("  echo\ta  b\t\tc "), 42);
    EXPECT_EQ(args, (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_TRUE(terminated);

    EXPECT_EQ(m_console->runLine("echo"), 42);
    EXPECT_TRUE(args.empty());
    EXPECT_TRUE(output().empty());
}

TEST_F(ConsoleTest, UnknownAndEmptyLines) {
    EXPECT_EQ(m_console->runLine("nosuch -x"), -1);
    auto out = output();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_NE(out[0].find("nosuch"), std::string::npos);
    EXPECT_EQ(out[0].back(), '\n');

    EXPECT_EQ(m_console->runLine(""), -1);
    EXPECT_EQ(m_console->runLine(" \t "), -1);
    EXPECT_EQ(m_console->runLine(nullptr), -1);
    EXPECT_EQ(output().size(), 1u); // nothing said about empty lines
}

TEST_F(ConsoleTest, RegistrationRules) {
    auto ok = [](int, char**) { return 0; };
    ASSERT_TRUE(add("probe_cmd", ok, "probe help"));
    struct Case {
        const char* name;
        bool with_handler;
        unsigned int error;
    } refused[] = {
        {"probe_cmd", true, ERR_ALREADY_EXISTS},
        {"", true, ERR_INVALID_ARGUMENT},
        {nullptr, true, ERR_INVALID_ARGUMENT},
        {"two words", true, ERR_INVALID_ARGUMENT},
        {"help", true, ERR_INVALID_ARGUMENT},
        {"quit", true, ERR_INVALID_ARGUMENT},
        {"no_handler", false, ERR_INVALID_ARGUMENT},
    };
    for (const auto& c : refused) {
        // Cleared before each attempt, so the error checked below cannot be left over from the
        // previous row.
        setLastError(ERR_NONE);
        IConsole::Handler h;
        if (c.with_handler)
            h = ok;
        EXPECT_FALSE(m_console->registerCmd(h, c.name, "x")) << (c.name ? c.name : "null");
        EXPECT_EQ(getLastError(), c.error) << (c.name ? c.name : "null");
    }

    EXPECT_TRUE(m_console->unregisterCmd("probe_cmd"));
    EXPECT_EQ(m_console->runLine("probe_cmd"), -1);
    setLastError(ERR_NONE);
    EXPECT_FALSE(m_console->unregisterCmd("probe_cmd"));
    EXPECT_EQ(getLastError(), ERR_NOT_FOUND);
    EXPECT_TRUE(add("probe_cmd", ok)); // free again
}

TEST_F(ConsoleTest, HelpListsTheCommandsWithTheirHelpAndUser) {
    m_console->setAsCurrentUser("Quorix");
    ASSERT_TRUE(add("qrx_probe", [](int, char**) { return 0; }, "qrx_probe -h"));
    // The user is cleared before help runs, so the [Quorix] expected below must have been stored
    // with the command when it was registered.
    m_console->setAsCurrentUser(nullptr);
    EXPECT_EQ(m_console->runLine("help"), 0);
    auto out = output();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_NE(out[0].find("qrx_probe"), std::string::npos) << out[0];
    EXPECT_NE(out[0].find("qrx_probe -h [Quorix]\n"), std::string::npos) << out[0];
    EXPECT_NE(out[0].find("help"), std::string::npos);
    EXPECT_EQ(out[0].back(), '\n');
}

TEST_F(ConsoleTest, RunStreamStopsAtQuitOrEndOfInput) {
    std::vector<std::string> ran;
    ASSERT_TRUE(add("a", [&](int argc, char** argv) {
        ran.push_back(argc > 0 ? std::string("a ") + argv[0] : "a");
        return 0;
    }));
    ASSERT_TRUE(add("b", [&](int, char**) {
        ran.push_back("b");
        return 1;
    }));
    // In the first row the empty line and the one with only a tab and carriage return are not
    // counted, and quit is recognised despite the blanks around it. That leaves a 1 and b, hence
    // 2, and a 2 is never reached.
    struct Case {
        const char* input;
        int lines;
        std::vector<std::string> ran;
    } cases[] = {
        {"  a 1 \n\n\t\r\nb\r\n  quit  \na 2\n", 2, {"a 1", "b"}},
        {"a\nnosuch\nb", 3, {"a", "b"}}, // last line without newline, unknown counted
        {"quit\na\n", 0, {}},
        {"", 0, {}},
    };
    for (const auto& c : cases) {
        ran.clear();
        std::istringstream in(c.input);
        EXPECT_EQ(m_console->runStream(in), c.lines) << c.input;
        EXPECT_EQ(ran, c.ran) << c.input;
    }
}

TEST_F(ConsoleTest, AllLocalInstancesShareOneTable) {
    IComponentFactory* factory = CComponentHelper::getComponentFactory("Console");
    ASSERT_NE(factory, nullptr);
    // Already includes the fixture's own reference, so the checks compare against this count
    // rather than a fixed number.
    int before = CLocalConsole::instance().references();
    IComponent* component = factory->makeComponentInstance("Local", nullptr);
    auto* other = dynamic_cast<IConsole*>(component);
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(CLocalConsole::instance().references(), before + 1);
    IComponent* third = CComponentHelper::makeComponentInstance("Console", "Local", "ignored");
    ASSERT_NE(third, nullptr);
    EXPECT_EQ(CLocalConsole::instance().references(), before + 2);

    ASSERT_TRUE(add("shared_cmd", [](int, char**) { return 7; }));
    // Registered through the fixture's pointer but run through the other one, which works only if
    // both use the same table.
    EXPECT_EQ(other->runLine("shared_cmd"), 7);
    CComponentHelper::setAsCurrentUser(other, "App");
    CComponentHelper::release(third);
    other->release();
    EXPECT_EQ(CLocalConsole::instance().references(), before);
    // Releasing every reference keeps the commands.
    EXPECT_EQ(m_console->runLine("shared_cmd"), 7);
}

TEST_F(ConsoleTest, UnknownComponentsAndClasses) {
    setLastError(ERR_NONE);
    EXPECT_EQ(CComponentHelper::getComponentFactory("Printer"), nullptr);
    EXPECT_EQ(getLastError(), ERR_NOT_FOUND);
    setLastError(ERR_NONE);
    EXPECT_EQ(CComponentHelper::getComponentFactory(nullptr), nullptr);
    EXPECT_EQ(getLastError(), ERR_NOT_FOUND);
    setLastError(ERR_NONE);
    EXPECT_EQ(CComponentHelper::makeComponentInstance("Console", "Remote", "host:1"), nullptr);
    EXPECT_EQ(getLastError(), ERR_NOT_FOUND);
    setLastError(ERR_NONE);
    EXPECT_EQ(CComponentHelper::getComponentFactory("Console")->makeComponentInstance(nullptr, nullptr), nullptr);
    EXPECT_EQ(getLastError(), ERR_NOT_FOUND);
    // Null is accepted by both helpers; these calls pass if they simply return.
    CComponentHelper::release(nullptr);
    CComponentHelper::setAsCurrentUser(nullptr, "x");
}

TEST_F(ConsoleTest, HandlersRunConcurrentlyAndMayChangeTheTable) {
    // Two runs of one command are inside the handler at the same time: the
    // table lock is not held while a handler runs.
    std::atomic<int> inside{0};
    ASSERT_TRUE(add("meet", [&](int, char**) {
        ++inside;
        return waitUntil([&] { return inside >= 2; }) ? 0 : 1;
    }));
    // Neither handler result nor the -1 for an unknown command equals -5, so a thread that stored
    // nothing would show up.
    int results[2] = {-5, -5};
    std::thread t1([&] { results[0] = m_console->runLine("meet"); });
    std::thread t2([&] { results[1] = m_console->runLine("meet"); });
    t1.join();
    t2.join();
    EXPECT_EQ(results[0], 0);
    EXPECT_EQ(results[1], 0);

    // A handler registers another command and removes itself.
    m_registered.emplace_back("child");
    ASSERT_TRUE(add("parent", [this](int, char**) {
        bool ok = m_console->registerCmd([](int, char**) { return 5; }, "child", "");
        // unregisterCmd stands first in the expression so that it runs even when registering child
        // failed.
        ok = m_console->unregisterCmd("parent") && ok;
        return ok ? 3 : -3; // still running although removed
    }));
    EXPECT_EQ(m_console->runLine("parent"), 3);
    EXPECT_EQ(m_console->runLine("child"), 5);
    EXPECT_EQ(m_console->runLine("parent"), -1);
}

TEST_F(ConsoleTest, RegistrationRacesWithRunningCommands) {
    std::atomic<int> runs{0};
    ASSERT_TRUE(add("steady", [&](int, char**) { return ++runs, 0; }));
    std::atomic<bool> stop{false};
    // Cycles through eight names, removing each in the same pass that added it, so stopping
    // between passes leaves none behind. These names bypass add, so TearDown would not remove
    // them.
    std::thread churn([&] {
        for (int i = 0; !stop; ++i) {
            std::string name = "churn" + std::to_string(i % 8);
            m_console->registerCmd([](int, char**) { return 0; }, name.c_str(), "churning");
            m_console->runLine(name.c_str());
            m_console->unregisterCmd(name.c_str());
        }
    });
    std::vector<std::thread> runners;
    for (int t = 0; t < 2; ++t)
        runners.emplace_back([&] {
            for (int i = 0; i < 500; ++i) {
                EXPECT_EQ(m_console->runLine("steady"), 0);
                m_console->runLine("help");
            }
        });
    for (auto& th : runners)
        th.join();
    // Set only after the runners are joined, so the table keeps changing for as long as they run
    // commands.
    stop = true;
    churn.join();
    // Two runners with 500 passes each.
    EXPECT_EQ(runs, 1000);
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(m_console->runLine(("churn" + std::to_string(i)).c_str()), -1);
}

TEST_F(ConsoleTest, DefaultOutputIsStandardOutputInWholeLines) {
    m_console->setOutput(nullptr);
    std::string text;
    {
        PlatformTest::FdCapture out(STDOUT_FILENO);
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t)
            threads.emplace_back([&, t] {
                // Each thread uses its own letter, repeated 300 times, so a piece of another
                // thread's line would be visible in the text.
                std::string name(300, static_cast<char>('a' + t));
                for (int i = 0; i < 50; ++i)
                    m_console->runLine(name.c_str());
            });
        for (auto& th : threads)
            th.join();
        text = out.text();
    }
    // Each line names one command whole: nothing of another line mixed in.
    std::istringstream in(text);
    int lines = 0;
    for (std::string l; std::getline(in, l); ++lines) {
        size_t at = l.find("Unknown command: ");
        ASSERT_EQ(at, 0u) << l;
        at = std::strlen("Unknown command: ");
        ASSERT_LT(at, l.size());
        // The first letter after the prefix tells which thread wrote the line, and the whole
        // expected line is rebuilt from it. The length check above keeps that index inside the
        // string.
        EXPECT_EQ(l, "Unknown command: " + std::string(300, l[at]) + ", type 'help' for the list");
    }
    // Four threads with 50 unknown commands each, one line per command.
    EXPECT_EQ(lines, 200);
}

TEST_F(ConsoleTest, OutputThatPrintsThroughTheConsoleFallsBackToStandardOutput) {
    std::vector<std::string> got;
    // Runs a command from inside the output callback, which makes the console print again while it
    // is still delivering the first text. The size check limits this to one nested run, even if
    // the nested text came back here.
    m_console->setOutput([&](const std::string& text) {
        got.push_back(text);
        if (got.size() == 1)
            m_console->runLine("inner_unknown");
    });
    std::string text;
    {
        PlatformTest::FdCapture out(STDOUT_FILENO);
        EXPECT_EQ(m_console->runLine("outer_unknown"), -1);
        text = out.text();
    }
    // Only the outer message reached the callback; the nested one is looked for in the captured
    // standard output.
    ASSERT_EQ(got.size(), 1u);
    EXPECT_NE(got[0].find("outer_unknown"), std::string::npos);
    EXPECT_NE(text.find("inner_unknown"), std::string::npos);
}

} // namespace
