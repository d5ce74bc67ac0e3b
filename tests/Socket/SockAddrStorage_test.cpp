/*
 * Exercises the address class that can hold either family. It distinguishes the input type, which
 * decides the structure handed to sockets, from the real type, which treats a mapped IPv6 address
 * as IPv4. The helpers handed and real render these two views as text, so a test can check that
 * setters, copies and port changes reach both. Further tests cover overlong texts, native
 * structures, the empty object and a round trip through the kernel.
 */
#include <Quorix/CSockAddrIPv4.h>
#include <Quorix/CSockAddrIPv6.h>
#include <Quorix/CSockAddrStorage.h>
#include <Quorix/Types.h>

#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>

using namespace Darazad::Quorix;

namespace {

// GetIpStr gives back the stored text, which may be a host name, so the buffer has room for the
// maximum of 127 characters and the NUL.
std::string text(const CSockAddrStorage& a) {
    char buf[128];
    return a.GetIpStr(buf, sizeof buf) ? buf : "<none>";
}

// The address GetAddr hands to a socket, as "family text port".
std::string handed(const CSockAddrStorage& a) {
    sockaddr_storage ss;
    // An object without an address returns null, and ss is then left unread.
    if (a.GetAddr(reinterpret_cast<sockaddr*>(&ss)) == nullptr)
        return "<none>";
    char buf[64];
    // The family written by GetAddr decides how the bytes are read. Anything other than AF_INET
    // has to be AF_INET6, and the reported length must fit the same structure.
    if (ss.ss_family == AF_INET) {
        EXPECT_EQ(a.GetAddrLen(), sizeof(sockaddr_in));
        sockaddr_in sa;
        // Copies into a properly typed structure instead of reading sockaddr_storage through a
        // cast pointer.
        memcpy(&sa, &ss, sizeof sa);
        inet_ntop(AF_INET, &sa.sin_addr, buf, sizeof buf);
        return std::string("inet ") + buf + " " + std::to_string(ntohs(sa.sin_port));
    }
    EXPECT_EQ(ss.ss_family, AF_INET6);
    EXPECT_EQ(a.GetAddrLen(), sizeof(sockaddr_in6));
    sockaddr_in6 sa;
    memcpy(&sa, &ss, sizeof sa);
    inet_ntop(AF_INET6, &sa.sin6_addr, buf, sizeof buf);
    return std::string("inet6 ") + buf + " " + std::to_string(ntohs(sa.sin6_port));
}

std::string real(const CSockAddrStorage& a) {
    CSockAddrIPv4 v4;
    CSockAddrIPv6 v6;
    char buf[64];
    if (a.GetRealSockAddr(&v4))
        return std::string("v4 ") + v4.GetIpStr(buf, sizeof buf) + " " + std::to_string(v4.GetPort());
    if (a.GetRealSockAddr(&v6))
        return std::string("v6 ") + v6.GetIpStr(buf, sizeof buf) + " " + std::to_string(v6.GetPort());
    return "<none>";
}

} // namespace

