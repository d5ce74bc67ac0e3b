/*
 * Runs CSockStream against real TCP peers on loopback and checks return values, errno, log lines
 * and elapsed time together. The connect tests build their own listeners, with helpers for a port
 * that refuses and one that never answers; the data tests start from a connected client and server
 * made afresh by the fixture. Time limits of Send_n and Recv_n are in microseconds, those of
 * synConnect in milliseconds. A result of 0 from a receive is ambiguous, so tests set errno
 * beforehand and read it afterwards to tell a time-out from the peer's close.
 */
#include "support/Loopback.h"
#include "support/LoopbackPair.h"

#include <Quorix/CSockStream.h>
#include <Quorix/Types.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/ip.h>
#include <netinet/tcp.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

using namespace Darazad::Quorix;
using QuorixTest::LogCapture;
using QuorixTest::LoopbackPair;

namespace {

using Clock = std::chrono::steady_clock;

long long msSince(Clock::time_point t0) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
}

// Reads until `want` bytes arrived or the peer closed.
std::string readAll(CSockStream& s, size_t want) {
    std::string out;
    char buf[65536];
    while (out.size() < want) {
        int n = s.Recv_n(buf, sizeof buf, 10000000);
        if (n <= 0)
            break;
        out.append(buf, static_cast<size_t>(n));
    }
    return out;
}

// 131 is odd, so the first term runs through all 256 byte values before it repeats, and `i >> 8`
// shifts each following block by one. With seed 1, byte 0 is 7 and byte 256 is 8. Data moved by a
// whole block therefore still compares as different.
std::string pattern(size_t len, unsigned seed) {
    std::string s(len, '\0');
    for (size_t i = 0; i < len; ++i)
        s[i] = static_cast<char>((i * 131 + seed * 7 + (i >> 8)) & 0xFF);
    return s;
}

int intOption(int fd, int level, int name) {
    // If the option cannot be read the result stays -1, which none of the expected values equals.
    int v = -1;
    socklen_t len = sizeof v;
    getsockopt(fd, level, name, &v, &len);
    return v;
}

// A bound port with nothing listening on it: connects to it are refused.
struct ClosedPort {
    // The descriptor is held for the life of the object, so no other socket can take the port
    // meanwhile. As listen is never called, the kernel answers a connect with a reset.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    unsigned short port = 0;
    ClosedPort() {
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The zeroed port asks the kernel for a free one, and getsockname then tells which it was.
        bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
        socklen_t len = sizeof sa;
        getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
        port = ntohs(sa.sin_port);
    }
    ~ClosedPort() { close(fd); }
};

// A listening socket whose accept queue is full (backlog 0, one connection
// waiting): further handshakes get no answer, all on loopback.
struct SilentListener {
    // Members are initialised in the order of their declaration, and that order matters: the
    // listener needs `port` to exist and sets it, and the connection that fills the queue then
    // uses it. With `port` declared last, its initialiser would put it back to 0.
    unsigned short port = 0;
    int fd = QuorixTest::ListenLoopback(port, 0);
    int queued = QuorixTest::ConnectLoopback(port);
    bool ok = fd >= 0 && queued >= 0;
    ~SilentListener() {
        close(queued);
        close(fd);
    }
};

} // namespace

// The numbers in the log lines are the address types: 1 for the IPv4 local address that does not
// match an IPv6 remote, 0 for a storage address that holds nothing. Both ways of connecting must
// refuse before they make a socket.
TEST(CSockStreamConnect, AddressFamiliesAreCheckedBeforeASocketIsMade) {
    CSockAddrIPv6 remote6("::1", 80);
    CSockAddrIPv4 local4("127.0.0.1", 0);
    CSockAddrStorage invalid;
    struct Case {
        const CSockAddr* remote;
        CSockAddr* local;
        const char* line;
    } cases[] = {
        {&remote6, &local4, "SockAddr local type[1] error"},
        {&invalid, nullptr, "SockAddr remote type[0] error"},
    };
    for (const auto& c : cases) {
        for (bool sync : {false, true}) {
            CSockStream s;
            LogCapture log;
            EXPECT_EQ(-1, sync ? s.synConnect(*c.remote, c.local, 100) : s.Connect(*c.remote, c.local));
            EXPECT_TRUE(log.contains(c.line)) << c.line;
            EXPECT_EQ(-1, s.GetHandle());
        }
    }
}

