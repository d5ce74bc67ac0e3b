#include "Socket/Plain/CSockManager.h"
#include "support/Loopback.h"
#include "support/LoopbackPair.h"

#include <Quorix/CSockAcceptor.h>
#include <Quorix/Types.h>

#include <Darazad/Ostra/Log.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <sys/resource.h>

#include <cerrno>
#include <memory>
#include <string>
#include <vector>

using namespace Darazad::Quorix;
using QuorixTest::LogCapture;

namespace {

// An address of a type code no socket takes.
struct OddAddr : CSockAddr {
    // The 9 turns up again in the log lines the tests look for, such as "invalid local addresst
    // type[9]!".
    OddAddr() : CSockAddr(9) {}
    sockaddr* GetAddr(sockaddr*) const override { return nullptr; }
    unsigned int GetAddrLen() const override { return 0; }
    bool IsValid() const override { return false; }
};

// Reads the process's own descriptor directory and returns the largest number listed, so that a
// limit can be set just above it. The descriptor held by opendir is listed as well, so the result
// may be a number that is free again after closedir.
int highestOpenFd() {
    int highest = -1;
    DIR* d = opendir("/proc/self/fd");
    // If the directory cannot be read, 1024 stands in for the answer; returning -1 would make the
    // limit computed from it -1 + 8 = 7.
    if (!d)
        return 1024;
    while (dirent* e = readdir(d))
        if (e->d_name[0] != '.')
            highest = std::max(highest, atoi(e->d_name));
    closedir(d);
    return highest;
}

} // namespace

TEST(CSockAcceptorOpen, V6OnlyDecidesWhetherIPv4ClientsAreTaken) {
    if (!QuorixTest::haveIPv6Loopback())
        GTEST_SKIP() << "no IPv6 loopback";
    for (bool dual : {false, true}) {
        CSockAcceptor acceptor;
        CSockAddrIPv6 any("::", 0);
        // Open without its second argument keeps IPv4 clients out; with false the same wildcard
        // address takes them too.
        ASSERT_EQ(0, dual ? acceptor.Open(any, false) : acceptor.Open(any));
        const unsigned short port = QuorixTest::boundPort(acceptor);
        CSockStream client;
        const int r = client.synConnect(CSockAddrIPv4("127.0.0.1", port), nullptr, 5000);
        if (!dual) {
            EXPECT_EQ(-1, r);
            continue;
        }
        ASSERT_EQ(0, r);
        CSockStream server;
        CSockAddrIPv6 peer;
        ASSERT_TRUE(QuorixTest::acceptWithin(acceptor, server, &peer));
        char text[64];
        EXPECT_STREQ("::ffff:127.0.0.1", peer.GetIpStr(text, sizeof text));
        EXPECT_EQ(QuorixTest::boundPort(client), peer.GetPort());
    }
}

TEST(CSockAcceptorOpen, StorageAddressOpensASocketOfItsInputFamily) {
    if (!QuorixTest::haveIPv6Loopback())
        GTEST_SKIP() << "no IPv6 loopback";
    CSockAcceptor acceptor;
    // A mapped address can be bound only while the socket is not restricted to IPv6, hence the
    // false.
    ASSERT_EQ(0, acceptor.Open(CSockAddrStorage("::ffff:127.0.0.1", 0), false));
    CSockAddrIPv6 local;
    EXPECT_EQ(0, acceptor.GetLocalAddr(&local)); // an IPv6 socket
    const unsigned short port = QuorixTest::boundPort(acceptor);
    CSockStream client, server;
    ASSERT_EQ(0, client.synConnect(CSockAddrIPv4("127.0.0.1", port), nullptr, 5000));
    // An IPv6 (mapped) peer cannot go into an IPv4 address; the connection
    // is taken all the same.
    CSockAddrIPv4 peer4("10.1.2.3", 7);
    LogCapture log;
    ASSERT_TRUE(QuorixTest::acceptWithin(acceptor, server, &peer4));
    EXPECT_TRUE(log.contains("a ipv6 address can't be put into CSockAddrIPv4!"));
    // Port 7 was put in beforehand as a marker; any other value would show that the target had
    // been written to.
    EXPECT_EQ(7, peer4.GetPort()); // unchanged
    EXPECT_NE(-1, server.GetHandle());
}