TEST(SockAddrStorage, SetIpDecidesInputAndRealType) {
    QuorixTest::LogCapture log;
    // Exactly at the length limit, so it is not refused for its size. The table points into this
    // string, which must therefore outlive the loop.
    std::string max_text(127, 'a');
    struct {
        const char* text;
        int rc;
        unsigned int input;
        unsigned int real_type;
        const char* handed;
        const char* real;
    } cases[] = {
        {"10.0.0.1", 0, 1, 1, "inet 10.0.0.1 80", "v4 10.0.0.1 80"},
        {"::ffff:10.0.0.1", 0, 2, 1, "inet6 ::ffff:10.0.0.1 80", "v4 10.0.0.1 80"},
        {"2001:db8::1", 0, 2, 2, "inet6 2001:db8::1 80", "v6 2001:db8::1 80"},
        {"[2001:db8::1]:443", 0, 2, 2, "inet6 2001:db8::1 80", "v6 2001:db8::1 80"},
        {"localhost", 0, 1, 1, "inet 127.0.0.1 80", "v4 127.0.0.1 80"},
        {nullptr, -1, 0, 0, "<none>", "<none>"},
        {"256.1.1.1", -1, 0, 0, "<none>", "<none>"},
        {"1.2.3.4.5", -1, 0, 0, "<none>", "<none>"},
        {"fe80::1%99999999999", -1, 0, 0, "<none>", "<none>"},
        {"[::1]:", -1, 0, 0, "<none>", "<none>"},
        {"bad:host", -1, 0, 0, "<none>", "<none>"},
        {"garbage!", -1, 0, 0, "<none>", "<none>"},
        {max_text.c_str(), -1, 0, 0, "<none>", "<none>"}, // examined (not a name: label too long)
    };
    for (const auto& c : cases) {
        CSockAddrStorage a("192.0.2.7", 80); // a failed SetIp must not leave this behind
        std::string shown = c.text ? std::string(c.text).substr(0, 40) : "(null)";
        ASSERT_EQ(a.SetIp(c.text), c.rc) << shown;
        EXPECT_EQ(a.GetInputType(), c.input) << shown;
        EXPECT_EQ(a.GetRealType(), c.real_type) << shown;
        EXPECT_EQ(a.IsValid(), c.rc == 0) << shown;
        // For "[2001:db8::1]:443" the port stays 80: this class ignores the bracketed port in
        // SetIp, whereas CSockAddrIPv6 adopts it.
        EXPECT_EQ(handed(a), c.handed) << shown;
        EXPECT_EQ(real(a), c.real) << shown;
        if (c.rc == 0) {
            // Names are not replaced by their result: after "localhost" the text is still
            // "localhost", although the address handed out is 127.0.0.1.
            EXPECT_EQ(text(a), c.text) << shown; // the text as given
        }
    }
}

TEST(SockAddrStorage, TextsThatDoNotFitAreRefusedNotCut) {
    QuorixTest::LogCapture log;
    // Cut to 127 characters this would be a different, valid name.
    std::string name = std::string(63, 'a') + "." + std::string(63, 'b') + "." + "cd";
    // 63 + 1 + 63 + 1 + 2 = 130. The first 127 characters would be two complete labels of the
    // maximum length 63, which is why cutting would go unnoticed.
    ASSERT_EQ(name.size(), 130u);
    // 128 is the first length past the limit, and 1 << 16 gives 65536 characters.
    for (const std::string& t : {name, std::string(128, '1'), std::string(1 << 16, ':')}) {
        CSockAddrStorage a("10.0.0.1", 80);
        EXPECT_EQ(a.SetIp(t.c_str()), -1);
        EXPECT_FALSE(a.IsValid());
        EXPECT_EQ(a.GetAddr(nullptr), nullptr);
        EXPECT_EQ(text(a), "<none>");
    }
    EXPECT_TRUE(log.contains("ipstr is longer than 127 characters"));
    // No resolver error may appear, since an overlong text is refused on its length.
    EXPECT_FALSE(log.contains("getaddrinfo"));
}

TEST(SockAddrStorage, SetPortReachesTheAddressHandedToSockets) {
    CSockAddrStorage mapped;
    ASSERT_EQ(mapped.SetAddr("::ffff:10.0.0.1", 80), 0);
    // A mapped address has two views, and the new port must show in both: the IPv6 structure for
    // the socket and the IPv4 address behind it.
    ASSERT_EQ(mapped.SetPort(8080), 0);
    EXPECT_EQ(mapped.GetPort(), 8080);
    EXPECT_EQ(handed(mapped), "inet6 ::ffff:10.0.0.1 8080");
    EXPECT_EQ(real(mapped), "v4 10.0.0.1 8080");

    CSockAddrStorage v6;
    ASSERT_EQ(v6.SetIp("2001:db8::1"), 0);
    ASSERT_EQ(v6.SetPort(90), 0);
    EXPECT_EQ(handed(v6), "inet6 2001:db8::1 90");
}

