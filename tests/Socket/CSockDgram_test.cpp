// Datagram sockets, on loopback only. Multicast stays on this host: the IPv4
// tests use 224.0.0.1, the all-hosts group that every interface has joined
// already, so that a membership on the default interface sends no report
// off the machine; the IPv6 tests use interface-local groups (ff01::), which
// are never reported and never leave the host. Group datagrams are sent
// through the loopback interface only.
//
// Opening, binding, remotes and group membership on open.

#include "support/DgramTestKit.h"

using namespace Darazad::Quorix;
using namespace QuorixTest::Dgram;
using QuorixTest::LogCapture;

// With no address there is nothing to bind: the socket is IPv4 and its own address still reads as
// zero with port 0. Asking for reuse as well is refused before any socket is made, which the
// handle of -1 after the failure shows.
TEST(CSockDgramOpen, NullAddressGivesAnUnboundIPv4SocketAndReuseNeedsAnAddress) {
    CSockDgram s;
    EXPECT_EQ(static_cast<unsigned int>(SOCK_KIND_DGRAM), s.GetType());
    ASSERT_EQ(0, s.Open(nullptr));
    const int fd = s.GetHandle();
    EXPECT_EQ(AF_INET, intOption(fd, SOL_SOCKET, SO_DOMAIN));
    EXPECT_EQ(SOCK_DGRAM, intOption(fd, SOL_SOCKET, SO_TYPE));
    EXPECT_TRUE(QuorixTest::isCloseOnExec(fd));
    EXPECT_TRUE(QuorixTest::isNonBlocking(fd));
    EXPECT_EQ("0.0.0.0 0", localOf(s));

    CSockDgram t;
    LogCapture log;
    EXPECT_EQ(-1, t.Open(nullptr, true));
    EXPECT_TRUE(log.contains(format("this:%p %s : open failed!Invalid parameter: reuseaddr:%d, addr:%p ", &t,
                                    "Darazad::Quorix::CSockDgram::Open", 1, nullptr)));
    EXPECT_EQ(-1, t.GetHandle());
}

// Port 0 lets the kernel pick a free port, so the expected local text is put together from the
// port the socket really got. The storage rows prove that the family is taken from the address
// held, not from the class that holds it.
TEST(CSockDgramOpen, EveryAddressKindOpensASocketOfItsFamily) {
    struct Case {
        const char* name;
        std::function<CSockAddr*()> make;
        int domain;
        const char* local;
    } cases[] = {
        {"IPv4", [] { return new CSockAddrIPv4("127.0.0.1", 0); }, AF_INET, "127.0.0.1"},
        {"IPv6", [] { return new CSockAddrIPv6("::1", 0); }, AF_INET6, "::1"},
        {"storage IPv4", [] { return new CSockAddrStorage("127.0.0.1", 0); }, AF_INET, "127.0.0.1"},
        {"storage IPv6", [] { return new CSockAddrStorage("::1", 0); }, AF_INET6, "::1"},
    };
    for (const auto& c : cases) {
        if (c.domain == AF_INET6 && !QuorixTest::haveIPv6Loopback())
            continue;
        std::unique_ptr<CSockAddr> addr(c.make());
        // For the IPv4 rows the flag must make no difference: the same socket has to come out with
        // either value.
        for (bool v6only : {true, false}) {
            CSockDgram s;
            ASSERT_EQ(0, s.Open(addr.get(), false, v6only)) << c.name;
            const int fd = s.GetHandle();
            EXPECT_EQ(c.domain, intOption(fd, SOL_SOCKET, SO_DOMAIN)) << c.name;
            EXPECT_TRUE(QuorixTest::isCloseOnExec(fd)) << c.name;
            EXPECT_TRUE(QuorixTest::isNonBlocking(fd)) << c.name;
            const unsigned short port = QuorixTest::boundPort(s);
            EXPECT_NE(0, port) << c.name;
            EXPECT_EQ(std::string(c.local) + " " + std::to_string(port), localOf(s)) << c.name;
        }
    }
    if (!QuorixTest::haveIPv6Loopback())
        return;
    // Bound to the wildcard (a specific IPv6 address is IPv6 only anyway).
    CSockAddrIPv6 wildcard("::", 0);
    for (bool v6only : {true, false}) {
        CSockDgram s;
        ASSERT_EQ(0, s.Open(&wildcard, false, v6only));
        EXPECT_EQ(v6only ? 1 : 0, intOption(s.GetHandle(), IPPROTO_IPV6, IPV6_V6ONLY));
    }
    // Leaving the third argument out has to give the same result as passing true, so a wildcard
    // IPv6 socket takes no IPv4 traffic unless the caller asks for it.
    CSockDgram s;
    ASSERT_EQ(0, s.Open(&wildcard));
    EXPECT_EQ(1, intOption(s.GetHandle(), IPPROTO_IPV6, IPV6_V6ONLY));
}