TEST(CSockAcceptorOpen, BadAddressesFail) {
    CSockAcceptor acceptor;
    LogCapture log;
    // A default-made storage address has type 0, and Open reports it the same way as the unknown
    // type 9.
    EXPECT_EQ(-1, acceptor.Open(CSockAddrStorage()));
    EXPECT_TRUE(log.contains("invalid local addresst type[0]!"));
    EXPECT_EQ(-1, acceptor.Open(OddAddr()));
    EXPECT_TRUE(log.contains("invalid local addresst type[9]!"));
    // An address refused for its type leaves the acceptor without a descriptor, unlike the failed
    // bind below.
    EXPECT_EQ(-1, acceptor.GetHandle());

    CSockAcceptor first;
    ASSERT_EQ(0, first.Open(CSockAddrIPv4("127.0.0.1", 0)));
    log.clear();
    // The other acceptor still listens on this port, so the failure comes at bind, when the socket
    // already exists. A result of -1 from Open therefore does not mean that the handle is -1.
    EXPECT_EQ(-1, acceptor.Open(CSockAddrIPv4("127.0.0.1", QuorixTest::boundPort(first))));
    EXPECT_TRUE(log.contains("bind failed! port["));
    EXPECT_NE(-1, acceptor.GetHandle()); // closed by the next Open or the destructor
}

TEST(CSockAcceptorOpen, SecondOpenClosesTheFirstListeningSocket) {
    CSockAcceptor acceptor;
    ASSERT_EQ(0, acceptor.Open(CSockAddrIPv4("127.0.0.1", 0)));
    const unsigned short oldPort = QuorixTest::boundPort(acceptor);
    LogCapture log;
    ASSERT_EQ(0, acceptor.Open(CSockAddrIPv4("127.0.0.1", 0)));
    EXPECT_TRUE(log.contains("has opened, close old first"));
    EXPECT_NE(oldPort, QuorixTest::boundPort(acceptor));
    // A failed connect shows that the old descriptor was really closed and not just forgotten by
    // the object.
    EXPECT_EQ(-1, QuorixTest::ConnectLoopback(oldPort)); // nobody listens there any more
    const int fd = QuorixTest::ConnectLoopback(QuorixTest::boundPort(acceptor));
    EXPECT_GE(fd, 0);
    close(fd);
}

TEST(CSockAcceptorOpen, ListeningRecordLivesFromOpenToClose) {
    unsigned short port = 0;
    {
        CSockAcceptor probe; // finds a free port
        ASSERT_EQ(0, probe.Open(CSockAddrIPv4("127.0.0.1", 0)));
        port = QuorixTest::boundPort(probe);
    }
    CSockAcceptor acceptor;
    // Open gets a real port number here instead of 0, so that the port in the record can be
    // compared with the one asked for.
    ASSERT_EQ(0, acceptor.Open(CSockAddrIPv4("127.0.0.1", port)));
    // Kept in a variable because the lookup after Close still needs the number.
    const int fd = acceptor.GetHandle();
    ListenSocketStatusPtr rec;
    // The manager finds the record by descriptor number alone. Close has to remove it, since the
    // kernel reuses numbers and a later socket could otherwise meet a stale record.
    ASSERT_EQ(0, CSockManager::instance()->findValueByListenFD(fd, rec));
    EXPECT_EQ(fd, rec->GetSockFd());
    EXPECT_EQ(port, rec->GetPort());
    EXPECT_EQ(unsigned(SOCKADDR_TYPE_IPV4), rec->GetFamily());
    EXPECT_TRUE(QuorixTest::isNonBlocking(fd));
    EXPECT_EQ(0, acceptor.Close());
    ListenSocketStatusPtr gone;
    EXPECT_EQ(-1, CSockManager::instance()->findValueByListenFD(fd, gone));
}