TEST(CSockStreamConnect, RefusedNonBlockingConnectShowsInTheConnectStatus) {
    ClosedPort closed;
    CSockStream s;
    // A non-blocking connect returns 0 while the attempt is still under way, so the refusal cannot
    // show here. A finished attempt makes the socket writable even when it failed, which is why
    // the test polls for POLLOUT before asking for the status.
    ASSERT_EQ(0, s.Connect(CSockAddrIPv4("127.0.0.1", closed.port), nullptr));
    ASSERT_NE(-1, s.GetHandle());
    ASSERT_TRUE(QuorixTest::pollFor(s.GetHandle(), POLLOUT, 10000));
    LogCapture log;
    EXPECT_EQ(-2, s.GetConnectStatus());
    char expected[64];
    snprintf(expected, sizeof expected, "GetConnectStatus : error: %d", ECONNREFUSED);
    EXPECT_TRUE(log.contains(expected));
}

TEST(CSockStreamConnect, ConnectBindsToTheLocalAddressAndClosesAnOldDescriptorFirst) {
    CSockAcceptor acceptor;
    ASSERT_EQ(0, acceptor.Open(CSockAddrIPv4("127.0.0.1", 0)));
    CSockAddrIPv4 remote("127.0.0.1", QuorixTest::boundPort(acceptor));
    CSockStream s;
    ASSERT_EQ(0, s.Connect(remote, nullptr));
    ASSERT_TRUE(QuorixTest::pollFor(s.GetHandle(), POLLOUT, 5000));
    // A second loopback address marks the new connection, so the listener's side can tell it from
    // the old one, which comes from 127.0.0.1.
    CSockAddrIPv4 local("127.0.0.2", 0); // loopback as well
    LogCapture log;
    ASSERT_EQ(0, s.synConnect(remote, &local, 5000));
    EXPECT_TRUE(log.contains("has opened, close old first"));

    // Two connections reached the listener: the new one from 127.0.0.2, and
    // the old one, which reads as closed.
    CSockStream first, second;
    CSockAddrIPv4 peer1, peer2;
    ASSERT_TRUE(QuorixTest::acceptWithin(acceptor, first, &peer1));
    ASSERT_TRUE(QuorixTest::acceptWithin(acceptor, second, &peer2));
    // The test does not rely on the order in which the two connections are accepted; the peer
    // address decides which is which.
    const bool newIsFirst = peer1.GetIp() == 0x7F000002u;
    CSockStream& oldSide = newIsFirst ? second : first;
    EXPECT_EQ(0x7F000002u, newIsFirst ? peer1.GetIp() : peer2.GetIp());
    EXPECT_EQ(QuorixTest::boundPort(s), newIsFirst ? peer1.GetPort() : peer2.GetPort());
    char buf[4];
    errno = 0;
    EXPECT_EQ(0, oldSide.Recv_n(buf, sizeof buf, 5000000));
    EXPECT_EQ(ECONNRESET, errno);

    // ClosedPort keeps its port bound, so binding to it as a local address must fail. Unlike a
    // failed synConnect, this failure leaves the descriptor in the object.
    ClosedPort busy;
    CSockAddrIPv4 taken("127.0.0.1", busy.port);
    CSockStream b;
    log.clear();
    EXPECT_EQ(-1, b.Connect(remote, &taken));
    char expected[64];
    snprintf(expected, sizeof expected, "bind failed! port[%d]", busy.port);
    EXPECT_TRUE(log.contains(expected));
    EXPECT_NE(-1, b.GetHandle()); // left for the next Connect or the destructor
}

// The handshake gets no answer, so only the limit of 1000 ms can end the call. The lower bound
// leaves 50 ms for timer rounding, the upper one leaves room for a busy machine.
TEST(CSockStreamConnect, SynConnectGivesUpAtItsLimitAndLeavesTheObjectEmpty) {
    SilentListener silent;
    ASSERT_TRUE(silent.ok);
    CSockStream s;
    LogCapture log;
    const auto t0 = Clock::now();
    EXPECT_EQ(-1, s.synConnect(CSockAddrIPv4("127.0.0.1", silent.port), nullptr, 1000));
    const long long took = msSince(t0);
    EXPECT_GE(took, 950);
    EXPECT_LT(took, 5000);
    EXPECT_EQ(-1, s.GetHandle());
    char expected[96];
    snprintf(expected, sizeof expected, "error:%d, %s", ETIMEDOUT, strerror(ETIMEDOUT));
    EXPECT_TRUE(log.contains("connect faield!"));
    EXPECT_TRUE(log.contains(expected));
    EXPECT_TRUE(log.contains("Set TCP connection timeout to: 1000ms"));
}

