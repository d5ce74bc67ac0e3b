#include "Socket/Addr/AddrRecords.h"
#include "Socket/Addr/AddrResolve.h"
#include "Socket/Addr/DomainName.h"

#include <Quorix/Types.h>

#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <string>
#include <vector>

using namespace Darazad::Quorix;

namespace {

// Entries keep the order given, which the selection tests depend on, since several of them expect
// the first match to win. An empty list yields numRecords 0. The caller keeps the texts and their
// number within the arrays of ADDR_RECORDS.
ADDR_RECORDS makeRecords(const std::vector<std::pair<const char*, int>>& entries) {
    ADDR_RECORDS records;
    // Has to come before the loop: numRecords is also the write index and must start from 0.
    memset(&records, 0, sizeof records);
    for (const auto& e : entries) {
        ADDR_RECORD& r = records.records[records.numRecords++];
        strcpy(r.ipstr, e.first);
        r.family = e.second;
    }
    return records;
}

} // namespace

// The library's family codes have their own numbers, equal to the platform's for IPv4 but not for
// IPv6, so a value must be converted exactly once in each direction.
TEST(AddrResolve, FamilyCodesConvertAtThePlatformBoundary) {
    EXPECT_EQ(toPlatformFamily(ADDR_FAMILY_UNSPEC), AF_UNSPEC);
    EXPECT_EQ(toPlatformFamily(ADDR_FAMILY_IPV4), AF_INET);
    EXPECT_EQ(toPlatformFamily(ADDR_FAMILY_IPV6), AF_INET6);
    EXPECT_EQ(toPlatformFamily(AF_INET6), -1); // 10 on Linux: not a family code
    EXPECT_EQ(toPlatformFamily(5), -1);
    // Plain numbers instead of the constants, so that a change to the value of a code fails here.
    EXPECT_EQ(fromPlatformFamily(AF_INET), 2);
    EXPECT_EQ(fromPlatformFamily(AF_INET6), 23);
    // A valid platform family that has no code of its own gives -1 as well.
    EXPECT_EQ(fromPlatformFamily(AF_UNIX), -1);
}

TEST(AddrResolve, SingleAddressKeepsToTheAskedFamily) {
    QuorixTest::LogCapture log;
    // Large enough for either family, so a refusal further down cannot be blamed on the size.
    sockaddr_storage out;
    ADDR_INFO v4 = {"localhost", ADDR_FAMILY_IPV4, LOOKUP_SOCK_STREAM};
    ASSERT_TRUE(resolveAddr(v4, reinterpret_cast<sockaddr*>(&out), sizeof out));
    EXPECT_EQ(out.ss_family, AF_INET);

    // Whatever the host answers for IPv6, it is never an IPv4 address.
    ADDR_INFO v6 = {"localhost", ADDR_FAMILY_IPV6, LOOKUP_SOCK_STREAM};
    // Wipes the AF_INET left by the first call, so the family checked next can only come from this
    // one.
    memset(&out, 0, sizeof out);
    // A host without an IPv6 loopback may refuse this, so failure is accepted and just a wrong
    // family is an error.
    if (resolveAddr(v6, reinterpret_cast<sockaddr*>(&out), sizeof out)) {
        EXPECT_EQ(out.ss_family, AF_INET6);
    }

    // A numeric IPv4 text asked for IPv6 has no answer.
    ADDR_INFO numeric = {"127.0.0.1", ADDR_FAMILY_IPV6, LOOKUP_SOCK_STREAM};
    EXPECT_FALSE(resolveAddr(numeric, reinterpret_cast<sockaddr*>(&out), sizeof out));

    // An answer longer than the caller's buffer is not copied.
    sockaddr_in small;
    ADDR_INFO v4only = {"127.0.0.1", ADDR_FAMILY_IPV4, LOOKUP_SOCK_STREAM};
    // One byte short of a sockaddr_in: the lookup itself can succeed, and the size alone causes
    // the refusal, as the message confirms.
    EXPECT_FALSE(resolveAddr(v4only, reinterpret_cast<sockaddr*>(&small), sizeof small - 1));
    EXPECT_TRUE(log.contains("GetHostByName failed, the buffer too short to save the address!"));
}