TEST(CSockAcceptorAccept, NothingPendingFailsSilently) {
    CSockAcceptor acceptor;
    ASSERT_EQ(0, acceptor.Open(CSockAddrIPv4("127.0.0.1", 0)));
    LogCapture log;
    CSockStream stream;
    CSockAddrIPv4 remote;
    // The two forms report failure differently: the one that fills a given stream returns -1, the
    // one that makes a stream returns null. Neither logs, as an empty queue is an ordinary result
    // for a non-blocking accept.
    EXPECT_EQ(-1, acceptor.Accept(stream, &remote));
    EXPECT_EQ(-1, stream.GetHandle());
    EXPECT_EQ(nullptr, acceptor.Accept(&remote));
    EXPECT_TRUE(log.lines().empty());
}

TEST(CSockAcceptorAccept, PeerAddressAndBlockingModeOfTheAcceptedStream) {
    CSockAcceptor acceptor;
    ASSERT_EQ(0, acceptor.Open(CSockAddrIPv4("127.0.0.1", 0)));
    const unsigned short port = QuorixTest::boundPort(acceptor);
    CSockStream client;
    ASSERT_EQ(0, client.synConnect(CSockAddrIPv4("127.0.0.1", port), nullptr, 5000));

    CSockAddrStorage remote;
    std::unique_ptr<CSockStream> accepted;
    // Accept does not wait, so it is called again until it yields a stream. That stream belongs to
    // the caller, and the unique_ptr deletes it.
    ASSERT_TRUE(QuorixTest::waitUntil([&] {
        accepted.reset(acceptor.Accept(&remote));
        return accepted != nullptr;
    }));
    char text[64];
    EXPECT_STREQ("127.0.0.1", remote.GetIpStr(text, sizeof text));
    EXPECT_EQ(QuorixTest::boundPort(client), remote.GetPort());
    EXPECT_TRUE(QuorixTest::isNonBlocking(accepted->GetHandle()));

    // A stream asking for blocking mode gets a blocking descriptor; an IPv4
    // peer leaves an IPv6 target unchanged.
    CSockStream second, blocking;
    ASSERT_EQ(0, second.synConnect(CSockAddrIPv4("127.0.0.1", port), nullptr, 5000));
    // The mode is chosen while the stream has no descriptor yet, and accepting has to apply it to
    // the one it hands over.
    blocking.SetBlockOpt(true);
    CSockAddrIPv6 untouched("::1", 9);
    LogCapture log;
    ASSERT_TRUE(QuorixTest::acceptWithin(acceptor, blocking, &untouched));
    EXPECT_FALSE(QuorixTest::isNonBlocking(blocking.GetHandle()));
    EXPECT_EQ(9, untouched.GetPort());
    EXPECT_FALSE(log.contains("Externally created"));
}

TEST(CSockAcceptorAccept, StreamHoldingADescriptorIsRefusedAndTheConnectionStaysQueued) {
    CSockAcceptor acceptor;
    ASSERT_EQ(0, acceptor.Open(CSockAddrIPv4("127.0.0.1", 0)));
    CSockStream client;
    ASSERT_EQ(0, client.synConnect(CSockAddrIPv4("127.0.0.1", QuorixTest::boundPort(acceptor)), nullptr, 5000));
    // Waits until the connection is queued; otherwise the -1 results below could just as well come
    // from an empty queue.
    ASSERT_TRUE(QuorixTest::pollFor(acceptor.GetHandle(), POLLIN, 5000));

    CSockStream busy;
    // An open descriptor is enough to make the stream busy; this socket is never connected.
    ASSERT_EQ(0, busy.Attach(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)));
    const int held = busy.GetHandle();
    {
        LogCapture log;
        EXPECT_EQ(-1, acceptor.Accept(busy, nullptr));
        char expected[96];
        // The line names -1 as the new descriptor, so the stream is refused before a connection
        // has been taken off the queue.
        snprintf(expected, sizeof expected, "Attach sockfd failed, m_sockfd: %d, sockfd :-1", held);
        EXPECT_TRUE(log.contains(expected));
        EXPECT_EQ(held, busy.GetHandle());
    }
    OddAddr odd;
    CSockStream empty;
    {
        LogCapture log;
        // The address type, too, has to be checked before accepting, or the connection would be
        // gone by the time the next call asks for it.
        EXPECT_EQ(-1, acceptor.Accept(empty, &odd));
        EXPECT_TRUE(log.contains("invalid local address type[9]!"));
    }
    ASSERT_EQ(0, acceptor.Accept(empty, nullptr)); // still there for a proper call
    EXPECT_EQ(2, client.Send("ok", 2));
    char buf[4];
    // Two bytes arrive for a buffer of four, and Recv_n returns 2: a buffer that is not filled is
    // no error.
    EXPECT_EQ(2, empty.Recv_n(buf, sizeof buf, 5000000));
}

