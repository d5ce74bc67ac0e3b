/*
 * Checks the stream and listener wrappers by calling them directly, with no handler registered.
 * Calls do not block, so tests open a loopback listener, connect, and poll until a handshake, a
 * connection or data has arrived. Transfers return a byte count, 0 when they would block and a
 * negative value on failure, and captured log lines tell these outcomes apart. Much of the rest is
 * about who holds a descriptor: what reconnecting, reopening, attaching, detaching and closing do
 * to it.
 */
#include "support/ZurtTestKit.h"

#include "Zurt/Zurt.h"
#include "support/LoopbackPair.h"

#include "support/LogCapture.h"
#include "support/Loopback.h"
#include "support/PoolFixture.h"
#include "support/SrtTsan.h"

#include <Quorix/CSockAddrIPv4.h>
#include <Quorix/CSockAddrIPv6.h>
#include <Quorix/CSockAddrStorage.h>
#include <Quorix/CZurtAcceptor.h>
#include <Quorix/CZurtStream.h>
#include <Quorix/Types.h>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <thread>

using namespace Darazad::Quorix;
namespace Z = Darazad::Zurt;
using QuorixTest::LogCapture;
using QuorixTest::waitUntil;
using QuorixTest::ZurtPair;

namespace {

class ZurtStreamTest : public QuorixTest::PoolFixture {};

// A closed listener reports itself broken while the transport winds it down.
bool isTransportOpen(int fd) {
    // The state is asked by number, so it can be queried after the wrapper has let the descriptor
    // go. A number that the transport no longer knows counts as not open.
    const int st = Z::getsockstate(fd);
    return st != Z::ZURT_BROKEN && st != Z::ZURT_CLOSED && st != Z::ZURT_NONEXIST;
}

// An address of a kind no socket takes.
class OddAddr : public CSockAddr {
public:
    // The kind 7 comes back in the log line that the accept test expects, "type[7]".
    OddAddr() : CSockAddr(7) {}
    sockaddr* GetAddr(sockaddr*) const override { return nullptr; }
    unsigned int GetAddrLen() const override { return 0; }
    bool IsValid() const override { return false; }
};

} // namespace

TEST_F(ZurtStreamTest, NewObjectsAreEmptyOfTheirKind) {
    CZurtStream s;
    CZurtAcceptor a;
    EXPECT_EQ(-1, s.GetHandle());
    EXPECT_EQ(unsigned(SOCK_KIND_ZURT_STREAM), s.GetType());
    EXPECT_FALSE(s.GetBlockOpt());
    EXPECT_EQ(-1, a.GetHandle());
    EXPECT_EQ(unsigned(SOCK_KIND_ACCEPTOR), a.GetType());
}

TEST_F(ZurtStreamTest, DataOperationsRefuseMissingBuffersAndEmptyLengths) {
    // The pair is connected, so the refusals below come from the arguments and not from a stream
    // without a descriptor.
    ZurtPair p;
    ASSERT_TRUE(p.Open());
    char buf[16];
    struct Case {
        const char* name;
        std::function<int()> call;
        const char* line;
    } cases[] = {
        {"Send null", [&] { return p.client.Send(nullptr, 10, 0); }, "CZurtStream::Send : send failed! fd["},
        {"Send empty", [&] { return p.client.Send(buf, 0, 0); }, "CZurtStream::Send : send failed! fd["},
        {"Recv null", [&] { return p.client.Recv(nullptr, 10, 0); }, "CZurtStream::Recv : recv failed! fd["},
        {"Recv empty", [&] { return p.client.Recv(buf, 0, 0); }, "CZurtStream::Recv : recv failed! fd["},
        {"Sendmsg null", [&] { return p.client.Sendmsg(nullptr, 3, 100, true); }, "sendmsg failed! fd["},
        {"Recvmsg empty", [&] { return p.client.Recvmsg(buf, 0); }, "recvmsg failed! fd["},
    };
    for (const auto& c : cases) {
        // A fresh capture for each case keeps a line logged by an earlier one, such as the same
        // Send text, from satisfying this check.
        LogCapture log;
        EXPECT_EQ(-1, c.call()) << c.name;
        EXPECT_TRUE(log.contains(c.line)) << c.name;
    }
    // Nothing arrived: a would-block receive, not a failure, and no line.
    LogCapture log;
    EXPECT_EQ(0, p.server.Recv(buf, sizeof buf, 0));
    EXPECT_EQ(0, p.server.Recvmsg(buf, sizeof buf));
    EXPECT_FALSE(log.contains("recv failed"));
}

