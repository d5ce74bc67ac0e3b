/*
 * Exercises the IPv4 address class through its constructors, setters, comparison and conversion to
 * a native sockaddr, then checks port reservation across the three address classes. Most tests
 * start from a known address and port, make one call, and read the object back through GetIpStr
 * and GetPort, so a failed call that changed something shows up. Where the reason for a refusal
 * matters, a LogCapture created at the top of the test collects the log lines. The localhost cases
 * depend on the host resolving that name to 127.0.0.1.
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
#include <unistd.h>

#include <string>

using namespace Darazad::Quorix;

namespace {

std::string text(const CSockAddrIPv4& a) {
    char buf[32];
    return a.GetIpStr(buf, sizeof buf) ? buf : "<none>";
}

} // namespace

TEST(SockAddrIPv4, ConstructionAndValidity) {
    QuorixTest::LogCapture log;
    CSockAddrIPv4 any;
    EXPECT_EQ(any.GetType(), static_cast<unsigned int>(SOCKADDR_TYPE_IPV4));
    EXPECT_EQ(text(any), "0.0.0.0");
    EXPECT_EQ(any.GetPort(), 0);
    EXPECT_TRUE(any.IsValid());

    // Empty text counts as the wildcard address and still lets the port through, unlike the IPv6
    // literal below, which leaves the port 0.
    CSockAddrIPv4 empty("", 80);
    EXPECT_EQ(text(empty), "0.0.0.0");
    EXPECT_EQ(empty.GetPort(), 80);

    CSockAddrIPv4 numeric(0x0a000001u, 8080);
    EXPECT_EQ(text(numeric), "10.0.0.1");
    EXPECT_EQ(numeric.GetIp(), 0x0a000001u);

    // A failed SetIp leaves the port unset as well.
    CSockAddrIPv4 bad("2001:db8::1", 80);
    EXPECT_EQ(bad.GetPort(), 0);

    // The only invalid value.
    CSockAddrIPv4 none(0xffffffffu, 0);
    EXPECT_FALSE(none.IsValid());
    EXPECT_TRUE(log.contains(":Invalid addr, m_addrin.sin_port:0 "));
    // The all-ones address is rejected only together with port 0; port 1 makes the same address
    // valid.
    EXPECT_TRUE(CSockAddrIPv4(0xffffffffu, 1).IsValid());
}

TEST(SockAddrIPv4, SetIpOnLiteralsAndHostileTexts) {
    const char embedded[] = "1.2.3.4\0.5";
    // The table below keeps raw c_str() pointers into these strings, so they must stay alive and
    // unmodified until the loop ends.
    std::string longs[] = {std::string(4096, 'a'), std::string(4096, '1'), std::string(4096, ':'),
                           std::string(1000, '.'), std::string(100, '1') + ".2.3.4"};
    struct {
        const char* text;
        const char* result; // null: SetIp fails and the address stays as it was
    } cases[] = {
        {nullptr, "0.0.0.0"},
        {"", "0.0.0.0"},
        {"192.168.1.2", "192.168.1.2"},
        {"::ffff:192.168.1.2", "192.168.1.2"},
        {"[::ffff:192.168.1.2]:80", "192.168.1.2"},
        {embedded, "1.2.3.4"},
        {"2001:db8::1", nullptr},
        {"::1", nullptr},
        {"fe80::1%lo", nullptr},
        {"fe80::1%99999999999", nullptr},
        {"256.1.1.1", nullptr},
        {"1.2.3.4.5", nullptr},
        {"1.2.3", nullptr},
        {"01.2.3.4", nullptr},
        {"1.2.3.4 ", nullptr},
        {"[::1]:80", nullptr},
        {"garbage!", nullptr},
        {"\x01\x02\x7f", nullptr},
        {longs[0].c_str(), nullptr},
        {longs[1].c_str(), nullptr},
        {longs[2].c_str(), nullptr},
        {longs[3].c_str(), nullptr},
        {longs[4].c_str(), nullptr},
    };
    for (const auto& c : cases) {
        CSockAddrIPv4 a(0x05060708u, 99);
        int rc = a.SetIp(c.text);
        // Cuts the 4096-character inputs down so that a failure message stays readable.
        std::string shown = c.text ? std::string(c.text).substr(0, 40) : "(null)";
        EXPECT_EQ(rc, c.result ? 0 : -1) << shown;
        EXPECT_EQ(text(a), c.result ? c.result : "5.6.7.8") << shown;
        EXPECT_EQ(a.GetPort(), 99) << shown; // SetIp never touches the port
    }
}

TEST(SockAddrIPv4, HostNameResolvesForIPv4) {
    CSockAddrIPv4 a;
    ASSERT_EQ(a.SetAddr("localhost", 554), 0);
    EXPECT_EQ(text(a), "127.0.0.1");
    EXPECT_EQ(a.GetPort(), 554);
}

TEST(SockAddrIPv4, ComparisonIgnoresFamilyAndPadding) {
    QuorixTest::LogCapture log;
    sockaddr_in raw{};
    // Family 0 and a nonzero padding byte make this structure differ bytewise from the parsed one,
    // so a comparison of the whole sockaddr_in would fail here. Address and port are what must
    // match.
    raw.sin_family = 0;
    raw.sin_port = htons(80);
    raw.sin_addr.s_addr = htonl(0x7f000001u);
    raw.sin_zero[3] = 9;
    CSockAddrIPv4 from_raw(raw);
    CSockAddrIPv4 parsed("127.0.0.1", 80);
    EXPECT_TRUE(from_raw == parsed);
    EXPECT_FALSE(parsed == CSockAddrIPv4("127.0.0.1", 81));
    EXPECT_FALSE(parsed == CSockAddrIPv4("127.0.0.2", 80));
    CSockAddrIPv4 none(0xffffffffu, 0);
    EXPECT_FALSE(none == CSockAddrIPv4(0xffffffffu, 0)); // invalid never compares equal

    CSockAddrIPv4 copy(parsed);
    EXPECT_TRUE(copy == parsed);
    CSockAddrIPv4 assigned;
    assigned = parsed;
    // Self-assignment has to leave the contents intact, which the comparison after it checks.
    assigned = assigned;
    EXPECT_TRUE(assigned == parsed);
}

TEST(SockAddrIPv4, GetIpStrBufferRules) {
    QuorixTest::LogCapture log;
    CSockAddrIPv4 a("1.2.3.4", 0);
    char buf[32];
    EXPECT_EQ(a.GetIpStr(nullptr, 32), nullptr);
    // Sizes 6 and 7 both fail, but at different points: 6 is turned down without a conversion
    // error in the log, while 7 gets as far as the conversion, which then reports the lack of
    // space.
    EXPECT_EQ(a.GetIpStr(buf, 6), nullptr);
    EXPECT_FALSE(log.contains("inet_ntop_b"));
    EXPECT_EQ(a.GetIpStr(buf, 7), nullptr); // "1.2.3.4" needs 8 bytes with its NUL
    EXPECT_TRUE(log.contains("inet_ntop_b error:"));
    EXPECT_EQ(a.GetIpStr(buf, 8), buf);
    EXPECT_STREQ(buf, "1.2.3.4");
}

TEST(SockAddrIPv4, NativeAddressCarriesThePlatformFamily) {
    QuorixTest::LogCapture log;
    sockaddr_in raw{}; // family left 0 by its producer
    raw.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    CSockAddrIPv4 a(raw);
    // Left uninitialised on purpose of the check: the family read below can only come from
    // GetAddr, which must write AF_INET although the source structure held 0.
    sockaddr_storage out;
    ASSERT_EQ(a.GetAddr(reinterpret_cast<sockaddr*>(&out)), reinterpret_cast<sockaddr*>(&out));
    EXPECT_EQ(out.ss_family, AF_INET);
    EXPECT_EQ(a.GetAddrLen(), sizeof(sockaddr_in));
    EXPECT_EQ(a.GetAddr(nullptr), nullptr);
    EXPECT_TRUE(log.contains("GetAddr failed! Invalid parameter, addr:"));

    // The kernel accepts it as it is.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    // The port is 0, so the kernel picks a free one and the bind cannot collide with another
    // service.
    EXPECT_EQ(bind(fd, a.GetAddr(reinterpret_cast<sockaddr*>(&out)), a.GetAddrLen()), 0);
    close(fd);
}

// The rows sit on both sides of the range edges, for example 8089 and 8122 just outside and 8090
// and 8121 just inside. Moving a limit by one flips a row.
TEST(SockAddr, IsReservedOnlyForIPv4Ports) {
    struct {
        unsigned short port;
        bool reserved;
    } cases[] = {
        {0, true},       {1, true},       {1024, true},    {1025, false},   {1899, false},   {1900, true},
        {3800, true},    {5000, true},    {5050, true},    {5051, false},   {8089, false},   {8090, true},
        {8121, true},    {8122, false},   {9999, true},    {37775, false},  {37776, true},   {37778, true},
        {37779, false},  {37780, true},   {37880, true},   {37881, false},  {39999, true},   {40000, false},
        {65535, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(CSockAddrIPv4("10.0.0.1", c.port).IsReserved(), c.reserved) << c.port;
    // Port 80 lies between the reserved rows 1 and 1024, yet both other classes answer false, even
    // the storage class holding an IPv4 text.
    EXPECT_FALSE(CSockAddrIPv6("::1", 80).IsReserved());
    EXPECT_FALSE(CSockAddrStorage("10.0.0.1", 80).IsReserved());
}

TEST(SockAddrIPv4, SetDomainName) {
    QuorixTest::LogCapture log;
    CSockAddrIPv4 a("9.9.9.9", 9);
    ASSERT_EQ(a.SetDomainName(nullptr, 80, LOOKUP_SOCK_STREAM, 0), 0);
    EXPECT_EQ(text(a), "0.0.0.0");
    EXPECT_EQ(a.GetPort(), 80);

    ASSERT_EQ(a.SetDomainName("localhost", 8080, LOOKUP_SOCK_STREAM, 2000), 0);
    EXPECT_EQ(text(a), "127.0.0.1");
    EXPECT_EQ(a.GetPort(), 8080);

    // The mapped IPv6 literal is unwrapped to its IPv4 part. This address and port 81 are the
    // state that the failing calls below must preserve.
    ASSERT_EQ(a.SetDomainName("::ffff:10.1.2.3", 81, LOOKUP_SOCK_DEFAULT, 0), 0);
    EXPECT_EQ(text(a), "10.1.2.3");

    EXPECT_EQ(a.SetDomainName("2001:db8::1", 82, LOOKUP_SOCK_STREAM, 0), -1);
    EXPECT_TRUE(log.contains("SetDomainName : SetDomainName failed! Invalid ipstr :"));
    EXPECT_EQ(a.SetDomainName("256.1.1.1", 82, LOOKUP_SOCK_STREAM, 0), -1);

    for (int socktype : {3, -2, 99}) {
        // Cleared on each pass so that a line from the previous socket type cannot satisfy the
        // check. The absent getaddrinfo line shows that the type is refused without a logged
        // resolver error.
        log.clear();
        EXPECT_EQ(a.SetDomainName("localhost", 83, socktype, 0), -1);
        EXPECT_TRUE(log.contains("SetDomainName failed! Invalid socktype :" + std::to_string(socktype)));
        EXPECT_FALSE(log.contains("getaddrinfo"));
    }
    // The failed calls passed ports 82 and 83; finding 81 shows that neither address nor port was
    // written before the failure.
    EXPECT_EQ(text(a), "10.1.2.3");
    EXPECT_EQ(a.GetPort(), 81);
}
