// Datagram sockets, on loopback only. Multicast stays on this host: the IPv4
// tests use 224.0.0.1, the all-hosts group that every interface has joined
// already, so that a membership on the default interface sends no report
// off the machine; the IPv6 tests use interface-local groups (ff01::), which
// are never reported and never leave the host. Group datagrams are sent
// through the loopback interface only.
//
// Socket and group options.

#include "support/DgramTestKit.h"

using namespace Darazad::Quorix;
using namespace QuorixTest::Dgram;
using QuorixTest::LogCapture;

// The receiver joins on the default interface first, then moves through both overloads of
// SetMulticastIF. After each move a second socket sends through loopback, so arrival shows that
// the membership is on loopback at that moment.
TEST(CSockDgramMulticast, MembershipMovesToTheLoopbackInterfaceAndBack) {
    if (!loopbackMulticast(AF_INET))
        GTEST_SKIP() << "IPv4 multicast cannot be sent through the loopback interface here";
    CSockAddrIPv4 group("224.0.0.1", 0);
    CSockDgram r;
    if (!openOnGroup(r, group))
        GTEST_SKIP() << kNoGroupMembership;
    const int fd = r.GetHandle();
    // The group was opened with port 0, so the kernel picked one. The number read back here
    // completes the destination address that both sockets send to.
    const unsigned short port = QuorixTest::boundPort(r);
    // Delivery by the socket's own membership on the arriving interface only.
    const int off = 0;
    // Linux has this option on by default and then delivers datagrams for groups that other
    // sockets on the host joined, so "ping" could arrive although the move had failed.
    ASSERT_EQ(0, setsockopt(fd, IPPROTO_IP, IP_MULTICAST_ALL, &off, sizeof off));

    CSockDgram s;
    ASSERT_EQ(0, s.Open(nullptr));
    // The raw socket option wants network byte order, hence htonl. SetMulticastIF below is given
    // the same address in host order, 0x7f000001.
    const in_addr lo{htonl(INADDR_LOOPBACK)};
    ASSERT_EQ(0, setsockopt(s.GetHandle(), IPPROTO_IP, IP_MULTICAST_IF, &lo, sizeof lo));
    CSockAddrIPv4 to("224.0.0.1", port);

    ASSERT_EQ(0, r.SetMulticastIF(static_cast<unsigned int>(INADDR_LOOPBACK)));
    ASSERT_EQ(4, s.Send("ping", 4, &to));
    EXPECT_EQ("ping", recvOne(r));
    // A second move drops the membership where it is now.
    ASSERT_EQ(0, r.SetMulticastIF("127.0.0.1"));
    ASSERT_EQ(4, s.Send("pong", 4, &to));
    EXPECT_EQ("pong", recvOne(r));

    // The member sends to its group through loopback, as the move set, and
    // with loopback on hears its own datagrams.
    ASSERT_EQ(0, r.SetRemote(&to));
    // SetRemote must only remember a group address. A connected UDP socket accepts datagrams from
    // its peer address alone, and a group is never a source address, so connecting here would make
    // the receiver deaf.
    EXPECT_FALSE(isConnected(fd));
    ASSERT_EQ(0, r.SetMulticastLoop(true));
    CSockAddrIPv4 from;
    // The null address selects the destination stored by SetRemote.
    ASSERT_EQ(4, r.Send("self", 4, nullptr));
    EXPECT_EQ("self", recvOne(r, &from));
    // The source port is the receiver's own, which shows that the datagram came from this socket
    // and not from the other sender.
    EXPECT_EQ(port, from.GetPort());
}

