/*
 * Drives the CSockManager registry through its maps from descriptor, socket object and listening
 * descriptor to shared status objects, then through the close claims and the accept-queue monitor
 * that rest on them. Most descriptors are invented numbers, so claims can be won and lost without
 * a real descriptor behind them; the last test opens real TCP sockets for the sampling. The
 * registry is a singleton that outlives each test, which is why the tests keep to descriptor
 * numbers of their own and take their socket objects out again. Captured log lines are part of the
 * expected results, as they tell a missing entry from an entry that holds null.
 */
#include "Socket/Plain/CSockManager.h"

#include "support/LogCapture.h"

#include <Darazad/Ostra/Log.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

using namespace Darazad::Quorix;

namespace {

// Socket objects are only keys to the registry; distinct addresses serve.
struct FakeSocks {
    // Sixteen bytes give sixteen distinct addresses, so an index must stay within 0 to 15; the
    // racing tests go up to 7. No CSock lives at these addresses, so the pointers may be compared
    // and printed but not dereferenced.
    char storage[16];
    const CSock* operator[](int i) const { return reinterpret_cast<const CSock*>(storage + i); }
};

// Descriptor numbers far above any the test process opens.
int fakeFd(int i) {
    // fakeFd(4) is 200004. The racing tests take 200100 to 200299 and 201000 to 201099, clear of
    // the single numbers of the other tests, so an entry left behind by one test is not found by
    // another.
    return 200000 + i;
}

// Enters the objects like a socket class's constructor and takes them out
// again like its destructor.
class Registered {
public:
    // The null status makes an entry without a record: the object is known, but has no descriptor
    // yet. updateValueBySock and attachFD refuse an object that lacks such an entry. The keys are
    // held by reference, so the FakeSocks must be declared before this object.
    explicit Registered(const FakeSocks& socks, int count) : m_socks(socks), m_count(count) {
        for (int i = 0; i < count; ++i)
            CSockManager::instance()->insertValueBySock(socks[i], nullptr);
    }
    // Runs even when an ASSERT leaves the test early. Otherwise stack addresses would stay as keys
    // in the singleton, and a later FakeSocks at the same address would seem to be registered
    // already.
    ~Registered() {
        for (int i = 0; i < m_count; ++i)
            CSockManager::instance()->eraseValueBySock(m_socks[i]);
    }

private:
    const FakeSocks& m_socks;
    int m_count;
};

// Built at run time because the text that %p gives for a pointer depends on the C library and on
// where the test's keys lie.
std::string invalidLine(const CSock* sock, int fd) {
    char buf[128];
    snprintf(buf, sizeof buf, "this:%p SockManager error! Close failed! fd: %d is INVALID", static_cast<const void*>(sock),
             fd);
    return buf;
}

} // namespace

TEST(SockManager, DescriptorMap) {
    QuorixTest::LogCapture log;
    CSockManager* m = CSockManager::instance();
    int fd = fakeFd(1);
    SocketStatusPtr first = std::make_shared<CSocketStatus>(fd);
    SocketStatusPtr second = std::make_shared<CSocketStatus>(fd);
    SocketStatusPtr out;
    EXPECT_EQ(m->findValueByFD(fd, out), -1);
    m->insertValueByFD(fd, first);
    EXPECT_FALSE(log.contains("already exists"));
    // A second insert under the same key replaces the record and logs that it did; the lookup
    // below must return the second object, not the first.
    m->insertValueByFD(fd, second);
    EXPECT_TRUE(log.contains("Darazad::Quorix::CSockManager::insertValueByFD : The key value already exists in the "
                             "MapFdStatus! sockfd :" + std::to_string(fd)));
    ASSERT_EQ(m->findValueByFD(fd, out), 0);
    EXPECT_EQ(out, second);
    EXPECT_TRUE(out->IsValid());
    EXPECT_EQ(out->GetSockFd(), fd);

    // Null is stored like a value. The lookup then fails with -1 as for an unknown key, but logs
    // that the status is null.
    m->insertValueByFD(fd, nullptr);
    EXPECT_EQ(m->findValueByFD(fd, out), -1);
    EXPECT_TRUE(log.contains("fdStatus is NULL! sockfd :" + std::to_string(fd)));
    // Erasing a key that is already gone must do no harm. After the log is cleared, the lookup
    // shows that a missing key gives -1 without a log line.
    m->eraseValueByFD(fd);
    m->eraseValueByFD(fd);
    log.clear();
    EXPECT_EQ(m->findValueByFD(fd, out), -1);
    EXPECT_TRUE(log.lines().empty());

    CSocketStatus unset;
    EXPECT_EQ(unset.GetSockFd(), -1);
    EXPECT_FALSE(unset.IsValid());
}