// The process out of descriptors: accept fails with EMFILE, and without the
// reserve the connection would stay queued and the listening socket readable.
TEST(CSockAcceptorAccept, OutOfDescriptorsDropsPendingConnectionsInsteadOfSpinning) {
    CSockAcceptor acceptor;
    ASSERT_EQ(0, acceptor.Open(CSockAddrIPv4("127.0.0.1", 0)));
    const unsigned short port = QuorixTest::boundPort(acceptor);
    // Both clients connect without any accept, because the kernel completes connections into the
    // listen queue. With two waiting, the reserve has to work twice.
    const int c1 = QuorixTest::ConnectLoopback(port);
    const int c2 = QuorixTest::ConnectLoopback(port);
    ASSERT_GE(c1, 0);
    ASSERT_GE(c2, 0);

    // Objects are made and a line logged first: the sanitizers' checks need
    // a free descriptor of their own when they first meet a type.
    LogCapture log;
    CSockStream stream;
    OSTRA_LOG(Darazad::Ostra::LOG_DEBUG, "about to run out of descriptors\n");
    rlimit saved{};
    ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &saved));
    // Only the soft limit is lowered, since an unprivileged process cannot raise a hard limit
    // again.
    rlimit low = saved;
    // The limit is one above the highest number allowed: with 20 as the highest open descriptor it
    // becomes 28, and 27 is the last that can be opened. This keeps the filling loop short.
    low.rlim_cur = static_cast<rlim_t>(highestOpenFd() + 8);
    ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &low));
    std::vector<int> fillers;
    for (int fd; (fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;)
        fillers.push_back(fd);
    ASSERT_EQ(EMFILE, errno);

    // Cleared so that the EMFILE seen next comes from Accept and not from the loop above.
    errno = 0;
    EXPECT_EQ(-1, acceptor.Accept(stream, nullptr));
    EXPECT_EQ(EMFILE, errno);
    EXPECT_EQ(-1, acceptor.Accept(stream, nullptr)); // the reserve was taken again
    EXPECT_EQ(-1, stream.GetHandle());
    // Queue state and log count are stored now and judged only after the descriptors are back,
    // because reporting a failure may need some. A timeout of 0 looks at the present state without
    // waiting.
    const bool stillReadable = QuorixTest::pollFor(acceptor.GetHandle(), POLLIN, 0);
    const size_t reports = log.count("out of descriptors, pending connections dropped: 1");

    for (int fd : fillers)
        close(fd);
    setrlimit(RLIMIT_NOFILE, &saved);

    EXPECT_FALSE(stillReadable); // both connections are off the queue
    EXPECT_EQ(1u, reports);      // the second failure within the second is not logged
    for (int c : {c1, c2}) {
        ASSERT_TRUE(QuorixTest::pollFor(c, POLLIN, 5000));
        char byte;
        // An orderly close gives 0 and a reset gives -1; both mean that the connection ended
        // without data.
        EXPECT_LE(recv(c, &byte, 1, 0), 0); // closed by the listener's side
        close(c);
    }
    // With descriptors back, connections are accepted as ever.
    const int c3 = QuorixTest::ConnectLoopback(port);
    CSockStream fine;
    EXPECT_TRUE(QuorixTest::acceptWithin(acceptor, fine));
    close(c3);
}
