// Interoperation with srt-live-transmit, an SRT program of its own: our
// acceptor receives what it sends, and our stream sends what it receives.
// Both in file mode with the stream API, the adapter's mode.

#include "support/ZurtTestKit.h"

#include "support/LogCapture.h"
#include "support/Loopback.h"
#include "support/PoolFixture.h"
#include "support/SrtTsan.h"

#include <Quorix/CSockAddrIPv4.h>
#include <Quorix/CZurtAcceptor.h>
#include <Quorix/CZurtStream.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <string>
#include <vector>

extern char** environ;

using namespace Darazad::Quorix;
using QuorixTest::waitUntil;

namespace {

const char* const kTool = "/usr/bin/srt-live-transmit";
const char* const kMode = "transtype=file&messageapi=0";

// srt-live-transmit run with a pipe on standard input or output.
class Tool {
public:
    ~Tool() {
        closeInput();
        if (m_out >= 0)
            close(m_out);
        if (m_pid > 0) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
        }
    }
    // `pipe_stdin`: we write its standard input, else we read its output.
    bool Start(const std::string& from, const std::string& to, bool pipe_stdin) {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0)
            return false;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, pipe_stdin ? fds[0] : fds[1], pipe_stdin ? 0 : 1);
        posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
        // -a:no: the connection ending ends the tool. It is killed when the
        // test is over in any case.
        std::vector<std::string> args = {kTool, "-q", "-a:no", from, to};
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(&a[0]);
        argv.push_back(nullptr);
        const int rc = posix_spawn(&m_pid, kTool, &fa, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
        close(pipe_stdin ? fds[0] : fds[1]);
        (pipe_stdin ? m_in : m_out) = pipe_stdin ? fds[1] : fds[0];
        if (rc != 0)
            m_pid = -1;
        return rc == 0;
    }
    // Writes all of `data` to its standard input.
    bool Feed(const std::string& data) {
        size_t off = 0;
        while (off < data.size()) {
            const ssize_t n = write(m_in, data.data() + off, data.size() - off);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return false;
            off += static_cast<size_t>(n);
        }
        return true;
    }
    int output() const { return m_out; }
    void closeInput() {
        if (m_in >= 0)
            close(m_in);
        m_in = -1;
    }
    // Its exit status within the limit, -1 if it did not end.
    int Wait(int timeout_ms) {
        int status = 0;
        if (!waitUntil([&] { return waitpid(m_pid, &status, WNOHANG) == m_pid; },
                       std::chrono::milliseconds(timeout_ms)))
            return -1;
        m_pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
    }

private:
    pid_t m_pid = -1;
    int m_in = -1;
    int m_out = -1;
};

// A UDP port on loopback that is free now.
unsigned short FreeUdpPort() {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    unsigned short port = 0;
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    close(fd);
    return port;
}

// True once some process has bound the UDP port (the tool is listening).
bool UdpPortTaken(unsigned short port) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    const bool taken = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno == EADDRINUSE;
    close(fd);
    return taken;
}

class ZurtInteropTest : public QuorixTest::PoolFixture {
protected:
    void SetUp() override {
        if (access(kTool, X_OK) != 0)
            GTEST_SKIP() << kTool << " is not installed (Debian package srt-tools)";
        // A tool that has gone makes writing its input fail, not kill us.
        signal(SIGPIPE, SIG_IGN);
        PoolFixture::SetUp();
    }
    void TearDown() override {
        if (access(kTool, X_OK) == 0)
            PoolFixture::TearDown();
    }
};

// The tool reads its input in chunks of 1456 bytes and does not pass on a
// short last one: whole chunks only, about 2 MiB.
constexpr size_t kChunk = 1456;
constexpr size_t kBytes = kChunk * 1440;

} // namespace

TEST_F(ZurtInteropTest, OurAcceptorReceivesWhatTheToolSends) {
    CZurtAcceptor acc;
    const unsigned short port = QuorixTest::OpenLoopbackAcceptor(acc);
    ASSERT_NE(0, port);
    Tool tool;
    ASSERT_TRUE(tool.Start("file://con", "srt://127.0.0.1:" + std::to_string(port) + "?mode=caller&" + kMode, true));
    CZurtStream served;
    CSockAddrIPv4 peer;
    ASSERT_TRUE(waitUntil([&] { return acc.Accept(served, &peer) == 0; }));
    char ip[32] = "";
    peer.GetIpStr(ip, sizeof ip);
    EXPECT_STREQ("127.0.0.1", ip);
    // The tool drops what it reads before it is connected: written only now.
    const std::string data = QuorixTest::RandomBytes(kBytes, 11);
    std::thread writer([&] {
        EXPECT_TRUE(tool.Feed(data));
        tool.closeInput();
    });
    std::string got;
    EXPECT_TRUE(QuorixTest::ZurtRecvExact(served, got, data.size(), std::chrono::seconds(60)));
    writer.join();
    EXPECT_TRUE(got == data) << "received " << got.size() << " of " << data.size() << " bytes";
    // Nothing more than was sent.
    char c;
    EXPECT_EQ(0, served.Recv(&c, 1, 0));
}

TEST_F(ZurtInteropTest, TheToolReceivesWhatOurStreamSends) {
    const unsigned short port = FreeUdpPort();
    ASSERT_NE(0, port);
    Tool tool;
    ASSERT_TRUE(tool.Start("srt://127.0.0.1:" + std::to_string(port) + "?mode=listener&" + kMode, "file://con", false));
    ASSERT_TRUE(waitUntil([&] { return UdpPortTaken(port); }));
    std::string out;
    std::thread reader([&] {
        char buf[65536];
        pollfd p{tool.output(), POLLIN, 0};
        while (poll(&p, 1, 60000) > 0) {
            const ssize_t n = read(tool.output(), buf, sizeof buf);
            if (n <= 0)
                break;
            out.append(buf, static_cast<size_t>(n));
        }
    });
    CZurtStream s;
    ASSERT_EQ(0, s.Connect(CSockAddrIPv4("127.0.0.1", port), nullptr));
    ASSERT_TRUE(waitUntil([&] { return s.GetConnectStatus() != -1; }, std::chrono::seconds(30)));
    ASSERT_EQ(0, s.GetConnectStatus());
    const std::string data = QuorixTest::RandomBytes(kBytes, 12);
    EXPECT_TRUE(QuorixTest::ZurtSendAll(s, data, std::chrono::seconds(60)));
    // Closing lets the transport deliver what is queued, then ends the
    // connection and with it the tool, which closes its output.
    EXPECT_EQ(0, s.Close());
    reader.join();
    EXPECT_TRUE(out == data) << "the tool wrote " << out.size() << " of " << data.size() << " bytes";
    EXPECT_EQ(0, tool.Wait(60000));
}
