#include "Socket/Addr/AddrText.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <net/if.h>

#include <cstring>
#include <random>
#include <string>

using namespace Darazad::Quorix;

namespace {

// A text that inet_pton refuses is reported as a failure but does not stop the test, so the
// returned address means something for valid texts alone.
in6_addr v6(const char* text) {
    in6_addr a;
    EXPECT_EQ(inet_pton(AF_INET6, text, &a), 1) << text;
    return a;
}

// A refusal by formatIPv6 becomes "<fail>", which then shows up as an ordinary mismatch next to
// the expected text.
std::string print6(const char* full) {
    char buf[64];
    return formatIPv6(v6(full), buf, sizeof buf) ? buf : "<fail>";
}

} // namespace

TEST(AddrText, IPv6PrintingFollowsTheCompactRule) {
    struct {
        const char* full;
        const char* text;
    } cases[] = {
        {"0:0:0:0:0:0:0:0", "::"},
        {"0:0:0:0:0:0:0:1", "::1"},
        {"0:0:0:0:0:0:0:2", "::2"},                    // a run of 7 keeps hexadecimal
        {"1:0:0:1:0:0:0:1", "1:0:0:1::1"},             // the longest run wins
        {"1:0:0:2:0:0:3:4", "1::2:0:0:3:4"},           // a tie goes to the first run
        {"0:0:1:0:0:0:0:2", "0:0:1::2"},
        {"1:0:2:3:4:5:6:7", "1:0:2:3:4:5:6:7"},        // a single zero group stays
        {"1:2:3:4:5:6:7:0", "1:2:3:4:5:6:7:0"},
        {"1:0:0:0:0:0:0:0", "1::"},
        {"fe80:0:0:0:1:0:0:0", "fe80::1:0:0:0"},
        {"2001:0DB8:0000:0000:0001:0000:0000:0001", "2001:db8::1:0:0:1"},
        {"ABCD:0:0:0:0:0:0:EF", "abcd::ef"},
        {"0:0:0:0:0:ffff:102:304", "::ffff:1.2.3.4"},  // IPv4-mapped
        {"0:0:0:0:0:0:102:304", "::1.2.3.4"},          // IPv4-compatible
        {"0:0:0:0:0:0:1:2", "::0.1.0.2"},
        {"0:0:0:0:0:ffff:0:0", "::ffff:0.0.0.0"},
        {"0:0:0:0:1:ffff:102:304", "::1:ffff:102:304"}, // run of 4: no dotted part
        {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(print6(c.full), c.text) << c.full;
}

// The platform's printer follows the same rule: compare on addresses rich
// in zero and 0xffff groups, and read every text back.
TEST(AddrText, IPv6PrintingAgreesWithThePlatformAndRoundTrips) {
    // The fixed seed produces the same addresses on each run, so a mismatch can be reproduced.
    std::mt19937 rng(7);
    for (int n = 0; n < 20000; ++n) {
        in6_addr a;
        for (int g = 0; g < 8; ++g) {
            // A third of the groups are random; of the rest, one in eight is 0xffff and the others
            // are zero. That makes about 7 in 12 groups zero, enough for frequent runs, ties and
            // IPv4-mapped shapes, which uniformly random groups would hardly ever form.
            unsigned int v = rng() % 3 == 0 ? (rng() & 0xffff) : (rng() % 8 == 0 ? 0xffff : 0);
            // Groups are stored high byte first, as network order requires: 0x0102 becomes the
            // bytes 1 and 2.
            a.s6_addr[2 * g] = static_cast<unsigned char>(v >> 8);
            a.s6_addr[2 * g + 1] = static_cast<unsigned char>(v);
        }
        char mine[64], ref[64];
        ASSERT_TRUE(formatIPv6(a, mine, sizeof mine));
        ASSERT_NE(inet_ntop(AF_INET6, &a, ref, sizeof ref), nullptr);
        ASSERT_STREQ(mine, ref);
        sockaddr_in6 back{};
        ASSERT_TRUE(parseIPv6Literal(mine, &back, nullptr)) << mine;
        // Compares the raw bytes, so a text that looks right but reads back as another address is
        // caught.
        ASSERT_EQ(memcmp(&back.sin6_addr, &a, sizeof a), 0) << mine;
    }
}

TEST(AddrText, PrintingRefusesBuffersThatCannotHoldTheTextAndItsNul) {
    char buf[64];
    in6_addr longest = v6("ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff");
    // Eight groups of four digits and seven colons make 39 characters; with the NUL, 40 bytes are
    // the least that will do.
    EXPECT_FALSE(formatIPv6(longest, buf, 39));
    EXPECT_TRUE(formatIPv6(longest, buf, 40));
    in_addr a;
    inet_pton(AF_INET, "255.255.255.255", &a);
    // The longest IPv4 text has 15 characters, so 15 bytes leave no room for the NUL and 16 fit
    // exactly.
    EXPECT_FALSE(formatIPv4(a, buf, 15));
    ASSERT_TRUE(formatIPv4(a, buf, 16));
    EXPECT_STREQ(buf, "255.255.255.255");
}

TEST(AddrText, IPv6LiteralsAndHostileTexts) {
    // Interface numbers vary between hosts, so the expected scope is asked for at run time.
    // Without an interface named lo this is 0, and the row using %lo then expects a refusal.
    unsigned int lo = if_nametoindex("lo");
    // A scope may be a number up to 4294967295 or the name of an existing interface, and a port
    // needs the brackets. One above either limit, 4294967296 or 65536, is refused instead of
    // wrapping to 0.
    struct {
        const char* text;
        bool ok;
        const char* addr;
        unsigned int scope;
        int port; // -1: the text carries none
    } cases[] = {
        {"::1", true, "::1", 0, -1},
        {"FE80::1", true, "fe80::1", 0, -1},
        {"::ffff:1.2.3.4", true, "::ffff:1.2.3.4", 0, -1},
        {"fe80::1%4294967295", true, "fe80::1", 4294967295u, -1},
        {"fe80::1%0", true, "fe80::1", 0, -1},
        {"fe80::1%lo", lo != 0, "fe80::1", lo, -1},
        {"[::1]", true, "::1", 0, -1},
        {"[::1]:80", true, "::1", 0, 80},
        {"[fe80::1%7]:65535", true, "fe80::1", 7, 65535},
        {"[::1]:0", true, "::1", 0, 0},
        {"fe80::1%99999999999", false, nullptr, 0, 0},
        {"fe80::1%4294967296", false, nullptr, 0, 0},
        {"fe80::1%", false, nullptr, 0, 0},
        {"%lo", false, nullptr, 0, 0},
        {"fe80::1%no-such-if9", false, nullptr, 0, 0},
        {"fe80::1%lo%lo", false, nullptr, 0, 0},
        {"[::1]:", false, nullptr, 0, 0},
        {"[::1]:65536", false, nullptr, 0, 0},
        {"[::1]:8x", false, nullptr, 0, 0},
        {"[::1]80", false, nullptr, 0, 0},
        {"[::1", false, nullptr, 0, 0},
        {"::1]", false, nullptr, 0, 0},
        {"[]", false, nullptr, 0, 0},
        {"[[::1]]", false, nullptr, 0, 0},
        {"", false, nullptr, 0, 0},
        {":", false, nullptr, 0, 0},
        {":::", false, nullptr, 0, 0},
        {"1::2::3", false, nullptr, 0, 0},
        {"1:2:3:4:5:6:7:8:9", false, nullptr, 0, 0},
        {"12345::", false, nullptr, 0, 0},
        {"g::1", false, nullptr, 0, 0},
        {" ::1", false, nullptr, 0, 0},
        {"::1 ", false, nullptr, 0, 0},
        {"1.2.3.4", false, nullptr, 0, 0},
        {"::ffff:256.1.1.1", false, nullptr, 0, 0},
    };
    for (const auto& c : cases) {
        sockaddr_in6 sa{};
        // Both values are preset against the expected outcome: without a port in the text, 1234
        // must survive and has_port must be turned to false by the parser.
        sa.sin6_port = htons(1234);
        bool has_port = true;
        ASSERT_EQ(parseIPv6Literal(c.text, &sa, &has_port), c.ok) << c.text;
        // After a refusal the outputs are not examined, so callers should not count on their
        // contents.
        if (!c.ok)
            continue;
        char buf[64];
        ASSERT_TRUE(formatIPv6(sa.sin6_addr, buf, sizeof buf));
        EXPECT_STREQ(buf, c.addr) << c.text;
        EXPECT_EQ(sa.sin6_family, AF_INET6);
        EXPECT_EQ(sa.sin6_scope_id, c.scope) << c.text;
        // has_port tells "[::1]:0", which carries port 0, from "[::1]", which carries none.
        EXPECT_EQ(has_port, c.port >= 0) << c.text;
        EXPECT_EQ(ntohs(sa.sin6_port), c.port >= 0 ? c.port : 1234) << c.text;
    }
    EXPECT_FALSE(parseIPv6Literal(nullptr, nullptr, nullptr));
}

// Stricter than inet_aton, which also takes short forms, octal and hexadecimal parts: here exactly
// four decimal numbers without leading zeros, signs, blanks or a port are accepted.
TEST(AddrText, IPv4LiteralsAreStrictDottedDecimal) {
    struct {
        const char* text;
        bool ok;
    } cases[] = {
        {"1.2.3.4", true}, {"0.0.0.0", true}, {"255.255.255.255", true},
        {"256.1.1.1", false}, {"1.2.3.4.5", false}, {"1.2.3", false}, {"01.2.3.4", false},
        {"0x7f.0.0.1", false}, {" 1.2.3.4", false}, {"1.2.3.4 ", false}, {"1.2.3.-4", false},
        {"", false}, {"::1", false}, {"1.2.3.4:80", false},
    };
    for (const auto& c : cases) {
        in_addr a;
        EXPECT_EQ(parseIPv4Literal(c.text, &a), c.ok) << c.text;
    }
    EXPECT_FALSE(parseIPv4Literal(nullptr, nullptr));
}

TEST(AddrText, OverlongAndEmbeddedNulTextsAreBounded) {
    // Each fill character can occur in a valid address or name, so the refusal has to come from
    // the length or the structure, not from a foreign character.
    for (char fill : {'1', ':', 'a', '.', 'f'}) {
        std::string text(1 << 16, fill);
        sockaddr_in6 sa{};
        in_addr a;
        EXPECT_FALSE(parseIPv6Literal(text.c_str(), &sa, nullptr)) << fill;
        EXPECT_FALSE(parseIPv4Literal(text.c_str(), &a)) << fill;
        EXPECT_FALSE(isLookupName(text.c_str())) << fill;
    }
    // A valid address followed by padding is still refused.
    std::string padded = "::1" + std::string(200, ' ');
    sockaddr_in6 sa{};
    EXPECT_FALSE(parseIPv6Literal(padded.c_str(), &sa, nullptr));
    // The text ends at its NUL; what follows is never read as part of it.
    const char embedded[] = "1.2.3.4\0.5";
    in_addr a;
    ASSERT_TRUE(parseIPv4Literal(embedded, &a));
    EXPECT_EQ(ntohl(a.s_addr), 0x01020304u);
}

TEST(AddrText, OnlyPlausibleHostNamesGoToTheNameService) {
    std::string label63(63, 'a');
    // Three labels of 63, three dots and 61 more characters make 253, the longest name accepted.
    // The table adds one character to this and to label63 to test both limits from above.
    std::string name253 = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b');
    struct {
        std::string text;
        bool ok;
    } cases[] = {
        {"localhost", true}, {"media-01.example.com", true}, {"example.com.", true}, {"_srv.x1", true},
        {"1.2.3.4", true}, {label63, true}, {name253, true},
        {"", false}, {".", false}, {"a..b", false}, {".a", false}, {"1.2.3.4.5", false}, {"256.1.1.1", false},
        {"1.2.3", false}, {"123", false}, {"a b", false}, {"a\tb", false}, {"h\xc3\xa9llo", false},
        {"a/b", false}, {"::1", false}, {"[a]", false}, {"a:80", false}, {label63 + "a", false},
        {name253 + "b", false}, {"x..", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(isLookupName(c.text.c_str()), c.ok) << c.text;
    EXPECT_FALSE(isLookupName(nullptr));
}

TEST(AddrText, MappedAddressesRoundTrip) {
    in_addr a;
    inet_pton(AF_INET, "10.0.0.1", &a);
    in6_addr m = mapIPv4(a);
    EXPECT_TRUE(isIPv4Mapped(m));
    EXPECT_EQ(mappedIPv4(m).s_addr, a.s_addr);
    // The two refusals differ from a mapped address in one place each: the first lacks the ffff
    // group, the second has it but does not begin with zeros.
    EXPECT_FALSE(isIPv4Mapped(v6("::10.0.0.1")));
    EXPECT_FALSE(isIPv4Mapped(v6("1::ffff:10.0.0.1")));
}