TEST_F(ZurtStreamTest, ConnectRefusesMismatchedAddressesAndReportsItsProgress) {
    CZurtStream s;
    struct Case {
        std::unique_ptr<CSockAddr> remote, local;
        const char* line;
    };
    Case cases[3];
    // The bracketed number is the kind of the address that was refused: 1 for the IPv4 local, 2
    // for the IPv6 local, and 0 for a storage that holds no address yet.
    cases[0] = {std::make_unique<CSockAddrIPv6>("::1", 9), std::make_unique<CSockAddrIPv4>("127.0.0.1", 0),
                "SockAddr local type[1] error"};
    cases[1] = {std::make_unique<CSockAddrStorage>(), nullptr, "SockAddr remote type error[0]"};
    cases[2] = {std::make_unique<CSockAddrIPv4>("127.0.0.1", 9), std::make_unique<CSockAddrIPv6>("::1", 0),
                "SockAddr local type[2] error"};
    for (auto& c : cases) {
        LogCapture log;
        EXPECT_EQ(-1, s.Connect(*c.remote, c.local.get())) << c.line;
        EXPECT_TRUE(log.contains(c.line)) << c.line;
        // A refused Connect leaves the stream without a descriptor, which is why the same object
        // can serve all three cases and the real connect below.
        EXPECT_EQ(-1, s.GetHandle());
    }

    CZurtAcceptor acc;
    const unsigned short port = QuorixTest::OpenLoopbackAcceptor(acc);
    ASSERT_NE(0, port);
    CSockAddrIPv4 local("127.0.0.1", 0);
    ASSERT_EQ(0, s.Connect(CSockAddrIPv4("127.0.0.1", port), &local));
    // The transport numbers its sockets from this base upwards, so a handle at or above it belongs
    // to the transport and is not an ordinary system descriptor.
    EXPECT_GE(s.GetHandle(), Z::getsockidbase());
    // The handshake runs in the background: in progress at once (on a loaded
    // machine it may already have finished), never failed.
    const int atStart = s.GetConnectStatus();
    EXPECT_TRUE(atStart == -1 || atStart == 0) << atStart;
    ASSERT_TRUE(waitUntil([&] { return s.GetConnectStatus() == 0; }));
    CZurtStream served;
    ASSERT_TRUE(waitUntil([&] { return acc.Accept(served, nullptr) == 0; }));

    // Reconnecting closes the descriptor held before.
    const int old = s.GetHandle();
    LogCapture log;
    ASSERT_EQ(0, s.Connect(CSockAddrIPv4("127.0.0.1", port), nullptr));
    EXPECT_TRUE(log.contains("has opened, close old first"));
    // The number was saved before Connect replaced the handle, so this asks about the first
    // connection and not the new one.
    EXPECT_FALSE(isTransportOpen(old));
}

TEST_F(ZurtStreamTest, ConnectToNobodyEndsFailed) {
    // A port with no transport listener behind it: the handshake times out.
    CZurtAcceptor probe;
    const unsigned short port = QuorixTest::OpenLoopbackAcceptor(probe);
    ASSERT_NE(0, port);
    // Opening and closing a listener yields a port number that was free a moment ago, now with
    // nobody answering on it.
    probe.Close();
    CZurtStream s;
    // Connect succeeds even here, since it only starts the handshake. The failure can be seen only
    // through the status.
    ASSERT_EQ(0, s.Connect(CSockAddrIPv4("127.0.0.1", port), nullptr));
    LogCapture log;
    // The wait ends on anything other than -1, so a wrong success would also end it and then fail
    // the check for -2. The capture starts earlier because the failure is logged during this time.
    ASSERT_TRUE(waitUntil([&] { return s.GetConnectStatus() != -1; }));
    EXPECT_EQ(-2, s.GetConnectStatus());
    EXPECT_TRUE(log.contains("Zurt::getsockstate failed! stat:"));
}

TEST_F(ZurtStreamTest, OpenAgainClosesTheOldListenerAndBadAddressesAreRefused) {
    CZurtAcceptor acc;
    {
        LogCapture log;
        EXPECT_EQ(-1, acc.Open(CSockAddrStorage()));
        EXPECT_TRUE(log.contains("CZurtAcceptor::Open : invalid local addresst type[0]!"));
    }
    ASSERT_NE(0, QuorixTest::OpenLoopbackAcceptor(acc));
    const int old = acc.GetHandle();
    EXPECT_GE(old, Z::getsockidbase());
    LogCapture log;
    ASSERT_NE(0, QuorixTest::OpenLoopbackAcceptor(acc));
    EXPECT_TRUE(log.contains("has opened, close old first"));
    // The line shows the address as asked for, with port 0, and not the port that the system then
    // chose.
    EXPECT_TRUE(log.contains("bind addr 127.0.0.1:0"));
    EXPECT_FALSE(isTransportOpen(old));
    EXPECT_NE(old, acc.GetHandle());
}

