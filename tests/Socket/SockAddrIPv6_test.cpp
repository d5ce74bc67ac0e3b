/*
 * Exercises the IPv6 address class on literals, host names, scope ids, comparison and real
 * sockets. Expected values that depend on the machine come from independent sources: the resolver
 * is asked directly for localhost, and interface indexes are read from /proc. Results are read
 * back as text or through the native sockaddr_in6, which also reveals the family and scope that
 * the text leaves out. Tests that need IPv6 sockets or addresses skip themselves when the host has
 * none.
 */
#include <Quorix/CSockAddrIPv6.h>
#include <Quorix/Types.h>

#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

using namespace Darazad::Quorix;

namespace {

std::string text(const CSockAddrIPv6& a) {
    char buf[64];
    return a.GetIpStr(buf, sizeof buf) ? buf : "<none>";
}

// Gives access to fields that the text form lacks, such as the family. The target is non-null,
// which GetAddr requires, so its return value is not looked at.
sockaddr_in6 native(const CSockAddrIPv6& a) {
    sockaddr_in6 sa;
    a.GetAddr(reinterpret_cast<sockaddr*>(&sa));
    return sa;
}

// The host's IPv6 addresses with their interface indexes, as the kernel
// lists them in /proc (a source independent of getifaddrs).
struct OwnedAddr {
    // Colon-separated but uncompressed, so ::1 is stored as
    // 0000:0000:0000:0000:0000:0000:0000:0001 and equal addresses have equal keys.
    std::string full; // 8 groups, lower case
    unsigned int ifindex;
};

// Returns an empty list when the file cannot be opened, as on a kernel without IPv6; callers treat
// that as a reason to skip.
std::vector<OwnedAddr> ownedAddresses() {
    std::vector<OwnedAddr> out;
    std::ifstream in("/proc/net/if_inet6");
    // The extraction order follows the columns of the file. The last four are read just to reach
    // the next line.
    std::string hex, index, plen, scope, flags, name;
    while (in >> hex >> index >> plen >> scope >> flags >> name) {
        std::string full;
        // Cuts the 32 hex digits into groups of four: g = 1 takes digits 4 to 7 and puts a colon
        // in front, while g = 0 gets none.
        for (int g = 0; g < 8; ++g)
            full += (g ? ":" : "") + hex.substr(4 * g, 4);
        // The index column is hexadecimal, so "0a" means interface 10; parsing it as decimal would
        // go wrong from the tenth interface on.
        out.push_back({full, static_cast<unsigned int>(std::stoul(index, nullptr, 16))});
    }
    return out;
}

// What the platform resolver answers for `name` and IPv6, as compact text.
std::string platformIPv6(const char* name) {
    addrinfo hints{};
    hints.ai_family = AF_INET6;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    // An empty string stands for "no IPv6 answer", and callers then expect the mapped IPv4 address
    // instead.
    if (getaddrinfo(name, nullptr, &hints, &res) != 0)
        return "";
    // Takes the first record of the list. The text is produced after freeaddrinfo, so the object
    // must hold the address itself and not rely on the resolver's memory.
    CSockAddrIPv6 a(reinterpret_cast<sockaddr_in6*>(res->ai_addr));
    freeaddrinfo(res);
    return text(a);
}

} // namespace

// Validity takes both a nonzero port and an address other than "::". Each failing case lacks at
// least one of them, and the last case has both.
TEST(SockAddrIPv6, ValidityNeedsAddressAndPort) {
    QuorixTest::LogCapture log;
    EXPECT_EQ(CSockAddrIPv6().GetType(), static_cast<unsigned int>(SOCKADDR_TYPE_IPV6));
    EXPECT_FALSE(CSockAddrIPv6().IsValid());
    EXPECT_FALSE(CSockAddrIPv6("::1", 0).IsValid());
    EXPECT_TRUE(log.contains(":Invalid addr: m_addr.sin6_port:0 "));
    EXPECT_FALSE(CSockAddrIPv6("::", 80).IsValid());
    EXPECT_TRUE(CSockAddrIPv6("::1", 80).IsValid());
}