TEST(SockAddrStorage, GetRealSockAddrNeedsTheRealType) {
    QuorixTest::LogCapture log;
    CSockAddrStorage mapped("::ffff:10.0.0.1", 80);
    CSockAddrIPv6 v6;
    // The input type is IPv6, but the real type is IPv4, so an IPv6 target is refused even though
    // the text was written as IPv6.
    EXPECT_FALSE(mapped.GetRealSockAddr(&v6));
    EXPECT_FALSE(mapped.GetRealSockAddr(nullptr));
    CSockAddrStorage other;
    // Another storage object is no valid target either, as its type is neither of the two real
    // ones.
    EXPECT_FALSE(mapped.GetRealSockAddr(&other));

    CSockAddrStorage link;
    // The scope in the text and the port both have to travel into the extracted IPv6 object.
    ASSERT_EQ(link.SetAddr("fe80::1%6", 80), 0);
    ASSERT_TRUE(link.GetRealSockAddr(&v6));
    EXPECT_EQ(v6.GetScopeID(), 6u);
    EXPECT_EQ(v6.GetPort(), 80);
}

TEST(SockAddrStorage, SetAddrFromNativeAddresses) {
    QuorixTest::LogCapture log;
    CSockAddrStorage a;
    EXPECT_EQ(a.SetAddr(static_cast<const sockaddr_in*>(nullptr)), -1);

    sockaddr_in v4{};
    v4.sin_family = AF_INET;
    v4.sin_port = htons(554);
    inet_pton(AF_INET, "192.0.2.1", &v4.sin_addr);
    ASSERT_EQ(a.SetAddr(&v4), 0);
    EXPECT_EQ(text(a), "192.0.2.1");
    EXPECT_EQ(handed(a), "inet 192.0.2.1 554");

    sockaddr_in6 v6{};
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(443);
    v6.sin6_scope_id = 7;
    inet_pton(AF_INET6, "fe80::abcd", &v6.sin6_addr);
    // The parameter type is sockaddr_in, but the family field decides how the structure is read,
    // so a sockaddr_in6 may be passed through a cast.
    ASSERT_EQ(a.SetAddr(reinterpret_cast<const sockaddr_in*>(&v6)), 0);
    EXPECT_EQ(text(a), "fe80::abcd");
    EXPECT_EQ(a.GetInputType(), static_cast<unsigned int>(SOCKADDR_TYPE_IPV6));
    sockaddr_in6 out;
    a.GetAddr(reinterpret_cast<sockaddr*>(&out));
    // Scope 7 does not appear in the text "fe80::abcd", so it is checked in the structure that a
    // socket would get.
    EXPECT_EQ(out.sin6_scope_id, 7u);
    EXPECT_EQ(ntohs(out.sin6_port), 443);

    // Reuses the structure with its port 443 and changes just the address. Being mapped, it must
    // now count as IPv4 in the real type.
    inet_pton(AF_INET6, "::ffff:192.0.2.9", &v6.sin6_addr);
    ASSERT_EQ(a.SetAddr(reinterpret_cast<const sockaddr_in*>(&v6)), 0);
    EXPECT_EQ(a.GetRealType(), static_cast<unsigned int>(SOCKADDR_TYPE_IPV4));
    EXPECT_EQ(real(a), "v4 192.0.2.9 443");

    sockaddr_un un{};
    un.sun_family = AF_UNIX;
    // A family other than the two Internet ones is refused.
    EXPECT_EQ(a.SetAddr(reinterpret_cast<const sockaddr_in*>(&un)), -1);
}

TEST(SockAddrStorage, ComparisonAndCopies) {
    CSockAddrStorage a("10.0.0.1", 80);
    EXPECT_TRUE(a == CSockAddrStorage("10.0.0.1", 80));
    EXPECT_FALSE(a == CSockAddrStorage("10.0.0.1", 81));
    EXPECT_FALSE(a == CSockAddrStorage("::ffff:10.0.0.1", 80)); // input types differ
    EXPECT_FALSE(CSockAddrStorage("localhost", 80) == CSockAddrStorage("127.0.0.1", 80)); // texts differ
    // Empty objects compare unequal, even to each other.
    EXPECT_FALSE(CSockAddrStorage() == CSockAddrStorage());

    CSockAddrStorage copy(a);
    EXPECT_TRUE(copy == a);
    EXPECT_EQ(handed(copy), "inet 10.0.0.1 80");
    // Starts with the other family, so the assignment has to replace the types and both views, not
    // just the text.
    CSockAddrStorage assigned("2001:db8::1", 1);
    assigned = a;
    EXPECT_TRUE(assigned == a);
    EXPECT_EQ(real(assigned), "v4 10.0.0.1 80");
}