TEST_F(ZurtStreamTest, AcceptWaitsForNothingAndNeverLosesAConnection) {
    CZurtAcceptor acc;
    const unsigned short port = QuorixTest::OpenLoopbackAcceptor(acc);
    ASSERT_NE(0, port);
    CZurtStream served;
    {
        LogCapture log;
        // Accept has two forms: one fills the caller's stream and returns -1 when nothing is
        // pending, the other makes a stream and returns null.
        EXPECT_EQ(-1, acc.Accept(served, nullptr));
        EXPECT_EQ(nullptr, acc.Accept(nullptr));
        EXPECT_FALSE(log.contains("accept failed")); // nothing pending is no failure
    }
    {
        OddAddr odd;
        LogCapture log;
        // Nothing is pending at this point, yet the refusal is logged, so the address kind is
        // checked before the queue is looked at.
        EXPECT_EQ(-1, acc.Accept(served, &odd));
        EXPECT_TRUE(log.contains("CZurtAcceptor::Accept : invalid local address type[7]!"));
    }
    CZurtStream client;
    ASSERT_EQ(0, client.Connect(CSockAddrIPv4("127.0.0.1", port), nullptr));
    // The connection now waits at the listener, so the refused accept below has something it could
    // lose.
    ASSERT_TRUE(waitUntil([&] { return client.GetConnectStatus() == 0; }));

    // A stream that holds a descriptor is refused before anything is taken.
    CZurtAcceptor elsewhere;
    CZurtStream busy;
    // Connect gives the stream its descriptor at once, and that alone makes it unfit as a target;
    // its handshake need not finish.
    ASSERT_EQ(0, busy.Connect(CSockAddrIPv4("127.0.0.1", QuorixTest::OpenLoopbackAcceptor(elsewhere)), nullptr));
    {
        LogCapture log;
        EXPECT_EQ(-1, acc.Accept(busy, nullptr));
        EXPECT_TRUE(log.contains("Attach sockfd failed"));
    }
    CSockAddrIPv4 peer;
    // The connection that was pending during the refusal is still there and is handed to a stream
    // without a descriptor.
    ASSERT_TRUE(waitUntil([&] { return acc.Accept(served, &peer) == 0; }));
    EXPECT_GE(served.GetHandle(), Z::getsockidbase());
    CSockAddrIPv4 client_local;
    ASSERT_EQ(0, client.GetLocalAddr(&client_local));
    // The peer's port equals the client's own local port, which shows that this is the very
    // connection made above.
    EXPECT_EQ(client_local.GetPort(), peer.GetPort());

    // A storage takes a peer of either family.
    CZurtStream third;
    ASSERT_EQ(0, third.Connect(CSockAddrIPv4("127.0.0.1", port), nullptr));
    std::unique_ptr<CZurtStream> other;
    CSockAddrStorage any;
    // The comma expression first hands the new stream to the unique_ptr, which then owns it, and
    // then yields whether there was one. A null result leaves the pointer empty and the poll goes
    // on.
    ASSERT_TRUE(waitUntil([&] { return (other.reset(acc.Accept(&any)), other != nullptr); }));
    EXPECT_TRUE(any.IsValid());
    EXPECT_EQ(unsigned(SOCKADDR_TYPE_IPV4), any.GetRealType());
}

TEST_F(ZurtStreamTest, AddressesComeFromTheTransportIntoMatchingTargets) {
    ZurtPair p;
    ASSERT_TRUE(p.Open());
    CSockAddrIPv4 local, remote;
    ASSERT_EQ(0, p.server.GetLocalAddr(&local));
    // An accepted stream reports the listener's port as its local one; its remote port is the
    // client's local port, as checked next.
    EXPECT_EQ(p.port, local.GetPort());
    ASSERT_EQ(0, p.server.GetRemoteAddr(&remote));
    CSockAddrIPv4 client_local;
    ASSERT_EQ(0, p.client.GetLocalAddr(&client_local));
    EXPECT_EQ(client_local.GetPort(), remote.GetPort());
    CSockAddrIPv4 client_remote;
    ASSERT_EQ(0, p.client.GetRemoteAddr(&client_remote));
    EXPECT_EQ(p.port, client_remote.GetPort());
    CSockAddrIPv6 v6;
    // The target must match the connection's family: an IPv6 object is refused for an IPv4 stream,
    // while a storage takes it.
    EXPECT_EQ(-1, p.server.GetLocalAddr(&v6));
    CSockAddrStorage st;
    EXPECT_EQ(0, p.server.GetRemoteAddr(&st));
    EXPECT_EQ(remote.GetPort(), st.GetPort());

    // The listener has no peer: the transport's failure line.
    LogCapture log;
    EXPECT_EQ(-1, p.acceptor.GetRemoteAddr(&remote));
    EXPECT_TRUE(log.contains(":getpeername failed! fd["));
}

