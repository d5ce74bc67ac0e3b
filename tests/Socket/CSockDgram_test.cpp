// Datagram sockets, on loopback only. Multicast stays on this host: the IPv4
// tests use 224.0.0.1, the all-hosts group that every interface has joined
// already, so that a membership on the default interface sends no report
// off the machine; the IPv6 tests use interface-local groups (ff01::), which
// are never reported and never leave the host. Group datagrams are sent
// through the loopback interface only.

#include "Net/InterfaceBroadcast.h"
#include "support/Loopback.h"
#include "support/LoopbackPair.h"

#include <Quorix/CSockAddrIPv4.h>
#include <Quorix/CSockAddrIPv6.h>
#include <Quorix/CSockAddrStorage.h>
#include <Quorix/CSockDgram.h>
#include <Quorix/Types.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dlfcn.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

using namespace Darazad::Quorix;
using QuorixTest::LogCapture;

// Every send of the library passes through these two while the test
// program runs, so that a test can see the flags each datagram went with.
namespace {

std::atomic<bool> g_record_sends{false};
std::mutex g_sends_mutex;
std::vector<int> g_send_flags;

void recordSend(int flags) {
    if (!g_record_sends.load())
        return;
    std::lock_guard<std::mutex> lock(g_sends_mutex);
    g_send_flags.push_back(flags);
}

template <typename Fn> Fn nextDefinition(const char* name) { return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name)); }

} // namespace

extern "C" ssize_t sendto(int fd, const void* buf, size_t len, int flags, const sockaddr* addr, socklen_t alen) {
    using Fn = ssize_t (*)(int, const void*, size_t, int, const sockaddr*, socklen_t);
    static const Fn next = nextDefinition<Fn>("sendto");
    recordSend(flags);
    return next(fd, buf, len, flags, addr, alen);
}

extern "C" ssize_t sendmsg(int fd, const msghdr* msg, int flags) {
    using Fn = ssize_t (*)(int, const msghdr*, int);
    static const Fn next = nextDefinition<Fn>("sendmsg");
    recordSend(flags);
    return next(fd, msg, flags);
}

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kWaitUs = 20000000; // generous: test machines may be loaded

std::string format(const char* fmt, ...) {
    char buf[512];
    va_list args;
    va_start(args, fmt);
    vsnprintf(buf, sizeof buf, fmt, args);
    va_end(args);
    return buf;
}

long long msSince(Clock::time_point t0) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
}

int intOption(int fd, int level, int name) {
    int v = -1;
    socklen_t len = sizeof v;
    return getsockopt(fd, level, name, &v, &len) == 0 ? v : -1;
}

bool isConnected(int fd) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    return getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) == 0;
}

// "text port" of an address object.
std::string describe(const CSockAddr& addr) {
    char text[128] = "";
    unsigned short port = 0;
    switch (addr.GetType()) {
    case SOCKADDR_TYPE_IPV4:
        static_cast<const CSockAddrIPv4&>(addr).GetIpStr(text, sizeof text);
        port = static_cast<const CSockAddrIPv4&>(addr).GetPort();
        break;
    case SOCKADDR_TYPE_IPV6:
        static_cast<const CSockAddrIPv6&>(addr).GetIpStr(text, sizeof text);
        port = static_cast<const CSockAddrIPv6&>(addr).GetPort();
        break;
    default:
        static_cast<const CSockAddrStorage&>(addr).GetIpStr(text, sizeof text);
        port = static_cast<const CSockAddrStorage&>(addr).GetPort();
        break;
    }
    return std::string(text) + " " + std::to_string(port);
}

std::string localOf(CSock& sock) {
    CSockAddrStorage local;
    return sock.GetLocalAddr(&local) == 0 ? describe(local) : "none";
}

