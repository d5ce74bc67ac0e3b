// Interoperation with SRT programs of their own: srt-live-transmit in file
// mode with the stream API (the adapter's default mode), then
// srt-live-transmit and ffmpeg with their default settings (live mode),
// plain and encrypted.

#include "support/ZurtTestKit.h"

#include "support/LogCapture.h"
#include "support/Loopback.h"
#include "support/PoolFixture.h"
#include "support/SrtTsan.h"
#include "support/UdpPort.h"

#include <Quorix/CSockAddrIPv4.h>
#include <Quorix/CZurtAcceptor.h>
#include <Quorix/CZurtStream.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <mutex>
#include <string>
#include <vector>

extern char** environ;

using namespace Darazad::Quorix;
using QuorixTest::FreeUdpPort;
using QuorixTest::UdpPortTaken;
using QuorixTest::waitUntil;

namespace {

const char* const kTool = "/usr/bin/srt-live-transmit";
const char* const kFfmpeg = "/usr/bin/ffmpeg";
const char* const kMode = "transtype=file&messageapi=0";

// A program (srt-live-transmit unless told otherwise) run with a pipe on
// standard input or output.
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
    // srt-live-transmit from `from` to `to`. `pipe_stdin`: we write its
    // standard input, else we read its output.
    bool Start(const std::string& from, const std::string& to, bool pipe_stdin) {
        // -a:no: the connection ending ends the tool. It is killed when the
        // test is over in any case.
        return Run({kTool, "-q", "-a:no", from, to}, pipe_stdin);
    }
    // args[0] is the program's path.
    bool Run(std::vector<std::string> args, bool pipe_stdin) {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0)
            return false;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, pipe_stdin ? fds[0] : fds[1], pipe_stdin ? 0 : 1);
        posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(&a[0]);
        argv.push_back(nullptr);
        const int rc = posix_spawn(&m_pid, argv[0], &fa, nullptr, argv.data(), environ);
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
    // Appends its output to `out`, under `lock`, until it closes it or stays
    // silent for a minute.
    void ReadAll(std::string& out, std::mutex& lock) {
        char buf[65536];
        pollfd p{m_out, POLLIN, 0};
        while (poll(&p, 1, 60000) > 0) {
            const ssize_t n = read(m_out, buf, sizeof buf);
            if (n <= 0)
                break;
            std::lock_guard<std::mutex> l(lock);
            out.append(buf, static_cast<size_t>(n));
        }
    }
    void closeInput() {
        if (m_in >= 0)
            close(m_in);
        m_in = -1;
    }
    // Its exit status within the limit (128 + the signal that ended it), -1
    // if it did not end.
    int Wait(int timeout_ms) {
        int status = 0;
        if (!waitUntil([&] { return waitpid(m_pid, &status, WNOHANG) == m_pid; },
                       std::chrono::milliseconds(timeout_ms)))
            return -1;
        m_pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

private:
    pid_t m_pid = -1;
    int m_in = -1;
    int m_out = -1;
};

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
    std::mutex lock;
    std::string out;
    std::thread reader([&] { tool.ReadAll(out, lock); });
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

namespace {

constexpr size_t kTsPacket = 188;
constexpr unsigned int kLivePayload = 1316;

struct LiveCase {
    const char* name;
    const char* theirs; // passphrase of the other program, "" for none
    const char* ours;
    unsigned int keyLength; // both sides
    bool connects;
};

// The other program's SRT URL options for a case, after `sep`.
std::string UrlSecret(const LiveCase& c, char sep) {
    if (!*c.theirs)
        return "";
    std::string q = std::string(1, sep) + "passphrase=" + c.theirs;
    if (c.keyLength)
        q += "&pbkeylen=" + std::to_string(c.keyLength);
    return q;
}

// Our passphrase for a case, on an acceptor or a stream.
template <class Sock>
void SetSecret(Sock& sock, const LiveCase& c) {
    if (*c.ours) {
        ASSERT_EQ(0, sock.SetPassphrase(c.ours, c.keyLength));
    }
}

const LiveCase kLiveCases[] = {
    {"Plain", "", "", 0, true},
    {"Aes128", "interop passphrase 1", "interop passphrase 1", 16, true},
    {"Aes256", "interop passphrase 2", "interop passphrase 2", 32, true},
    {"WrongPassphraseRefused", "interop passphrase 3", "another passphrase", 16, false},
};

class ZurtLiveInteropTest : public ZurtInteropTest, public ::testing::WithParamInterface<LiveCase> {
protected:
    void SetUp() override {
        if (access(kFfmpeg, X_OK) != 0)
            GTEST_SKIP() << kFfmpeg << " is not installed (Debian package ffmpeg)";
        ZurtInteropTest::SetUp();
    }
    void TearDown() override {
        if (access(kFfmpeg, X_OK) == 0)
            ZurtInteropTest::TearDown();
    }
};

std::string CaseName(const ::testing::TestParamInfo<LiveCase>& i) { return i.param.name; }

} // namespace