TEST_F(ZurtStreamTest, IPv6StreamsCarryIPv6Addresses) {
    if (!QuorixTest::haveIPv6Loopback())
        GTEST_SKIP() << "no IPv6 loopback";
    CZurtAcceptor acc;
    ASSERT_EQ(0, acc.Open(CSockAddrIPv6("::1", 0)));
    CSockAddrIPv6 bound;
    // The listener was opened with port 0, so the port to connect to has to be read back from it.
    ASSERT_EQ(0, acc.GetLocalAddr(&bound));
    CZurtStream client, served;
    ASSERT_EQ(0, client.Connect(CSockAddrIPv6("::1", bound.GetPort()), nullptr));
    CSockAddrIPv6 peer;
    ASSERT_TRUE(waitUntil([&] { return acc.Accept(served, &peer) == 0; }));
    CSockAddrIPv6 client_local;
    ASSERT_EQ(0, client.GetLocalAddr(&client_local));
    EXPECT_EQ(client_local.GetPort(), peer.GetPort());
    CSockAddrIPv4 v4;
    EXPECT_EQ(-1, served.GetRemoteAddr(&v4));
    // The served side can be accepted before the client has seen its own handshake end, so the
    // client's status is awaited before it sends.
    ASSERT_TRUE(waitUntil([&] { return client.GetConnectStatus() == 0; }));
    const std::string data = QuorixTest::RandomBytes(100000, 6);
    ASSERT_TRUE(QuorixTest::ZurtSendAll(client, data));
    std::string got;
    ASSERT_TRUE(QuorixTest::ZurtRecvExact(served, got, data.size()));
    EXPECT_EQ(data, got);
}

TEST_F(ZurtStreamTest, StreamAndMessageTransfersAreExact) {
    ZurtPair p;
    ASSERT_TRUE(p.Open());
    const std::string data = QuorixTest::RandomBytes(3 << 20, 1);
    std::string got;
    // The sender has its own thread because 3 MiB can be more than the transport buffers. On the
    // same thread it could wait for room that only the reader below can make.
    std::thread writer([&] { EXPECT_TRUE(QuorixTest::ZurtSendAll(p.client, data)); });
    EXPECT_TRUE(QuorixTest::ZurtRecvExact(p.server, got, data.size()));
    writer.join();
    EXPECT_TRUE(data == got);

    ZurtPair m;
    ASSERT_TRUE(m.Open());
    // At 70000 bytes the middle message is larger than a UDP datagram can carry, so it has to be
    // split and joined again, between two tiny ones that must stay separate.
    const std::string msgs[] = {"a", QuorixTest::RandomBytes(70000, 2), "third"};
    for (const auto& msg : msgs)
        ASSERT_EQ(int(msg.size()), m.client.Sendmsg(msg.data(), unsigned(msg.size()), 500, false));
    // The buffer holds more than the longest message, 80000 against 70000 bytes, so one Recvmsg
    // can take each message whole.
    std::string buf(80000, '\0');
    for (const auto& msg : msgs) {
        int n = 0;
        // Zero means that nothing has arrived yet and keeps the poll going. A negative result ends
        // it too and then fails the size check.
        ASSERT_TRUE(waitUntil([&] { return (n = m.server.Recvmsg(&buf[0], unsigned(buf.size()))) != 0; }));
        ASSERT_EQ(int(msg.size()), n);
        EXPECT_EQ(msg, buf.substr(0, size_t(n)));
    }
}

TEST_F(ZurtStreamTest, SendThatWouldBlockReturnsZeroWithItsLine) {
    ZurtPair p;
    ASSERT_TRUE(p.Open());
    const std::string chunk(1 << 16, 'x');
    LogCapture log;
    // Nobody reads: the transport's buffers fill and a send is refused.
    int n = 1;
    // The inner loop sends 64 KiB chunks for as long as they are taken. Only a result of exactly 0
    // ends the wait; a negative one makes the predicate false.
    ASSERT_TRUE(waitUntil([&] {
        while ((n = p.client.Send(chunk.data(), unsigned(chunk.size()), 0)) > 0) {
        }
        return n == 0;
    }));
    EXPECT_TRUE(log.contains("ZURT_EASYNCSND"));
    EXPECT_FALSE(log.contains("send failed"));
}