TEST(SockAddrIPv6, SetIpOnLiteralsAndHostileTexts) {
    QuorixTest::LogCapture log;
    // Owns the long inputs that the table points into, so it has to outlive the loop.
    std::string longs[] = {std::string(4096, 'a'), std::string(4096, ':'), std::string(4096, 'f'),
                           "::1" + std::string(300, ' '), "[" + std::string(300, '0') + "::1]:80"};
    struct {
        const char* text;
        const char* result; // null: SetIp fails and the address stays as it was
        // Port expected after the call. It stays 99 unless the text itself carries one, as
        // "[::1]:80" does; a refused text such as "[::1]:65536" must not alter it.
        unsigned short port;
    } cases[] = {
        {"::1", "::1", 99},
        {"0:0:0:0:0:0:0:1", "::1", 99},
        {"2001:DB8::1", "2001:db8::1", 99},
        {"::ffff:1.2.3.4", "::ffff:1.2.3.4", 99},
        {"[::1]", "::1", 99},
        {"[::1]:80", "::1", 80},
        {"1.2.3.4", "::ffff:1.2.3.4", 99}, // resolved for IPv4, mapped
        {nullptr, nullptr, 99},
        {"", nullptr, 99},
        {"fe80::1%99999999999", nullptr, 99},
        {"fe80::1%", nullptr, 99},
        {"[::1]:", nullptr, 99},
        {"[::1]:65536", nullptr, 99},
        {"[::1", nullptr, 99},
        {"::1]", nullptr, 99},
        {"1::2::3", nullptr, 99},
        {"1:2:3:4:5:6:7:8:9", nullptr, 99},
        {"12345::", nullptr, 99},
        {"256.1.1.1", nullptr, 99},
        {"1.2.3.4.5", nullptr, 99},
        {"garbage!", nullptr, 99},
        {"\x01\x7f", nullptr, 99},
        {longs[0].c_str(), nullptr, 99},
        {longs[1].c_str(), nullptr, 99},
        {longs[2].c_str(), nullptr, 99},
        {longs[3].c_str(), nullptr, 99},
        {longs[4].c_str(), nullptr, 99},
    };
    for (const auto& c : cases) {
        // A documentation address and port 99 serve as the starting state, so a refused text can
        // be told apart from one that cleared the object.
        CSockAddrIPv6 a("2001:db8::99", 99);
        std::string shown = c.text ? std::string(c.text).substr(0, 40) : "(null)";
        EXPECT_EQ(a.SetIp(c.text), c.result ? 0 : -1) << shown;
        EXPECT_EQ(text(a), c.result ? c.result : "2001:db8::99") << shown;
        EXPECT_EQ(a.GetPort(), c.port) << shown;
        EXPECT_EQ(native(a).sin6_family, AF_INET6) << shown;
    }
    EXPECT_TRUE(log.contains("SetIp failed! Invalid parameter, ipstr :(null)"));
}

TEST(SockAddrIPv6, HostNameFallsBackToMappedIPv4) {
    // Whether localhost has an IPv6 address depends on the host, so the expectation is taken from
    // the resolver. Without one, the class has to fall back to ::ffff:127.0.0.1.
    std::string v6 = platformIPv6("localhost");
    CSockAddrIPv6 a;
    ASSERT_EQ(a.SetAddr("localhost", 443), 0);
    EXPECT_EQ(text(a), v6.empty() ? "::ffff:127.0.0.1" : v6);
    EXPECT_EQ(a.GetPort(), 443);
    EXPECT_EQ(native(a).sin6_family, AF_INET6);
}

TEST(SockAddrIPv6, ScopeIdsOfTheHostsAddresses) {
    QuorixTest::LogCapture log;
    // An empty object is enough, since getIFScopeID works on the text passed to it.
    CSockAddrIPv6 probe;
    std::map<std::string, unsigned int> last; // the last interface owning an address wins
    for (const OwnedAddr& owned : ownedAddresses())
        last[owned.full] = owned.ifindex;
    if (last.empty())
        GTEST_SKIP() << "the host has no IPv6 addresses";
    for (const auto& entry : last) {
        in6_addr addr;
        // Going through the binary form and back turns the padded key into the usual compressed
        // spelling, for example fe80:0000:...:0001 into fe80::1.
        ASSERT_EQ(inet_pton(AF_INET6, entry.first.c_str(), &addr), 1);
        char compact[64];
        inet_ntop(AF_INET6, &addr, compact, sizeof compact);
        std::string upper = entry.first;
        for (char& ch : upper)
            ch = static_cast<char>(toupper(ch));
        // Compressed, padded and upper-case spellings must all find the same interface, so the
        // lookup has to compare address values; matching strings would miss some of them.
        for (const std::string& spelling : {std::string(compact), entry.first, upper})
            EXPECT_EQ(probe.getIFScopeID(spelling.c_str()), static_cast<int>(entry.second)) << spelling;
    }
    // Zero means no owning interface. An unowned address, text that is no address and an overlong
    // text all end there, while null is reported as -1.
    EXPECT_EQ(probe.getIFScopeID("2001:db8:dead:beef::1"), 0);
    EXPECT_EQ(probe.getIFScopeID("not an address"), 0);
    EXPECT_EQ(probe.getIFScopeID(std::string(4096, 'f').c_str()), 0);
    EXPECT_EQ(probe.getIFScopeID(nullptr), -1);
    EXPECT_TRUE(log.contains("getIFScopeID failed! Invalid parameter, ipstr :(null)"));
}

