#include "Socket/Reach/CNetCheck.h"
#include "Socket/Reach/CNetCheckManager.h"

#include "Core/CNetSock.h"
#include "Core/CThreadPool.h"
#include "Core/NetThreadState.h"

#include <Darazad/Ostra/Thread.h>
#include <Quorix/CNetThread.h>
#include <Quorix/CSockAddrIPv4.h>
#include <Quorix/CSockAddrStorage.h>
#include <Quorix/Types.h>

#include "support/LogCapture.h"
#include "support/PoolFixture.h"
#include "support/ScriptedNameService.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <future>
#include <string>
#include <vector>

using namespace Darazad::Quorix;
using Clock = std::chrono::steady_clock;

namespace {

long long msSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// A listening TCP socket on `ip` (any port when `port` is 0), closed with
// the object.
class Listener {
public:
    // A colon in the text marks IPv6. Failure isn't thrown but left for ok() to tell, so that a
    // test can skip on a host without IPv6. Connections complete in the kernel's queue once
    // listen() has succeeded, so a probe is accepted even if the test never calls accept.
    Listener(const char* ip, unsigned short port = 0) {
        bool v6 = strchr(ip, ':') != nullptr;
        m_fd = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_storage ss = {};
        socklen_t len;
        if (v6) {
            auto* sa = reinterpret_cast<sockaddr_in6*>(&ss);
            sa->sin6_family = AF_INET6;
            sa->sin6_port = htons(port);
            inet_pton(AF_INET6, ip, &sa->sin6_addr);
            // bind wants the size of the family's own structure, not of sockaddr_storage.
            // getsockname then reuses len as the room available.
            len = sizeof *sa;
        } else {
            auto* sa = reinterpret_cast<sockaddr_in*>(&ss);
            sa->sin_family = AF_INET;
            sa->sin_port = htons(port);
            inet_pton(AF_INET, ip, &sa->sin_addr);
            len = sizeof *sa;
        }
        // getsockname overwrites the address with the bound one, which is how the port picked by
        // the kernel for port 0 becomes known. A failed socket() ends here as well, since bind
        // refuses descriptor -1.
        if (bind(m_fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || listen(m_fd, 64) != 0 ||
            getsockname(m_fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
            close(m_fd);
            m_fd = -1;
            return;
        }
        m_port = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                          : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
    }
    ~Listener() {
        for (int fd : m_accepted)
            close(fd);
        if (m_fd >= 0)
            close(m_fd);
    }
    // A copy would close the same descriptors a second time.
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    bool ok() const { return m_fd >= 0; }
    unsigned short port() const { return m_port; }

    // Accepts until `n` connections have come in; false after 20 s.
    bool AcceptUntil(size_t n) {
        // n counts the connections since the listener was made, not new ones. To wait for one
        // more, a caller passes accepted().size() + 1.
        auto start = Clock::now();
        while (m_accepted.size() < n) {
            if (msSince(start) > 20000)
                return false;
            pollfd p{m_fd, POLLIN, 0};
            // Waiting in slices of 100 ms brings the loop back to its time check even when nobody
            // connects.
            if (poll(&p, 1, 100) == 1) {
                int fd = accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd >= 0)
                    m_accepted.push_back(fd);
            }
        }
        return true;
    }
    const std::vector<int>& accepted() const { return m_accepted; }

private:
    int m_fd = -1;
    unsigned short m_port = 0;
    std::vector<int> m_accepted;
};

// Zeroing sets numRecords to 0, and each text then goes to the next free place: two texts fill
// records[0] and records[1] and leave a count of 2. The caller keeps to ADDR_RECORDS_MAX texts
// that fit ipstr. Any text without a colon is marked IPv4, also one like "no address".
ADDR_RECORDS makeRecords(const std::vector<const char*>& texts) {
    ADDR_RECORDS records;
    memset(&records, 0, sizeof records);
    for (const char* t : texts) {
        ADDR_RECORD& r = records.records[records.numRecords++];
        strcpy(r.ipstr, t);
        r.family = strchr(t, ':') ? ADDR_FAMILY_IPV6 : ADDR_FAMILY_IPV4;
    }
    return records;
}

using Choice = std::pair<std::string, int>; // text and family; empty text: no choice

// Runs one request and checks the rule for failure along the way: FilterIP has to clear the output
// record. A timeout of 0 means no limit.
Choice filter(const ADDR_RECORDS& records, unsigned short port, unsigned long long timeout_ms,
              int socktype = LOOKUP_SOCK_STREAM) {
    ADDR_RECORD chosen;
    // Filled with 'x' so that the empty text and family 0 expected on failure can't be there by
    // chance.
    memset(&chosen, 'x', sizeof chosen);
    bool ok = CNetCheckManager::FilterIP(&records, &chosen, port, socktype, timeout_ms);
    if (!ok) {
        EXPECT_EQ(chosen.ipstr[0], '\0');
        EXPECT_EQ(chosen.family, 0);
        return {"", 0};
    }
    return {chosen.ipstr, chosen.family};
}

// Running probes are counted here. Pool 0 has to exist, as the pointer is used without a check.
size_t publicHandlers() { return NetThreadState::Pool(0)->HandlerCount(); }

bool haveThreadNamed(const std::string& name) {
    auto& threads = Darazad::Ostra::CThreadManager::instance();
    for (unsigned long id : threads.getThreadIDs()) {
        // A thread whose name can't be read is passed over and doesn't end the search.
        std::string n;
        if (threads.getThreadNameByID(id, n) && n == name)
            return true;
    }
    return false;
}

// A handler whose messages hold a worker until released, so that the
// probes' events stay queued meanwhile.
class WorkerBlocker {
public:
    // Sends one message per worker, and each message keeps its worker waiting. The number has to
    // match the pool's workers, as a free one would go on to handle the probes' events.
    explicit WorkerBlocker(int workers) : m_handler(new QuorixTest::TestHandler(0, &m_closed)) {
        m_handler->onMessage = [this](long, unsigned int, long) {
            m_release.Wait(60000);
            return 0;
        };
        for (int i = 0; i < workers; ++i)
            m_handler->Notify(m_handler->GetID(), 100, 0);
    }
    // Release comes first so that the held messages can return. The wait for m_closed then keeps
    // this object alive until the handler is done, because the message callback uses m_release
    // through this. A test may have called Release() already; the second call changes nothing for
    // the waiters.
    ~WorkerBlocker() {
        Release();
        m_handler->Close();
        m_closed.Wait();
    }
    void Release() { m_release.CountDown(); }

private:
    // Both latches stand before m_handler because members are initialised in this order and the
    // handler is given the address of m_closed.
    QuorixTest::Latch m_release{1};
    QuorixTest::Latch m_closed{1};
    QuorixTest::TestHandler* m_handler;
};

class NetCheckManagerTest : public QuorixTest::PoolFixture {
protected:
    void SetUp() override {
        QuorixTest::PoolFixture::SetUp();
        // Taken after the base class has set up the pool and before the test makes a probe, so
        // TearDown can wait for the same number again.
        m_handlers = publicHandlers();
    }
    void TearDown() override {
        // Every probe is closed and gone once its request has ended.
        EXPECT_TRUE(QuorixTest::waitUntil([&] { return publicHandlers() == m_handlers; }));
        // The pool goes last, as the closing probes still need its workers.
        QuorixTest::PoolFixture::TearDown();
    }
    size_t m_handlers = 0;
};

} // namespace

TEST_F(NetCheckManagerTest, ChoosesTheCandidateThatAccepts) {
    QuorixTest::LogCapture log;
    Listener v4("127.0.0.2");
    ASSERT_TRUE(v4.ok());
    // Nothing listens on the port on the other candidates.
    struct {
        std::vector<const char*> candidates;
        Choice expected;
    } cases[] = {
        {{"127.0.0.3", "127.0.0.4", "127.0.0.2"}, {"127.0.0.2", ADDR_FAMILY_IPV4}},
        {{"::1", "127.0.0.2", "127.0.0.3"}, {"127.0.0.2", ADDR_FAMILY_IPV4}},
        {{"127.0.0.2", "127.0.0.3"}, {"127.0.0.2", ADDR_FAMILY_IPV4}},
    };
    for (const auto& c : cases) {
        auto start = Clock::now();
        EXPECT_EQ(filter(makeRecords(c.candidates), v4.port(), 10000), c.expected) << c.candidates[0];
        EXPECT_LT(msSince(start), 9000); // decided by the connection, not by the limit
    }
    EXPECT_FALSE(log.contains("FilterIP failed"));
    // The requests above have started the manager's own thread.
    EXPECT_TRUE(haveThreadNamed("NetCheckManager"));
}

TEST_F(NetCheckManagerTest, ChoosesTheReachableIPv6Candidate) {
    Listener v6("::1");
    // Some hosts have IPv6 switched off, which is no failure of the code under test.
    if (!v6.ok())
        GTEST_SKIP() << "no IPv6 loopback";
    EXPECT_EQ(filter(makeRecords({"127.0.0.3", "::1"}), v6.port(), 10000), Choice("::1", ADDR_FAMILY_IPV6));
}

TEST_F(NetCheckManagerTest, SingleCandidateOrNonStreamLookupTakesTheFirstAtOnce) {
    QuorixTest::LogCapture log;
    Listener unused("127.0.0.2");
    ASSERT_TRUE(unused.ok());
    EXPECT_EQ(filter(makeRecords({"127.0.0.3"}), unused.port(), 0), Choice("127.0.0.3", ADDR_FAMILY_IPV4));
    // The second candidate would accept and the first would not, so getting ::1 shows that these
    // lookup types take the first without a TCP probe. LOOKUP_SOCK_DEFAULT is treated like the
    // datagram and raw types.
    for (int socktype : {LOOKUP_SOCK_DGRAM, LOOKUP_SOCK_RAW, LOOKUP_SOCK_DEFAULT})
        EXPECT_EQ(filter(makeRecords({"::1", "127.0.0.2"}), unused.port(), 0, socktype),
                  Choice("::1", ADDR_FAMILY_IPV6));
    // No probe was made: nothing connected, nothing failed.
    EXPECT_FALSE(log.contains("CNetCheck"));
    EXPECT_EQ(publicHandlers(), m_handlers);
}

TEST_F(NetCheckManagerTest, InvalidRecordsAreRefused) {
    QuorixTest::LogCapture log;
    ADDR_RECORD chosen;
    ADDR_RECORDS none = makeRecords({});
    EXPECT_FALSE(CNetCheckManager::FilterIP(&none, &chosen, 80, 0, 0));
    EXPECT_TRUE(log.contains("FilterIP : FilterIP failed! Invalid parameter, numRecords:0"));
    ADDR_RECORDS too_many = makeRecords({"127.0.0.2", "127.0.0.3"});
    // One more than the array holds, 11 as the log line shows. The count has to be refused before
    // it is used to walk the records.
    too_many.numRecords = ADDR_RECORDS_MAX + 1;
    EXPECT_FALSE(CNetCheckManager::FilterIP(&too_many, &chosen, 80, 0, 0));
    EXPECT_TRUE(log.contains("FilterIP : FilterIP failed! Invalid parameter, numRecords:11"));
    EXPECT_FALSE(CNetCheckManager::FilterIP(nullptr, &chosen, 80, 0, 0));
    EXPECT_FALSE(CNetCheckManager::FilterIP(&none, nullptr, 80, 0, 0));
    // The call with the null output also has an empty list, yet it logs this line and not the one
    // about numRecords: the pointers are checked before the count.
    EXPECT_EQ(log.count("FilterIP failed! Invalid parameter, records:"), 2u);

    // An address text that fills its record without an end is not read past
    // the record, nor taken shortened.
    ADDR_RECORDS unterminated = makeRecords({"127.0.0.2", "127.0.0.3"});
    // Overwrites the whole text including its end. Record 0 stays valid, so the check has to cover
    // every record up to numRecords.
    memset(unterminated.records[1].ipstr, '1', sizeof unterminated.records[1].ipstr);
    EXPECT_FALSE(CNetCheckManager::FilterIP(&unterminated, &chosen, 80, 0, 0));
    EXPECT_TRUE(log.contains("FilterIP failed! Invalid parameter, ipstr of record 1 is not terminated"));
}

// Both probes are refused almost at once, but a request with a limit doesn't end early: it waits
// out its 1000 ms. NoLimitEndsOnceEveryProbeFailed shows the other case.
TEST_F(NetCheckManagerTest, NoReachableCandidateEndsAtTheLimit) {
    QuorixTest::LogCapture log;
    Listener closed_port("127.0.0.2");
    ASSERT_TRUE(closed_port.ok());
    auto start = Clock::now();
    EXPECT_EQ(filter(makeRecords({"127.0.0.3", "127.0.0.4"}), closed_port.port(), 1000), Choice("", 0));
    long long ms = msSince(start);
    EXPECT_GE(ms, 990); // the limit is kept on a millisecond clock: allow its rounding
    EXPECT_LT(ms, 15000);
    EXPECT_TRUE(log.contains("FilterIP failed, request timeout!"));
}

// Without a limit the request can only end by counting its failed probes. A candidate that can't
// start has to be counted as well; otherwise the second case would wait forever for a report that
// no probe will send.
TEST_F(NetCheckManagerTest, NoLimitEndsOnceEveryProbeFailed) {
    QuorixTest::LogCapture log;
    Listener closed_port("127.0.0.2");
    ASSERT_TRUE(closed_port.ok());
    struct {
        std::vector<const char*> candidates;
        const char* line;
    } cases[] = {
        {{"127.0.0.3", "127.0.0.4", "::1"}, nullptr},
        // A candidate that is no address never starts; the others still decide.
        {{"127.0.0.3", "999.1.1.1"}, "CNetCheckManager::FilterIP StartSession failed, ip:999.1.1.1!"},
        // Nothing started at all.
        {{"999.1.1.1", "no address"}, "CNetCheckManager::FilterIP StartSession failed, ip:no address!"},
    };
    for (const auto& c : cases) {
        log.clear();
        auto result =
            std::async(std::launch::async, [&] { return filter(makeRecords(c.candidates), closed_port.port(), 0); });
        // Run on another thread so that a request that never ends shows up as a failed check.
        ASSERT_EQ(result.wait_for(std::chrono::seconds(60)), std::future_status::ready);
        EXPECT_EQ(result.get(), Choice("", 0));
        EXPECT_TRUE(log.contains("FilterIP failed, no address is reachable!"));
        // The first case has only valid addresses and so no line about a failed start.
        if (c.line) {
            EXPECT_TRUE(log.contains(c.line)) << c.line;
        }
    }
}

TEST_F(NetCheckManagerTest, TenRequestsAtATime) {
    QuorixTest::LogCapture log;
    Listener open("127.0.0.2");
    ASSERT_TRUE(open.ok());
    const ADDR_RECORDS candidates = makeRecords({"127.0.0.3", "127.0.0.2"});
    // The connections are still made while the workers are held, but nobody handles their
    // completion, so each request stays in its slot.
    WorkerBlocker blocker(2); // no probe is decided until released
    std::vector<std::future<Choice>> running;
    for (int i = 0; i < CNetCheckManager::kSlots; ++i)
        running.push_back(std::async(std::launch::async, [&] { return filter(candidates, open.port(), 0); }));
    // Every request has launched its probes once each one's connection is in.
    ASSERT_TRUE(open.AcceptUntil(CNetCheckManager::kSlots));

    auto start = Clock::now();
    // Has no limit either, yet it must fail at once: a request beyond kSlots is refused, not
    // queued.
    EXPECT_EQ(filter(candidates, open.port(), 0), Choice("", 0));
    EXPECT_LT(msSince(start), 1000);
    EXPECT_TRUE(log.contains("FilterIP failed, there is no more resouce to deal the request!"));

    // The requests wait without a limit, so the workers have to be free again before the results
    // are fetched.
    blocker.Release();
    for (auto& r : running)
        EXPECT_EQ(r.get(), Choice("127.0.0.2", ADDR_FAMILY_IPV4));
}

// A probe whose connection completes while its request ends must not answer
// the next request of the slot. The request's lock is held while the probe
// reaches it; the slot then moves on to another request (a new generation).
TEST_F(NetCheckManagerTest, LateProbeDoesNotAnswerTheNextRequest) {
    Listener open("127.0.0.2");
    ASSERT_TRUE(open.ok());
    // The first round is the control: the generation stays 7, so the late report must count. In
    // the second it becomes 8 and the same report must be dropped, which shows that the generation
    // makes the difference.
    for (bool slot_reused : {false, true}) {
        auto request = std::make_shared<NetCheckRequest>();
        CNetCheck* probe = new CNetCheck;
        CSockAddrStorage addr("127.0.0.2", open.port());
        // Entered before the probe starts, so that its report has to stop at this lock until the
        // test has set the generation.
        request->lock.enter();
        request->generation = 7;
        ASSERT_EQ(0, probe->StartSession(addr, "127.0.0.2", ADDR_FAMILY_IPV4, request, 7, 10000));
        // The listener is shared by both rounds, hence one more than the connections already
        // taken.
        ASSERT_TRUE(open.AcceptUntil(open.accepted().size() + 1));
        // The probe's socket leaves the reactor right before the probe
        // reports: find it by the port the listener saw.
        sockaddr_in peer;
        socklen_t len = sizeof peer;
        ASSERT_EQ(0, getpeername(open.accepted().back(), reinterpret_cast<sockaddr*>(&peer), &len));
        int probe_fd = -1;
        // The probe doesn't give out its descriptor, so the process's descriptors are searched for
        // the one whose local port is the remote port of the accepted connection. The accepted
        // descriptor itself is the other end and is left out.
        for (int fd = 0; fd < 1024 && probe_fd < 0; ++fd) {
            sockaddr_in local;
            socklen_t n = sizeof local;
            if (fd != open.accepted().back() && getsockname(fd, reinterpret_cast<sockaddr*>(&local), &n) == 0 &&
                local.sin_family == AF_INET && local.sin_port == peer.sin_port)
                probe_fd = fd;
        }
        ASSERT_GE(probe_fd, 0);
        CNetSock::RecordInfo info;
        // Once the reactor no longer knows the socket, the probe is on its way to the lock.
        // Changing the generation earlier wouldn't test a report already under way.
        EXPECT_TRUE(QuorixTest::waitUntil([&] { return !CNetSock::Inspect(probe, probe_fd, info); }));
        if (slot_reused)
            request->generation = 8;
        request->lock.leave();

        probe->Finish();
        // Gone, so done reporting.
        ASSERT_TRUE(QuorixTest::waitUntil([&] { return request.use_count() == 1; }));
        Darazad::Ostra::CGuard g(request->lock);
        EXPECT_EQ(request->has_result, !slot_reused);
        if (!slot_reused) {
            EXPECT_STREQ(request->result.ipstr, "127.0.0.2");
        }
    }
}

TEST_F(NetCheckManagerTest, DestroyLeavesTheFilterWhileARequestRuns) {
    QuorixTest::LogCapture log;
    Listener closed_port("127.0.0.2");
    ASSERT_TRUE(closed_port.ok());
    auto running = std::async(std::launch::async, [&] {
        return filter(makeRecords({"127.0.0.3", "127.0.0.4"}), closed_port.port(), 1500);
    });
    // Running: its probes have failed, its limit is still ahead.
    ASSERT_TRUE(QuorixTest::waitUntil([&] {
        return log.contains("CNetCheck::Connection is exception!") ||
               log.contains("CNetCheck:: handle_output Connect failed!");
    }));
    CNetCheckManager::DestroyInstance();
    // The request runs on to its own timeout, so DestroyInstance neither cut it short nor took its
    // slot away.
    EXPECT_EQ(running.get(), Choice("", 0));
    EXPECT_TRUE(log.contains("FilterIP failed, request timeout!"));

    // Idle: destroyed, and made again by the next request.
    CNetCheckManager::DestroyInstance();
    Listener open("127.0.0.3", closed_port.port());
    ASSERT_TRUE(open.ok());
    EXPECT_EQ(filter(makeRecords({"127.0.0.4", "127.0.0.3"}), closed_port.port(), 10000),
              Choice("127.0.0.3", ADDR_FAMILY_IPV4));
}

// The address setters with a name of several addresses.
class DomainNameFilterTest : public ::testing::Test {
protected:
    // No thread pool is made here: each test decides whether there is one to probe on. The only
    // address that accepts stands third among the answers for "several.test", so it can't be taken
    // for the first.
    void SetUp() override {
        QuorixTest::ScriptedNameService::Reset();
        Darazad::Quorix::CGetHostByName::SetNameService(QuorixTest::ScriptedNameService::Service());
        ASSERT_TRUE(m_open.ok());
        QuorixTest::ScriptedNameService::Script("several.test", {{AF_INET, "127.0.0.3"},
                                                                  {AF_INET6, "::1"},
                                                                  {AF_INET, "127.0.0.2"},
                                                                  {AF_INET, "127.0.0.4"}});
        QuorixTest::ScriptedNameService::Script("one.test", {{AF_INET, "127.0.0.4"}});
        QuorixTest::ScriptedNameService::Script("unreachable.test",
                                                {{AF_INET6, "::1"}, {AF_INET, "127.0.0.3"}, {AF_INET, "127.0.0.4"}});
    }
    void TearDown() override { Darazad::Quorix::CGetHostByName::SetNameService(nullptr); }