std::unique_ptr<CSockAddr> addressOf(const std::string& ip, unsigned short port) {
    if (ip.find(':') != std::string::npos)
        return std::unique_ptr<CSockAddr>(new CSockAddrIPv6(ip.c_str(), port));
    return std::unique_ptr<CSockAddr>(new CSockAddrIPv4(ip.c_str(), port));
}

// A datagram socket bound to a loopback address, port of the kernel's choice.
struct Endpoint {
    CSockDgram sock;
    std::string ip;
    unsigned short port = 0;

    bool Open(const std::string& address) {
        ip = address;
        std::unique_ptr<CSockAddr> local = addressOf(address, 0);
        if (sock.Open(local.get()) != 0)
            return false;
        port = QuorixTest::boundPort(sock);
        return port != 0;
    }
    std::unique_ptr<CSockAddr> Addr() const { return addressOf(ip, port); }
    int fd() const { return sock.GetHandle(); }
};

std::string recvOne(CSockDgram& sock, CSockAddr* from = nullptr, unsigned int len = 4096) {
    std::vector<char> buf(len);
    int n = sock.Recv_r(buf.data(), len, from, kWaitUs);
    return n > 0 ? std::string(buf.data(), static_cast<size_t>(n)) : "<" + std::to_string(n) + ">";
}

// A port on 127.0.0.1 that no socket holds: datagrams to it are refused.
unsigned short closedUdpPort() {
    Endpoint probe;
    return probe.Open("127.0.0.1") ? probe.port : 0;
}

std::set<in_addr_t> ownBroadcasts() {
    std::set<in_addr_t> out;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0)
        return out;
    for (ifaddrs* ifa = list; ifa != nullptr; ifa = ifa->ifa_next) {
        if ((ifa->ifa_flags & IFF_BROADCAST) && ifa->ifa_broadaddr != nullptr &&
            ifa->ifa_broadaddr->sa_family == AF_INET)
            out.insert(reinterpret_cast<sockaddr_in*>(ifa->ifa_broadaddr)->sin_addr.s_addr);
    }
    freeifaddrs(list);
    return out;
}

std::string dotted(in_addr_t addr) {
    char text[INET_ADDRSTRLEN];
    in_addr a{addr};
    return inet_ntop(AF_INET, &a, text, sizeof text);
}

// Whether a datagram to an IPv4 or IPv6 group can be sent out through the
// loopback interface here.
bool loopbackMulticast(int family) {
    int fd = socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    int rc;
    if (family == AF_INET) {
        in_addr lo{htonl(INADDR_LOOPBACK)};
        setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &lo, sizeof lo);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(9);
        inet_pton(AF_INET, "224.0.0.1", &to.sin_addr);
        rc = static_cast<int>(::sendto(fd, "p", 1, MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&to), sizeof to));
    } else {
        int lo = static_cast<int>(if_nametoindex("lo"));
        setsockopt(fd, IPPROTO_IPV6, IPV6_MULTICAST_IF, &lo, sizeof lo);
        sockaddr_in6 to{};
        to.sin6_family = AF_INET6;
        to.sin6_port = htons(9);
        to.sin6_scope_id = static_cast<uint32_t>(lo);
        inet_pton(AF_INET6, "ff01::9", &to.sin6_addr);
        rc = static_cast<int>(::sendto(fd, "p", 1, MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&to), sizeof to));
    }
    close(fd);
    return rc == 1;
}

// Opens `sock` on a group; false (the test then skips) when this host has
// no interface that takes the membership.
bool openOnGroup(CSockDgram& sock, const CSockAddr& group) {
    LogCapture log;
    if (sock.Open(&group) == 0)
        return true;
    EXPECT_TRUE(log.contains("IP_ADD_MEMBERSHIP failed") || log.contains("IPV6_JOIN_GROUP failed"))
        << "Open on a group failed before the join";
    return false;
}

const char* const kNoGroupMembership =
    "no interface of this host takes a multicast membership (no route for the group)";