// Walks through sockets with no group, with an IPv4 group, reopened without one, and with an IPv6
// group. In each state it checks which options are refused and what is logged.
TEST(CSockDgramMulticast, GroupOptionsNeedAMatchingGroup) {
    Endpoint u;
    ASSERT_TRUE(u.Open("127.0.0.1"));
    {
        LogCapture log;
        EXPECT_EQ(-1, u.sock.SetMulticastLoop(false));
        EXPECT_TRUE(log.contains(format("IP_MULTICAST_LOOP failed, multicast addr:%p, fd[%d]", nullptr, u.fd())));
        // The loop setter has just logged its refusal. Without clearing, the check below that the
        // three interface calls log nothing would fail.
        log.clear();
        EXPECT_EQ(-1, u.sock.SetMulticastIF(static_cast<unsigned int>(INADDR_LOOPBACK)));
        EXPECT_EQ(-1, u.sock.SetMulticastIF("127.0.0.1"));
        EXPECT_EQ(-1, u.sock.SetMulticastIF(static_cast<const char*>(nullptr)));
        EXPECT_TRUE(log.lines().empty());
    }
    EXPECT_EQ(0, u.sock.SetMulticastTTL(3)); // a sender's setting, no group needed
    EXPECT_EQ(3, intOption(u.fd(), IPPROTO_IP, IP_MULTICAST_TTL));

    CSockAddrIPv4 group4("224.0.0.1", 0);
    CSockDgram r4;
    if (!openOnGroup(r4, group4))
        GTEST_SKIP() << kNoGroupMembership;
    {
        LogCapture log;
        // The text has to be a numeric IPv4 address; an interface name is not looked up. inet_pton
        // reports such text by returning 0, and the log line carries EINVAL for it.
        EXPECT_EQ(-1, r4.SetMulticastIF("lo"));
        EXPECT_TRUE(
            log.contains(format("inet_pton failed, fd[%d], error:%d, %s", r4.GetHandle(), EINVAL, strerror(EINVAL))));
    }
    {
        // A socket closed by other means leaves no group to the next Open.
        ASSERT_EQ(0, r4.Close());
        CSockAddrIPv4 local("127.0.0.1", 0);
        ASSERT_EQ(0, r4.Open(&local));
        LogCapture log;
        EXPECT_EQ(-1, r4.SetMulticastLoop(true));
        EXPECT_TRUE(log.contains("IP_MULTICAST_LOOP failed, multicast addr:"));
    }
    if (!QuorixTest::haveIPv6Loopback())
        return;
    CSockAddrIPv6 group6("ff01::5153", 0);
    CSockDgram r6;
    if (!openOnGroup(r6, group6))
        GTEST_SKIP() << kNoGroupMembership;
    LogCapture log;
    // The call has to fail before it drops anything, because leaving first and then failing to
    // join would cost the socket its group.
    EXPECT_EQ(-1, r6.SetMulticastIF(static_cast<unsigned int>(INADDR_LOOPBACK))); // IPv4 options only
    EXPECT_TRUE(log.contains(format("IP_ADD_MEMBERSHIP failed, fd[%d], error:%d, %s", r6.GetHandle(), EAFNOSUPPORT,
                                    strerror(EAFNOSUPPORT))));
    // Leaving a group that the socket is not in fails, so a result of 0 proves that the membership
    // was still there.
    EXPECT_EQ(0, leaveGroup(r6.GetHandle(), group6)); // the membership was left alone
}

// Each of the first six calls has exactly one thing wrong: an unknown flag, no group, or a bad
// source entry. The last two have valid arguments with flags 1 and 0 and reach the platform
// refusal, so argument errors are reported ahead of it.
TEST(CSockDgramMulticast, SourceFiltersAreRefusedAfterTheirArgumentsAreChecked) {
    Endpoint u;
    ASSERT_TRUE(u.Open("127.0.0.1"));
    CSockAddrIPv4 group("224.0.0.1", 0);
    CSockDgram r;
    if (!openOnGroup(r, group))
        GTEST_SKIP() << kNoGroupMembership;
    const unsigned int sources[] = {0x7f000001, 0x7f000002};
    // The bad entry stands second, so a check that looked at the first source alone would miss it.
    // The null text below is placed the same way.
    const unsigned int zero[] = {0x7f000001, 0};
    const char* texts[] = {"127.0.0.1", "127.0.0.2"};
    const char* nulls[] = {"127.0.0.1", nullptr};
    struct Case {
        const char* line;
        std::function<int()> call;
    } cases[] = {
        {"Set Multicast_Filter flag failed, flag = 2", [&] { return r.SetMulticastFilter(sources, 2, 2); }},
        {"Set Multicast_Filter flag failed, flag = 3", [&] { return r.SetMulticastFilter(texts, 3, 2); }},
        {"Set Multicast_Filter failed, Multicast invalid, addr = :(nil)",
         [&] { return u.sock.SetMulticastFilter(sources, 0, 2); }},
        {"Set Multicast_Filter failed, Multicast invalid, addr = (nil)",
         [&] { return u.sock.SetMulticastFilter(texts, 0, 2); }},
        {"Set Multicast_Filter ip_h failed", [&] { return r.SetMulticastFilter(zero, 1, 2); }},
        {"Set Multicast_Filter ipstr failed", [&] { return r.SetMulticastFilter(nulls, 1, 2); }},
        {"This feature is not supported on this platform! fd[", [&] { return r.SetMulticastFilter(sources, 1, 2); }},
        {"This feature is not supported on this platform! fd[", [&] { return r.SetMulticastFilter(texts, 0, 2); }},
    };
    for (const auto& c : cases) {
        // Each case gets its own capture: the last two expect the same line, and the first of them
        // must not satisfy the second.
        LogCapture log;
        EXPECT_EQ(-1, c.call()) << c.line;
        EXPECT_TRUE(log.contains(c.line)) << c.line;
    }
}

