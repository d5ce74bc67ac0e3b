/*
 * Checks which socket object may use or close a descriptor when several hold the same number.
 * Objects come to share one through Attach, and the library's registry settles the outcome: the
 * first Close succeeds, and later calls through another object return -1 and log that the number
 * is INVALID, even if the kernel has given it to a new socket. A refused Close keeps the number in
 * its object, so the tests then call Detach. Copies behave differently: they view the descriptor
 * and leave it open. Further tests cover blocking mode, address queries, descriptor 0 and
 * close-on-exec.
 */
#include "Socket/Plain/CSockManager.h"
#include "Zurt/ZurtBase.h"
#include "support/LoopbackPair.h"

#include <Quorix/CSock.h>
#include <Quorix/Types.h>

#include <gtest/gtest.h>

#include <netinet/tcp.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

using namespace Darazad::Quorix;
using QuorixTest::LogCapture;
using QuorixTest::LoopbackPair;

namespace {

// The arguments are passed in a fixed order, so the format must hold %p, %s and %d in that order.
// Text beyond 255 characters is cut off, which would make a comparison fail rather than overflow
// the buffer.
std::string format(const char* fmt, const void* self, const char* method, int fd) {
    char buf[256];
    snprintf(buf, sizeof buf, fmt, self, method, fd);
    return buf;
}

// A socket object of any kind code, as a derived class makes it.
struct KindSock : CSock {
    KindSock(int fd, unsigned int kind) : CSock(fd, kind) {}
};

// Made by the system call directly, so the registry has no record of it until an object attaches
// it. It starts in blocking mode, and a failure comes back as -1.
int tcpSocket(int family = AF_INET) { return socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0); }

} // namespace

TEST(CSockShared, DetachedDescriptorIsClosedNormallyByTheObjectThatAttachesIt) {
    LoopbackPair p;
    ASSERT_TRUE(p.Open());
    // Detach hands the number to the caller and empties the object, but the descriptor stays open
    // and keeps its record in the registry.
    const int fd = p.client.Detach();
    EXPECT_EQ(-1, p.client.GetHandle());

    LogCapture log;
    CSockStream b;
    ASSERT_EQ(0, b.Attach(fd));
    EXPECT_FALSE(log.contains("Externally created")); // the registry knows it
    EXPECT_EQ(0, b.Close());
    EXPECT_FALSE(QuorixTest::isOpen(fd));
    EXPECT_EQ(-1, p.client.Close()); // holds nothing
    // An empty object fails without this line, because it has no number to look up; the line is
    // kept for numbers that were closed elsewhere.
    EXPECT_FALSE(log.contains("is INVALID"));
}

TEST(CSockShared, SecondCloseOfASharedDescriptorIsRefusedEvenWhenTheNumberWasReused) {
    LoopbackPair p;
    ASSERT_TRUE(p.Open());
    const int fd = p.client.GetHandle();
    CSockStream b;
    ASSERT_EQ(0, b.Attach(fd));

    ASSERT_EQ(0, p.client.Close());
    const int reused = tcpSocket(); // the kernel hands the lowest free number out again
    LogCapture log;
    EXPECT_EQ(-1, b.Close());
    // The refusal is logged by real_Close, which Close goes through, so that is the method named
    // in the line.
    EXPECT_EQ(1u, log.count(format("this:%p SockManager error! %s failed! fd: %d is INVALID", &b,
                                   "Darazad::Quorix::CSock::real_Close", fd)));
    // The number stays in the object after a refused Close, so GetHandle alone does not tell
    // whether a descriptor is still usable.
    EXPECT_EQ(fd, b.GetHandle());
    // Getting the same number again is likely but not certain, since something else in the process
    // may take it first. The check is made only when the reuse happened.
    if (reused == fd) {
        EXPECT_TRUE(QuorixTest::isOpen(reused));
    }
    // The object has to forget the number before the raw close below, because that number may now
    // belong to the new socket.
    b.Detach();
    close(reused);
}