TEST(SockAddrStorage, EmptyObjectAndBuffers) {
    CSockAddrStorage a;
    EXPECT_EQ(a.GetType(), static_cast<unsigned int>(SOCKADDR_TYPE_STORAGE));
    EXPECT_FALSE(a.IsValid());
    // Length 0 goes with the null from GetAddr: there is nothing to hand to a socket.
    EXPECT_EQ(a.GetAddrLen(), 0u);
    EXPECT_EQ(handed(a), "<none>");
    EXPECT_EQ(a.GetPort(), 0);
    EXPECT_EQ(a.GetInputType(), 0u);

    ASSERT_EQ(a.SetAddr("10.0.0.1", 80), 0);
    char buf[16];
    EXPECT_EQ(a.GetIpStr(buf, 8), nullptr); // "10.0.0.1" needs 9 bytes
    EXPECT_EQ(a.GetIpStr(buf, 9), buf);
    EXPECT_EQ(a.GetIpStr(nullptr, 9), nullptr);
}

TEST(SockAddrStorage, SetDomainName) {
    QuorixTest::LogCapture log;
    CSockAddrStorage a;
    EXPECT_EQ(a.SetDomainName(nullptr, 80, LOOKUP_SOCK_STREAM, 0, QRX_NO_PRIORITY), -1);
    EXPECT_TRUE(log.contains("SetDomainName failed! Invalid parameter, ipstr :(null)"));
    // The combined socket type is refused, as in the IPv6 class; a lookup needs one definite type.
    EXPECT_EQ(a.SetDomainName("localhost", 80, SOCK_TYPE_ALL, 0, QRX_NO_PRIORITY), -1);

    ASSERT_EQ(a.SetDomainName("::ffff:10.0.0.1", 80, LOOKUP_SOCK_STREAM, 0, 5), 0);
    EXPECT_EQ(real(a), "v4 10.0.0.1 80");
    // The filter picks a datagram lookup's first record, so the preference
    // is never looked at.
    ASSERT_EQ(a.SetDomainName("localhost", 81, LOOKUP_SOCK_DGRAM, 1000, 5), 0);
    EXPECT_EQ(a.GetPort(), 81);
    // Differs from SetIp, which would have kept the name as its text.
    EXPECT_NE(text(a), "localhost"); // the numeric text of the chosen record
    EXPECT_FALSE(log.contains("Invalid setPriority"));

    // A failed lookup leaves the address as it was.
    CSockAddrStorage before(a);
    EXPECT_EQ(a.SetDomainName("1.2.3.4.5", 80, LOOKUP_SOCK_STREAM, 0, QRX_NO_PRIORITY), -1);
    EXPECT_TRUE(a == before);
}

TEST(SockAddrStorage, KernelRoundTrip) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    // Port 0 lets the kernel choose, and the chosen port is read back with getsockname.
    CSockAddrStorage local("127.0.0.1", 0);
    sockaddr_storage ss;
    ASSERT_EQ(bind(fd, local.GetAddr(reinterpret_cast<sockaddr*>(&ss)), local.GetAddrLen()), 0);
    ASSERT_EQ(listen(fd, 1), 0);
    socklen_t len = sizeof ss;
    ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len), 0);
    CSockAddrStorage bound;
    ASSERT_EQ(bound.SetAddr(reinterpret_cast<sockaddr_in*>(&ss)), 0);
    EXPECT_EQ(text(bound), "127.0.0.1");
    ASSERT_NE(bound.GetPort(), 0);

    int client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The listener's backlog completes the connection without an accept. GetAddr reuses ss as its
    // output buffer, which is fine once bound has been set from it.
    EXPECT_EQ(connect(client, bound.GetAddr(reinterpret_cast<sockaddr*>(&ss)), bound.GetAddrLen()), 0);
    close(client);
    close(fd);
}