// The limit of five seconds plays no part, since the reset ends the attempt. The object is left
// empty, as it is after a time-out.
TEST(CSockStreamConnect, SynConnectRefusedFailsAtOnce) {
    ClosedPort closed;
    CSockStream s;
    LogCapture log;
    EXPECT_EQ(-1, s.synConnect(CSockAddrIPv4("127.0.0.1", closed.port), nullptr, 5000));
    EXPECT_EQ(-1, s.GetHandle());
    EXPECT_TRUE(log.contains("connect faield!"));
}

TEST(CSockStreamConnect, SynConnectLeavesTheObjectsBlockingModeAsItWas) {
    CSockAcceptor acceptor;
    ASSERT_EQ(0, acceptor.Open(CSockAddrIPv4("127.0.0.1", 0)));
    CSockAddrIPv4 remote("127.0.0.1", QuorixTest::boundPort(acceptor));
    for (bool blocking : {false, true}) {
        CSockStream s;
        // The mode is chosen before there is a socket, so synConnect has to remember it and apply
        // it to the descriptor, whatever mode it needs while it waits.
        s.SetBlockOpt(blocking);
        ASSERT_EQ(0, s.synConnect(remote, nullptr, 5000));
        EXPECT_EQ(!blocking, QuorixTest::isNonBlocking(s.GetHandle())) << blocking;
        EXPECT_EQ(blocking, s.GetBlockOpt());
        // Both fields start at 1 so that a call which wrote nothing could not pass for a limit of
        // zero. A send limit left on the socket would cut short later blocking sends.
        timeval tv{1, 1};
        socklen_t len = sizeof tv;
        ASSERT_EQ(0, getsockopt(s.GetHandle(), SOL_SOCKET, SO_SNDTIMEO, &tv, &len));
        EXPECT_EQ(0, tv.tv_sec + tv.tv_usec); // no time limit left behind
    }
}

TEST(CSockStreamEmpty, DataOperationsFailAtOnceWithoutADescriptor) {
    CSockStream s;
    char buf[4] = {};
    iovec one{buf, sizeof buf};
    LogCapture log;
    // Two of the calls are given a limit of one second each. Finishing within 500 ms proves that
    // neither waits for a descriptor that is not there.
    const auto t0 = Clock::now();
    EXPECT_EQ(-1, s.Send(buf, sizeof buf));
    EXPECT_EQ(-1, s.Send_n(buf, sizeof buf, 1000000));
    EXPECT_EQ(-1, s.Recv(buf, sizeof buf));
    EXPECT_EQ(-1, s.Recv_n(buf, sizeof buf, 1000000));
    EXPECT_EQ(-1, s.WriteV(&one, 1));
    EXPECT_EQ(-2, s.GetConnectStatus());
    EXPECT_LT(msSince(t0), 500); // no time limit is slept out
    EXPECT_TRUE(log.contains("Recv_n select failed, fd[-1]"));
}

class StreamPair : public ::testing::Test {
protected:
    // A failed assertion in SetUp keeps the test body from running, so the tests can rely on both
    // ends being connected.
    void SetUp() override { ASSERT_TRUE(p.Open()); }
    LoopbackPair p;
};

TEST_F(StreamPair, SendAndReceive) {
    char buf[64];
    // Here 0 means that nothing has arrived, whereas the plain recv call uses it for the peer's
    // close. Recv does not wait, so the later call to it is preceded by a poll; Recv_n does its
    // own waiting.
    EXPECT_EQ(0, p.server.Recv(buf, sizeof buf)); // nothing yet: would block
    EXPECT_EQ(5, p.client.Send("hello", 5));
    ASSERT_EQ(5, p.server.Recv_n(buf, sizeof buf, 5000000));
    EXPECT_EQ("hello", std::string(buf, 5));
    EXPECT_EQ(3, p.server.Send("abc", 3));
    ASSERT_TRUE(QuorixTest::pollFor(p.client.GetHandle(), POLLIN, 5000));
    EXPECT_EQ(3, p.client.Recv(buf, sizeof buf));
}