TEST(SockAddrIPv6, LinkLocalLiteralsTakeTheOwningInterface) {
    QuorixTest::LogCapture log;
    std::string owned_link_local;
    unsigned int owned_index = 0;
    for (const OwnedAddr& owned : ownedAddresses()) {
        // There is no break, so the last link-local entry stays. If several interfaces own that
        // same address, this matches the rule that the last owner wins.
        if (owned.full.compare(0, 4, "fe80") == 0) {
            owned_link_local = owned.full;
            owned_index = owned.ifindex;
        }
    }

    // Not owned: kept with the scope of the text, after a warning.
    CSockAddrIPv6 a;
    ASSERT_EQ(a.SetAddr("fe80::dead:beef:1", 80), 0);
    EXPECT_EQ(a.GetScopeID(), 0u);
    EXPECT_TRUE(log.contains("getIFScopeID failed! Invalid scope_id :0, ipstr: fe80::dead:beef:1"));
    // The scope may be written as a number or, further down, as an interface name. The same object
    // is reused, so each call also has to replace the scope left by the one before.
    ASSERT_EQ(a.SetAddr("fe80::dead:beef:1%9", 80), 0);
    EXPECT_EQ(a.GetScopeID(), 9u);
    unsigned int lo = if_nametoindex("lo");
    ASSERT_EQ(a.SetAddr("FE80::dead:beef:1%lo", 80), 0);
    EXPECT_EQ(a.GetScopeID(), lo);

    // A scope given by the caller wins.
    ASSERT_EQ(a.SetAddr("fe80::dead:beef:1", 80, 5), 0);
    EXPECT_EQ(a.GetScopeID(), 5u);

    // Placed after the checks that need no address of the host's own, so those still run before
    // the skip.
    if (owned_link_local.empty())
        GTEST_SKIP() << "the host has no link-local address";
    ASSERT_EQ(a.SetAddr(owned_link_local.c_str(), 80), 0);
    EXPECT_EQ(a.GetScopeID(), owned_index);
    // A literal given to SetDomainName must get its scope in the same way as with SetAddr. Port 81
    // proves that the second call took effect.
    ASSERT_EQ(a.SetDomainName(owned_link_local.c_str(), 81, LOOKUP_SOCK_STREAM, 0), 0);
    EXPECT_EQ(a.GetScopeID(), owned_index);
    EXPECT_EQ(a.GetPort(), 81);
}

TEST(SockAddrIPv6, ComparisonAndCopies) {
    QuorixTest::LogCapture log;
    CSockAddrIPv6 a("fe80::1%3", 80);
    CSockAddrIPv6 b("fe80::1%4", 80);
    EXPECT_TRUE(a == b); // scope ids are not compared
    EXPECT_FALSE(a == CSockAddrIPv6("fe80::1", 81));
    EXPECT_FALSE(a == CSockAddrIPv6("fe80::2", 80));
    // Two identical objects are unequal here because port 0 makes both invalid.
    EXPECT_FALSE(CSockAddrIPv6("::1", 0) == CSockAddrIPv6("::1", 0));

    CSockAddrIPv6 copy(a);
    EXPECT_TRUE(copy == a);
    // Scope ids are checked on their own after copying and assigning, since operator== ignores
    // them and would not notice a lost one.
    EXPECT_EQ(copy.GetScopeID(), 3u);
    CSockAddrIPv6 assigned;
    assigned = b;
    EXPECT_EQ(assigned.GetScopeID(), 4u);
    EXPECT_EQ(text(assigned), "fe80::1");

    sockaddr_in v4{};
    v4.sin_family = AF_INET;
    // The AF_INET family makes the constructor reject the structure and stay at "::". A
    // sockaddr_in is shorter than a sockaddr_in6, so the family has to be examined before the
    // later fields are read.
    CSockAddrIPv6 from_v4(reinterpret_cast<sockaddr_in6*>(&v4));
    EXPECT_EQ(text(from_v4), "::");
    // The cast gives the null a type, which selects the native-address overload.
    EXPECT_EQ(CSockAddrIPv6(static_cast<const sockaddr_in6*>(nullptr)).GetPort(), 0);
    CSockAddrIPv6 set;
    EXPECT_EQ(set.SetAddr(static_cast<const sockaddr_in6*>(nullptr)), -1);
    sockaddr_in6 sa = native(a);
    EXPECT_EQ(set.SetAddr(&sa), 0);
    EXPECT_EQ(set.GetScopeID(), 3u);
}

