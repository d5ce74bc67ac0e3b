/*
 * Exercises CGetHostByName through its list call, getAddrInfoAll, and its single-address call,
 * getAddrInfo. The plain tests ask the host's real resolver, while the ScriptedLookup tests
 * install a name service whose answers and stalls they control. Two helpers turn an answer into
 * pairs of text and family, so that a whole result, order included, is compared at once. The name
 * service, the lookup slots and the instance are shared by the whole process, so a test has to end
 * its lookups before the next one starts. Captured log lines tell apart failures that look the
 * same from the return value.
 */
#include "Socket/Addr/CGetHostByName.h"

#include <Quorix/CNetThread.h>
#include <Quorix/Types.h>

#include "support/LogCapture.h"
#include "support/ScriptedNameService.h"

#include <gtest/gtest.h>

#include <netinet/in.h>

#include <chrono>
#include <cstring>
#include <future>
#include <string>
#include <vector>

using namespace Darazad::Quorix;
using Clock = std::chrono::steady_clock;

namespace {

// Measured on the steady clock, so a change of the system time can't disturb the limits tested
// below. The cast cuts to whole milliseconds: 199.9 ms counts as 199.
long long msSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// Lookups against the scripted name service; every stalled lookup is
// released and ended before the real resolver comes back.
class ScriptedLookup : public ::testing::Test {
protected:
    // Reset comes first, so that no script or call count of an earlier test is seen:
    // OverlongNamesAreRefusedNotCut expects a count of exactly 1 after its first lookup.
    void SetUp() override {
        QuorixTest::ScriptedNameService::Reset();
        CGetHostByName::SetNameService(QuorixTest::ScriptedNameService::Service());
    }
    // The order matters: Release lets stalled lookups return, the two waits see them out of the
    // service and out of their slots, and only then is the service replaced. A slot still taken
    // would be missing in the next test, which may count on all kSlots.
    void TearDown() override {
        QuorixTest::ScriptedNameService::Release();
        EXPECT_TRUE(QuorixTest::ScriptedNameService::WaitInFlight(0));
        // The workers leave the name service before they finish their slot.
        ASSERT_TRUE(QuorixTest::waitUntil([] { return allSlotsFree(); }));
        CGetHostByName::SetNameService(nullptr);
    }

    // Finds out from outside whether the slots are free, by asking for kSlots lookups at once. A
    // lookup that gets no slot fails and gives an empty list, which makes the result false, and
    // waitUntil then tries again.
    static bool allSlotsFree() {
        std::vector<std::future<bool>> lookups;
        // One scripted answer, so a lookup that got through has exactly one record.
        QuorixTest::ScriptedNameService::Script("probe.test", {{AF_INET, "192.0.2.1"}});
        for (int i = 0; i < CGetHostByName::kSlots; ++i)
            lookups.push_back(std::async(std::launch::async, [] { return lookupAll("probe.test").size() == 1; }));
        // f.get() stands before all in the condition, so a false result doesn't short-circuit the
        // remaining get() calls.
        bool all = true;
        for (auto& f : lookups)
            all = f.get() && all;
        return all;
    }

    // Returns the records in the order they came, or an empty list on failure. The default limit
    // of 0 means no limit, so such a call ends only by an answer, a failure or a refusal.
    static std::vector<std::pair<std::string, int>> lookupAll(const char* name, int family = ADDR_FAMILY_UNSPEC,
                                                              int socktype = LOOKUP_SOCK_STREAM,
                                                              unsigned long long timeout_ms = 0) {
        ADDR_INFO request = {name, family, socktype};
        ADDR_RECORDS records;
        std::vector<std::pair<std::string, int>> out;
        if (CGetHostByName::getAddrInfoAll(&request, &records, timeout_ms)) {
            // Success has to bring at least one record; a lookup that found nothing usable must
            // report failure instead.
            EXPECT_GE(records.numRecords, 1);
            for (int i = 0; i < records.numRecords; ++i)
                out.emplace_back(records.records[i].ipstr, records.records[i].family);
        } else {
            // The count isn't set before the call, so getAddrInfoAll itself has to leave 0 there
            // when it fails.
            EXPECT_EQ(records.numRecords, 0);
        }
        return out;
    }
};

using Records = std::vector<std::pair<std::string, int>>;

// The counterpart of lookupAll for tests outside the fixture, where no scripted service is
// installed. A limit of 5000 ms keeps a host with a slow or missing name server from holding up
// the run.
Records realLookupAll(const char* name, int family, int socktype = LOOKUP_SOCK_STREAM) {
    ADDR_INFO request = {name, family, socktype};
    ADDR_RECORDS records;
    Records out;
    if (CGetHostByName::getAddrInfoAll(&request, &records, 5000)) {
        for (int i = 0; i < records.numRecords; ++i)
            out.emplace_back(records.records[i].ipstr, records.records[i].family);
    }
    return out;
}

} // namespace