// Leaves `group` on the socket itself: 0 once for every membership held,
// then -1 with EADDRNOTAVAIL.
int leaveGroup(int fd, const CSockAddr& group) {
    sockaddr_storage ss{};
    group.GetAddr(reinterpret_cast<sockaddr*>(&ss));
    if (ss.ss_family == AF_INET) {
        ip_mreq req{};
        req.imr_multiaddr = reinterpret_cast<sockaddr_in&>(ss).sin_addr;
        return setsockopt(fd, IPPROTO_IP, IP_DROP_MEMBERSHIP, &req, sizeof req);
    }
    ipv6_mreq req{};
    req.ipv6mr_multiaddr = reinterpret_cast<sockaddr_in6&>(ss).sin6_addr;
    return setsockopt(fd, IPPROTO_IPV6, IPV6_LEAVE_GROUP, &req, sizeof req);
}

// An address object of a kind the sockets do not know, whose native
// address is of another family.
struct ForeignAddr : CSockAddr {
    ForeignAddr() : CSockAddr(7) {}
    sockaddr* GetAddr(sockaddr* out) const override {
        memset(out, 0, sizeof(sockaddr));
        out->sa_family = AF_UNIX;
        return out;
    }
    unsigned int GetAddrLen() const override { return sizeof(sockaddr); }
    bool IsValid() const override { return false; }
};

std::atomic<int> g_signals{0};

} // namespace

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
    ASSERT_EQ(0, s.SetRemote(peer.Addr().get()));

    LogCapture log;
    ASSERT_EQ(0, s.Open(nullptr));
    EXPECT_TRUE(log.contains(format("this:%p %s : socket fd[%d] has opened, close old first", &s,
                                    "Darazad::Quorix::CSockDgram::Open", first)));
    EXPECT_TRUE(s.GetHandle() == first || !QuorixTest::isOpen(first));
    EXPECT_FALSE(isConnected(s.GetHandle()));
    EXPECT_EQ(-1, s.Send("x", 1, nullptr));
    EXPECT_TRUE(log.contains("send to failed! remote is null"));
}

TEST(CSockDgramOpen, PortIsSharedOnlyWhenEverySocketAsksForReuse) {
    Endpoint first;
    ASSERT_TRUE(first.Open("127.0.0.1"));
    CSockAddrIPv4 shared("127.0.0.1", first.port);
    ASSERT_EQ(0, first.sock.Open(&shared, true)); // again, now with reuse
    EXPECT_EQ(1, intOption(first.fd(), SOL_SOCKET, SO_REUSEADDR));

    CSockDgram second;
    EXPECT_EQ(0, second.Open(&shared, true));
    CSockDgram third;
    LogCapture log;
    EXPECT_EQ(-1, third.Open(&shared));
    EXPECT_TRUE(log.contains(format("bind failed! port[%d], fd[%d], error:%d, %s", first.port, third.GetHandle(),
                                    EADDRINUSE, strerror(EADDRINUSE))));
    // A port of 0 asks for no reuse.
    CSockDgram any;
    CSockAddrIPv4 anyPort("127.0.0.1", 0);
    ASSERT_EQ(0, any.Open(&anyPort, true));
    EXPECT_EQ(0, intOption(any.GetHandle(), SOL_SOCKET, SO_REUSEADDR));
}