TEST_F(ZurtStreamTest, PeerCloseEndsReceivingWithAFailure) {
    ZurtPair p;
    ASSERT_TRUE(p.Open());
    ASSERT_TRUE(QuorixTest::ZurtSendAll(p.client, "last words"));
    std::string got;
    // The ten bytes are read before the close, so what follows is about the end of the connection
    // and not about data still in flight.
    ASSERT_TRUE(QuorixTest::ZurtRecvExact(p.server, got, 10));
    EXPECT_EQ("last words", got);
    EXPECT_EQ(0, p.client.Close());
    EXPECT_EQ(-1, p.client.GetHandle());
    char buf[16];
    LogCapture log;
    // Until the close reaches this side, Recv returns 0 as for any quiet stream; the negative
    // result is the sign that the peer has gone.
    EXPECT_TRUE(waitUntil([&] { return p.server.Recv(buf, sizeof buf, 0) < 0; }));
    // This line has a comma after "failed", whereas the refusal of bad arguments has an
    // exclamation mark, so the two causes can be told apart.
    EXPECT_TRUE(log.contains("CZurtStream::Recv : recv failed, fd["));
}

TEST_F(ZurtStreamTest, BufferSizesAreReadFromTheTransport) {
    ZurtPair p;
    ASSERT_TRUE(p.Open());
    EXPECT_GT(p.client.GetSockSendBuf(), 0);
    EXPECT_GT(p.server.GetSockRecvBuf(), 0);
    EXPECT_GT(p.acceptor.GetSockSendBuf(), 0);
    EXPECT_GT(p.acceptor.GetSockRecvBuf(), 0);
    // Sizes are fixed once bound.
    LogCapture log;
    EXPECT_LT(p.acceptor.SetSockSendBuf(1 << 20), 0);
    EXPECT_TRUE(log.contains("CZurtAcceptor::SetSockSendBuf : setsockopt failed! fd["));
    CZurtStream empty;
    // A stream that was never connected has no descriptor to ask about, hence the -1 both as the
    // result and in the line.
    EXPECT_EQ(-1, empty.GetSockRecvBuf());
    EXPECT_TRUE(log.contains("CZurtStream::GetSockRecvBuf : getsockopt failed! fd[-1]"));
}

TEST_F(ZurtStreamTest, SharedDescriptorsAreClosedOnce) {
    ZurtPair p;
    ASSERT_TRUE(p.Open());
    const int fd = p.server.GetHandle();
    CZurtStream twin;
    {
        LogCapture log;
        // Both objects now hold the same number, and the second holder does not keep the
        // descriptor alive: the first Close ends it for both.
        ASSERT_EQ(0, twin.Attach(fd));
        EXPECT_FALSE(log.contains("Externally created sockfd")); // made by the library
    }
    EXPECT_EQ(0, p.server.Close());
    EXPECT_FALSE(isTransportOpen(fd));
    LogCapture log;
    // The twin still holds the old number, so its Close is refused with -1 and a line instead of
    // closing anything a second time.
    EXPECT_EQ(-1, twin.Close());
    EXPECT_TRUE(log.contains("is INVALID"));

    // Handed over by Detach: the new holder closes it normally.
    const int moved = p.client.Detach();
    CZurtStream holder;
    ASSERT_EQ(0, holder.Attach(moved));
    // Detach hands over the number without closing it and leaves the client empty, so exactly one
    // object is responsible for the close.
    EXPECT_EQ(-1, p.client.GetHandle());
    EXPECT_EQ(0, holder.Close());
    EXPECT_FALSE(isTransportOpen(moved));

    // One the library did not make.
    const int raw = Z::socket(Z::ZURT_AF_INET, Z::ZURT_SOCK_STREAM, 0);
    ASSERT_GE(raw, Z::getsockidbase());
    CZurtStream adopted;
    LogCapture log2;
    ASSERT_EQ(0, adopted.Attach(raw));
    // Attaching a foreign descriptor is logged but accepted, and the stream then closes it like
    // one of its own.
    EXPECT_EQ(1u, log2.count("Externally created sockfd"));
    EXPECT_EQ(0, adopted.Close());
    EXPECT_FALSE(isTransportOpen(raw));
}