// Each option method must consult the registry before its system call. Otherwise the option would
// land on the unrelated socket that has taken over the number.
TEST(CSockShared, OptionsOnADescriptorClosedThroughAnotherObjectAreRefused) {
    LoopbackPair p;
    ASSERT_TRUE(p.Open());
    const int fd = p.client.GetHandle();
    CSockStream b;
    ASSERT_EQ(0, b.Attach(fd));
    ASSERT_EQ(0, p.client.Close());
    const int reused = tcpSocket();

    struct Case {
        const char* method;
        std::function<int()> call;
    } cases[] = {
        {"SetSockNoDelay", [&] { return b.SetSockNoDelay(true); }},
        {"SetSockKeepAlive", [&] { return b.SetSockKeepAlive(true); }},
        {"SetSockQos", [&] { return b.SetSockQos(0x10); }},
        {"SetSockPriority", [&] { return b.SetSockPriority(1); }},
        {"SetSockSendBuf", [&] { return b.SetSockSendBuf(65536); }},
        {"SetSockRecvBuf", [&] { return b.SetSockRecvBuf(65536); }},
        {"GetSockSendBuf", [&] { return b.GetSockSendBuf(); }},
        {"GetSockRecvBuf", [&] { return b.GetSockRecvBuf(); }},
    };
    for (const auto& c : cases) {
        LogCapture log;
        EXPECT_EQ(-1, c.call()) << c.method;
        const std::string method = std::string("Darazad::Quorix::CSockStream::") + c.method;
        EXPECT_EQ(1u, log.count(format("this:%p SockManager error! %s failed! sockfd: %d is INVALID", &b,
                                       method.c_str(), fd)))
            << c.method;
    }
    {
        LogCapture log;
        // This setter is judged by its log lines alone: one for the failed call and one from the
        // registry check beneath it.
        b.SetBlockOpt(true);
        EXPECT_TRUE(log.contains("SetBlockOpt failed!"));
        EXPECT_TRUE(log.contains("SockManager error! Darazad::Quorix::CSock::set_block_opt failed!"));
    }
    if (reused == fd) {
        // The refused SetSockNoDelay(true) would have left a nonzero value here had it reached the
        // new socket, since TCP_NODELAY is off on a fresh one.
        int nodelay = 0;
        socklen_t len = sizeof nodelay;
        ASSERT_EQ(0, getsockopt(reused, IPPROTO_TCP, TCP_NODELAY, &nodelay, &len));
        EXPECT_EQ(0, nodelay); // the new socket behind the number was left alone
        EXPECT_FALSE(QuorixTest::isNonBlocking(reused));
    }
    b.Detach();
    close(reused);
}

// Both threads spin on one flag so that their Close calls start as close together as possible, and
// 200 rounds give the race many chances to show.
TEST(CSockShared, RacingClosesOfASharedDescriptorCloseItExactlyOnce) {
    LogCapture quiet(1); // the loser's line is expected
    for (int round = 0; round < 200; ++round) {
        CSockStream a, b;
        ASSERT_EQ(0, a.Attach(tcpSocket()));
        ASSERT_EQ(0, b.Attach(a.GetHandle()));
        std::atomic<bool> go{false};
        int ra = 0, rb = 0;
        std::thread ta([&] {
            while (!go.load()) {
            }
            ra = a.Close();
        });
        std::thread tb([&] {
            while (!go.load()) {
            }
            rb = b.Close();
        });
        go = true;
        // Joining makes each thread's plain int visible here, so the results need no atomics. They
        // must not be read earlier.
        ta.join();
        tb.join();
        // Taken together, the smaller result being -1 and the larger 0 mean one winner and one
        // refusal, whichever thread won. Two successes would give a minimum of 0, and two refusals
        // a maximum of -1.
        ASSERT_EQ(-1, std::min(ra, rb)) << round;
        ASSERT_EQ(0, std::max(ra, rb)) << round;
        (ra == 0 ? b : a).Detach();
    }
}

// Attaching a descriptor the registry does not know creates a record and logs a line naming the
// object that did it. Later objects find that record and stay quiet.
TEST(CSockAttach, ExternalDescriptorIsLoggedOnceAndUsable) {
    const int fd = tcpSocket();
    ASSERT_GE(fd, 0);
    LogCapture log;
    CSockStream a, b;
    ASSERT_EQ(0, a.Attach(fd));
    ASSERT_EQ(0, b.Attach(fd)); // the second object finds the record the first made
    EXPECT_EQ(1u, log.count(format("this:%p %s : Externally created sockfd: %d", &a, "Darazad::Quorix::CSock::Attach", fd)));
    EXPECT_EQ(1u, log.count("Externally created"));
    EXPECT_TRUE(QuorixTest::isNonBlocking(fd)); // the default mode was applied
    EXPECT_EQ(0, a.Close());
    EXPECT_FALSE(QuorixTest::isOpen(fd));
    // The first object closed the shared descriptor, so this one is refused and must then let go
    // of the number.
    EXPECT_EQ(-1, b.Close());
    b.Detach();
}