TEST(CSockDgramOpen, BindTextLongerThan63CharactersIsRefusedRatherThanCut) {
    // Numeric host names that the resolver reads without asking anyone.
    const std::string fits = "0x7f.0x0.0x0.0x" + std::string(47, '0') + "1"; // 127.0.0.1
    const std::string longer = fits + "0";                                     // 127.0.0.16
    ASSERT_EQ(63u, fits.size());
    CSockAddrStorage tooLong(longer.c_str(), 0);
    ASSERT_EQ(static_cast<unsigned int>(SOCKADDR_TYPE_IPV4), tooLong.GetInputType());
    CSockAddrIPv4 real;
    ASSERT_TRUE(tooLong.GetRealSockAddr(&real));
    ASSERT_EQ(0x7f000010u, real.GetIp());
    ASSERT_EQ(0x7f000001u, CSockAddrIPv4(fits.c_str(), 0).GetIp()); // what the cut text would bind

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

TEST(CSockDgramTraffic, UnicastDatagramsArriveWithTheirSender) {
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
    EXPECT_EQ(0, intOption(a.fd(), SOL_SOCKET, SO_BROADCAST));

    ASSERT_EQ(8, stranger.sock.Send("stranger", 8, a.Addr().get()));
    ASSERT_EQ(4, peer.sock.Send("peer", 4, a.Addr().get()));
    EXPECT_EQ("peer", recvOne(a.sock));
    char buf[16];
    EXPECT_EQ(0, a.sock.Recv(buf, sizeof buf, nullptr)); // the stranger's datagram was never taken
    EXPECT_EQ(EAGAIN, errno);

    iovec parts[] = {{const_cast<char*>("gath"), 4}, {const_cast<char*>("ered"), 4}};
    EXPECT_EQ(8, a.sock.WriteV(parts, 2));
    EXPECT_EQ("gathered", recvOne(peer.sock));
    EXPECT_EQ(5, a.sock.Send("plain", 5, nullptr));
    EXPECT_EQ("plain", recvOne(peer.sock));
}

TEST(CSockDgramTraffic, TruncatedDatagramFailsInsteadOfLookingWhole) {
    Endpoint a, b;
    ASSERT_TRUE(a.Open("127.0.0.1") && b.Open("127.0.0.1"));
    const std::string big(100, 'x');
    const std::string expected = format("this:%p %s : recv from failed! fd[%d], error:%d, %s", &b.sock,
                                        "Darazad::Quorix::CSockDgram::Recv", b.fd(), EMSGSIZE, strerror(EMSGSIZE));
    char buf[10];

    ASSERT_EQ(100, a.sock.Send(big.data(), 100, b.Addr().get()));
    ASSERT_TRUE(QuorixTest::pollFor(b.fd(), POLLIN, 20000));
    {
        LogCapture log;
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
    std::vector<iovec> vec(bytes.size());
    for (size_t i = 0; i < bytes.size(); ++i)
        vec[i] = {const_cast<char*>(&bytes[i]), 1};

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
    EXPECT_TRUE(log.contains(format("send to failed! fd[%d] error:%d, %s", a.fd(), EPIPE, strerror(EPIPE))));
    EXPECT_TRUE(log.contains(format("send failed! fd[%d] error:%d, %s", a.fd(), EPIPE, strerror(EPIPE))));

    std::lock_guard<std::mutex> lock(g_sends_mutex);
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
        EXPECT_EQ(-1, a.sock.Recv_r(buf, sizeof buf, nullptr, 0));
        EXPECT_TRUE(log.contains(format("Recv_r failed! buf[%p], len[%d], timeout:%d, fd[%d]", buf, 8, 0, a.fd())));
    }
    auto t0 = Clock::now();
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
    EXPECT_TRUE(log.contains(format("Recv_r select failed, fd[%d], error:%d, %s", -1, EBADF, strerror(EBADF))));
}

TEST(CSockDgramTraffic, TimedReceiveGoesOnWaitingThroughSignals) {
    struct sigaction sa {};
    struct sigaction old {};
    sa.sa_handler = [](int) { ++g_signals; };
    sigemptyset(&sa.sa_mask);
    ASSERT_EQ(0, sigaction(SIGUSR1, &sa, &old));
    g_signals = 0;

    Endpoint a, b;
    ASSERT_TRUE(a.Open("127.0.0.1") && b.Open("127.0.0.1"));
    std::unique_ptr<CSockAddr> to = a.Addr();
    const pthread_t receiver = pthread_self();
    std::thread sender([&] {
        while (g_signals.load() < 5) {
            pthread_kill(receiver, SIGUSR1);
            std::this_thread::sleep_for(std::chrono::milliseconds(5)); // pacing only
        }
        b.sock.Send("late", 4, to.get());
    });
    LogCapture log;
    char buf[16];
    const int n = a.sock.Recv_r(buf, sizeof buf, nullptr, kWaitUs);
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
    ASSERT_EQ(0, a.sock.SetRemote(&nobody));
    ASSERT_EQ(1, a.sock.Send("x", 1, nullptr)); // answered by a port-unreachable
    LogCapture log;
    char buf[8];
    EXPECT_EQ(-1, a.sock.Recv_r(buf, sizeof buf, nullptr, kWaitUs));
    EXPECT_TRUE(log.contains(format("Recv_r error, socket exception, fd[%d], error:%d, %s", a.fd(), ECONNREFUSED,
                                    strerror(ECONNREFUSED))));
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
    ForeignAddr foreign;
    char buf[8];
    iovec part = {buf, 1};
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
        LogCapture log;
        EXPECT_EQ(-1, c.call()) << c.line;
        EXPECT_TRUE(log.contains(c.line)) << c.line;
    }
    // A refused remote leaves none behind.
    EXPECT_EQ(-1, unset.Send(buf, 1, nullptr));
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

TEST(CSockDgramRemote, BroadcastAndGroupRemotesAreNotConnectedTo) {
    std::vector<std::pair<std::string, bool>> cases = {
        {"255.255.255.255", true}, // broadcast
        {"127.0.0.15", false},     // unicast, connected
        {"127.1.2.255", false},
        {"224.0.0.1", false}, // a group: neither
    };
    const std::set<in_addr_t> own = ownBroadcasts();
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
        EXPECT_EQ(0, r.SetMulticastTTL(7)) << c.group;
        EXPECT_EQ(7, intOption(fd, c.level, c.ttl) & 0xFF) << c.group;

        EXPECT_EQ(0, leaveGroup(fd, *group)) << c.group;
        EXPECT_EQ(-1, leaveGroup(fd, *group)) << c.group;
        EXPECT_EQ(EADDRNOTAVAIL, errno) << c.group;
    }
}