TEST(CSockDgramOptions, QualityOfServicePriorityAndBuffers) {
    Endpoint a;
    ASSERT_TRUE(a.Open("127.0.0.1"));
    // The number is the whole TOS byte and not a code point to be shifted left by two: 0x28 reads
    // back as 0x28, not as 0xa0.
    EXPECT_EQ(0, a.sock.SetSockQos(0x28));
    EXPECT_EQ(0x28, intOption(a.fd(), IPPROTO_IP, IP_TOS));
    // These are the nearest values outside one byte, whose range is 0 to 255. A refused value must
    // leave the earlier 0x28 in force.
    for (int bad : {256, -1}) {
        LogCapture log;
        EXPECT_EQ(-1, a.sock.SetSockQos(bad));
        EXPECT_TRUE(log.contains(format("SetSockQos failed! Invalid parameter: dscp:%d, fd:%d", bad, a.fd())));
        EXPECT_EQ(0x28, intOption(a.fd(), IPPROTO_IP, IP_TOS));
    }
    {
        LogCapture log;
        EXPECT_EQ(-1, a.sock.SetSockPriority(3));
        EXPECT_TRUE(log.contains(format("%s : Invalid setting, This feature is not supported on this platform! fd: %d",
                                        "Darazad::Quorix::CSockDgram::SetSockPriority", a.fd())));
    }
    // Linux stores twice the requested size, so 65536 usually reads back as 131072. The getters
    // are therefore compared with the kernel's own answer and with a lower bound, not with the
    // exact request.
    EXPECT_EQ(0, a.sock.SetSockRecvBuf(65536));
    EXPECT_EQ(0, a.sock.SetSockSendBuf(32768));
    EXPECT_EQ(intOption(a.fd(), SOL_SOCKET, SO_RCVBUF), a.sock.GetSockRecvBuf());
    EXPECT_EQ(intOption(a.fd(), SOL_SOCKET, SO_SNDBUF), a.sock.GetSockSendBuf());
    EXPECT_GE(a.sock.GetSockRecvBuf(), 65536);
    EXPECT_GE(a.sock.GetSockSendBuf(), 32768);
}

// Two objects hold one descriptor and the second closes it. The first still has the number, and
// each of its calls must be refused before it can reach whatever socket the kernel gives that
// number next.
TEST(CSockDgramShared, SettersRefuseADescriptorClosedThroughAnotherObject) {
    const QuorixTest::LogRateLimitOff every_line; // the setters log from one shared place
    Endpoint peer;
    ASSERT_TRUE(peer.Open("127.0.0.1"));
    CSockAddrIPv4 group("224.0.0.1", 0);
    CSockDgram a;
    const bool joined = openOnGroup(a, group); // the group options then pass their group check
    if (!joined) {
        CSockAddrIPv4 local("127.0.0.1", 0);
        ASSERT_EQ(0, a.Open(&local));
    }
    const int fd = a.GetHandle();
    {
        CSockDgram b;
        ASSERT_EQ(0, b.Attach(fd));
        ASSERT_EQ(0, b.Close());
    }
    const unsigned int source = 0x7f000001;
    const char* text = "127.0.0.1";
    std::unique_ptr<CSockAddr> remote = peer.Addr();
    struct Case {
        const char* method;
        // Marks the methods that look for the group before the descriptor; without a membership
        // they would stop too early to log the line expected here. The loop setter is unmarked
        // because it must report the dead descriptor even when there is no group.
        bool needs_group;
        std::function<int()> call;
    } cases[] = {
        {"SetRemote", false, [&] { return a.SetRemote(remote.get()); }},
        {"SetMulticastTTL", false, [&] { return a.SetMulticastTTL(2); }},
        {"SetMulticastLoop", false, [&] { return a.SetMulticastLoop(true); }},
        {"SetMulticastIF", true, [&] { return a.SetMulticastIF(static_cast<unsigned int>(INADDR_LOOPBACK)); }},
        {"SetMulticastIF", true, [&] { return a.SetMulticastIF("127.0.0.1"); }},
        {"SetMulticastFilter", true, [&] { return a.SetMulticastFilter(&source, 0, 1); }},
        {"SetMulticastFilter", true, [&] { return a.SetMulticastFilter(&text, 0, 1); }},
        {"SetSockQos", false, [&] { return a.SetSockQos(0); }},
        {"SetSockPriority", false, [&] { return a.SetSockPriority(0); }},
        {"SetSockSendBuf", false, [&] { return a.SetSockSendBuf(8192); }},
        {"SetSockRecvBuf", false, [&] { return a.SetSockRecvBuf(8192); }},
        {"GetSockSendBuf", false, [&] { return a.GetSockSendBuf(); }},
        {"GetSockRecvBuf", false, [&] { return a.GetSockRecvBuf(); }},
    };
    for (const auto& c : cases) {
        if (c.needs_group && !joined)
            continue;
        LogCapture log;
        EXPECT_EQ(-1, c.call()) << c.method;
        const std::string method = std::string("Darazad::Quorix::CSockDgram::") + c.method;
        // The count has to be exactly one, and the line must name this object, the public method
        // that was called and the old number.
        EXPECT_EQ(1u, log.count(format("this:%p SockManager error! %s failed! sockfd: %d is INVALID", &a,
                                       method.c_str(), fd)))
            << c.method;
    }
    LogCapture log;
    EXPECT_EQ(-1, a.Close()); // and the number is not closed a second time
    EXPECT_TRUE(log.contains("is INVALID"));
    // A refused Close leaves the number in the object, so it is dropped by hand.
    a.Detach();
    // Skipping comes last, so that the cases needing no group have been checked and only the gap
    // is reported.
    if (!joined)
        GTEST_SKIP() << "group options not covered: " << kNoGroupMembership;
}