TEST(CSockDgramOpen, SecondOpenClosesTheOldSocketAndForgetsItsRemote) {
    Endpoint peer;
    ASSERT_TRUE(peer.Open("127.0.0.1"));
    CSockDgram s;
    ASSERT_EQ(0, s.Open(nullptr));
    const int first = s.GetHandle();
    // A unicast remote is connected to, so the first socket has both a kernel peer and a
    // remembered remote. Both must be gone after the second Open.
    ASSERT_EQ(0, s.SetRemote(peer.Addr().get()));

    LogCapture log;
    ASSERT_EQ(0, s.Open(nullptr));
    EXPECT_TRUE(log.contains(format("this:%p %s : socket fd[%d] has opened, close old first", &s,
                                    "Darazad::Quorix::CSockDgram::Open", first)));
    // The kernel hands out the lowest free descriptor, so the new socket may get the old number
    // again. Only when the numbers differ can the old one be tested for being closed.
    EXPECT_TRUE(s.GetHandle() == first || !QuorixTest::isOpen(first));
    EXPECT_FALSE(isConnected(s.GetHandle()));
    // A null address makes Send fall back on the remembered remote. After the reopen there is
    // none, so the call fails instead of sending to the peer of the old socket.
    EXPECT_EQ(-1, s.Send("x", 1, nullptr));
    EXPECT_TRUE(log.contains("send to failed! remote is null"));
}

// Linux lets two datagram sockets bind the same address and port only if both have SO_REUSEADDR
// set. One that does not ask is turned away, however many sharers there are already.
TEST(CSockDgramOpen, PortIsSharedOnlyWhenEverySocketAsksForReuse) {
    Endpoint first;
    ASSERT_TRUE(first.Open("127.0.0.1"));
    // The first open serves to find a free port. Opening the same object again closes that socket
    // before the bind, so its own earlier binding, made without reuse, does not stand in the way.
    CSockAddrIPv4 shared("127.0.0.1", first.port);
    ASSERT_EQ(0, first.sock.Open(&shared, true)); // again, now with reuse
    EXPECT_EQ(1, intOption(first.fd(), SOL_SOCKET, SO_REUSEADDR));

    CSockDgram second;
    EXPECT_EQ(0, second.Open(&shared, true));
    CSockDgram third;
    LogCapture log;
    EXPECT_EQ(-1, third.Open(&shared));
    // The handle is read after the failed Open, so the line matches only if the object still
    // reports the descriptor named in the message.
    EXPECT_TRUE(log.contains(format("bind failed! port[%d], fd[%d], error:%d, %s", first.port, third.GetHandle(),
                                    EADDRINUSE, strerror(EADDRINUSE))));
    // A port of 0 asks for no reuse.
    CSockDgram any;
    CSockAddrIPv4 anyPort("127.0.0.1", 0);
    // The kernel picks an unused port here, so there is nothing to share, and the option must stay
    // off although reuse was asked for.
    ASSERT_EQ(0, any.Open(&anyPort, true));
    EXPECT_EQ(0, intOption(any.GetHandle(), SOL_SOCKET, SO_REUSEADDR));
}