TEST(CSockAttach, RefusedWhileHoldingADescriptorAndForNumbersItCannotHandle) {
    const int held = tcpSocket();
    const int other = tcpSocket();
    CSockStream s;
    ASSERT_EQ(0, s.Attach(held));
    {
        LogCapture log;
        EXPECT_EQ(-1, s.Attach(other));
        char expected[128];
        snprintf(expected, sizeof expected, "Attach sockfd failed, m_sockfd: %d is valid, sockfd :%d", held, other);
        EXPECT_TRUE(log.contains(expected));
        // A refused Attach changes nothing on either side: the object keeps what it held, and the
        // other descriptor stays open and remains the caller's to close, as happens at the end of
        // the test.
        EXPECT_EQ(held, s.GetHandle());
        EXPECT_TRUE(QuorixTest::isOpen(other));
    }
    struct Case {
        int fd;
        const char* line;
    } cases[] = {
        {-1, "invalid sockfd :-1"},
        {-5, "invalid sockfd :-5"},
    };
    for (const auto& c : cases) {
        CSockStream empty;
        LogCapture log;
        EXPECT_EQ(-1, empty.Attach(c.fd)) << c.fd;
        EXPECT_TRUE(log.contains(c.line)) << c.fd;
        EXPECT_EQ(-1, empty.GetHandle());
    }
    close(other);
}

TEST(CSockBlockMode, SetBlockOptAppliesTheModeOnlyWhenItChanges) {
    CSockStream s;
    ASSERT_EQ(0, s.Attach(tcpSocket()));
    const int fd = s.GetHandle();
    // Attach switched the socket to non-blocking, so the object starts with its blocking option
    // off.
    EXPECT_FALSE(s.GetBlockOpt());
    s.SetBlockOpt(true);
    EXPECT_TRUE(s.GetBlockOpt());
    EXPECT_FALSE(QuorixTest::isNonBlocking(fd));
    // Changed behind the object's back: a repeated request does not touch it.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    // The object compares the request with the mode it remembers, not with the kernel's flags. It
    // remembers blocking already, so no call is made and the outside change survives.
    s.SetBlockOpt(true);
    EXPECT_TRUE(QuorixTest::isNonBlocking(fd));
    // Going through false makes the next request a real change, so the flag is cleared again. This
    // is the way to restore a mode that was altered outside the object.
    s.SetBlockOpt(false);
    s.SetBlockOpt(true);
    EXPECT_FALSE(QuorixTest::isNonBlocking(fd));
}

TEST(CSockAddress, LocalAndRemoteAddressGoOnlyIntoAMatchingTarget) {
    struct Case {
        bool v6;
        // These are the results expected for each target type. An IPv4 socket gives 0, -1, 0: its
        // address fits the IPv4 and the generic target but not the IPv6 one.
        int into_v4, into_v6, into_storage;
    } cases[] = {
        {false, 0, -1, 0},
        {true, -1, 0, 0},
    };
    for (const auto& c : cases) {
        if (c.v6 && !QuorixTest::haveIPv6Loopback())
            continue;
        CSockAcceptor acceptor;
        if (c.v6)
            ASSERT_EQ(0, acceptor.Open(CSockAddrIPv6("::1", 0)));
        else
            ASSERT_EQ(0, acceptor.Open(CSockAddrIPv4("127.0.0.1", 0)));
        const unsigned short port = QuorixTest::boundPort(acceptor);
        CSockStream client, server;
        if (c.v6)
            ASSERT_EQ(0, client.synConnect(CSockAddrIPv6("::1", port), nullptr, 5000));
        else
            ASSERT_EQ(0, client.synConnect(CSockAddrIPv4("127.0.0.1", port), nullptr, 5000));
        ASSERT_TRUE(QuorixTest::acceptWithin(acceptor, server));

        CSockAddrIPv4 v4;
        CSockAddrIPv6 v6;
        CSockAddrStorage storage;
        EXPECT_EQ(c.into_v4, acceptor.GetLocalAddr(&v4)) << c.v6;
        EXPECT_EQ(c.into_v6, acceptor.GetLocalAddr(&v6)) << c.v6;
        EXPECT_EQ(c.into_storage, acceptor.GetLocalAddr(&storage)) << c.v6;
        EXPECT_EQ(port, storage.GetPort());
        CSockAddrStorage peer;
        EXPECT_EQ(c.into_v4, client.GetRemoteAddr(&v4)) << c.v6;
        EXPECT_EQ(c.into_v6, client.GetRemoteAddr(&v6)) << c.v6;
        // An assertion rather than an expectation, because the text and port checks below read
        // what this call filled in.
        ASSERT_EQ(c.into_storage, server.GetRemoteAddr(&peer)) << c.v6;
        char text[64];
        EXPECT_STREQ(c.v6 ? "::1" : "127.0.0.1", peer.GetIpStr(text, sizeof text));
        // The server must see the client under the port that the client's own socket is bound to,
        // which ties both ends to one connection.
        EXPECT_EQ(QuorixTest::boundPort(client), peer.GetPort());
    }
}

