/*
 * Builds address objects from text, opens sockets on ports the kernel picks, and turns addresses
 * and received data into strings a test can compare. Endpoint rests on addressOf, and
 * closedUdpPort opens a short-lived Endpoint to learn a port number. The group helpers probe
 * multicast with plain system calls, join through the library's Open and leave through the raw
 * descriptor. Failures come back as values such as "none", "<-1>", 0 or false; only openOnGroup
 * also raises a gtest expectation.
 */
#pragma once

// Shared pieces of the datagram socket tests: loopback endpoints, group
// helpers and small formatting aids.

#include "Net/InterfaceBroadcast.h"
#include "support/LogCapture.h"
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

namespace QuorixTest {
namespace Dgram {

using namespace Darazad::Quorix;

using Clock = std::chrono::steady_clock;

constexpr int kWaitUs = 20000000; // generous: test machines may be loaded

inline std::string format(const char* fmt, ...) {
    char buf[512];
    va_list args;
    va_start(args, fmt);
    // The size limit cuts longer text to 511 characters and still ends it with a null byte.
    vsnprintf(buf, sizeof buf, fmt, args);
    va_end(args);
    return buf;
}

inline long long msSince(Clock::time_point t0) {
    // The steady clock is not moved by changes to the system time. The cast drops fractions, so
    // 1999 microseconds count as 1 ms.
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
}

inline int intOption(int fd, int level, int name) {
    int v = -1;
    socklen_t len = sizeof v;
    // A failed call and an option whose value really is -1 look the same to the caller.
    return getsockopt(fd, level, name, &v, &len) == 0 ? v : -1;
}

inline bool isConnected(int fd) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    // On a datagram socket this succeeds only after connect has set a peer; otherwise it fails
    // with ENOTCONN.
    return getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) == 0;
}

// "text port" of an address object.
inline std::string describe(const CSockAddr& addr) {
    char text[128] = "";
    unsigned short port = 0;
    // The type value alone picks the cast. Every value other than the two IP types is treated as
    // CSockAddrStorage, so the object passed must really be one of these three classes.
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

inline std::string localOf(CSock& sock) {
    CSockAddrStorage local;
    return sock.GetLocalAddr(&local) == 0 ? describe(local) : "none";
}

inline std::unique_ptr<CSockAddr> addressOf(const std::string& ip, unsigned short port) {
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
        // Port 0 leaves the choice to the kernel. The real number is read back after the open,
        // because Addr() needs it to give peers a usable destination.
        std::unique_ptr<CSockAddr> local = addressOf(address, 0);
        if (sock.Open(local.get()) != 0)
            return false;
        port = QuorixTest::boundPort(sock);
        return port != 0;
    }
    std::unique_ptr<CSockAddr> Addr() const { return addressOf(ip, port); }
    int fd() const { return sock.GetHandle(); }
};

inline std::string recvOne(CSockDgram& sock, CSockAddr* from = nullptr, unsigned int len = 4096) {
    std::vector<char> buf(len);
    int n = sock.Recv_r(buf.data(), len, from, kWaitUs);
    // A result of zero or less becomes a marker such as "<0>" or "<-1>", so a failed comparison
    // shows the return code. An empty string is never returned.
    return n > 0 ? std::string(buf.data(), static_cast<size_t>(n)) : "<" + std::to_string(n) + ">";
}

// A port on 127.0.0.1 that no socket holds: datagrams to it are refused.
inline unsigned short closedUdpPort() {
    Endpoint probe;
    // The number is copied out before `probe` is destroyed. Nothing reserves it afterwards, so use
    // it soon; 0 means the open failed.
    return probe.Open("127.0.0.1") ? probe.port : 0;
}

inline std::set<in_addr_t> ownBroadcasts() {
    std::set<in_addr_t> out;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0)
        return out;
    for (ifaddrs* ifa = list; ifa != nullptr; ifa = ifa->ifa_next) {
        // The broadcast address shares its storage with the point-to-point peer address, so the
        // flag must be checked before the pointer is taken as a broadcast. Addresses stay in
        // network byte order, and the set merges duplicates.
        if ((ifa->ifa_flags & IFF_BROADCAST) && ifa->ifa_broadaddr != nullptr &&
            ifa->ifa_broadaddr->sa_family == AF_INET)
            out.insert(reinterpret_cast<sockaddr_in*>(ifa->ifa_broadaddr)->sin_addr.s_addr);
    }
    freeifaddrs(list);
    return out;
}

inline std::string dotted(in_addr_t addr) {
    char text[INET_ADDRSTRLEN];
    in_addr a{addr};
    return inet_ntop(AF_INET, &a, text, sizeof text);
}

// Whether a datagram to an IPv4 or IPv6 group can be sent out through the
// loopback interface here.
inline bool loopbackMulticast(int family) {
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
        // ff01:: groups have interface-local scope, so the address alone does not say which
        // interface is meant; the index of `lo` does.
        to.sin6_scope_id = static_cast<uint32_t>(lo);
        inet_pton(AF_INET6, "ff01::9", &to.sin6_addr);
        rc = static_cast<int>(::sendto(fd, "p", 1, MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&to), sizeof to));
    }
    close(fd);
    // The payload is one byte, so 1 means the kernel accepted the datagram. It does not show that
    // anyone received it.
    return rc == 1;
}

// Opens `sock` on a group; false (the test then skips) when this host has
// no interface that takes the membership.
inline bool openOnGroup(CSockDgram& sock, const CSockAddr& group) {
    // Must exist before Open to catch what a failing join logs. Those lines tell a host without
    // multicast, where the caller may skip, from an earlier failure, which the expectation
    // reports.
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
inline int leaveGroup(int fd, const CSockAddr& group) {
    sockaddr_storage ss{};
    group.GetAddr(reinterpret_cast<sockaddr*>(&ss));
    if (ss.ss_family == AF_INET) {
        // The interface field stays zero, so the kernel matches on the group address alone and
        // drops one membership per call. The IPv6 request below works the same way.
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
        // Writes exactly sizeof(sockaddr) bytes, the length GetAddrLen reports, so `out` needs at
        // least that much room.
        memset(out, 0, sizeof(sockaddr));
        out->sa_family = AF_UNIX;
        return out;
    }
    unsigned int GetAddrLen() const override { return sizeof(sockaddr); }
    bool IsValid() const override { return false; }
};

} // namespace Dgram
} // namespace QuorixTest