TEST(CSockDgramOpen, BindTextLongerThan63CharactersIsRefusedRatherThanCut) {
    // Numeric host names that the resolver reads without asking anyone.
    const std::string fits = "0x7f.0x0.0x0.0x" + std::string(47, '0') + "1"; // 127.0.0.1
    const std::string longer = fits + "0";                                     // 127.0.0.16
    ASSERT_EQ(63u, fits.size());
    // The long text is resolved here on its own to show that it is a good address. Its length is
    // then the one reason left for Open to refuse it.
    CSockAddrStorage tooLong(longer.c_str(), 0);
    ASSERT_EQ(static_cast<unsigned int>(SOCKADDR_TYPE_IPV4), tooLong.GetInputType());
    CSockAddrIPv4 real;
    ASSERT_TRUE(tooLong.GetRealSockAddr(&real));
    ASSERT_EQ(0x7f000010u, real.GetIp());
    ASSERT_EQ(0x7f000001u, CSockAddrIPv4(fits.c_str(), 0).GetIp()); // what the cut text would bind

    // This text has 69 characters: 30 for the six groups, 15 for the dotted part, 11 for the zone,
    // 2 brackets and 11 for the port. The address and zone alone would fit, with 56.
    const std::string v6 = "[fd00:0000:0000:0000:0000:ffff:255.255.255.255%0000000001]:0000000000";
    CSockAddrStorage tooLong6(v6.c_str(), 0);
    ASSERT_EQ(static_cast<unsigned int>(SOCKADDR_TYPE_IPV6), tooLong6.GetInputType());

    for (const CSockAddrStorage* addr : {&tooLong, &tooLong6}) {
        CSockDgram s;
        LogCapture log;
        EXPECT_EQ(-1, s.Open(addr));
        EXPECT_TRUE(log.contains("open failed! address text longer than 63 characters")) << describe(*addr);
        EXPECT_EQ(0, QuorixTest::boundPort(s)) << describe(*addr); // nothing was bound
    }

    // The limit is inclusive: exactly 63 characters still bind. The first nine characters of the
    // local text are compared because the port after them is the kernel's choice.
    CSockAddrStorage atLimit(fits.c_str(), 0);
    CSockDgram s;
    ASSERT_EQ(0, s.Open(&atLimit));
    EXPECT_EQ("127.0.0.1", localOf(s).substr(0, 9));
}

TEST(CSockDgramOpen, AddressWithoutTextFailsAfterTheSocketIsMade) {
    CSockAddrStorage none; // no family: an IPv6 socket, then no text to bind
    CSockDgram s;
    LogCapture log;
    EXPECT_EQ(-1, s.Open(&none));
    EXPECT_TRUE(log.contains("SetIp failed, fd["));
    ASSERT_NE(-1, s.GetHandle()); // left for the next Open or the destructor
    EXPECT_EQ(AF_INET6, intOption(s.GetHandle(), SOL_SOCKET, SO_DOMAIN));
}

TEST(CSockDgramRemote, BroadcastIsTheLimitedAddressOrABroadcastOfThisHost) {
    const std::set<in_addr_t> own = ownBroadcasts();
    struct Case {
        const char* ip;
        bool broadcast;
    } cases[] = {
        {"255.255.255.255", true}, {"10.0.0.15", false}, {"10.0.0.14", false},  {"192.168.1.31", false},
        {"127.0.0.15", false},     {"0.0.0.0", false},   {"224.0.0.1", false},
    };
    for (const auto& c : cases) {
        in_addr addr{};
        ASSERT_EQ(1, inet_pton(AF_INET, c.ip, &addr));
        // A host may happen to own one of the unicast examples as its broadcast.
        EXPECT_EQ(c.broadcast || own.count(addr.s_addr) != 0, Darazad::Platform::IsBroadcastAddress(addr)) << c.ip;
    }
    for (in_addr_t b : own)
        EXPECT_TRUE(Darazad::Platform::IsBroadcastAddress(in_addr{b})) << dotted(b);
}