    static std::string text(const CSockAddrStorage& a) {
        char buf[128];
        return a.GetIpStr(buf, sizeof buf) ? buf : "<none>";
    }

    Listener m_open{"127.0.0.2"};
};

TEST_F(DomainNameFilterTest, SeveralCandidatesAreFilteredOnePassesStraight) {
    QuorixTest::LogCapture log;
    ASSERT_EQ(0, CNetThread::CreateThreadPool(0x80000000u | 2, false));
    CNetCheckManager::CreateInstance();
    // Counted once the manager exists, so that anything it registers itself belongs to the base
    // value.
    const size_t handlers = publicHandlers();

    CSockAddrIPv4 v4;
    ASSERT_EQ(0, v4.SetDomainName("several.test", m_open.port(), LOOKUP_SOCK_STREAM, 10000));
    EXPECT_EQ(v4.GetIp(), 0x7f000002u);
    CSockAddrStorage any;
    ASSERT_EQ(0, any.SetDomainName("several.test", m_open.port(), LOOKUP_SOCK_STREAM, 10000, QRX_NO_PRIORITY));
    EXPECT_EQ(text(any), "127.0.0.2");
    EXPECT_FALSE(log.contains("FilterIP failed"));

    // One candidate is taken as it is, reachable or not, without waiting.
    auto start = Clock::now();
    ASSERT_EQ(0, v4.SetDomainName("one.test", m_open.port(), LOOKUP_SOCK_STREAM, 10000));
    EXPECT_EQ(v4.GetIp(), 0x7f000004u);
    EXPECT_LT(msSince(start), 5000);

    // None reachable: the setter's own preference, also without a limit.
    ASSERT_EQ(0, any.SetDomainName("unreachable.test", m_open.port(), LOOKUP_SOCK_STREAM, 0, QRX_IPV4_PRIORITY));
    EXPECT_EQ(text(any), "127.0.0.3");
    EXPECT_TRUE(log.contains("FilterIP failed! Will set an IP by QRX_IPV4_PRIORITY"));

    // The closed probes free themselves on the workers before the pool goes.
    EXPECT_TRUE(QuorixTest::waitUntil([&] { return publicHandlers() == handlers; }));
    EXPECT_EQ(0, CNetThread::DestroyThreadPool());
    CNetCheckManager::DestroyInstance();
}

TEST_F(DomainNameFilterTest, WithoutAPoolTheFirstCandidateIsTaken) {
    QuorixTest::LogCapture log;
    // The test rests on this: a pool left over from an earlier test would make the setters probe
    // and choose 127.0.0.2.
    ASSERT_EQ(nullptr, NetThreadState::Pool(0));
    CSockAddrIPv4 v4;
    ASSERT_EQ(0, v4.SetDomainName("several.test", m_open.port(), LOOKUP_SOCK_STREAM, 10000));
    EXPECT_EQ(v4.GetIp(), 0x7f000003u);
    CSockAddrStorage any;
    ASSERT_EQ(0, any.SetDomainName("several.test", m_open.port(), LOOKUP_SOCK_STREAM, 10000, QRX_IPV6_PRIORITY));
    // Despite the IPv6 preference the result isn't ::1. Taking the first address counts as a
    // choice made, and the preference is used only when filtering fails.
    EXPECT_EQ(text(any), "127.0.0.3");
    EXPECT_TRUE(log.contains("no thread pool to probe on, the first address is taken"));
}