TEST(CSockAddress, BadTargetsAndEmptyObjectsFail) {
    CSockStream empty;
    CSockAddrIPv4 v4;
    LogCapture log;
    // The target is checked before the handle: with both unusable, the complaint is about the
    // address type. Only the later call with a proper target gets as far as the handle -1.
    EXPECT_EQ(-1, empty.GetLocalAddr(nullptr));
    EXPECT_TRUE(log.contains("Invalid local addresst type! fd:-1"));
    EXPECT_EQ(-1, empty.GetRemoteAddr(nullptr));
    EXPECT_TRUE(log.contains("Invalid remote addresst type! fd:-1"));
    EXPECT_EQ(-1, empty.GetLocalAddr(&v4));
    EXPECT_TRUE(log.contains("invalid socket handle -1"));
    CSockStream unconnected;
    // This descriptor is valid but has no peer, so the failure comes from getpeername itself and
    // not from the checks in front of it.
    ASSERT_EQ(0, unconnected.Attach(tcpSocket()));
    EXPECT_EQ(-1, unconnected.GetRemoteAddr(&v4));
    EXPECT_TRUE(log.contains("getpeername failed!"));
}

// The base Close looks at the kind code and refuses both TLS kinds, leaving the descriptor open.
// real_Close makes no such distinction and does close it.
TEST(CSockClose, TlsKindsAreLeftToTheirOwnClasses) {
    for (unsigned int kind : {unsigned(SOCK_KIND_SSL_STREAM), unsigned(SOCK_KIND_SSL_ASYNC)}) {
        const int fd = tcpSocket();
        KindSock s(fd, kind);
        LogCapture log;
        EXPECT_EQ(-1, s.Close());
        char expected[96];
        snprintf(expected, sizeof expected, "CSock::Close ssl_socket fd: %d, Type: %u", fd, kind);
        EXPECT_TRUE(log.contains(expected));
        EXPECT_TRUE(QuorixTest::isOpen(fd));
        EXPECT_EQ(0, s.real_Close());
        EXPECT_FALSE(QuorixTest::isOpen(fd));
    }
    CSock plain;
    EXPECT_EQ(SOCK_KIND_UNKNOWN, int(plain.GetType()));
    EXPECT_EQ(-1, plain.Close());
}

// The record belongs to the descriptor and not to a class, so a plain CSock can close what a
// stream opened, and the stream's own Close is then refused.
TEST(CSockClose, PlainObjectSharingALibraryDescriptorClosesItOnlyOnce) {
    LoopbackPair p;
    ASSERT_TRUE(p.Open());
    const int fd = p.client.GetHandle();
    CSock plain;
    {
        LogCapture log;
        ASSERT_EQ(0, plain.Attach(fd));
        EXPECT_FALSE(log.contains("Externally created"));
    }
    EXPECT_EQ(0, plain.Close());
    EXPECT_FALSE(QuorixTest::isOpen(fd));
    LogCapture log;
    EXPECT_EQ(-1, p.client.Close());
    EXPECT_TRUE(log.contains("is INVALID"));
    p.client.Detach();
}