TEST(AddrResolve, AllAddressesCarryFamilyCodes) {
    ADDR_RECORDS records;
    for (int family : {ADDR_FAMILY_UNSPEC, ADDR_FAMILY_IPV4}) {
        ADDR_INFO request = {"localhost", family, LOOKUP_SOCK_STREAM};
        ASSERT_TRUE(resolveAddrAll(request, &records, 1000)) << family;
        ASSERT_GE(records.numRecords, 1);
        bool has_v4 = false;
        for (int i = 0; i < records.numRecords; ++i) {
            const ADDR_RECORD& r = records.records[i];
            EXPECT_TRUE(r.family == ADDR_FAMILY_IPV4 || r.family == ADDR_FAMILY_IPV6) << r.family;
            EXPECT_TRUE(family == ADDR_FAMILY_UNSPEC || r.family == family);
            has_v4 = has_v4 || (r.family == ADDR_FAMILY_IPV4 && std::string(r.ipstr) == "127.0.0.1");
        }
        EXPECT_TRUE(has_v4) << family;
    }
    ADDR_INFO v6 = {"localhost", ADDR_FAMILY_IPV6, LOOKUP_SOCK_STREAM};
    if (resolveAddrAll(v6, &records, 1000)) {
        for (int i = 0; i < records.numRecords; ++i)
            EXPECT_EQ(records.records[i].family, ADDR_FAMILY_IPV6) << records.records[i].ipstr;
    }
    // Every socket kind answers once: the same address may repeat.
    ADDR_INFO all = {"127.0.0.1", ADDR_FAMILY_IPV4, SOCK_TYPE_ALL};
    ASSERT_TRUE(resolveAddrAll(all, &records, 1000));
    for (int i = 0; i < records.numRecords; ++i)
        EXPECT_STREQ(records.records[i].ipstr, "127.0.0.1");
}

// The names are refused by their form alone: missing or empty text, malformed numeric addresses, a
// space, an empty label, a stray bracket, and two that are too long.
TEST(AddrResolve, ImplausibleNamesNeverReachTheNameService) {
    QuorixTest::LogCapture log;
    // The first is too long as a whole; the second has a 300-character label, far over the 63 that
    // DNS allows.
    std::string longs[] = {std::string(4096, 'a'), std::string(300, 'a') + ".com"};
    const char* names[] = {nullptr, "", "1.2.3.4.5", "256.1.1.1", "a b", "a..b", "::1]", "1.2.3",
                           longs[0].c_str(), longs[1].c_str()};
    for (const char* name : names) {
        ADDR_INFO request = {name, ADDR_FAMILY_UNSPEC, LOOKUP_SOCK_STREAM};
        ADDR_RECORDS records;
        sockaddr_storage out;
        EXPECT_FALSE(resolveAddrAll(request, &records, 0));
        // records starts out uninitialised, so a count of 0 shows that the call writes it even
        // when it refuses the name. Callers can loop over the result without checking the return
        // value first.
        EXPECT_EQ(records.numRecords, 0);
        EXPECT_FALSE(resolveAddr(request, reinterpret_cast<sockaddr*>(&out), sizeof out));
    }
    // The test takes a log that does not mention getaddrinfo as the sign that no lookup was
    // attempted.
    EXPECT_FALSE(log.contains("getaddrinfo"));
}

TEST(DomainName, SockTypeCheck) {
    QuorixTest::LogCapture log;
    for (int ok : {-1, 0, 1, 2})
        EXPECT_TRUE(checkLookupSockType(ok, "SetDomainName")) << ok;
    // -2 and 3 sit directly outside the accepted range of -1 to 2. One log serves the four rounds,
    // so the number ending the message is what ties it to its own round.
    for (int bad : {-2, 3, 4, 1000}) {
        EXPECT_FALSE(checkLookupSockType(bad, "SetDomainName")) << bad;
        EXPECT_TRUE(log.contains("SetDomainName : SetDomainName failed! Invalid socktype :" + std::to_string(bad)));
    }
}