TEST(GetHostByName, LoopbackNamesGiveRecordsWithFamilyCodes) {
    QuorixTest::LogCapture log;
    struct {
        const char* name;
        int family;
        Records expected; // empty: the lookup fails
    } cases[] = {
        {"127.0.0.1", ADDR_FAMILY_UNSPEC, {{"127.0.0.1", ADDR_FAMILY_IPV4}}},
        {"127.0.0.1", ADDR_FAMILY_IPV4, {{"127.0.0.1", ADDR_FAMILY_IPV4}}},
        {"127.0.0.1", ADDR_FAMILY_IPV6, {}},
        {"::1", ADDR_FAMILY_UNSPEC, {{"::1", ADDR_FAMILY_IPV6}}},
        {"::1", ADDR_FAMILY_IPV6, {{"::1", ADDR_FAMILY_IPV6}}},
        {"::1", ADDR_FAMILY_IPV4, {}},
        // Not a family code (AF_INET6 is 10 on Linux): any family is asked.
        {"::1", AF_INET6, {{"::1", ADDR_FAMILY_IPV6}}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(realLookupAll(c.name, c.family), c.expected) << c.name << " family " << c.family;
    // The log isn't cleared between the cases, so one such line from the whole table is enough
    // here.
    EXPECT_TRUE(log.contains("The family is not specified, the default setting is AF_UNSPEC!"));

    // Whatever else the host knows about localhost, it has 127.0.0.1 and no
    // record with a family other than the two codes.
    for (int family : {ADDR_FAMILY_UNSPEC, ADDR_FAMILY_IPV4}) {
        // The host may also list ::1 or further entries for localhost, so the test looks for one
        // record rather than comparing the whole list.
        Records localhost = realLookupAll("localhost", family);
        bool has_loopback = false;
        for (const auto& r : localhost) {
            EXPECT_TRUE(r.second == ADDR_FAMILY_IPV4 || r.second == ADDR_FAMILY_IPV6) << r.first;
            // The int cast makes both sides of the comparison a pair of string and int.
            has_loopback = has_loopback || r == std::make_pair(std::string("127.0.0.1"), int(ADDR_FAMILY_IPV4));
        }
        EXPECT_TRUE(has_loopback) << family;
    }

    // One answer per socket kind: the address repeats.
    Records all = realLookupAll("127.0.0.1", ADDR_FAMILY_IPV4, SOCK_TYPE_ALL);
    // With no socket type in the hints, getaddrinfo gives one entry for each type it supports. How
    // many that is depends on the host, so only a lower bound is tested.
    EXPECT_GE(all.size(), 2u);
    for (const auto& r : all)
        EXPECT_EQ(r.first, "127.0.0.1");
}

// getAddrInfo fills a native socket address, so the family found there is AF_INET or AF_INET6 and
// not one of the ADDR_FAMILY codes that the list call reports.
TEST(GetHostByName, SingleAddressIsTheNativeAddressOfTheAskedFamily) {
    QuorixTest::LogCapture log;
    sockaddr_in6 v6;
    // Zeroed first, so that the family and address checked below can only come from the call.
    memset(&v6, 0, sizeof v6);
    ADDR_INFO ipv6 = {"::1", ADDR_FAMILY_IPV6, LOOKUP_SOCK_STREAM};
    ASSERT_TRUE(CGetHostByName::getAddrInfo(&ipv6, reinterpret_cast<sockaddr*>(&v6), sizeof v6));
    EXPECT_EQ(v6.sin6_family, AF_INET6);
    EXPECT_TRUE(IN6_IS_ADDR_LOOPBACK(&v6.sin6_addr));

    sockaddr_in v4;
    memset(&v4, 0, sizeof v4);
    ADDR_INFO ipv4 = {"localhost", ADDR_FAMILY_IPV4, LOOKUP_SOCK_STREAM};
    ASSERT_TRUE(CGetHostByName::getAddrInfo(&ipv4, reinterpret_cast<sockaddr*>(&v4), sizeof v4));
    EXPECT_EQ(v4.sin_family, AF_INET);
    // INADDR_LOOPBACK is in host byte order and s_addr in network order, hence the ntohl.
    EXPECT_EQ(ntohl(v4.sin_addr.s_addr), INADDR_LOOPBACK);

    // An IPv6 answer does not fit into an IPv4-sized buffer.
    ADDR_INFO any = {"::1", ADDR_FAMILY_UNSPEC, LOOKUP_SOCK_STREAM};
    // The family is left open so that only the size can refuse the answer: a sockaddr_in6 takes 28
    // bytes on Linux, and v4 offers 16.
    EXPECT_FALSE(CGetHostByName::getAddrInfo(&any, reinterpret_cast<sockaddr*>(&v4), sizeof v4));
    EXPECT_TRUE(log.contains("GetHostByName failed, the buffer too short to save the address!"));
    // Nor is an IPv6 literal an IPv4 answer.
    ADDR_INFO v6_as_v4 = {"::1", ADDR_FAMILY_IPV4, LOOKUP_SOCK_STREAM};
    // Here the buffer is large enough for both families, so the refusal comes from the family
    // alone.
    EXPECT_FALSE(CGetHostByName::getAddrInfo(&v6_as_v4, reinterpret_cast<sockaddr*>(&v6), sizeof v6));
}

// The .invalid domain is reserved and never resolves. Without a network the real resolver may
// stall instead of answering, which is why two different log lines are accepted below.
TEST(GetHostByName, UnknownNameFailsWithinTheLimit) {
    QuorixTest::LogCapture log;
    auto start = Clock::now();
    EXPECT_TRUE(realLookupAll("no-such-host.invalid", ADDR_FAMILY_UNSPEC).empty());
    // Either the name service said no or the limit of 5000 ms ended the wait.
    EXPECT_LT(msSince(start), 5000 + 3000);
    EXPECT_TRUE(log.contains("getaddrinfo failed") || log.contains("GetHostByName failed, request timeout!"));
}

TEST(GetHostByName, InvalidRequestsAreRefusedBeforeAnyLookup) {
    QuorixTest::LogCapture log;
    ADDR_RECORDS records;
    sockaddr_in6 out;
    ADDR_INFO null_name = {nullptr, ADDR_FAMILY_UNSPEC, LOOKUP_SOCK_STREAM};
    EXPECT_FALSE(CGetHostByName::getAddrInfoAll(&null_name, &records, 0));
    EXPECT_FALSE(CGetHostByName::getAddrInfoAll(nullptr, &records, 0));
    EXPECT_FALSE(CGetHostByName::getAddrInfo(&null_name, reinterpret_cast<sockaddr*>(&out), sizeof out));
    ADDR_INFO no_out = {"127.0.0.1", ADDR_FAMILY_IPV4, LOOKUP_SOCK_STREAM};
    EXPECT_FALSE(CGetHostByName::getAddrInfo(&no_out, nullptr, sizeof out));
    // One line for each of the four refused calls: a null name and a null request to the list
    // call, a null name and a null output to the single call. The last one has a valid name, so
    // the output pointer is checked too.
    EXPECT_EQ(log.count("getAddrInfo failed, Invalid parameter, ADDR_INFO :"), 4u);
    EXPECT_FALSE(log.contains("getaddrinfo failed"));
}

// 253 letters and the dot make 254 characters, the longest name accepted. A name of 255 cut to 254
// would match the scripted one and wrongly give 192.0.2.7.
TEST_F(ScriptedLookup, OverlongNamesAreRefusedNotCut) {
    QuorixTest::LogCapture log;
    // The longest name asked for is the DNS limit with a trailing dot.
    std::string longest = std::string(253, 'a') + ".";
    QuorixTest::ScriptedNameService::Script(longest, {{AF_INET, "192.0.2.7"}});
    EXPECT_EQ(lookupAll(longest.c_str()), (Records{{"192.0.2.7", ADDR_FAMILY_IPV4}}));
    EXPECT_EQ(QuorixTest::ScriptedNameService::Calls(), 1);

    // One more character: its first 254 would be that other name.
    std::string overlong = longest + "b";
    EXPECT_TRUE(lookupAll(overlong.c_str()).empty());
    sockaddr_in6 out;
    ADDR_INFO request = {overlong.c_str(), ADDR_FAMILY_UNSPEC, LOOKUP_SOCK_STREAM};
    EXPECT_FALSE(CGetHostByName::getAddrInfo(&request, reinterpret_cast<sockaddr*>(&out), sizeof out));
    // Still 1 after two more requests: both entry points refuse the name before the service is
    // asked.
    EXPECT_EQ(QuorixTest::ScriptedNameService::Calls(), 1);
    EXPECT_TRUE(log.contains("getAddrInfoAll failed, Invalid parameter, the name is longer than 254 characters!"));
    EXPECT_TRUE(log.contains("getAddrInfo failed, Invalid parameter, the name is longer than 254 characters!"));
}

// Checks how the request's codes become getaddrinfo hints. Unknown codes fall back to a default
// and don't fail: family 5 with type 7 asks for AF_UNSPEC and SOCK_STREAM.
TEST_F(ScriptedLookup, HintsUseThePlatformValues) {
    QuorixTest::LogCapture log;
    QuorixTest::ScriptedNameService::Script("hints.test", {{AF_INET, "192.0.2.1"}});
    struct {
        int family, socktype;
        int ai_family, ai_socktype;
        const char* line;
    } cases[] = {
        {ADDR_FAMILY_UNSPEC, LOOKUP_SOCK_STREAM, AF_UNSPEC, SOCK_STREAM, "The Socktype is SOCK_STREAM!"},
        {ADDR_FAMILY_IPV4, LOOKUP_SOCK_DGRAM, AF_INET, SOCK_DGRAM, "The Socktype is SOCK_DGRAM!"},
        {ADDR_FAMILY_IPV6, LOOKUP_SOCK_RAW, AF_INET6, SOCK_RAW, "The Socktype is SOCK_RAW!"},
        {ADDR_FAMILY_IPV6, SOCK_TYPE_ALL, AF_INET6, 0, "The Socktype is SOCK_TYPE_ALL!"},
        {5, 7, AF_UNSPEC, SOCK_STREAM, "The Socktype is not specified, the default setting is SOCK_STREAM!"},
        {5, LOOKUP_SOCK_STREAM, AF_UNSPEC, SOCK_STREAM,
         "The family is not specified, the default setting is AF_UNSPEC!"},
        {ADDR_FAMILY_IPV6, LOOKUP_SOCK_STREAM, AF_INET6, SOCK_STREAM, "The ai_family is AF_INET6!"},
    };
    for (const auto& c : cases) {
        // Several cases share a log line, so an earlier one must not satisfy a later check.
        log.clear();
        // The result is ignored on purpose: the name has only an IPv4 answer, so the IPv6 cases
        // find nothing, yet their hints were still passed on.
        lookupAll("hints.test", c.family, c.socktype);
        addrinfo hints = QuorixTest::ScriptedNameService::LastHints();
        EXPECT_EQ(hints.ai_family, c.ai_family) << c.line;
        EXPECT_EQ(hints.ai_socktype, c.ai_socktype) << c.line;
        EXPECT_TRUE(log.contains(c.line)) << c.line;
    }
    // The service is called on a worker thread of the resolver, not on the caller's. That is what
    // lets a caller give up while the service is still busy.
    EXPECT_EQ(QuorixTest::ScriptedNameService::LastThread(), "GetHostByName");
}

TEST_F(ScriptedLookup, AnswersKeepTheirFamilyAndOrder) {
    QuorixTest::LogCapture log;
    QuorixTest::ScriptedNameService::Script("mixed.test",
                                {{AF_INET6, "2001:db8::1"}, {AF_INET, "192.0.2.1"}, {AF_INET6, "::ffff:192.0.2.9"}});
    // The last answer is an IPv4 address mapped into IPv6. It stays an IPv6 record with its text
    // unchanged.
    EXPECT_EQ(lookupAll("mixed.test"), (Records{{"2001:db8::1", ADDR_FAMILY_IPV6},
                                                {"192.0.2.1", ADDR_FAMILY_IPV4},
                                                {"::ffff:192.0.2.9", ADDR_FAMILY_IPV6}}));
    // A name service that answers beyond the asked family: an IPv6 answer is
    // never taken for IPv4, nor the other way round.
    EXPECT_EQ(lookupAll("mixed.test", ADDR_FAMILY_IPV4), (Records{{"192.0.2.1", ADDR_FAMILY_IPV4}}));
    EXPECT_EQ(lookupAll("mixed.test", ADDR_FAMILY_IPV6),
              (Records{{"2001:db8::1", ADDR_FAMILY_IPV6}, {"::ffff:192.0.2.9", ADDR_FAMILY_IPV6}}));
    sockaddr_in6 out;
    memset(&out, 0, sizeof out);
    ADDR_INFO v4 = {"mixed.test", ADDR_FAMILY_IPV4, LOOKUP_SOCK_STREAM};
    ASSERT_TRUE(CGetHostByName::getAddrInfo(&v4, reinterpret_cast<sockaddr*>(&out), sizeof out));
    // The family sits at the same place in sockaddr_in and sockaddr_in6, so it can be read through
    // the larger type.
    EXPECT_EQ(out.sin6_family, AF_INET);

    // Answers of other families are passed over.
    QuorixTest::ScriptedNameService::Script("unix.test", {{AF_UNIX, "::1"}});
    // The text would do as an IPv6 address; it is the family that rules the answer out. With no
    // answer left the lookup fails.
    EXPECT_TRUE(lookupAll("unix.test").empty());

    // Twelve answers: the first ten, in order.
    std::vector<QuorixTest::ScriptedNameService::Answer> twelve;
    static const char* texts[] = {"192.0.2.1", "192.0.2.2", "192.0.2.3", "192.0.2.4",  "192.0.2.5",  "192.0.2.6",
                                  "192.0.2.7", "192.0.2.8", "192.0.2.9", "192.0.2.10", "192.0.2.11", "192.0.2.12"};
    Records first_ten;
    for (const char* t : texts) {
        twelve.push_back({AF_INET, t});
        if (first_ten.size() < 10)
            first_ten.emplace_back(t, ADDR_FAMILY_IPV4);
    }
    QuorixTest::ScriptedNameService::Script("many.test", twelve);
    // Too many answers are no failure: the list is cut to what ADDR_RECORDS holds, and only the
    // log line tells that some were dropped.
    EXPECT_EQ(lookupAll("many.test"), first_ten);
    EXPECT_TRUE(log.contains("The buffer too short to save the address information!"));
}

// With a limit of 0 only the worker can wake the caller. If a failed lookup didn't signal its end
// as a successful one does, this test would hang.
TEST_F(ScriptedLookup, FailedLookupEndsAnUnlimitedWait) {
    QuorixTest::LogCapture log;
    auto start = Clock::now();
    EXPECT_TRUE(lookupAll("unknown.test", ADDR_FAMILY_UNSPEC, LOOKUP_SOCK_STREAM, 0).empty());
    EXPECT_LT(msSince(start), 10000);
    EXPECT_TRUE(log.contains("convertAll : getaddrinfo failed, errno:"));
}

// Two lookups stall at the same time, one with its own limit of 200 ms and one through
// getAddrInfo, which takes no limit and uses kSingleTimeoutMs. Each has to end at its own time,
// untouched by the other.
TEST_F(ScriptedLookup, StalledNameServiceEndsAtTheLimit) {
    QuorixTest::LogCapture log;
    auto single = std::async(std::launch::async, [] {
        sockaddr_in6 out;
        ADDR_INFO request = {"stall-single.test", ADDR_FAMILY_UNSPEC, LOOKUP_SOCK_STREAM};
        auto start = Clock::now();
        bool ok = CGetHostByName::getAddrInfo(&request, reinterpret_cast<sockaddr*>(&out), sizeof out);
        return std::make_pair(ok, msSince(start));
    });
    auto start = Clock::now();
    EXPECT_TRUE(lookupAll("stall-all.test", ADDR_FAMILY_UNSPEC, LOOKUP_SOCK_STREAM, 200).empty());
    long long all_ms = msSince(start);
    EXPECT_GE(all_ms, 190); // the limit is kept on a millisecond clock: allow its rounding
    EXPECT_LT(all_ms, 2900); // well before the single lookup's fixed limit
    // Waits for the second lookup, so that both timeout lines are in the log before they are
    // counted.
    auto result = single.get();
    EXPECT_FALSE(result.first);
    EXPECT_GE(result.second, static_cast<long long>(CGetHostByName::kSingleTimeoutMs) - 10); // same rounding
    EXPECT_EQ(log.count("GetHostByName failed, request timeout!"), 2u);
}

// The abandoned lookup and kSlots - 1 waiting ones fill every slot together. If giving up freed
// the slot, its worker could later write into a request that belongs to someone else.
TEST_F(ScriptedLookup, TenSlotsAndAGivenUpLookupKeepsItsSlot) {
    QuorixTest::LogCapture log;
    // A caller that gives up leaves its lookup running in its slot.
    EXPECT_TRUE(lookupAll("stall-0.test", ADDR_FAMILY_UNSPEC, LOOKUP_SOCK_STREAM, 50).empty());
    QuorixTest::ScriptedNameService::Script("stall-n.test", {{AF_INET, "192.0.2.5"}});
    std::vector<std::future<Records>> waiting;
    for (int i = 1; i < CGetHostByName::kSlots; ++i)
        waiting.push_back(std::async(std::launch::async, [] { return lookupAll("stall-n.test"); }));
    // The threads start at their own pace; without this wait the next lookup could still find a
    // free slot.
    ASSERT_TRUE(QuorixTest::ScriptedNameService::WaitInFlight(CGetHostByName::kSlots));

    int calls = QuorixTest::ScriptedNameService::Calls();
    auto start = Clock::now();
    // This name has no script and would fail in the service as well. The short time, the unchanged
    // call count and the log line show that it was refused for want of a slot.
    EXPECT_TRUE(lookupAll("other.test").empty());
    EXPECT_LT(msSince(start), 1000);
    EXPECT_EQ(QuorixTest::ScriptedNameService::Calls(), calls);
    EXPECT_TRUE(log.contains("getHostByName failed, there is no more resouce to deal the request!"));

    // Has to happen inside the test body: the waiting lookups have no limit, and a future from
    // std::async blocks in its destructor until its thread ends, which is before TearDown runs.
    QuorixTest::ScriptedNameService::Release();
    for (auto& w : waiting)
        EXPECT_EQ(w.get(), (Records{{"192.0.2.5", ADDR_FAMILY_IPV4}}));
}

TEST_F(ScriptedLookup, DestroyLeavesTheResolverWhileALookupRuns) {
    QuorixTest::ScriptedNameService::Script("stall-destroy.test", {{AF_INET6, "2001:db8::5"}});
    auto lookup = std::async(std::launch::async, [] { return lookupAll("stall-destroy.test"); });
    // Makes sure the lookup is really inside the service when the instance is to be destroyed.
    ASSERT_TRUE(QuorixTest::ScriptedNameService::WaitInFlight(1));
    CGetHostByName::DestroyInstance(); // no pool: the library's last teardown
    QuorixTest::ScriptedNameService::Release();
    // The caller still gets its answer, so neither its slot nor the worker went away with
    // DestroyInstance.
    EXPECT_EQ(lookup.get(), (Records{{"2001:db8::5", ADDR_FAMILY_IPV6}}));

    // Idle after the last teardown: destroyed, and made again on use.
    CGetHostByName::DestroyInstance();
    QuorixTest::ScriptedNameService::Script("after.test", {{AF_INET, "192.0.2.8"}});
    EXPECT_EQ(lookupAll("after.test"), (Records{{"192.0.2.8", ADDR_FAMILY_IPV4}}));
}

// While a thread pool exists, DestroyInstance keeps even an idle resolver. The pool is therefore
// destroyed before the last call, which is then free to remove the instance.
TEST(GetHostByNameLifetime, DestroyWhilePoolsAreLeftKeepsTheResolver) {
    ASSERT_EQ(0, CNetThread::CreateThreadPool(0x80000000u | 2, false));
    CGetHostByName::CreateInstance();
    CGetHostByName* before = CGetHostByName::instance();
    CGetHostByName::DestroyInstance();
    EXPECT_EQ(CGetHostByName::instance(), before);
    EXPECT_EQ(realLookupAll("127.0.0.1", ADDR_FAMILY_IPV4), (Records{{"127.0.0.1", ADDR_FAMILY_IPV4}}));
    EXPECT_EQ(0, CNetThread::DestroyThreadPool());
    CGetHostByName::DestroyInstance();
}