TEST(CSockDgramMulticast, MembershipMovesToTheLoopbackInterfaceAndBack) {
    if (!loopbackMulticast(AF_INET))
        GTEST_SKIP() << "IPv4 multicast cannot be sent through the loopback interface here";
    CSockAddrIPv4 group("224.0.0.1", 0);
    CSockDgram r;
    if (!openOnGroup(r, group))
        GTEST_SKIP() << kNoGroupMembership;
    const int fd = r.GetHandle();
    const unsigned short port = QuorixTest::boundPort(r);
    // Delivery by the socket's own membership on the arriving interface only.
    const int off = 0;
    ASSERT_EQ(0, setsockopt(fd, IPPROTO_IP, IP_MULTICAST_ALL, &off, sizeof off));

    CSockDgram s;
    ASSERT_EQ(0, s.Open(nullptr));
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
    EXPECT_FALSE(isConnected(fd));
    ASSERT_EQ(0, r.SetMulticastLoop(true));
    CSockAddrIPv4 from;
    ASSERT_EQ(4, r.Send("self", 4, nullptr));
    EXPECT_EQ("self", recvOne(r, &from));
    EXPECT_EQ(port, from.GetPort());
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
    if (setsockopt(fd, IPPROTO_IPV6, IPV6_JOIN_GROUP, &req, sizeof req) != 0) {
        ASSERT_EQ(EADDRINUSE, errno);
    }
    ASSERT_EQ(0, r.SetMulticastIF("::1")); // the system's default interface
    EXPECT_EQ(0, intOption(fd, IPPROTO_IPV6, IPV6_MULTICAST_IF));

    CSockDgram s;
    CSockAddrIPv6 local("::1", 0);
    ASSERT_EQ(0, s.Open(&local));
    const int index = static_cast<int>(lo);
    ASSERT_EQ(0, setsockopt(s.GetHandle(), IPPROTO_IPV6, IPV6_MULTICAST_IF, &index, sizeof index));
    CSockAddrIPv6 to("ff01::5152", QuorixTest::boundPort(r), lo);
    ASSERT_EQ(4, s.Send("six!", 4, &to));
    CSockAddrIPv6 from;
    EXPECT_EQ("six!", recvOne(r, &from));
    EXPECT_EQ(QuorixTest::boundPort(s), from.GetPort());
}