// The C library prints a null pointer as "(nil)". Where the pointer is valid and only the length
// or count is wrong, the expected text stops before the address, which differs from run to run.
TEST_F(StreamPair, BadArgumentsAreRefusedWithALine) {
    char buf[4];
    iovec one{buf, sizeof buf};
    struct Case {
        const char* line;
        std::function<int()> call;
    } cases[] = {
        {"send failed! buf[(nil)], len[3]", [&] { return p.client.Send(nullptr, 3); }},
        {"send failed! buf[", [&] { return p.client.Send(buf, 0); }},
        {"recv failed! buf[(nil)]", [&] { return p.client.Recv(nullptr, 3); }},
        {"recv_n failed! buf[", [&] { return p.client.Recv_n(buf, 0, 1000); }},
        {"writev failed! iovec[(nil)], count[1]", [&] { return p.client.WriteV(nullptr, 1); }},
        {"writev failed! iovec[", [&] { return p.client.WriteV(&one, 0); }},
    };
    for (const auto& c : cases) {
        LogCapture log;
        EXPECT_EQ(-1, c.call()) << c.line;
        EXPECT_TRUE(log.contains(c.line)) << c.line;
    }
}

// The two receives report the close differently: Recv returns -1 and Recv_n returns 0, both with
// ECONNRESET. A close is a normal event, so neither writes to the log.
TEST_F(StreamPair, PeerCloseReadsAsConnectionResetWithoutALine) {
    p.server.Close();
    ASSERT_TRUE(QuorixTest::pollFor(p.client.GetHandle(), POLLIN, 5000));
    LogCapture log;
    char buf[16];
    errno = 0;
    EXPECT_EQ(-1, p.client.Recv(buf, sizeof buf));
    EXPECT_EQ(ECONNRESET, errno);
    errno = 0;
    EXPECT_EQ(0, p.client.Recv_n(buf, sizeof buf, 1000000));
    EXPECT_EQ(ECONNRESET, errno);
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(StreamPair, RecvNWaitsAtMostItsLimitAndReceivesOnce) {
    char buf[100];
    auto t0 = Clock::now();
    // A leftover ECONNRESET is planted on purpose. Since Recv_n returns 0 for a time-out as well
    // as for a close, it must overwrite errno or the caller would take the connection for closed.
    errno = ECONNRESET;
    EXPECT_EQ(0, p.server.Recv_n(buf, sizeof buf, 0));
    EXPECT_NE(ECONNRESET, errno); // a time-out never looks like the peer's close
    EXPECT_LT(msSince(t0), 100);

    t0 = Clock::now();
    errno = ECONNRESET;
    EXPECT_EQ(0, p.server.Recv_n(buf, sizeof buf, 200000));
    EXPECT_EQ(ETIMEDOUT, errno);
    const long long took = msSince(t0);
    EXPECT_GE(took, 195);
    EXPECT_LT(took, 3000);

    ASSERT_EQ(3, p.client.Send("xyz", 3));
    EXPECT_EQ(3, p.server.Recv_n(buf, sizeof buf, 5000000)); // one receive, less than asked
}

TEST_F(StreamPair, SendNStopsAtItsLimitOnASlowPeer) {
    // With small buffers and nobody reading, 1 MiB cannot fit, so Send_n sends a part, waits until
    // its 300 ms are over and returns the count so far. That count must be exact: the bytes read
    // afterwards are compared with the same length of the original data.
    ASSERT_EQ(0, p.client.SetSockSendBuf(4096));
    ASSERT_EQ(0, p.server.SetSockRecvBuf(4096));
    const std::string data = pattern(1 << 20, 1);
    const auto t0 = Clock::now();
    const int sent = p.client.Send_n(data.data(), static_cast<unsigned int>(data.size()), 300000);
    const long long took = msSince(t0);
    EXPECT_GT(sent, 0);
    EXPECT_LT(sent, static_cast<int>(data.size()));
    EXPECT_GE(took, 290);
    EXPECT_LT(took, 3000);
    EXPECT_EQ(data.substr(0, static_cast<size_t>(sent)), readAll(p.server, static_cast<size_t>(sent)));
}

TEST_F(StreamPair, SendNDeliversEverythingToAReadingPeer) {
    ASSERT_EQ(0, p.client.SetSockSendBuf(8192));
    const std::string data = pattern(3 << 20, 2);
    std::string got;
    // 3 MiB do not fit into the socket buffers, so the peer has to read while Send_n is running.
    // `got` belongs to the reader thread until the join and must not be looked at earlier.
    std::thread reader([&] { got = readAll(p.server, data.size()); });
    EXPECT_EQ(static_cast<int>(data.size()),
              p.client.Send_n(data.data(), static_cast<unsigned int>(data.size()), 20000000));
    reader.join();
    EXPECT_TRUE(got == data);
}

TEST_F(StreamPair, WriteVSendsAtMost1024BuffersPerCall) {
    std::vector<std::string> parts;
    std::vector<iovec> vec;
    for (int i = 0; i < 2000; ++i)
        parts.push_back(pattern(3, static_cast<unsigned>(i)));
    // Each iovec points into a string of `parts`, so this loop starts only when the vector is
    // complete. Growing it later could move the strings and leave the pointers dangling.
    for (auto& s : parts)
        vec.push_back(iovec{&s[0], s.size()});
    // Linux takes at most 1024 buffers in one call and rejects more, so WriteV has to cut the
    // count itself. Of the 2000 parts of 3 bytes the first 1024 go out, 3072 bytes, and the caller
    // sends the rest with further calls.
    EXPECT_EQ(1024 * 3, p.client.WriteV(vec.data(), static_cast<int>(vec.size())));
    std::string expected;
    for (int i = 0; i < 1024; ++i)
        expected += parts[static_cast<size_t>(i)];
    EXPECT_TRUE(readAll(p.server, expected.size()) == expected);
    char extra[8];
    EXPECT_EQ(0, p.server.Recv_n(extra, sizeof extra, 100000)); // nothing beyond them
}

TEST_F(StreamPair, WriteVInALoopDeliversManyBuffersByteExact) {
    ASSERT_EQ(0, p.client.SetSockSendBuf(16384));
    std::vector<std::string> parts;
    std::string expected;
    for (int i = 0; i < 5000; ++i) {
        parts.push_back(pattern(1 + static_cast<size_t>(i * 37 % 700), static_cast<unsigned>(i)));
        expected += parts.back();
    }
    std::vector<iovec> vec;
    for (auto& s : parts)
        vec.push_back(iovec{&s[0], s.size()});

    std::string got;
    std::thread reader([&] { got = readAll(p.server, expected.size()); });
    size_t first = 0;
    while (first < vec.size()) {
        int n = p.client.WriteV(&vec[first], static_cast<int>(vec.size() - first));
        ASSERT_GE(n, 0);
        // 0 means that the send buffer is full. Nothing was taken, so the same position is tried
        // again once the socket is writable.
        if (n == 0) {
            ASSERT_TRUE(QuorixTest::pollFor(p.client.GetHandle(), POLLOUT, 10000));
            continue;
        }
        // Steps over the buffers that went out whole and trims the one that was cut. The first
        // three parts have 1, 38 and 75 bytes: if 50 were sent, two are done, 11 remain, and the
        // third starts 11 bytes later with 64 to go. Testing `left > 0` first keeps the loop from
        // reading past the last buffer.
        size_t left = static_cast<size_t>(n);
        while (left > 0 && left >= vec[first].iov_len)
            left -= vec[first++].iov_len;
        if (left > 0) {
            vec[first].iov_base = static_cast<char*>(vec[first].iov_base) + left;
            vec[first].iov_len -= left;
        }
    }
    reader.join();
    EXPECT_EQ(expected.size(), got.size());
    EXPECT_TRUE(got == expected);
}

TEST_F(StreamPair, SendingToAVanishedPeerNeverRaisesSigpipe) {
    struct sigaction dfl {}, old {};
    dfl.sa_handler = SIG_DFL;
    // The default action is put in place so that a signal could not go unnoticed through a handler
    // or an ignore set earlier. The old action is restored at the end for the tests that follow.
    sigaction(SIGPIPE, &dfl, &old); // a SIGPIPE would end the test program

    p.server.Close();
    ASSERT_TRUE(QuorixTest::pollFor(p.client.GetHandle(), POLLIN, 5000));
    char byte = 'x';
    iovec one{&byte, 1};
    int r = 0;
    // The first send draws the peer's reset; the ones after it fail.
    ASSERT_TRUE(QuorixTest::waitUntil([&] { return (r = p.client.Send(&byte, 1)) < 0; }));
    // The first failure may report the reset itself or the broken pipe, depending on when the
    // reset arrives. Once it has been reported, further sends give EPIPE.
    EXPECT_TRUE(errno == EPIPE || errno == ECONNRESET) << errno;
    EXPECT_EQ(-1, p.client.Send(&byte, 1));
    EXPECT_EQ(EPIPE, errno);
    EXPECT_EQ(-1, p.client.WriteV(&one, 1));
    EXPECT_EQ(-1, p.client.Send_n(&byte, 1, 100000));
    sigaction(SIGPIPE, &old, nullptr);
}

// The value goes into IP_TOS as it is, without a shift, so 0x10 reads back as 0x10. The accepted
// samples have their two lowest bits clear, because Linux keeps those bits to itself on stream
// sockets.
TEST_F(StreamPair, QosTakesOnlyValuesOfOneByte) {
    struct Case {
        int dscp;
        int result;
    } cases[] = {{-1, -1}, {256, -1}, {1000, -1}, {0, 0}, {0x10, 0}, {0xb8, 0}};
    for (const auto& c : cases) {
        LogCapture log;
        EXPECT_EQ(c.result, p.client.SetSockQos(c.dscp)) << c.dscp;
        if (c.result == 0) {
            EXPECT_EQ(c.dscp, intOption(p.client.GetHandle(), IPPROTO_IP, IP_TOS));
        } else {
            char expected[96];
            snprintf(expected, sizeof expected, "SetSockQos failed! Invalid parameter: dscp:%d, fd:%d", c.dscp,
                     p.client.GetHandle());
            EXPECT_TRUE(log.contains(expected)) << c.dscp;
        }
    }
}

TEST_F(StreamPair, OptionsReachTheSocket) {
    const int fd = p.client.GetHandle();
    EXPECT_EQ(0, p.client.SetSockNoDelay(true));
    EXPECT_EQ(1, intOption(fd, IPPROTO_TCP, TCP_NODELAY));
    EXPECT_EQ(0, p.client.SetSockNoDelay(false));
    EXPECT_EQ(0, intOption(fd, IPPROTO_TCP, TCP_NODELAY));
    EXPECT_EQ(0, p.client.SetSockKeepAlive(true));
    EXPECT_EQ(1, intOption(fd, SOL_SOCKET, SO_KEEPALIVE));
    EXPECT_EQ(0, p.client.SetSockSendBuf(65536));
    // Linux doubles the requested buffer size for its own bookkeeping, so the value read back is
    // compared as a lower bound.
    EXPECT_GE(p.client.GetSockSendBuf(), 65536);
    EXPECT_EQ(0, p.client.SetSockRecvBuf(32768));
    EXPECT_GE(p.client.GetSockRecvBuf(), 32768);

    LogCapture log;
    EXPECT_EQ(-1, p.client.SetSockPriority(3));
    EXPECT_TRUE(log.contains("Invalid setting, This feature is not supported on this platform!"));
}

// An fd_set for select has room for descriptors 0 to 1023 only, so a timed wait built on it would
// fail here. The duplicates share the connection of the fixture's pair but have numbers from 1100
// up; the limit of 1200 leaves room for both.
TEST_F(StreamPair, TimedWaitsWorkOnDescriptorsAbove1023) {
    if (QuorixTest::RaiseFdLimit(1200) < 1200)
        GTEST_SKIP() << "descriptor limit too low";
    CSockStream high, highPeer;
    ASSERT_EQ(0, high.Attach(fcntl(p.client.GetHandle(), F_DUPFD_CLOEXEC, 1100)));
    ASSERT_EQ(0, highPeer.Attach(fcntl(p.server.GetHandle(), F_DUPFD_CLOEXEC, 1100)));
    ASSERT_GE(high.GetHandle(), 1100);
    char buf[8];
    // Nothing has been sent yet, so this wait has to run out normally, with 0 and not an error,
    // before the exchange that must succeed.
    EXPECT_EQ(0, high.Recv_n(buf, sizeof buf, 50000));
    EXPECT_EQ(4, highPeer.Send_n("ping", 4, 1000000));
    EXPECT_EQ(4, high.Recv_n(buf, sizeof buf, 5000000));
    // Closing the duplicates releases only these descriptors; the fixture's own pair still holds
    // the connection open.
    EXPECT_EQ(0, high.Close());
    EXPECT_EQ(0, highPeer.Close());
}