// ffmpeg pushes a short MPEG-TS stream with its default SRT settings (a live
// caller); every message reaching our live acceptor is whole TS packets.
TEST_P(ZurtLiveInteropTest, FfmpegPushesIntoOurLiveAcceptor) {
    const LiveCase& c = GetParam();
    CZurtAcceptor acc;
    ASSERT_EQ(0, acc.SetLiveMode(true));
    SetSecret(acc, c);
    const unsigned short port = QuorixTest::OpenLoopbackAcceptor(acc);
    ASSERT_NE(0, port);
    Tool ffmpeg;
    // -re: at the stream's pace, so that most of it is handed out before
    // ffmpeg ends the connection (live mode drops what is still held back).
    ASSERT_TRUE(ffmpeg.Run({kFfmpeg, "-nostdin", "-hide_banner", "-loglevel", "error", "-re", "-f", "lavfi", "-i",
                            "testsrc=size=160x120:rate=25", "-t", "2", "-c:v", "mpeg2video", "-f", "mpegts",
                            "srt://127.0.0.1:" + std::to_string(port) + UrlSecret(c, '?')},
                           true));
    CZurtStream served;
    if (!c.connects) {
        // ffmpeg gives up on the refused handshake; nothing was accepted.
        EXPECT_NE(0, ffmpeg.Wait(60000));
        EXPECT_EQ(-1, acc.Accept(served, nullptr));
        return;
    }
    ASSERT_TRUE(waitUntil([&] { return acc.Accept(served, nullptr) == 0; }, std::chrono::seconds(60)));
    size_t packets = 0, bad = 0;
    bool pat = false, ended = false;
    char buf[kLivePayload];
    waitUntil(
        [&] {
            for (;;) {
                const int n = served.Recvmsg(buf, sizeof buf);
                if (n == 0)
                    return false;
                if (n < 0)
                    return ended = true; // ffmpeg is done and has gone
                if (n % kTsPacket != 0)
                    ++bad;
                for (int off = 0; off + static_cast<int>(kTsPacket) <= n; off += kTsPacket, ++packets) {
                    const unsigned char* p = reinterpret_cast<const unsigned char*>(buf + off);
                    bad += p[0] != 0x47;
                    pat = pat || (((p[1] & 0x1f) << 8 | p[2]) == 0);
                }
            }
        },
        std::chrono::seconds(60));
    EXPECT_TRUE(ended);
    EXPECT_EQ(0u, bad);
    EXPECT_TRUE(pat);
    EXPECT_GE(packets, 50u);
    // ffmpeg has sent its stream and closed the connection by now (checked
    // above); its own end is its business, as long as it ends: under heavy
    // load it was seen dying by a signal on its way out.
    const int status = ffmpeg.Wait(60000);
    EXPECT_TRUE(status == 0 || status > 128) << "ffmpeg exit status " << status;
}

// srt-live-transmit with its default settings (a live listener) writes out
// every message our live stream sends, in order.
TEST_P(ZurtLiveInteropTest, TheToolReceivesWhatOurLiveStreamSends) {
    const LiveCase& c = GetParam();
    QuorixTest::LogCapture log;
    const unsigned short port = FreeUdpPort();
    ASSERT_NE(0, port);
    Tool tool;
    ASSERT_TRUE(tool.Start("srt://:" + std::to_string(port) + UrlSecret(c, '?'), "file://con", false));
    ASSERT_TRUE(waitUntil([&] { return UdpPortTaken(port); }));
    CZurtStream s;
    ASSERT_EQ(0, s.SetLiveMode(true));
    // Room to repair losses on a loaded machine: the larger latency wins.
    ASSERT_EQ(0, s.SetLatency(3000));
    SetSecret(s, c);
    ASSERT_EQ(0, s.Connect(CSockAddrIPv4("127.0.0.1", port), nullptr));
    ASSERT_TRUE(waitUntil([&] { return s.GetConnectStatus() != -1; }, std::chrono::seconds(30)));
    if (!c.connects) {
        EXPECT_EQ(-2, s.GetConnectStatus());
        EXPECT_TRUE(log.contains("connection refused at the handshake: wrong or missing passphrase"));
        EXPECT_FALSE(log.contains(c.ours));
        return;
    }
    ASSERT_EQ(0, s.GetConnectStatus());
    constexpr size_t kMessages = 150;
    const std::string data = QuorixTest::RandomBytes(kMessages * kLivePayload, 21);
    // The tool buffers its output: filler messages follow the data until all
    // of it has come out.
    std::mutex lock;
    std::string out;
    std::thread reader([&] { tool.ReadAll(out, lock); });
    size_t sent = 0;
    EXPECT_TRUE(waitUntil(
        [&] {
            while (sent < kMessages) {
                const int n = s.Sendmsg(data.data() + sent * kLivePayload, kLivePayload, -1, true);
                if (n <= 0)
                    return n < 0;
                ++sent;
            }
            return true;
        },
        std::chrono::seconds(60)));
    const std::string filler(kLivePayload, '\0');
    EXPECT_TRUE(waitUntil(
        [&] {
            {
                std::lock_guard<std::mutex> l(lock);
                if (out.size() >= data.size())
                    return true;
            }
            return s.Sendmsg(filler.data(), kLivePayload, -1, true) < 0;
        },
        std::chrono::seconds(60)));
    // Closing ends the tool, which closes its output.
    EXPECT_EQ(0, s.Close());
    reader.join();
    ASSERT_GE(out.size(), data.size());
    EXPECT_TRUE(out.compare(0, data.size(), data) == 0) << "the data came out changed";
    // In live mode the tool takes our close either as the end of its input
    // (status 0) or as a broken connection (255), depending on whether the
    // shutdown or the closed socket reaches it first: it must end, by itself.
    const int status = tool.Wait(60000);
    EXPECT_TRUE(status == 0 || status == 255) << "status " << status;
}

INSTANTIATE_TEST_SUITE_P(Cases, ZurtLiveInteropTest, ::testing::ValuesIn(kLiveCases), CaseName);