TEST(SockAddrIPv6, GetIpStrBufferRules) {
    QuorixTest::LogCapture log;
    char buf[64];
    CSockAddrIPv6 loop("0:0:0:0:0:0:0:1", 1);
    // "::1" would need just 4 bytes, so the limit is on the buffer size and not on the text: 16 is
    // refused and 17 is enough.
    EXPECT_EQ(loop.GetIpStr(buf, 16), nullptr); // refused outright
    EXPECT_EQ(loop.GetIpStr(buf, 17), buf);
    EXPECT_STREQ(buf, "::1");
    // The longer run of three zero groups is compressed, while the earlier run of two is written
    // out.
    EXPECT_EQ(CSockAddrIPv6("1:0:0:1:0:0:0:1", 1).GetIpStr(buf, 17), buf);
    EXPECT_STREQ(buf, "1:0:0:1::1");

    // Eight groups of four digits and seven colons make 39 characters, so 40 bytes are needed with
    // the NUL. The log check that follows shows that the refusal at 16 did not come from the
    // conversion.
    CSockAddrIPv6 full("ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", 1);
    EXPECT_FALSE(log.contains("inet_ntop_b"));
    EXPECT_EQ(full.GetIpStr(buf, 39), nullptr);
    EXPECT_TRUE(log.contains("inet_ntop_b error:"));
    EXPECT_EQ(full.GetIpStr(buf, 40), buf);
    EXPECT_EQ(full.GetAddr(nullptr), nullptr);
    EXPECT_TRUE(log.contains("GetAddr failed! Invalid parameter, data:"));
}

TEST(SockAddrIPv6, SetDomainName) {
    QuorixTest::LogCapture log;
    CSockAddrIPv6 a;
    // Null is an error here, whereas the IPv4 class turns it into the wildcard address.
    EXPECT_EQ(a.SetDomainName(nullptr, 80, LOOKUP_SOCK_STREAM, 0), -1);
    EXPECT_TRUE(log.contains("SetDomainName failed! Invalid parameter, ipstr :(null)"));
    EXPECT_EQ(a.SetDomainName("localhost", 80, SOCK_TYPE_ALL, 0), -1);
    EXPECT_TRUE(log.contains("SetDomainName failed! Invalid socktype :3"));

    ASSERT_EQ(a.SetDomainName("2001:db8::5", 80, LOOKUP_SOCK_STREAM, 0), 0);
    EXPECT_EQ(text(a), "2001:db8::5");
    EXPECT_EQ(a.GetPort(), 80);

    // Same expectation as for SetAddr: the resolver's IPv6 answer if there is one, otherwise the
    // mapped IPv4 loopback.
    std::string v6 = platformIPv6("localhost");
    ASSERT_EQ(a.SetDomainName("localhost", 443, LOOKUP_SOCK_DGRAM, 2000), 0);
    EXPECT_EQ(text(a), v6.empty() ? "::ffff:127.0.0.1" : v6);
    EXPECT_EQ(a.GetPort(), 443);
    EXPECT_EQ(native(a).sin6_family, AF_INET6);

    EXPECT_EQ(a.SetDomainName("1.2.3.4.5", 80, LOOKUP_SOCK_STREAM, 0), -1);
    EXPECT_EQ(a.SetDomainName(std::string(4096, 'x').c_str(), 80, LOOKUP_SOCK_STREAM, 0), -1);
}

TEST(SockAddrIPv6, KernelRoundTrip) {
    int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        GTEST_SKIP() << "no IPv6 sockets";
    CSockAddrIPv6 local;
    // SetIp leaves the port at 0. IsValid would reject that, but bind needs it to let the kernel
    // choose a free port.
    ASSERT_EQ(local.SetIp("::1"), 0);
    sockaddr_storage ss;
    if (bind(fd, local.GetAddr(reinterpret_cast<sockaddr*>(&ss)), local.GetAddrLen()) != 0) {
        close(fd);
        GTEST_SKIP() << "::1 is not configured";
    }
    ASSERT_EQ(listen(fd, 1), 0);
    // getsockname reads the buffer size from len before overwriting it with the address length, so
    // it must be set first.
    socklen_t len = sizeof ss;
    ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len), 0);
    // Turns the kernel's own structure back into an object, which must yield ::1 and the port the
    // kernel has chosen.
    CSockAddrIPv6 bound(reinterpret_cast<sockaddr_in6*>(&ss));
    EXPECT_EQ(text(bound), "::1");
    ASSERT_NE(bound.GetPort(), 0);

    int client = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    CSockAddrIPv6 remote("::1", bound.GetPort());
    // The connection completes without an accept because the listener's backlog takes it. The
    // buffer ss can be overwritten here, since the port is already held in bound.
    EXPECT_EQ(connect(client, remote.GetAddr(reinterpret_cast<sockaddr*>(&ss)), remote.GetAddrLen()), 0);
    close(client);
    close(fd);
}