TEST(CSockDgramMulticast, GroupOptionsNeedAMatchingGroup) {
    Endpoint u;
    ASSERT_TRUE(u.Open("127.0.0.1"));
    {
        LogCapture log;
        EXPECT_EQ(-1, u.sock.SetMulticastLoop(false));
        EXPECT_TRUE(log.contains(format("IP_MULTICAST_LOOP failed, multicast addr:%p, fd[%d]", nullptr, u.fd())));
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
        EXPECT_EQ(-1, r4.SetMulticastIF("lo"));
        EXPECT_TRUE(log.contains(format("inet_pton failed, fd[%d], error:%d, %s", r4.GetHandle(), EINVAL,
                                        strerror(EINVAL))));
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
    EXPECT_EQ(-1, r6.SetMulticastIF(static_cast<unsigned int>(INADDR_LOOPBACK))); // IPv4 options only
    EXPECT_TRUE(log.contains(format("IP_ADD_MEMBERSHIP failed, fd[%d], error:%d, %s", r6.GetHandle(), EAFNOSUPPORT,
                                    strerror(EAFNOSUPPORT))));
    EXPECT_EQ(0, leaveGroup(r6.GetHandle(), group6)); // the membership was left alone
}

TEST(CSockDgramMulticast, SourceFiltersAreRefusedAfterTheirArgumentsAreChecked) {
    Endpoint u;
    ASSERT_TRUE(u.Open("127.0.0.1"));
    CSockAddrIPv4 group("224.0.0.1", 0);
    CSockDgram r;
    if (!openOnGroup(r, group))
        GTEST_SKIP() << kNoGroupMembership;
    const unsigned int sources[] = {0x7f000001, 0x7f000002};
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
        LogCapture log;
        EXPECT_EQ(-1, c.call()) << c.line;
        EXPECT_TRUE(log.contains(c.line)) << c.line;
    }
}

TEST(CSockDgramOptions, QualityOfServicePriorityAndBuffers) {
    Endpoint a;
    ASSERT_TRUE(a.Open("127.0.0.1"));
    EXPECT_EQ(0, a.sock.SetSockQos(0x28));
    EXPECT_EQ(0x28, intOption(a.fd(), IPPROTO_IP, IP_TOS));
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
    EXPECT_EQ(0, a.sock.SetSockRecvBuf(65536));
    EXPECT_EQ(0, a.sock.SetSockSendBuf(32768));
    EXPECT_EQ(intOption(a.fd(), SOL_SOCKET, SO_RCVBUF), a.sock.GetSockRecvBuf());
    EXPECT_EQ(intOption(a.fd(), SOL_SOCKET, SO_SNDBUF), a.sock.GetSockSendBuf());
    EXPECT_GE(a.sock.GetSockRecvBuf(), 65536);
    EXPECT_GE(a.sock.GetSockSendBuf(), 32768);
}

TEST(CSockDgramShared, SettersRefuseADescriptorClosedThroughAnotherObject) {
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
        EXPECT_EQ(1u, log.count(format("this:%p SockManager error! %s failed! sockfd: %d is INVALID", &a,
                                       method.c_str(), fd)))
            << c.method;
    }
    LogCapture log;
    EXPECT_EQ(-1, a.Close()); // and the number is not closed a second time
    EXPECT_TRUE(log.contains("is INVALID"));
    a.Detach();
    if (!joined)
        GTEST_SKIP() << "group options not covered: " << kNoGroupMembership;
}