TEST(SockManager, SocketMap) {
    QuorixTest::LogCapture log;
    CSockManager* m = CSockManager::instance();
    FakeSocks socks;
    SocketStatusPtr out;
    EXPECT_EQ(m->findValueBySock(socks[0], out, 7), -1);
    // An update changes an existing entry and makes none, so it reports false for an unregistered
    // object.
    EXPECT_FALSE(m->updateValueBySock(socks[0], std::make_shared<CSocketStatus>(fakeFd(2))));
    EXPECT_EQ(m->findValueBySock(socks[0], out, 7), -1); // no entry was made
    EXPECT_TRUE(log.lines().empty());

    Registered reg(socks, 1);
    EXPECT_EQ(m->findValueBySock(socks[0], out, 7), -1);
    char line[128];
    snprintf(line, sizeof line, "sockStatus is NULL! Socket: %p, sockfd :7", static_cast<const void*>(socks[0]));
    EXPECT_TRUE(log.contains(line));

    SocketStatusPtr status = std::make_shared<CSocketStatus>(fakeFd(2));
    ASSERT_TRUE(m->updateValueBySock(socks[0], status));
    // The lookup goes by the socket object. The 7 is there for the log text alone: the record
    // found holds 200002 and is still returned.
    ASSERT_EQ(m->findValueBySock(socks[0], out, 7), 0);
    EXPECT_EQ(out, status);
    m->insertValueBySock(socks[0], nullptr);
    EXPECT_TRUE(log.contains("The key value already exists in the MapSockStatus! Socket: "));
    // The two owners left are status and out. Had the null insert kept the old record in the map,
    // the count would be 3.
    EXPECT_EQ(status.use_count(), 2); // the registry let go of its reference
}

TEST(SockManager, ListeningMap) {
    QuorixTest::LogCapture log;
    CSockManager* m = CSockManager::instance();
    int fd = fakeFd(3);
    ListenSocketStatusPtr out;
    EXPECT_EQ(m->findValueByListenFD(fd, out), -1);
    m->insertValueByListenFD(fd, std::make_shared<CListenSocketStatus>(fd, 554, 2));
    ASSERT_EQ(m->findValueByListenFD(fd, out), 0);
    EXPECT_EQ(out->GetSockFd(), fd);
    EXPECT_EQ(out->GetPort(), 554);
    EXPECT_EQ(out->GetFamily(), 2u);
    m->insertValueByListenFD(fd, nullptr);
    EXPECT_TRUE(log.contains("The key value already exists in the MapListenFdStatus! sockfd :" + std::to_string(fd)));
    EXPECT_EQ(m->findValueByListenFD(fd, out), -1);
    EXPECT_TRUE(log.contains("Darazad::Quorix::CSockManager::findValueByListenFD : ListenSocketStatus is NULL! sockfd :" +
                             std::to_string(fd)));
    m->eraseValueByListenFD(fd);
    EXPECT_EQ(m->findValueByListenFD(fd, out), -1);
}

TEST(SockManager, SharedDescriptorIsClosedOnce) {
    QuorixTest::LogCapture log;
    CSockManager* m = CSockManager::instance();
    FakeSocks socks;
    Registered reg(socks, 2);
    int fd = fakeFd(4);

    // A creates the descriptor, B adopts it without A letting go.
    m->registerNewFD(socks[0], fd);
    // A listening entry under the same number lets the test see that a successful claim removes
    // that one too.
    m->insertValueByListenFD(fd, std::make_shared<CListenSocketStatus>(fd, 80, 1));
    // Preset to true, so the false expected below can only come from attachFD writing it.
    bool created = true;
    ASSERT_TRUE(m->attachFD(socks[1], fd, &created));
    EXPECT_FALSE(created);
    SocketStatusPtr a, b;
    ASSERT_EQ(m->findValueBySock(socks[0], a, fd), 0);
    ASSERT_EQ(m->findValueBySock(socks[1], b, fd), 0);
    EXPECT_EQ(a, b);

    // A's claim wins with 0. It marks the shared record invalid and drops the number from both
    // descriptor maps, so a later descriptor with the same number does not meet the old record.
    EXPECT_EQ(m->claimClose(socks[0], fd, "Close"), 0);
    EXPECT_FALSE(a->IsValid());
    SocketStatusPtr out;
    ListenSocketStatusPtr listen;
    EXPECT_EQ(m->findValueByFD(fd, out), -1);
    EXPECT_EQ(m->findValueByListenFD(fd, listen), -1);

    // B still reaches the record through its own socket entry, finds it invalid and is refused.
    // The refusal is logged under B's address and nothing is logged for A.
    EXPECT_EQ(m->claimClose(socks[1], fd, "Close"), -1);
    EXPECT_TRUE(log.contains(invalidLine(socks[1], fd)));
    EXPECT_FALSE(log.contains(invalidLine(socks[0], fd)));
}