// SetRemote has three outcomes: a broadcast address turns SO_BROADCAST on and stays unconnected, a
// unicast address is connected to, and a group gets neither. Connecting a datagram socket only
// records the peer, so nothing has to listen at the remote.
TEST(CSockDgramRemote, BroadcastAndGroupRemotesAreNotConnectedTo) {
    std::vector<std::pair<std::string, bool>> cases = {
        {"255.255.255.255", true}, // broadcast
        {"127.0.0.15", false},     // unicast, connected
        {"127.1.2.255", false},
        {"224.0.0.1", false}, // a group: neither
    };
    const std::set<in_addr_t> own = ownBroadcasts();
    // The broadcast address of a real interface has to be looked up at run time. Without one, the
    // limited broadcast address is the only broadcast case tested.
    if (!own.empty())
        cases.emplace_back(dotted(*own.begin()), true);
    else
        std::printf("note: no interface of this host has a broadcast address\n");
    for (const auto& c : cases) {
        const std::string& ip = c.first;
        const bool broadcast = c.second;
        const bool group = ip == "224.0.0.1";
        CSockDgram s;
        ASSERT_EQ(0, s.Open(nullptr));
        CSockAddrIPv4 remote(ip.c_str(), 9);
        ASSERT_EQ(0, s.SetRemote(&remote)) << ip;
        EXPECT_EQ(broadcast ? 1 : 0, intOption(s.GetHandle(), SOL_SOCKET, SO_BROADCAST)) << ip;
        EXPECT_EQ(!broadcast && !group, isConnected(s.GetHandle())) << ip;
        if (broadcast || group) {
            // Nothing is sent: an unconnected socket has no peer for WriteV.
            iovec part = {const_cast<char*>("b"), 1};
            LogCapture log;
            EXPECT_EQ(-1, s.WriteV(&part, 1)) << ip;
            EXPECT_TRUE(log.contains(format("send failed! fd[%d] error:%d, %s", s.GetHandle(), EDESTADDRREQ,
                                            strerror(EDESTADDRREQ))))
                << ip;
        }
    }
    if (QuorixTest::haveIPv6Loopback()) {
        CSockDgram s;
        CSockAddrIPv6 local("::1", 0);
        ASSERT_EQ(0, s.Open(&local));
        CSockAddrIPv6 group("ff01::1", 9);
        ASSERT_EQ(0, s.SetRemote(&group));
        EXPECT_FALSE(isConnected(s.GetHandle()));
    }
}

// An IPv6-only socket cannot take an IPv4 peer, so the connect fails with EAFNOSUPPORT without any
// traffic. The descriptor is saved beforehand because the object reports -1 afterwards, and the
// last check needs the number to prove that it was closed and not just forgotten.
TEST(CSockDgramRemote, FailedConnectClosesTheSocket) {
    if (!QuorixTest::haveIPv6Loopback())
        GTEST_SKIP() << "no IPv6 loopback";
    CSockDgram s;
    CSockAddrIPv6 local("::1", 0);
    ASSERT_EQ(0, s.Open(&local)); // IPv6 only: an IPv4 peer cannot be connected to
    const int fd = s.GetHandle();
    CSockAddrIPv4 remote("127.0.0.1", 9);
    LogCapture log;
    EXPECT_EQ(-1, s.SetRemote(&remote));
    EXPECT_TRUE(log.contains(format("this:%p %s : connect faield! fd[%d], error:%d, %s", &s,
                                    "Darazad::Quorix::CSockDgram::SetRemote", fd, EAFNOSUPPORT,
                                    strerror(EAFNOSUPPORT))));
    EXPECT_EQ(-1, s.GetHandle());
    EXPECT_FALSE(QuorixTest::isOpen(fd));
}