TEST(DomainName, FilterPicksSingleOrNonStreamRecords) {
    QuorixTest::LogCapture log;
    ADDR_RECORD chosen;
    ADDR_RECORDS one = makeRecords({{"10.0.0.1", ADDR_FAMILY_IPV4}});
    ASSERT_TRUE(chooseRecord(one, 80, LOOKUP_SOCK_STREAM, 0, QRX_NO_PRIORITY, "SetDomainName", &chosen));
    EXPECT_STREQ(chosen.ipstr, "10.0.0.1");
    ADDR_RECORDS two = makeRecords({{"2001:db8::1", ADDR_FAMILY_IPV6}, {"10.0.0.1", ADDR_FAMILY_IPV4}});
    // Datagram lookups take the first record whatever the priority says: IPv4 is preferred here,
    // yet the IPv6 record at index 0 is chosen.
    ASSERT_TRUE(chooseRecord(two, 80, LOOKUP_SOCK_DGRAM, 0, QRX_IPV4_PRIORITY, "SetDomainName", &chosen));
    EXPECT_STREQ(chosen.ipstr, "2001:db8::1");
    // fallbackRecord logs this text when it selects by priority, so its absence shows that the
    // choice was not made that way.
    EXPECT_FALSE(log.contains("FilterIP failed"));

    // Stream candidates with no thread pool to probe them on: the first.
    ASSERT_TRUE(chooseRecord(two, 80, LOOKUP_SOCK_STREAM, 0, QRX_IPV4_PRIORITY, "SetDomainName", &chosen));
    EXPECT_STREQ(chosen.ipstr, "2001:db8::1");
    EXPECT_FALSE(log.contains("FilterIP failed"));
}

TEST(DomainName, FallbackByPriority) {
    const ADDR_RECORDS mixed = makeRecords({{"2001:db8::1", ADDR_FAMILY_IPV6},
                                            {"10.0.0.1", ADDR_FAMILY_IPV4},
                                            {"2001:db8::2", ADDR_FAMILY_IPV6},
                                            {"10.0.0.2", ADDR_FAMILY_IPV4}});
    const ADDR_RECORDS v6only = makeRecords({{"2001:db8::1", ADDR_FAMILY_IPV6}, {"2001:db8::2", ADDR_FAMILY_IPV6}});
    const ADDR_RECORDS v4only = makeRecords({{"10.0.0.1", ADDR_FAMILY_IPV4}, {"10.0.0.2", ADDR_FAMILY_IPV4}});
    const ADDR_RECORDS none = makeRecords({});
    // A preferred family that is absent gives way to the other one, with a message of its own. An
    // unknown priority or an empty list fails instead of falling back.
    struct {
        const ADDR_RECORDS* records;
        int priority;
        const char* chosen; // null: fails
        const char* line;
    } cases[] = {
        {&mixed, QRX_NO_PRIORITY, "2001:db8::1", "FilterIP failed! Will set an IP by default"},
        {&mixed, QRX_IPV4_PRIORITY, "10.0.0.1", "FilterIP failed! Will set an IP by QRX_IPV4_PRIORITY"},
        {&mixed, QRX_IPV6_PRIORITY, "2001:db8::1", "FilterIP failed! Will set an IP by QRX_IPV6_PRIORITY"},
        {&v6only, QRX_IPV4_PRIORITY, "2001:db8::1", "Failed to set IPv4 address, IPv6 address will be set"},
        {&v4only, QRX_IPV6_PRIORITY, "10.0.0.1", "Failed to set IPv6 address, IPv4 address will be set"},
        {&mixed, 5, nullptr, "SetDomainName failed! Invalid setPriority :5"},
        {&mixed, -1, nullptr, "SetDomainName failed! Invalid setPriority :-1"},
        {&none, QRX_NO_PRIORITY, nullptr, "FilterIP failed! Invalid parameter, numRecords:0"},
        {&none, QRX_IPV4_PRIORITY, nullptr, "FilterIP failed! Invalid parameter, numRecords:0"},
        {&none, QRX_IPV6_PRIORITY, nullptr, "FilterIP failed! Invalid parameter, numRecords:0"},
    };
    for (const auto& c : cases) {
        // A new log for each case, so a message from an earlier row cannot satisfy a later one;
        // several rows expect the same text.
        QuorixTest::LogCapture log;
        ADDR_RECORD chosen;
        memset(&chosen, 0, sizeof chosen);
        bool ok = fallbackRecord(*c.records, c.priority, "SetDomainName", &chosen);
        EXPECT_EQ(ok, c.chosen != nullptr) << c.line;
        if (ok) {
            EXPECT_STREQ(chosen.ipstr, c.chosen) << c.line;
        }
        EXPECT_TRUE(log.contains(std::string("SetDomainName : ") + c.line)) << c.line;
    }
}