TEST(CSockCopy, ACopyNeverClosesItsSourcesDescriptor) {
    LoopbackPair p;
    ASSERT_TRUE(p.Open());
    const int fd = p.client.GetHandle();
    {
        CSock copy(p.client);
        EXPECT_EQ(fd, copy.GetHandle());
        EXPECT_EQ(unsigned(SOCK_KIND_STREAM), copy.GetType());
        // Closing a copy succeeds and empties it, but the descriptor stays open for the source. An
        // object that shares through Attach would really have closed it.
        EXPECT_EQ(0, copy.Close());
        EXPECT_EQ(-1, copy.GetHandle());
    }
    { CSock dropped(p.client); }
    EXPECT_TRUE(QuorixTest::isOpen(fd));

    // Assignment closes what the target held before and then views the source.
    CSockStream target;
    ASSERT_EQ(0, target.Attach(tcpSocket()));
    const int own = target.GetHandle();
    LogCapture log;
    target = p.client;
    EXPECT_FALSE(QuorixTest::isOpen(own));
    EXPECT_EQ(fd, target.GetHandle());
    EXPECT_EQ(0, target.SetSockNoDelay(true));
    // The source remains the owner after the assignment, so its Close is the first one and
    // succeeds even though the target still views the number.
    EXPECT_EQ(0, p.client.Close());
    EXPECT_FALSE(log.contains("is INVALID"));
}

TEST(CSockDescriptorZero, DescriptorZeroIsAnOrdinarySocket) {
    // Keeps standard input under a number of at least 3 so that it can be put back. If descriptor
    // 0 was not open, this yields -1 and nothing is restored at the end.
    const int saved = fcntl(0, F_DUPFD_CLOEXEC, 3);
    close(0);
    {
        CSockAcceptor acceptor;
        ASSERT_EQ(0, acceptor.Open(CSockAddrIPv4("127.0.0.1", 0)));
        // Zero is a valid handle and only -1 means empty. A test for a positive number anywhere in
        // the classes would treat this acceptor as closed.
        EXPECT_EQ(0, acceptor.GetHandle());
        EXPECT_TRUE(QuorixTest::isNonBlocking(0));
        const unsigned short port = QuorixTest::boundPort(acceptor);
        EXPECT_NE(0, port);
        CSockStream client, server;
        ASSERT_EQ(0, client.synConnect(CSockAddrIPv4("127.0.0.1", port), nullptr, 5000));
        ASSERT_TRUE(QuorixTest::acceptWithin(acceptor, server));
        EXPECT_EQ(0, acceptor.Close());
        EXPECT_FALSE(QuorixTest::isOpen(0));

        // The next new descriptor is 0 again: a stream works on it too.
        CSockStream zero;
        // dup returns the lowest free number, which is 0 again after the acceptor closed. The
        // duplicate refers to the server's connection, so what the client sends can be read
        // through it.
        ASSERT_EQ(0, zero.Attach(dup(server.GetHandle())));
        EXPECT_EQ(0, zero.GetHandle());
        EXPECT_EQ(3, client.Send("abc", 3));
        char buf[8];
        EXPECT_EQ(3, zero.Recv_n(buf, sizeof buf, 5000000));
        CSockAddrIPv4 local;
        EXPECT_EQ(0, zero.GetLocalAddr(&local));
        EXPECT_EQ(0, zero.Close());
        EXPECT_FALSE(QuorixTest::isOpen(0));
    }
    if (saved >= 0) {
        // The sockets above have left their scope by now, so descriptor 0 is free to become
        // standard input again.
        dup2(saved, 0);
        close(saved);
    }
}

// The four objects cover the separate ways a descriptor comes into being: listening, Connect,
// synConnect and accepting. The flag matters because a program started with exec would otherwise
// inherit the sockets and keep their connections open.
TEST(CSockCloseOnExec, EveryDescriptorTheClassesCreateIsCloseOnExec) {
    CSockAcceptor acceptor;
    ASSERT_EQ(0, acceptor.Open(CSockAddrIPv4("127.0.0.1", 0)));
    const unsigned short port = QuorixTest::boundPort(acceptor);
    CSockStream async, sync, accepted;
    ASSERT_EQ(0, async.Connect(CSockAddrIPv4("127.0.0.1", port), nullptr));
    ASSERT_EQ(0, sync.synConnect(CSockAddrIPv4("127.0.0.1", port), nullptr, 5000));
    // Two connections are waiting and either may be the one accepted; only the flag on the
    // resulting descriptor counts.
    ASSERT_TRUE(QuorixTest::acceptWithin(acceptor, accepted));
    for (CSock* s : std::vector<CSock*>{&acceptor, &async, &sync, &accepted})
        EXPECT_TRUE(QuorixTest::isCloseOnExec(s->GetHandle())) << s->GetType();
}