TEST(SockManager, DetachedDescriptorPassesToTheNextObject) {
    QuorixTest::LogCapture log;
    CSockManager* m = CSockManager::instance();
    FakeSocks socks;
    Registered reg(socks, 2);
    int fd = fakeFd(5);
    m->registerNewFD(socks[0], fd);
    // Storing null takes the record from the first object only. The descriptor map keeps it, still
    // valid, which is why the attach below reports created as false and the next claim succeeds.
    ASSERT_TRUE(m->updateValueBySock(socks[0], nullptr)); // Detach
    bool created = true;
    ASSERT_TRUE(m->attachFD(socks[1], fd, &created));
    EXPECT_FALSE(created);
    EXPECT_EQ(m->claimClose(socks[1], fd, "Close"), 0);
    EXPECT_FALSE(log.contains("is INVALID"));
}

TEST(SockManager, AdoptingUnknownDescriptors) {
    QuorixTest::LogCapture log;
    CSockManager* m = CSockManager::instance();
    FakeSocks socks;
    int fd = fakeFd(6);
    SocketStatusPtr out;

    // A plain socket object (no entry) changes nothing.
    bool created = true;
    EXPECT_FALSE(m->attachFD(socks[0], fd, &created));
    EXPECT_FALSE(created);
    EXPECT_EQ(m->findValueByFD(fd, out), -1);
    // And may close: it has no record that could say otherwise.
    EXPECT_EQ(m->claimClose(socks[0], fd, "Close"), 0);

    Registered reg(socks, 1);
    // The same call as above now succeeds, since the object has an entry. No record exists for the
    // number, so attachFD makes a valid one and enters it in the descriptor map.
    ASSERT_TRUE(m->attachFD(socks[0], fd, &created));
    EXPECT_TRUE(created);
    ASSERT_EQ(m->findValueByFD(fd, out), 0);
    EXPECT_TRUE(out->IsValid());
    EXPECT_EQ(out->GetSockFd(), fd);
    EXPECT_EQ(m->claimClose(socks[0], fd, "Close"), 0);
}

TEST(SockManager, RacingClosersAgreeOnOneWinner) {
    QuorixTest::LogCapture log(Darazad::Ostra::LOG_ERROR);
    CSockManager* m = CSockManager::instance();
    const int kThreads = 8;
    FakeSocks socks;
    Registered reg(socks, kThreads);
    // The objects come into a new round still holding the record invalidated in the last one.
    // Registering and attaching the new number must replace it, or no thread could win.
    for (int round = 0; round < 200; ++round) {
        int fd = fakeFd(100 + round);
        m->registerNewFD(socks[0], fd);
        bool created = false;
        for (int i = 1; i < kThreads; ++i)
            ASSERT_TRUE(m->attachFD(socks[i], fd, &created));

        std::atomic<int> ready{0};
        std::atomic<int> winners{0};
        std::vector<std::thread> threads;
        for (int i = 0; i < kThreads; ++i) {
            // A start gate: a thread counts itself in and yields until all eight are there, so
            // that the claims overlap. The index is captured by value because the loop goes on
            // changing it.
            threads.emplace_back([&, i] {
                ready.fetch_add(1);
                while (ready.load() < kThreads)
                    std::this_thread::yield();
                if (m->claimClose(socks[i], fd, "Close") == 0)
                    winners.fetch_add(1);
            });
        }
        for (auto& t : threads)
            t.join();
        // No winner would leave the descriptor open; two would close a number that may already
        // belong to something else. The check waits for the joins, since ASSERT returns and
        // destroying a joinable thread ends the process.
        ASSERT_EQ(winners.load(), 1) << "round " << round;
    }
}

