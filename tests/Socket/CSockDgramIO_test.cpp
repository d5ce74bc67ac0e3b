// Datagram traffic on loopback: sends, receives, timed receives, gathered
// writes.

#include "support/DgramTestKit.h"

using namespace Darazad::Quorix;
using namespace QuorixTest::Dgram;
using QuorixTest::LogCapture;

// Every send of the library passes through these two while the test
// program runs, so that a test can see the flags each datagram went with.
namespace {

// Turned on only for the stretch of sends a test wants to see; at other times sends pass through
// without being noted.
std::atomic<bool> g_record_sends{false};
// Guards g_send_flags; take it before clearing, adding or reading.
std::mutex g_sends_mutex;
std::vector<int> g_send_flags;
// Counts the SIGUSR1 signals handled. The handler can run in the middle of other code, where
// taking a mutex might deadlock, so this is an atomic.
std::atomic<int> g_signals{0};

// The switch is tested before the lock is taken, so that a send costs one atomic load and no
// locking while recording is off.
void recordSend(int flags) {
    if (!g_record_sends.load())
        return;
    std::lock_guard<std::mutex> lock(g_sends_mutex);
    g_send_flags.push_back(flags);
}

// Finds the next definition of a function after this program's own in the search order. An
// ordinary lookup by name would return the replacement below, which would then call itself without
// end. The cast checks nothing, so Fn must match the real signature exactly.
template <typename Fn>
Fn nextDefinition(const char* name) {
    return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

} // namespace

// Because the test program defines this symbol, the dynamic linker prefers it to the C library's.
// The flags are noted before the real call, so nothing runs afterwards that could disturb errno
// for the caller.
extern "C" ssize_t sendto(int fd, const void* buf, size_t len, int flags, const sockaddr* addr, socklen_t alen) {
    using Fn = ssize_t (*)(int, const void*, size_t, int, const sockaddr*, socklen_t);
    // Looked up once, on the first call; C++ makes the initialisation of a local static safe
    // against threads arriving together.
    static const Fn next = nextDefinition<Fn>("sendto");
    recordSend(flags);
    return next(fd, buf, len, flags, addr, alen);
}

// Sends described by a msghdr, the form that can carry several buffers, are noted here; sendto has
// no room for a buffer list.
extern "C" ssize_t sendmsg(int fd, const msghdr* msg, int flags) {
    using Fn = ssize_t (*)(int, const msghdr*, int);
    static const Fn next = nextDefinition<Fn>("sendmsg");
    recordSend(flags);
    return next(fd, msg, flags);
}

TEST(CSockDgramTraffic, UnicastDatagramsArriveWithTheirSender) {
    // Each row pairs a local IP with a maker for the address object that receives the sender. The
    // storage type appears twice because it has to take senders of both families.
    struct Case {
        const char* ip;
        std::function<CSockAddr*()> sender;
    } cases[] = {
        {"127.0.0.1", [] { return new CSockAddrIPv4; }},
        {"127.0.0.1", [] { return new CSockAddrStorage; }},
        {"::1", [] { return new CSockAddrIPv6; }},
        {"::1", [] { return new CSockAddrStorage; }},
    };
    for (const auto& c : cases) {
        // A colon marks an IPv6 text. Only those rows are passed over, so the IPv4 rows still run
        // on a host without IPv6.
        if (strchr(c.ip, ':') && !QuorixTest::haveIPv6Loopback())
            continue;
        Endpoint a, b;
        ASSERT_TRUE(a.Open(c.ip) && b.Open(c.ip)) << c.ip;
        EXPECT_EQ(5, a.sock.Send("hello", 5, b.Addr().get())) << c.ip;
        std::unique_ptr<CSockAddr> from(c.sender());
        EXPECT_EQ("hello", recvOne(b.sock, from.get())) << c.ip;
        EXPECT_EQ(std::string(c.ip) + " " + std::to_string(a.port), describe(*from)) << c.ip;
    }
}

TEST(CSockDgramTraffic, IPv6SenderIsNotPutIntoAnIPv4Address) {
    if (!QuorixTest::haveIPv6Loopback())
        GTEST_SKIP() << "no IPv6 loopback";
    Endpoint a, b;
    ASSERT_TRUE(a.Open("::1") && b.Open("::1"));
    ASSERT_EQ(4, a.sock.Send("data", 4, b.Addr().get()));
    CSockAddrIPv4 from("10.1.2.3", 77);
    LogCapture log;
    // The mismatch costs the caller only the sender's address: the four bytes are still delivered,
    // and the address object keeps its earlier contents.
    EXPECT_EQ("data", recvOne(b.sock, &from));
    EXPECT_TRUE(log.contains(format("this:%p %s : a ipv6 address can not put into CSockAddrIPv4! fd[%d]", &b.sock,
                                    "Darazad::Quorix::CSockDgram::Recv", b.fd())));
    EXPECT_EQ("10.1.2.3 77", describe(from));
}

TEST(CSockDgramTraffic, ConnectedRemoteIsTheOnlyPeerHeard) {
    // 127.0.0.15: a unicast host whose lowest four bits are all ones.
    Endpoint a, peer, stranger;
    ASSERT_TRUE(a.Open("127.0.0.1") && peer.Open("127.0.0.15") && stranger.Open("127.0.0.1"));
    ASSERT_EQ(0, a.sock.SetRemote(peer.Addr().get()));
    EXPECT_TRUE(isConnected(a.fd()));
    // The peer's last byte, 15, is 1111 in binary. A loose test for trailing one bits would take
    // it for a broadcast address and turn SO_BROADCAST on.
    EXPECT_EQ(0, intOption(a.fd(), SOL_SOCKET, SO_BROADCAST));

    // Sent ahead of the peer's datagram, so that without filtering it would be the first one
    // received.
    ASSERT_EQ(8, stranger.sock.Send("stranger", 8, a.Addr().get()));
    ASSERT_EQ(4, peer.sock.Send("peer", 4, a.Addr().get()));
    EXPECT_EQ("peer", recvOne(a.sock));
    char buf[16];
    // An empty queue is reported as 0 with errno EAGAIN, not as -1.
    EXPECT_EQ(0, a.sock.Recv(buf, sizeof buf, nullptr)); // the stranger's datagram was never taken
    EXPECT_EQ(EAGAIN, errno);

    // Two buffers make one datagram: 4 + 4 bytes arrive as a single message of 8.
    iovec parts[] = {{const_cast<char*>("gath"), 4}, {const_cast<char*>("ered"), 4}};
    EXPECT_EQ(8, a.sock.WriteV(parts, 2));
    EXPECT_EQ("gathered", recvOne(peer.sock));
    // A null address means the remote given to SetRemote.
    EXPECT_EQ(5, a.sock.Send("plain", 5, nullptr));
    EXPECT_EQ("plain", recvOne(peer.sock));
}

TEST(CSockDgramTraffic, TruncatedDatagramFailsInsteadOfLookingWhole) {
    Endpoint a, b;
    ASSERT_TRUE(a.Open("127.0.0.1") && b.Open("127.0.0.1"));
    const std::string big(100, 'x');
    // The same text is expected from Recv and from Recv_r, so a cut datagram in a timed receive is
    // logged under the name of Recv as well.
    const std::string expected = format("this:%p %s : recv from failed! fd[%d], error:%d, %s", &b.sock,
                                        "Darazad::Quorix::CSockDgram::Recv", b.fd(), EMSGSIZE, strerror(EMSGSIZE));
    char buf[10];

    ASSERT_EQ(100, a.sock.Send(big.data(), 100, b.Addr().get()));
    // Recv does not wait; called too early it would return 0 with EAGAIN instead of meeting the
    // long datagram.
    ASSERT_TRUE(QuorixTest::pollFor(b.fd(), POLLIN, 20000));
    {
        LogCapture log;
        // With 100 bytes sent and room for 10, the kernel would fill the buffer and drop the other
        // 90. The caller gets -1 with EMSGSIZE rather than a 10 that looks like a whole message.
        EXPECT_EQ(-1, b.sock.Recv(buf, sizeof buf, nullptr));
        EXPECT_EQ(EMSGSIZE, errno);
        EXPECT_EQ(1u, log.count(expected));
    }
    // The cut datagram is gone; the next one comes whole.
    ASSERT_EQ(4, a.sock.Send("tail", 4, b.Addr().get()));
    EXPECT_EQ("tail", recvOne(b.sock, nullptr, sizeof buf));

    ASSERT_EQ(100, a.sock.Send(big.data(), 100, b.Addr().get()));
    LogCapture log;
    EXPECT_EQ(-1, b.sock.Recv_r(buf, sizeof buf, nullptr, kWaitUs));
    EXPECT_EQ(1u, log.count(expected));
}

TEST(CSockDgramTraffic, GatheredWriteTakesAtMost1024Buffers) {
    Endpoint a, b;
    ASSERT_TRUE(a.Open("127.0.0.1") && b.Open("127.0.0.1"));
    ASSERT_EQ(0, a.sock.SetRemote(b.Addr().get()));
    const std::string bytes = QuorixTest::RandomBytes(2000, 7);
    // One byte per buffer, so the byte count returned by WriteV is also the number of buffers
    // taken.
    std::vector<iovec> vec(bytes.size());
    for (size_t i = 0; i < bytes.size(); ++i)
        vec[i] = {const_cast<char*>(&bytes[i]), 1};

    // Linux takes at most 1024 buffers in one call. Given 2000, WriteV sends the first 1024 in
    // order and returns 1024, so a caller with more must compare the result with what it passed.
    // At exactly 1024 nothing is cut.
    for (int count : {2000, 1024}) {
        EXPECT_EQ(1024, a.sock.WriteV(vec.data(), count)) << count;
        EXPECT_EQ(bytes.substr(0, 1024), recvOne(b.sock)) << count;
    }
}

TEST(CSockDgramTraffic, EverySendAsksForNoSignal) {
    Endpoint a, b;
    ASSERT_TRUE(a.Open("127.0.0.1") && b.Open("127.0.0.1"));
    ASSERT_EQ(0, a.sock.SetRemote(b.Addr().get()));
    iovec part = {const_cast<char*>("v"), 1};
    {
        // Emptied before recording starts, so that the count below covers this test's sends alone.
        std::lock_guard<std::mutex> lock(g_sends_mutex);
        g_send_flags.clear();
    }
    g_record_sends = true;
    EXPECT_EQ(1, a.sock.Send("d", 1, nullptr));
    EXPECT_EQ(1, a.sock.Send("e", 1, b.Addr().get()));
    EXPECT_EQ(1, a.sock.WriteV(&part, 1));
    // A socket that can no longer send fails with EPIPE, and the process
    // lives on.
    ASSERT_EQ(0, shutdown(a.fd(), SHUT_WR));
    LogCapture log;
    EXPECT_EQ(-1, a.sock.Send("f", 1, nullptr));
    EXPECT_EQ(-1, a.sock.WriteV(&part, 1));
    g_record_sends = false;
    // The two calls word their failures differently: Send logs "send to failed!" and WriteV logs
    // "send failed!".
    EXPECT_TRUE(log.contains(format("send to failed! fd[%d] error:%d, %s", a.fd(), EPIPE, strerror(EPIPE))));
    EXPECT_TRUE(log.contains(format("send failed! fd[%d] error:%d, %s", a.fd(), EPIPE, strerror(EPIPE))));

    std::lock_guard<std::mutex> lock(g_sends_mutex);
    // Three sends that succeed and two that fail; the failed ones count because flags are noted
    // before the kernel gives its answer.
    ASSERT_EQ(5u, g_send_flags.size());
    for (int flags : g_send_flags)
        EXPECT_TRUE(flags & MSG_NOSIGNAL) << flags;
}

TEST(CSockDgramTraffic, TimedReceiveWaitsOutItsLimit) {
    Endpoint a;
    ASSERT_TRUE(a.Open("127.0.0.1"));
    char buf[8];
    {
        LogCapture log;
        // A limit of 0 is refused as a bad argument and not taken as a quick look; Recv is the
        // call that looks without waiting.
        EXPECT_EQ(-1, a.sock.Recv_r(buf, sizeof buf, nullptr, 0));
        EXPECT_TRUE(log.contains(format("Recv_r failed! buf[%p], len[%d], timeout:%d, fd[%d]", buf, 8, 0, a.fd())));
    }
    auto t0 = Clock::now();
    // The limit is in microseconds: 200000 is 200 ms, and checking for 199 leaves a millisecond
    // for rounding. Running out of time gives 0, not -1.
    EXPECT_EQ(0, a.sock.Recv_n(buf, sizeof buf, 200000));
    EXPECT_GE(msSince(t0), 199);
    EXPECT_EQ(0, a.sock.Recv(buf, sizeof buf, nullptr));
    EXPECT_EQ(EAGAIN, errno);

    // Without a socket the wait fails at once rather than sleeping.
    CSockDgram none;
    LogCapture log;
    t0 = Clock::now();
    EXPECT_EQ(-1, none.Recv_r(buf, sizeof buf, nullptr, kWaitUs));
    EXPECT_LT(msSince(t0), 5000);
    // An object that was never opened has the handle -1, and the wait on it reports EBADF.
    EXPECT_TRUE(log.contains(format("Recv_r select failed, fd[%d], error:%d, %s", -1, EBADF, strerror(EBADF))));
}

TEST(CSockDgramTraffic, TimedReceiveGoesOnWaitingThroughSignals) {
    struct sigaction sa {};
    struct sigaction old {};
    // A real handler is needed: the default action of SIGUSR1 ends the process, and an ignored
    // signal would not interrupt the wait. With sa_flags left at 0, the kernel is not asked to
    // restart interrupted calls.
    sa.sa_handler = [](int) { ++g_signals; };
    sigemptyset(&sa.sa_mask);
    ASSERT_EQ(0, sigaction(SIGUSR1, &sa, &old));
    g_signals = 0;

    Endpoint a, b;
    ASSERT_TRUE(a.Open("127.0.0.1") && b.Open("127.0.0.1"));
    // Taken before the thread starts, so that the sender does not use the endpoint while this
    // thread is receiving on it.
    std::unique_ptr<CSockAddr> to = a.Addr();
    // Must be read here; inside the lambda it would name the sending thread.
    const pthread_t receiver = pthread_self();
    std::thread sender([&] {
        // Goes by signals handled, not signals sent, because several pending SIGUSR1 merge into
        // one.
        while (g_signals.load() < 5) {
            pthread_kill(receiver, SIGUSR1);
            std::this_thread::sleep_for(std::chrono::milliseconds(5)); // pacing only
        }
        b.sock.Send("late", 4, to.get());
    });
    LogCapture log;
    char buf[16];
    const int n = a.sock.Recv_r(buf, sizeof buf, nullptr, kWaitUs);
    // The thread must have ended before the old handler returns, or a late SIGUSR1 could meet the
    // default action and end the process. Joining ahead of the checks also keeps a joinable
    // std::thread from being destroyed.
    sender.join();
    sigaction(SIGUSR1, &old, nullptr);
    EXPECT_EQ(4, n);
    EXPECT_FALSE(log.contains("select failed"));
}

TEST(CSockDgramTraffic, PendingErrorOfAConnectedSocketEndsATimedReceive) {
    const unsigned short port = closedUdpPort();
    ASSERT_NE(0, port);
    Endpoint a;
    ASSERT_TRUE(a.Open("127.0.0.1"));
    CSockAddrIPv4 nobody("127.0.0.1", port);
    // The kernel passes an ICMP port-unreachable on to a UDP socket that is connected, so the
    // remote has to be set for the error to show up.
    ASSERT_EQ(0, a.sock.SetRemote(&nobody));
    ASSERT_EQ(1, a.sock.Send("x", 1, nullptr)); // answered by a port-unreachable
    LogCapture log;
    char buf[8];
    // The stored error makes the descriptor ready, so the wait ends with -1 and ECONNREFUSED
    // instead of running out with 0.
    EXPECT_EQ(-1, a.sock.Recv_r(buf, sizeof buf, nullptr, kWaitUs));
    EXPECT_TRUE(log.contains(
        format("Recv_r error, socket exception, fd[%d], error:%d, %s", a.fd(), ECONNREFUSED, strerror(ECONNREFUSED))));
}

TEST(CSockDgramTraffic, BadArgumentsAreRefusedWithTheirLine) {
    Endpoint a, peer;
    ASSERT_TRUE(a.Open("127.0.0.1") && peer.Open("127.0.0.1"));
    CSockDgram unset; // no remote
    ASSERT_EQ(0, unset.Open(nullptr));
    ASSERT_EQ(0, a.sock.SetRemote(peer.Addr().get()));
    std::unique_ptr<CSockAddr> to = peer.Addr();
    CSockAddrIPv6 invalid; // port 0
    CSockAddrStorage empty;
    // Shows up as type 7 in the expected lines, a type that neither the receiving calls nor
    // SetRemote take.
    ForeignAddr foreign;
    char buf[8];
    iovec part = {buf, 1};
    // Each text is matched as part of a log line, so it can stop before pointers and descriptors
    // that vary; "(nil)" is how glibc prints a null pointer. WriteV without a remote reports its
    // vector even though the vector is good. RecvMsg fails here even with good arguments, so its
    // argument checks have to come first for the other rows to get their own lines.
    struct Case {
        const char* line;
        std::function<int()> call;
    } cases[] = {
        {"send to failed! Invalid parameter: buf:(nil), len:1", [&] { return a.sock.Send(nullptr, 1, to.get()); }},
        {"send to failed! Invalid parameter: buf:", [&] { return a.sock.Send(buf, 0, to.get()); }},
        {"send to failed! remote is null", [&] { return unset.Send(buf, 1, nullptr); }},
        {"send to failed! remote is invalid", [&] { return a.sock.Send(buf, 1, &invalid); }},
        {"WriteV failed! Invalid parameter: vector:(nil)", [&] { return a.sock.WriteV(nullptr, 1); }},
        {"WriteV failed! Invalid parameter: vector:", [&] { return unset.WriteV(&part, 1); }},
        {"WriteV failed! Invalid parameter: count:0", [&] { return a.sock.WriteV(&part, 0); }},
        {"WriteV failed! Invalid parameter: count:-3", [&] { return a.sock.WriteV(&part, -3); }},
        {"recv failed! invalid parameter: buf:(nil)", [&] { return a.sock.Recv(nullptr, 8, nullptr); }},
        {"recv failed! invalid parameter: buf:", [&] { return a.sock.Recv(buf, 0, nullptr); }},
        {"recv failed! invalid parameter,remote type:7", [&] { return a.sock.Recv(buf, 8, &foreign); }},
        {"Recv_r failed! buf[(nil)]", [&] { return a.sock.Recv_r(nullptr, 8, nullptr, 1000); }},
        {"Recv_r failed! buf[", [&] { return a.sock.Recv_n(buf, 8, -1); }},
        {"RecvMsg failed! invalid parameter: buf:(nil)", [&] { return a.sock.RecvMsg(nullptr, 8, nullptr, nullptr); }},
        {"RecvMsg failed! invalid parameter,local type:7", [&] { return a.sock.RecvMsg(buf, 8, &foreign, nullptr); }},
        {"RecvMsg failed! invalid parameter,remote type:7", [&] { return a.sock.RecvMsg(buf, 8, nullptr, &foreign); }},
        {"this interface is not support in windows system!", [&] { return a.sock.RecvMsg(buf, 8, nullptr, nullptr); }},
        {"invalid remote addresst type! fd[", [&] { return unset.SetRemote(nullptr); }},
        {"invalid remote addresst type! fd[", [&] { return unset.SetRemote(&empty); }},
        {"CSockDgram::SetRemote error! fd[", [&] { return unset.SetRemote(&foreign); }},
    };
    for (const auto& c : cases) {
        // A new capture for every row, so that a line logged by an earlier row with the same text
        // cannot satisfy this one.
        LogCapture log;
        EXPECT_EQ(-1, c.call()) << c.line;
        EXPECT_TRUE(log.contains(c.line)) << c.line;
    }
    // A refused remote leaves none behind.
    EXPECT_EQ(-1, unset.Send(buf, 1, nullptr));
}