// The object binds the wildcard of the group's family, while the group itself becomes a
// membership. That it joined exactly once shows at the end: the first leave succeeds and the
// second finds no membership left.
TEST(CSockDgramMulticast, OpenOnAGroupBindsTheWildcardAndJoinsOnce) {
    struct Case {
        const char* group;
        const char* wildcard;
        int level, loop, ttl;
    } cases[] = {
        {"224.0.0.1", "0.0.0.0", IPPROTO_IP, IP_MULTICAST_LOOP, IP_MULTICAST_TTL},
        {"ff01::5151", "::", IPPROTO_IPV6, IPV6_MULTICAST_LOOP, IPV6_MULTICAST_HOPS},
    };
    for (const auto& c : cases) {
        const bool v6 = strchr(c.group, ':') != nullptr;
        if (v6 && !QuorixTest::haveIPv6Loopback())
            continue;
        std::unique_ptr<CSockAddr> group = addressOf(c.group, 0);
        CSockDgram r;
        if (!openOnGroup(r, *group))
            GTEST_SKIP() << kNoGroupMembership;
        const int fd = r.GetHandle();
        const unsigned short port = QuorixTest::boundPort(r);
        EXPECT_NE(0, port) << c.group;
        EXPECT_EQ(std::string(c.wildcard) + " " + std::to_string(port), localOf(r)) << c.group;

        // Loopback and time-to-live are settings of this, the sending, socket.
        EXPECT_EQ(0, r.SetMulticastLoop(false)) << c.group;
        EXPECT_EQ(0, intOption(fd, c.level, c.loop)) << c.group;
        EXPECT_EQ(0, r.SetMulticastLoop(true)) << c.group;
        EXPECT_EQ(1, intOption(fd, c.level, c.loop)) << c.group;
        // The default is 1, so reading back 7 proves that the call took effect. The value has a
        // range of one byte, hence the mask.
        EXPECT_EQ(0, r.SetMulticastTTL(7)) << c.group;
        EXPECT_EQ(7, intOption(fd, c.level, c.ttl) & 0xFF) << c.group;

        EXPECT_EQ(0, leaveGroup(fd, *group)) << c.group;
        EXPECT_EQ(-1, leaveGroup(fd, *group)) << c.group;
        EXPECT_EQ(EADDRNOTAVAIL, errno) << c.group;
    }
}

TEST(CSockDgramMulticast, IPv6GroupDatagramsOverLoopback) {
    if (!QuorixTest::haveIPv6Loopback() || !loopbackMulticast(AF_INET6))
        GTEST_SKIP() << "IPv6 multicast cannot be sent through the loopback interface here "
                        "(it has no multicast route)";
    CSockAddrIPv6 group("ff01::5152", 0);
    CSockDgram r;
    if (!openOnGroup(r, group))
        GTEST_SKIP() << kNoGroupMembership;
    const int fd = r.GetHandle();
    // The default interface of the join may be another one; the loopback
    // interface is joined as well so that the datagrams below reach it.
    const unsigned int lo = if_nametoindex("lo");
    ipv6_mreq req{};
    inet_pton(AF_INET6, "ff01::5152", &req.ipv6mr_multiaddr);
    req.ipv6mr_interface = lo;
    // Membership is held per interface. EADDRINUSE means that the join made by Open already chose
    // the loopback interface, which serves just as well; any other error fails the test.
    if (setsockopt(fd, IPPROTO_IPV6, IPV6_JOIN_GROUP, &req, sizeof req) != 0) {
        ASSERT_EQ(EADDRINUSE, errno);
    }
    ASSERT_EQ(0, r.SetMulticastIF("::1")); // the system's default interface
    EXPECT_EQ(0, intOption(fd, IPPROTO_IPV6, IPV6_MULTICAST_IF));

    CSockDgram s;
    CSockAddrIPv6 local("::1", 0);
    ASSERT_EQ(0, s.Open(&local));
    const int index = static_cast<int>(lo);
    // The sending interface is a setting of the sender, so it is set on this socket by index,
    // whatever the receiver has chosen.
    ASSERT_EQ(0, setsockopt(s.GetHandle(), IPPROTO_IPV6, IPV6_MULTICAST_IF, &index, sizeof index));
    // The group was opened with port 0, so the destination needs the port the receiver really got.
    // The scope is the loopback index, since an interface-local group means something only
    // together with an interface.
    CSockAddrIPv6 to("ff01::5152", QuorixTest::boundPort(r), lo);
    ASSERT_EQ(4, s.Send("six!", 4, &to));
    CSockAddrIPv6 from;
    EXPECT_EQ("six!", recvOne(r, &from));
    EXPECT_EQ(QuorixTest::boundPort(s), from.GetPort());
}