TEST(SockManager, RacingAdoptersShareOneRecord) {
    QuorixTest::LogCapture log;
    CSockManager* m = CSockManager::instance();
    const int kThreads = 8;
    FakeSocks socks;
    Registered reg(socks, kThreads);
    for (int round = 0; round < 100; ++round) {
        int fd = fakeFd(1000 + round);
        std::atomic<int> ready{0};
        std::atomic<int> made{0};
        std::vector<std::thread> threads;
        for (int i = 0; i < kThreads; ++i) {
            threads.emplace_back([&, i] {
                ready.fetch_add(1);
                while (ready.load() < kThreads)
                    std::this_thread::yield();
                bool created = false;
                // The number is unknown at this point, so all eight threads race to create its
                // record. One may report created; the other seven must adopt that same record.
                if (m->attachFD(socks[i], fd, &created) && created)
                    made.fetch_add(1);
            });
        }
        for (auto& t : threads)
            t.join();
        ASSERT_EQ(made.load(), 1);
        SocketStatusPtr first, other;
        ASSERT_EQ(m->findValueByFD(fd, first), 0);
        for (int i = 0; i < kThreads; ++i) {
            ASSERT_EQ(m->findValueBySock(socks[i], other, fd), 0);
            ASSERT_EQ(other, first);
        }
        // Nothing claims the close in this test, so the descriptor entry has to be erased by hand;
        // Registered removes socket entries only.
        m->eraseValueByFD(fd);
    }
}

// Three slots take the samples, and a warning comes when no slot is below the one before: 5, 7, 7
// warns, 5, 4, 9 does not. In 5, 7, 9, 3, 1, 2, 3 the 3 after the warning empties the slots
// without being kept, so 1, 2, 3 fill them afresh and warn with 3.
TEST(SockManager, BacklogMonitorWarnsWhileTheQueueDoesNotShrink) {
    struct {
        std::vector<int> samples;
        std::vector<int> warned; // the rxq of each warning line
    } cases[] = {
        {{5, 7, 9}, {9}},
        {{5, 7, 7}, {7}},
        {{5, 7, 6}, {}},
        {{5, 4, 9}, {}},
        {{0, 0, 5, 0, 7, 9}, {9}},       // a slot below 1 takes the next sample
        {{5, 7, 9, 9, 10}, {9, 9, 10}},  // the newest sample stays in the third slot
        {{5, 7, 9, 3, 1, 2, 3}, {9, 3}}, // a shrinking queue after a warning starts over
        {{5, 7, 6, 1, 2}, {}},           // without a warning nothing starts over
    };
    for (const auto& c : cases) {
        QuorixTest::LogCapture log;
        // A new status object per case starts with empty slots. It is handed over directly and
        // needs no entry in the registry.
        ListenSocketStatusPtr status = std::make_shared<CListenSocketStatus>(fakeFd(7), 80, 1);
        for (int sample : c.samples)
            CSockManager::instance()->dealTheInfo(status, sample);
        std::vector<std::string> expected;
        for (int rxq : c.warned)
            expected.push_back("The listen fd: " + std::to_string(fakeFd(7)) + " maybe not accept in time, the rxq is :" +
                               std::to_string(rxq) + "\n");
        std::vector<std::string> got;
        for (const std::string& line : log.lines())
            if (line.find("maybe not accept in time") != std::string::npos)
                got.push_back(line.substr(line.find("The listen fd")));
        EXPECT_EQ(got, expected) << ::testing::PrintToString(c.samples);
    }
}

TEST(SockManager, SamplingReadsTheAcceptQueue) {
    QuorixTest::LogCapture log;
    CSockManager* m = CSockManager::instance();
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    ASSERT_EQ(listen(listener, 16), 0);
    socklen_t len = sizeof sa;
    // The bind above left the port at zero, so the kernel picked one; it is read back here for the
    // clients to connect to.
    ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&sa), &len), 0);
    m->insertValueByListenFD(listener, std::make_shared<CListenSocketStatus>(listener, ntohs(sa.sin_port), 1));

    // On Linux, tcpi_unacked of a listening socket is the number of connections waiting to be
    // accepted.
    auto queued = [listener] {
        tcp_info info{};
        socklen_t n = sizeof info;
        getsockopt(listener, IPPROTO_TCP, TCP_INFO, &info, &n);
        return static_cast<int>(info.tcpi_unacked);
    };
    std::vector<int> clients;
    for (int i = 1; i <= 3; ++i) {
        int c = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_EQ(connect(c, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
        clients.push_back(c);
        // connect can return before the listener has queued the connection. Sampling too early
        // could feed 0, 1, 2 instead of 1, 2, 3, and the warning with 3 would not come.
        ASSERT_TRUE(QuorixTest::waitUntil([&] { return queued() == i; }));
        m->sampleListenQueues();
    }
    EXPECT_TRUE(log.contains("The listen fd: " + std::to_string(listener) + " maybe not accept in time, the rxq is :3"));

    // Erased before the close, so that no sampling can query a number that is closed or in use
    // again.
    m->eraseValueByListenFD(listener);
    for (int c : clients)
        close(c);
    close(listener);
}
