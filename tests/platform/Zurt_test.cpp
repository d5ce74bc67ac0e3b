/*
 * Checks the Zurt socket interface, which is built on SRT, by running real connections over the
 * loopback interface. The fixture starts the library for each test, collects the descriptors and
 * closes them before the clean-up. Most tests get a connected, non-blocking client and server from
 * pair(), send on one and receive on the other, both from the same thread. Where a result arrives
 * later they poll or wait on a readiness set, with a deadline so that a lost event fails instead
 * of hanging. Error codes are read right after the failing call, because a later failure on the
 * same thread replaces them.
 */
#include "Zurt/Zurt.h"
#include "Zurt/ZurtInternal.h"

#include "support/LogCapture.h"
#include "support/SrtTsan.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

namespace Z = Darazad::Zurt;

namespace {

using namespace std::chrono_literals;

// Upper bound for waits that normally end in moments; reaching it means that something is stuck.
constexpr int kDeadlineMs = 20000;

// Loopback address of a family (2 or 23) with port 0, in the callers' form.
sockaddr_storage loopback(int family) {
    sockaddr_storage ss{};
    if (family == Z::ZURT_AF_INET) {
        auto* a = reinterpret_cast<sockaddr_in*>(&ss);
        a->sin_family = Z::ZURT_AF_INET;
        a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    } else {
        auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
        // This is the callers' value 23, not the system's AF_INET6, which is 10 on Linux. The
        // address is therefore meant for the Z functions, not for the system's own socket calls.
        a->sin6_family = Z::ZURT_AF_INET6;
        a->sin6_addr = in6addr_loopback;
    }
    return ss;
}

// Gives 16 bytes for IPv4 and 28 for IPv6 on Linux; the address calls refuse a length too short
// for the family.
int addr_len(int family) { return family == Z::ZURT_AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6); }

// Passes the option in its one-byte bool form. The four-byte int form is covered by
// BlockingAndReuseOptionsTakeBoolOrInt.
int set_bool(int fd, int option, bool v) { return Z::setsockopt(fd, 0, option, &v, 1); }

// A failed ASSERT only leaves this helper; the calling test is marked as failed but carries on.
void non_blocking(int fd) {
    ASSERT_EQ(0, set_bool(fd, Z::ZURT_SNDSYN, false));
    ASSERT_EQ(0, set_bool(fd, Z::ZURT_RCVSYN, false));
}

class ZurtTest : public ::testing::Test {
protected:
    void SetUp() override { Z::startup(); }
    void TearDown() override {
        // Several tests have closed some of these descriptors already. Closing one a second time
        // is no failure in this interface, so the list need not be kept exact.
        for (int fd : m_fds)
            Z::close(fd);
        Z::cleanup();
    }

    // Registers the new descriptor for TearDown, so callers need not close it. A failure is
    // recorded without ending the test, and -1 is returned.
    int open(int family = Z::ZURT_AF_INET) {
        int fd = Z::socket(family, Z::ZURT_SOCK_STREAM, 0);
        EXPECT_GE(fd, Z::getsockidbase()) << Z::getlasterror_desc();
        if (fd >= 0)
            m_fds.push_back(fd);
        return fd;
    }

    // A listening socket on loopback; its address in `bound`. -1 when the
    // family is not available here.
    int listener(int family, sockaddr_storage& bound) {
        int fd = open(family);
        int one = 1;
        EXPECT_EQ(0, Z::setsockopt(fd, 0, Z::ZURT_REUSEADDR, &one, sizeof one));
        sockaddr_storage local = loopback(family);
        // A failed bind is not recorded as a test failure, because a machine without IPv6 would
        // fail here. Callers get -1 and can skip the test.
        if (Z::bind(fd, reinterpret_cast<sockaddr*>(&local), addr_len(family)) != 0)
            return -1;
        EXPECT_EQ(0, Z::listen(fd, 1024)) << Z::getlasterror_desc();
        int len = sizeof bound;
        // The socket was bound to port 0, so only now is the port known that a client has to
        // connect to.
        EXPECT_EQ(0, Z::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len));
        return fd;
    }

    // A connected pair (client, server), both non-blocking. `before` runs on
    // the client and the listener before they connect.
    bool pair(int family, int& client, int& server, void (*before)(int) = nullptr) {
        sockaddr_storage bound;
        int lfd = listener(family, bound);
        if (lfd < 0)
            return false;
        client = open(family);
        // This has to happen before connecting, since a connected socket refuses a new send buffer
        // size. The listener gets the same treatment because an accepted socket takes its settings
        // from the listener.
        if (before) {
            before(lfd);
            before(client);
        }
        // Both sockets are still blocking here, so the connection stands when connect returns and
        // accept can wait for its end of it. Only afterwards are the two made non-blocking.
        EXPECT_EQ(0, Z::connect(client, reinterpret_cast<sockaddr*>(&bound), addr_len(family)))
            << Z::getlasterror_desc();
        server = Z::accept(lfd, nullptr, nullptr);
        EXPECT_GE(server, Z::getsockidbase()) << Z::getlasterror_desc();
        // The accepted descriptor did not come from open(), so it has to be registered here to be
        // closed in TearDown.
        m_fds.push_back(server);
        non_blocking(client);
        non_blocking(server);
        return true;
    }

    std::vector<int> m_fds;
};

std::vector<char> pattern(size_t n, unsigned seed) {
    std::vector<char> v(n);
    // i * 131 alone repeats after 256 bytes. The last term adds one for every 512, so data
    // displaced by such a block is noticed: with seed 1, byte 0 is 7 and byte 512 is 8.
    for (size_t i = 0; i < n; ++i)
        v[i] = static_cast<char>((i * 131 + seed * 7 + (i >> 9)) & 0xff);
    return v;
}

// Waits until `fd` reports one of `events`.
bool wait_ready(int fd, int events, int ms = kDeadlineMs) {
    // Uses a set of its own for a single wait, so it cannot disturb a set under test. A broken
    // socket also counts as ready, since sets report errors unasked; the caller learns of it from
    // its next call.
    int set = Z::epoll_create();
    if (set < 0)
        return false;
    Z::epoll_add_usock(set, fd, events);
    Z::EpollEvent ev[4];
    int n = Z::epoll_wait(set, ev, 4, ms);
    Z::epoll_release(set);
    return n > 0;
}

// --- descriptors ---------------------------------------------------------

TEST_F(ZurtTest, DescriptorsLieAboveEveryOperatingSystemDescriptor) {
    const int base = Z::getsockidbase();
    EXPECT_EQ(Z::kSockIdBase, base);
    std::vector<int> os;
    for (int i = 0; i < 8; ++i) {
        // The system sockets stay open until the loop is over, so each round compares a new system
        // descriptor with a new one of ours.
        os.push_back(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        const int fd = open(i % 2 ? Z::ZURT_AF_INET6 : Z::ZURT_AF_INET);
        EXPECT_GE(fd, base);
        EXPECT_LT(os.back(), base);
        EXPECT_EQ(Z::ZURT_INIT, Z::getsockstate(fd));
    }
    for (int fd : os)
        ::close(fd);
    // Our descriptors map to SRT's ids and back without loss.
    for (int fd : m_fds)
        EXPECT_EQ(fd, Z::detail::from_srt(Z::detail::to_srt(fd)));
    EXPECT_EQ(-1, Z::detail::from_srt(SRTGROUP_MASK | 5)); // groups are not ours
    EXPECT_EQ(-1, Z::detail::from_srt(-1));
}

TEST_F(ZurtTest, OperationsOnForeignOrStaleDescriptorsFail) {
    const int closed = Z::socket(Z::ZURT_AF_INET, 1, 0);
    ASSERT_EQ(0, Z::close(closed));
    char buf[8] = {};
    sockaddr_storage ss;
    int len = sizeof ss;
    const int st = Z::getsockstate(closed);
    EXPECT_TRUE(st == Z::ZURT_CLOSED || st == Z::ZURT_NONEXIST) << st;
    // All but the last lie below the base and can never be transport descriptors. The last is in
    // the valid range but names no existing socket, which matters only for close() below.
    for (int fd : {0, 1, 2, 100, Z::getsockidbase() - 1, -1, Z::getsockidbase() + SRTGROUP_MASK - 1}) {
        SCOPED_TRACE(fd);
        const bool below = fd < Z::getsockidbase();
        EXPECT_EQ(Z::ZURT_NONEXIST, Z::getsockstate(fd));
        EXPECT_LT(Z::send(fd, buf, sizeof buf, 0), 0);
        // Read before the next call fails, as that would put its own error in place of this one.
        EXPECT_EQ(SRT_EINVSOCK, Z::getlasterror_code());
        EXPECT_GT(std::strlen(Z::getlasterror_desc()), 0u);
        EXPECT_LT(Z::recv(fd, buf, sizeof buf, 0), 0);
        EXPECT_LT(Z::sendmsg(fd, buf, sizeof buf), 0);
        EXPECT_LT(Z::recvmsg(fd, buf, sizeof buf), 0);
        EXPECT_LT(Z::listen(fd, 5), 0);
        EXPECT_LT(Z::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len), 0);
        // SRT takes broken sockets back by itself: closing an id it no longer
        // knows is no failure.
        EXPECT_EQ(below ? -1 : 0, Z::close(fd));
    }
    EXPECT_EQ(0, Z::close(closed));
    EXPECT_LT(Z::send(closed, buf, sizeof buf, 0), 0);
    EXPECT_LT(Z::recv(closed, buf, sizeof buf, 0), 0);
}

TEST_F(ZurtTest, InvalidArgumentsAreRefused) {
    struct Case {
        const char* what;
        int result;
    };
    // One unbound socket serves all the cases, which works because each of the calls on it is
    // refused and leaves its state alone.
    const int fd = open();
    char buf[8] = {};
    sockaddr_storage v4 = loopback(Z::ZURT_AF_INET);
    sockaddr_storage bad = v4;
    bad.ss_family = 1;
    sockaddr_storage v6 = loopback(Z::ZURT_AF_INET6);
    int len = 4;
    // The calls run here, in the listed order, while the array is being built; the loop below only
    // looks at the stored results. The system's own IPv6 family is refused as well, since callers
    // must pass 23.
    const Case cases[] = {
        {"family 10 in socket()", Z::socket(AF_INET6, 1, 0)},
        {"family 0", Z::socket(0, 1, 0)},
        {"datagram type", Z::socket(Z::ZURT_AF_INET, 2, 0)},
        {"protocol", Z::socket(Z::ZURT_AF_INET, 1, 17)},
        {"null address", Z::bind(fd, nullptr, 16)},
        {"short address", Z::bind(fd, reinterpret_cast<sockaddr*>(&v4), 8)},
        {"unknown family", Z::connect(fd, reinterpret_cast<sockaddr*>(&bad), sizeof bad)},
        {"short IPv6 address", Z::connect(fd, reinterpret_cast<sockaddr*>(&v6), sizeof(sockaddr_in))},
        {"null send data", Z::send(fd, nullptr, 10, 0)},
        {"negative send length", Z::send(fd, buf, -1, 0)},
        {"null recv buffer", Z::recv(fd, nullptr, 10, 0)},
        {"null message", Z::sendmsg(fd, nullptr, 10)},
        {"empty message", Z::sendmsg(fd, buf, 0)},
        {"oversized message", Z::sendmsg(fd, buf, Z::kMaxMessage + 1)},
        {"empty message buffer", Z::recvmsg(fd, buf, 0)},
        {"null name buffer", Z::getsockname(fd, nullptr, &len)},
        {"null name length", Z::getpeername(fd, reinterpret_cast<sockaddr*>(&v4), nullptr)},
        {"accept length missing", Z::accept(fd, reinterpret_cast<sockaddr*>(&v4), nullptr)},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(-1, c.result) << c.what;
    }
    // These two are called again because only the error code of the latest failure can still be
    // read after the table.
    EXPECT_EQ(-1, Z::send(fd, nullptr, 10, 0));
    EXPECT_EQ(SRT_EINVPARAM, Z::getlasterror_code());
    EXPECT_EQ(-1, Z::sendmsg(fd, buf, Z::kMaxMessage + 1));
    EXPECT_EQ(SRT_ELARGEMSG, Z::getlasterror_code());
    EXPECT_EQ(0, Z::send(fd, buf, 0, 0)); // nothing to send is no failure
}

TEST_F(ZurtTest, LastErrorBelongsToTheFailingThread) {
    char buf[4] = {};
    EXPECT_EQ(-1, Z::send(-1, buf, 4, 0));
    const int mine = Z::getlasterror_code();
    int other = 0;
    // The thread fails in a different way, with SRT_EINVPARAM, and has ended before the last
    // check. If the error were shared, the main thread would then see that code instead of its own
    // SRT_EINVSOCK.
    std::thread([&] {
        Z::socket(0, 1, 0);
        other = Z::getlasterror_code();
    }).join();
    EXPECT_EQ(SRT_EINVSOCK, mine);
    EXPECT_EQ(SRT_EINVPARAM, other);
    EXPECT_EQ(SRT_EINVSOCK, Z::getlasterror_code());
}

// --- connections, families, states ----------------------------------------

class ZurtFamilyTest : public ZurtTest, public ::testing::WithParamInterface<int> {};

TEST_P(ZurtFamilyTest, AddressesCarryTheCallersFamilyValues) {
    const int family = GetParam();
    sockaddr_storage bound;
    const int lfd = listener(family, bound);
    if (lfd < 0)
        GTEST_SKIP() << "no loopback for family " << family;
    EXPECT_EQ(family, bound.ss_family);
    // The port lies at the same offset in the IPv4 and IPv6 structures, so this cast reads it for
    // both families.
    EXPECT_NE(0, reinterpret_cast<sockaddr_in*>(&bound)->sin_port);

    const int client = open(family);
    ASSERT_EQ(0, Z::connect(client, reinterpret_cast<sockaddr*>(&bound), addr_len(family)));
    sockaddr_storage peer{};
    // 28 bytes hold either kind of address. accept() replaces the number by the length it used,
    // which for IPv4 is 16.
    int peer_len = 28; // the callers' accept buffer
    const int server = Z::accept(lfd, reinterpret_cast<sockaddr*>(&peer), &peer_len);
    ASSERT_GE(server, Z::getsockidbase()) << Z::getlasterror_desc();
    m_fds.push_back(server);
    EXPECT_EQ(family, peer.ss_family);
    EXPECT_EQ(addr_len(family), peer_len);

    sockaddr_storage mine{}, theirs{};
    int mine_len = sizeof mine, theirs_len = sizeof theirs;
    ASSERT_EQ(0, Z::getsockname(client, reinterpret_cast<sockaddr*>(&mine), &mine_len));
    ASSERT_EQ(0, Z::getpeername(server, reinterpret_cast<sockaddr*>(&theirs), &theirs_len));
    EXPECT_EQ(family, mine.ss_family);
    EXPECT_EQ(family, theirs.ss_family);
    // The address the client has for itself must be the one the server sees as its peer. Both
    // structures start out zeroed, so unused bytes compare equal too.
    EXPECT_EQ(0, std::memcmp(&mine, &theirs, static_cast<size_t>(addr_len(family))));

    // A short buffer gets the beginning and learns the whole length.
    sockaddr_storage small{};
    // Two bytes hold just the family. The port, which follows it directly, must stay 0, which
    // shows that nothing is written past the given length although the full one is reported.
    int small_len = 2;
    ASSERT_EQ(0, Z::getpeername(client, reinterpret_cast<sockaddr*>(&small), &small_len));
    EXPECT_EQ(addr_len(family), small_len);
    EXPECT_EQ(family, small.ss_family);
    EXPECT_EQ(0, reinterpret_cast<sockaddr_in*>(&small)->sin_port);
}

TEST_P(ZurtFamilyTest, StreamCarriesBytesExactlyWhateverTheChunking) {
    int client, server;
    if (!pair(GetParam(), client, server))
        GTEST_SKIP() << "no loopback for family " << GetParam();
    const std::vector<char> out = pattern(3 << 20, 1);
    std::vector<char> in;
    in.reserve(out.size());
    size_t sent = 0;
    // The sizes reach from single bytes to far more than one packet, with 1455, 1456 and 1457
    // stepping across a boundary one byte at a time.
    const size_t sizes[] = {1, 1455, 1456, 1457, 7000, 65536, 300000};
    const size_t reads[] = {1, 3, 1000, 4096, 100000};
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kDeadlineMs);
    std::vector<char> buf(100000);
    // One thread plays both ends, so neither call may block: a send that waited for room would
    // keep the reading below from making any. As 7 and 5 share no factor, the send and read sizes
    // meet in all 35 combinations.
    for (unsigned i = 0; in.size() < out.size(); ++i) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "sent " << sent << " received " << in.size();
        bool progress = false;
        if (sent < out.size()) {
            const int n = Z::send(client, out.data() + sent,
                                  static_cast<int>(std::min(sizes[i % 7], out.size() - sent)), 0);
            if (n > 0) {
                sent += static_cast<size_t>(n);
                progress = true;
            } else {
                // A send that takes nothing is fine only when the buffer is full; any other code
                // ends the test.
                ASSERT_EQ(Z::ZURT_EASYNCSND, Z::getlasterror_code()) << Z::getlasterror_desc();
            }
        }
        const int r = Z::recv(server, buf.data(), static_cast<int>(reads[i % 5]), 0);
        if (r > 0) {
            in.insert(in.end(), buf.data(), buf.data() + r);
            progress = true;
        } else {
            ASSERT_EQ(-1, r);
            ASSERT_EQ(Z::ZURT_EASYNCRCV, Z::getlasterror_code()) << Z::getlasterror_desc();
        }
        // Sleeps only if neither end moved. The wait is limited to 50 ms because it watches for
        // input alone, while it may be the sender that can go on first.
        if (!progress)
            wait_ready(server, Z::ZURT_EPOLL_IN, 50);
    }
    EXPECT_TRUE(in == out);
}

TEST_P(ZurtFamilyTest, StatesFollowTheConnection) {
    const int family = GetParam();
    const int fresh = open(family);
    EXPECT_EQ(Z::ZURT_INIT, Z::getsockstate(fresh));
    sockaddr_storage local = loopback(family);
    if (Z::bind(fresh, reinterpret_cast<sockaddr*>(&local), addr_len(family)) != 0)
        GTEST_SKIP() << "no loopback for family " << family;
    EXPECT_EQ(Z::ZURT_OPENED, Z::getsockstate(fresh));

    sockaddr_storage bound;
    // A listener has a state of its own, LISTENING, whereas the socket above that was merely bound
    // stays at OPENED.
    const int lfd = listener(family, bound);
    EXPECT_EQ(Z::ZURT_LISTENING, Z::getsockstate(lfd));

    int client, server;
    ASSERT_TRUE(pair(family, client, server));
    EXPECT_EQ(Z::ZURT_CONNECTED, Z::getsockstate(client));
    EXPECT_EQ(Z::ZURT_CONNECTED, Z::getsockstate(server));
    ASSERT_EQ(0, Z::close(client));
    // The server hears of the close only through the network, so its state has to be polled. The
    // client's own state changes with the call and can be read directly.
    EXPECT_TRUE(QuorixTest::waitUntil([&] { return Z::getsockstate(server) == Z::ZURT_BROKEN; }))
        << Z::getsockstate(server);
    // Closed descriptors count as failed too.
    const int st = Z::getsockstate(client);
    EXPECT_TRUE(st == Z::ZURT_CLOSED || st == Z::ZURT_NONEXIST) << st;
}

INSTANTIATE_TEST_SUITE_P(Families, ZurtFamilyTest, ::testing::Values(Z::ZURT_AF_INET, Z::ZURT_AF_INET6),
                         [](const ::testing::TestParamInfo<int>& i) {
                             return std::string(i.param == Z::ZURT_AF_INET ? "IPv4" : "IPv6");
                         });

TEST_F(ZurtTest, NonBlockingConnectToNobodyEndsBroken) {
    const int fd = open();
    non_blocking(fd);
    const int timeo = 300; // keeps the test short; the default is 3 s
    // Set on the underlying SRT socket, whose id comes from to_srt.
    ASSERT_EQ(0, srt_setsockflag(Z::detail::to_srt(fd), SRTO_CONNTIMEO, &timeo, sizeof timeo));
    sockaddr_storage bound;
    const int lfd = listener(Z::ZURT_AF_INET, bound);
    // Binding and then closing a listener yields a real port that has just been given up, so the
    // connection attempt gets no answer.
    ASSERT_EQ(0, Z::close(lfd)); // a port nobody listens on any more
    // On a non-blocking socket, success only means that the attempt has started. The failure shows
    // up later as the state BROKEN, possibly before the next line has read it.
    ASSERT_EQ(0, Z::connect(fd, reinterpret_cast<sockaddr*>(&bound), sizeof(sockaddr_in)));
    const int st = Z::getsockstate(fd);
    EXPECT_TRUE(st == Z::ZURT_CONNECTING || st == Z::ZURT_BROKEN) << st;
    EXPECT_TRUE(QuorixTest::waitUntil([&] { return Z::getsockstate(fd) == Z::ZURT_BROKEN; }));
}

// --- would-block ----------------------------------------------------------

void small_buffers(int fd) {
    // Small enough to fill up quickly and to have no room for a message of 400000 bytes, yet large
    // enough to queue a good number of the messages up to 33333 bytes.
    const int size = 200000;
    Z::setsockopt(fd, 0, Z::ZURT_SNDBUF, &size, sizeof size);
    Z::setsockopt(fd, 0, Z::ZURT_RCVBUF, &size, sizeof size);
}

TEST_F(ZurtTest, WouldBlockCodesOnSendReceiveAndAccept) {
    sockaddr_storage bound;
    const int lfd = listener(Z::ZURT_AF_INET, bound);
    non_blocking(lfd);
    // Finding no waiting connection is reported with the same code as finding no data to receive.
    EXPECT_EQ(-1, Z::accept(lfd, nullptr, nullptr));
    EXPECT_EQ(Z::ZURT_EASYNCRCV, Z::getlasterror_code());

    int client, server;
    ASSERT_TRUE(pair(Z::ZURT_AF_INET, client, server, &small_buffers));
    char buf[4096];
    EXPECT_EQ(-1, Z::recv(server, buf, sizeof buf, 0));
    EXPECT_EQ(Z::ZURT_EASYNCRCV, Z::getlasterror_code());
    EXPECT_EQ(-1, Z::recvmsg(server, buf, sizeof buf));
    EXPECT_EQ(Z::ZURT_EASYNCRCV, Z::getlasterror_code());

    // Nobody reads: the buffers fill up and sending would block.
    const std::vector<char> chunk = pattern(65536, 2);
    long total = 0;
    int n;
    // A send may take only part of the chunk, so the bytes actually accepted are added up. The
    // limit of 64 MiB is far beyond both buffers together and ends the loop if sending never
    // blocks.
    while ((n = Z::send(client, chunk.data(), static_cast<int>(chunk.size()), 0)) > 0) {
        total += n;
        ASSERT_LT(total, 64L << 20) << "send never blocked";
    }
    EXPECT_EQ(-1, n);
    EXPECT_EQ(Z::ZURT_EASYNCSND, Z::getlasterror_code()) << Z::getlasterror_desc();
    // Acknowledgements still on their way may make room for a few messages.
    for (int i = 0; (n = Z::sendmsg(client, buf, sizeof buf)) > 0; ++i)
        ASSERT_LT(i, 1000) << "sendmsg never blocked";
    EXPECT_EQ(-1, n);
    EXPECT_EQ(Z::ZURT_EASYNCSND, Z::getlasterror_code()) << Z::getlasterror_desc();
    // What is left unsent would otherwise hold up the clean-up for seconds.
    const linger off = {0, 0};
    srt_setsockflag(Z::detail::to_srt(client), SRTO_LINGER, &off, sizeof off);
}

// --- options --------------------------------------------------------------

TEST_F(ZurtTest, BlockingAndReuseOptionsTakeBoolOrInt) {
    const int fd = open();
    for (int option : {Z::ZURT_SNDSYN, Z::ZURT_RCVSYN, Z::ZURT_REUSEADDR}) {
        SCOPED_TRACE(option);
        for (bool v : {false, true}) {
            ASSERT_EQ(0, set_bool(fd, option, v)) << Z::getlasterror_desc();
            // Starts as the opposite of the expected value, so a call that reports success without
            // writing anything is caught.
            bool b = !v;
            int size = 1;
            // The size passed in selects the form of the answer: 1 asks for a bool, 4 for an int
            // holding 0 or 1.
            ASSERT_EQ(0, Z::getsockopt(fd, 0, option, &b, &size));
            EXPECT_EQ(v, b);
            int i = -1;
            size = sizeof i;
            ASSERT_EQ(0, Z::getsockopt(fd, 0, option, &i, &size));
            EXPECT_EQ(v ? 1 : 0, i);
            EXPECT_EQ(4, size);
            // The opposite of v, so that the int form has to change the setting. For v = true the
            // option goes to true as a bool, then to false as the int 0, and is read back as
            // false.
            const int as_int = v ? 0 : 1;
            ASSERT_EQ(0, Z::setsockopt(fd, 0, option, &as_int, sizeof as_int));
            size = 1;
            ASSERT_EQ(0, Z::getsockopt(fd, 0, option, &b, &size));
            EXPECT_EQ(!v, b);
        }
    }
}

TEST_F(ZurtTest, BufferSizesAreSetBeforeConnectingAndRead) {
    const int fd = open();
    for (int option : {Z::ZURT_SNDBUF, Z::ZURT_RCVBUF}) {
        SCOPED_TRACE(option);
        int v = 0, size = sizeof v;
        ASSERT_EQ(0, Z::getsockopt(fd, 0, option, &v, &size));
        EXPECT_GT(v, 0);
        const int want = 1 << 20;
        ASSERT_EQ(0, Z::setsockopt(fd, 0, option, &want, sizeof want)) << Z::getlasterror_desc();
        size = sizeof v;
        ASSERT_EQ(0, Z::getsockopt(fd, 0, option, &v, &size));
        // SRT keeps whole packets.
        EXPECT_GE(v, want - 1500);
        EXPECT_LE(v, want + 1500);
    }
    int client, server;
    ASSERT_TRUE(pair(Z::ZURT_AF_INET, client, server));
    const int size = 1 << 20;
    // Once connected, the send buffer size can no longer be changed, while reading the receive
    // buffer size still works.
    EXPECT_EQ(-1, Z::setsockopt(client, 0, Z::ZURT_SNDBUF, &size, sizeof size));
    int v = 0, vsize = sizeof v;
    EXPECT_EQ(0, Z::getsockopt(client, 0, Z::ZURT_RCVBUF, &v, &vsize));
}

TEST_F(ZurtTest, UnknownOptionsAndBadSizesAreRefused) {
    const int fd = open();
    int v = 1, size = sizeof v;
    for (int option : {0, 1, 4, 5, 7, 15, 17, 99}) {
        SCOPED_TRACE(option);
        EXPECT_EQ(-1, Z::setsockopt(fd, 0, option, &v, sizeof v));
        EXPECT_EQ(SRT_EINVPARAM, Z::getlasterror_code());
        size = sizeof v;
        EXPECT_EQ(-1, Z::getsockopt(fd, 0, option, &v, &size));
    }
    const int64_t wide = 1;
    // Two bytes are neither a bool nor an int. The buffer sizes are stricter than the switches:
    // they refuse 8 bytes and also the single byte that a switch would take.
    EXPECT_EQ(-1, Z::setsockopt(fd, 0, Z::ZURT_SNDSYN, &wide, 2));
    EXPECT_EQ(-1, Z::setsockopt(fd, 0, Z::ZURT_SNDBUF, &wide, sizeof wide));
    EXPECT_EQ(-1, Z::setsockopt(fd, 0, Z::ZURT_SNDBUF, &v, 1));
    const int negative = -5;
    EXPECT_EQ(-1, Z::setsockopt(fd, 0, Z::ZURT_RCVBUF, &negative, sizeof negative));
    EXPECT_EQ(-1, Z::setsockopt(fd, 0, Z::ZURT_SNDSYN, nullptr, 1));
    size = 1;
    EXPECT_EQ(-1, Z::getsockopt(fd, 0, Z::ZURT_SNDBUF, &v, &size));
    EXPECT_EQ(-1, Z::getsockopt(fd, 0, Z::ZURT_SNDSYN, &v, nullptr));
    // Text options: bounded lengths; the passphrase cannot be read back.
    const std::string longId(Z::kMaxStreamId + 1, 'i');
    const struct {
        int option;
        std::string value;
    } texts[] = {{Z::ZURT_PASSPHRASE, "nine9pass"}, {Z::ZURT_PASSPHRASE, std::string(80, 'p')},
                 {Z::ZURT_STREAMID, longId}};
    for (const auto& t : texts) {
        SCOPED_TRACE(t.value.size());
        EXPECT_EQ(-1, Z::setsockopt(fd, 0, t.option, t.value.data(), static_cast<int>(t.value.size())));
    }
    ASSERT_EQ(0, Z::setsockopt(fd, 0, Z::ZURT_PASSPHRASE, "ten10pass!", 10));
    char text[600];
    size = sizeof text;
    EXPECT_EQ(-1, Z::getsockopt(fd, 0, Z::ZURT_PASSPHRASE, text, &size));
    ASSERT_EQ(0, Z::setsockopt(fd, 0, Z::ZURT_STREAMID, "cam", 3));
    // Unlike an address, a text that does not fit is refused rather than cut: "cam" needs three
    // bytes.
    size = 2;
    EXPECT_EQ(-1, Z::getsockopt(fd, 0, Z::ZURT_STREAMID, text, &size));
    size = sizeof text;
    ASSERT_EQ(0, Z::getsockopt(fd, 0, Z::ZURT_STREAMID, text, &size));
    EXPECT_EQ("cam", std::string(text, static_cast<size_t>(size)));
    // The key length takes 0 (the peer's) but no negative value.
    const int zero = 0;
    EXPECT_EQ(0, Z::setsockopt(fd, 0, Z::ZURT_PBKEYLEN, &zero, sizeof zero));
    EXPECT_EQ(-1, Z::setsockopt(fd, 0, Z::ZURT_PBKEYLEN, &negative, sizeof negative));
}

TEST_F(ZurtTest, LiveModeIsReadBackAndResetsTheModesOptions) {
    const int fd = open();
    bool live = true;
    int size = 1;
    ASSERT_EQ(0, Z::getsockopt(fd, 0, Z::ZURT_LIVEMODE, &live, &size));
    EXPECT_FALSE(live);
    // Needed again because the query above has overwritten the variable with false.
    live = true;
    ASSERT_EQ(0, Z::setsockopt(fd, 0, Z::ZURT_LIVEMODE, &live, 1));
    int payload = 0;
    size = sizeof payload;
    // The test never sets a payload size, so the 1316 read here comes from switching the mode.
    ASSERT_EQ(0, Z::getsockopt(fd, 0, Z::ZURT_PAYLOADSIZE, &payload, &size));
    EXPECT_EQ(1316, payload);
    size = 1;
    ASSERT_EQ(0, Z::getsockopt(fd, 0, Z::ZURT_LIVEMODE, &live, &size));
    EXPECT_TRUE(live);
}

// --- messages -------------------------------------------------------------

// Receives one message, waiting for it; its length or the failure code.
int recv_message(int fd, std::vector<char>& buf) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kDeadlineMs);
    for (;;) {
        const int n = Z::recvmsg(fd, buf.data(), static_cast<int>(buf.size()));
        // Failure codes are returned negated, which keeps them apart from lengths. Only the
        // would-block code leads to another try; a message too large for the buffer, for instance,
        // is returned to the caller at once.
        if (n >= 0 || Z::getlasterror_code() != Z::ZURT_EASYNCRCV)
            return n >= 0 ? n : -Z::getlasterror_code();
        if (std::chrono::steady_clock::now() > deadline)
            return -Z::ZURT_EASYNCRCV;
        // Waits in short slices and then simply asks again, so input that holds only part of a
        // message does no harm.
        wait_ready(fd, Z::ZURT_EPOLL_IN, 50);
    }
}

TEST_F(ZurtTest, MessagesKeepTheirBoundaries) {
    int client, server;
    ASSERT_TRUE(pair(Z::ZURT_AF_INET, client, server));
    // With the 4 bytes of the frame header, a message of 1452 bytes takes 1456 on the stream. The
    // last size is the largest that is allowed.
    const int sizes[] = {1, 3, 1452, 1456, 1457, 5000, 100000, Z::kMaxMessage};
    for (unsigned i = 0; i < sizeof sizes / sizeof sizes[0]; ++i) {
        const std::vector<char> m = pattern(static_cast<size_t>(sizes[i]), i);
        // ttl and ordering have no effect on a stream: every message arrives.
        ASSERT_EQ(sizes[i], Z::sendmsg(client, m.data(), sizes[i], i % 2 ? 1 : -1, i % 2 == 0))
            << Z::getlasterror_desc();
    }
    std::vector<char> buf(Z::kMaxMessage);
    for (unsigned i = 0; i < sizeof sizes / sizeof sizes[0]; ++i) {
        SCOPED_TRACE(sizes[i]);
        ASSERT_EQ(sizes[i], recv_message(server, buf));
        const std::vector<char> m = pattern(static_cast<size_t>(sizes[i]), i);
        EXPECT_EQ(0, std::memcmp(buf.data(), m.data(), m.size()));
    }
}

TEST_F(ZurtTest, MessageLargerThanTheBufferWaitsForALargerOne) {
    int client, server;
    ASSERT_TRUE(pair(Z::ZURT_AF_INET, client, server));
    const std::vector<char> m = pattern(3000, 5);
    ASSERT_EQ(3000, Z::sendmsg(client, m.data(), 3000));
    ASSERT_EQ(2, Z::sendmsg(client, "ok", 2));
    // One byte too few for the first message, but ample for the second.
    std::vector<char> small(2999), big(4000);
    // The refusal must leave the message in place, so the same call gives the same answer until a
    // larger buffer is offered. The short message behind it then has to come out undamaged.
    EXPECT_EQ(-SRT_ELARGEMSG, recv_message(server, small));
    EXPECT_EQ(-SRT_ELARGEMSG, recv_message(server, small));
    ASSERT_EQ(3000, recv_message(server, big));
    EXPECT_EQ(0, std::memcmp(big.data(), m.data(), m.size()));
    ASSERT_EQ(2, recv_message(server, small));
    EXPECT_EQ(0, std::memcmp(small.data(), "ok", 2));
}

TEST_F(ZurtTest, MessagesAreQueuedWholeOrNotAtAll) {
    int client, server;
    ASSERT_TRUE(pair(Z::ZURT_AF_INET, client, server, &small_buffers));
    // Fill the transport until it refuses; every accepted message must
    // arrive whole, in order, with nothing in between.
    std::vector<std::vector<char>> sent;
    const int sizes[] = {700, 1452, 1453, 2913, 9000, 33333};
    // A refused size is skipped and the next one tried, so the queue is filled closely: if 33333
    // bytes no longer fit, 700 may. Only when the smallest size is refused does the loop end.
    for (unsigned i = 0;; ++i) {
        ASSERT_LT(i, 100000u) << "sending never blocked";
        std::vector<char> m = pattern(static_cast<size_t>(sizes[i % 6]), i);
        const int n = Z::sendmsg(client, m.data(), static_cast<int>(m.size()));
        if (n < 0) {
            ASSERT_EQ(Z::ZURT_EASYNCSND, Z::getlasterror_code()) << Z::getlasterror_desc();
            // A smaller one may still fit; the stream stays whole either way.
            if (sizes[i % 6] == 700)
                break;
            continue;
        }
        ASSERT_EQ(static_cast<int>(m.size()), n);
        // Only accepted messages are kept, together with their bytes, because the refused ones
        // leave gaps in the sequence of seeds.
        sent.push_back(std::move(m));
    }
    ASSERT_GT(sent.size(), 10u);
    std::vector<char> buf(40000);
    for (size_t i = 0; i < sent.size(); ++i) {
        ASSERT_EQ(static_cast<int>(sent[i].size()), recv_message(server, buf)) << "message " << i;
        ASSERT_EQ(0, std::memcmp(buf.data(), sent[i].data(), sent[i].size())) << "message " << i;
    }
    // The stream must be empty now. Anything left over would be a piece of a message whose sending
    // had been refused.
    EXPECT_EQ(-1, Z::recvmsg(server, buf.data(), static_cast<int>(buf.size())));
    EXPECT_EQ(Z::ZURT_EASYNCRCV, Z::getlasterror_code());
}

TEST_F(ZurtTest, MessageTooLargeForTheSendBufferIsRefused) {
    int client, server;
    ASSERT_TRUE(pair(Z::ZURT_AF_INET, client, server, &small_buffers));
    // Twice the size of the send buffer, so waiting would not help. The error is therefore
    // SRT_ELARGEMSG and not the would-block code, which would invite endless retries.
    const std::vector<char> m = pattern(400000, 3);
    EXPECT_EQ(-1, Z::sendmsg(client, m.data(), static_cast<int>(m.size())));
    EXPECT_EQ(SRT_ELARGEMSG, Z::getlasterror_code());
}

TEST_F(ZurtTest, StreamThatIsNoMessageStreamIsReported) {
    int client, server;
    ASSERT_TRUE(pair(Z::ZURT_AF_INET, client, server));
    // Four bytes of 0xff make a length of 4294967295 in either byte order, far above the largest
    // message.
    const unsigned char junk[] = {0xff, 0xff, 0xff, 0xff, 1, 2, 3};
    ASSERT_EQ(7, Z::send(client, reinterpret_cast<const char*>(junk), 7, 0));
    std::vector<char> buf(100);
    EXPECT_EQ(-SRT_EINVALMSGAPI, recv_message(server, buf));
}

// --- readiness sets -------------------------------------------------------

TEST_F(ZurtTest, ReadinessSetReportsInputOutputAndErrors) {
    int client, server;
    ASSERT_TRUE(pair(Z::ZURT_AF_INET, client, server));
    const int set = Z::epoll_create();
    ASSERT_GE(set, 0) << Z::getlasterror_desc();
    Z::EpollEvent ev[512];
    EXPECT_EQ(0, Z::epoll_wait(set, ev, 512, 0)); // empty set: no failure

    // Adding returns 1 for a new entry. Nothing has been sent yet, so the set stays silent until
    // "hello" arrives.
    ASSERT_EQ(1, Z::epoll_add_usock(set, server, Z::ZURT_EPOLL_IN));
    EXPECT_EQ(0, Z::epoll_wait(set, ev, 512, 0));
    ASSERT_EQ(5, Z::send(client, "hello", 5, 0));
    ASSERT_EQ(1, Z::epoll_wait(set, ev, 512, -1));
    EXPECT_EQ(server, ev[0].fd);
    EXPECT_EQ(static_cast<uint32_t>(Z::ZURT_EPOLL_IN), ev[0].events);
    // Level-triggered: still there until read.
    ASSERT_EQ(1, Z::epoll_wait(set, ev, 512, 0));

    // Entering anew counts as 1, a change of events as 0.
    EXPECT_EQ(0, Z::epoll_modify_usock(set, server, Z::ZURT_EPOLL_IN | Z::ZURT_EPOLL_OUT));
    EXPECT_EQ(1, Z::epoll_modify_usock(set, client, Z::ZURT_EPOLL_OUT));
    ASSERT_EQ(2, Z::epoll_wait(set, ev, 512, 0));
    for (int i = 0; i < 2; ++i) {
        if (ev[i].fd == server)
            EXPECT_EQ(static_cast<uint32_t>(Z::ZURT_EPOLL_IN | Z::ZURT_EPOLL_OUT), ev[i].events);
        else
            EXPECT_EQ(client, ev[i].fd);
    }
    EXPECT_EQ(1, Z::epoll_remove_usock(set, client));
    // The result counts what was changed, so removing an absent socket gives 0 and is not an
    // error.
    EXPECT_EQ(0, Z::epoll_remove_usock(set, client));
    EXPECT_EQ(1, Z::epoll_modify_usock(set, client, Z::ZURT_EPOLL_IN));
    // Adding a socket that is already in the set only changes its events and so returns 0, just as
    // modifying does.
    EXPECT_EQ(0, Z::epoll_add_usock(set, client, Z::ZURT_EPOLL_OUT));
    EXPECT_EQ(1, Z::epoll_remove_usock(set, client));

    // The peer goes away: an error is reported without being asked for.
    char buf[8] = {};
    // The waiting data is read and output no longer watched, as either would keep making the set
    // ready before the error arrives.
    ASSERT_EQ(5, Z::recv(server, buf, sizeof buf, 0));
    ASSERT_EQ(0, Z::epoll_modify_usock(set, server, Z::ZURT_EPOLL_IN));
    ASSERT_EQ(0, Z::close(client));
    ASSERT_TRUE(QuorixTest::waitUntil([&] {
        // The entry is looked at only if exactly one was filled in; otherwise it could still hold
        // an earlier result.
        return Z::epoll_wait(set, ev, 512, 100) == 1 && (ev[0].events & Z::ZURT_EPOLL_ERR);
    }));
    EXPECT_EQ(server, ev[0].fd);
    EXPECT_EQ(0, Z::epoll_release(set));
}

TEST_F(ZurtTest, SocketThatFailedBeforeEnteringASetIsReported) {
    int client, server;
    ASSERT_TRUE(pair(Z::ZURT_AF_INET, client, server));
    ASSERT_EQ(0, Z::close(client));
    ASSERT_TRUE(QuorixTest::waitUntil([&] { return Z::getsockstate(server) == Z::ZURT_BROKEN; }));
    const int set = Z::epoll_create();
    ASSERT_GE(set, 0);
    // SRT alone would never report it to this set.
    std::atomic<int> n{0};
    Z::EpollEvent ev[4];
    // Waits without a limit on a set that is still empty, so adding the broken socket has to wake
    // it. If the thread starts late it finds the socket already there, and the outcome is the
    // same.
    std::thread waiter([&] { n = Z::epoll_wait(set, ev, 4, -1); });
    ASSERT_EQ(1, Z::epoll_add_usock(set, server, Z::ZURT_EPOLL_IN));
    waiter.join();
    ASSERT_EQ(1, n.load());
    EXPECT_EQ(server, ev[0].fd);
    EXPECT_EQ(static_cast<uint32_t>(Z::ZURT_EPOLL_ERR | Z::ZURT_EPOLL_IN), ev[0].events);
    EXPECT_EQ(1, Z::epoll_wait(set, ev, 4, 0)); // on every wait
    // A socket closed and gone is reported the same way.
    ASSERT_EQ(1, Z::epoll_remove_usock(set, server));
    EXPECT_EQ(0, Z::epoll_wait(set, ev, 4, 0));
    const int gone = open();
    ASSERT_EQ(0, Z::close(gone));
    // A descriptor that has already been closed can still be entered. It then shows up as an
    // error, so a caller waiting on it is not left hanging.
    ASSERT_EQ(1, Z::epoll_modify_usock(set, gone, Z::ZURT_EPOLL_OUT));
    ASSERT_EQ(1, Z::epoll_wait(set, ev, 4, 1000));
    EXPECT_EQ(gone, ev[0].fd);
    EXPECT_TRUE(ev[0].events & Z::ZURT_EPOLL_ERR);
    EXPECT_EQ(1, Z::epoll_remove_usock(set, gone));
    Z::epoll_release(set);
}

TEST_F(ZurtTest, WaitWithALimitReturnsWhenItPasses) {
    const int set = Z::epoll_create();
    ASSERT_GE(set, 0);
    Z::EpollEvent ev[4];
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(0, Z::epoll_wait(set, ev, 4, 250));
    const auto took = std::chrono::steady_clock::now() - t0;
    // Allows 10 ms less than the limit for differences between clocks, while the upper bound
    // leaves ample time on a busy machine.
    EXPECT_GE(took, 240ms);
    EXPECT_LT(took, 5s);
    Z::epoll_release(set);
}

TEST_F(ZurtTest, WaitFillsNoMoreEntriesThanAsked) {
    const int set = Z::epoll_create();
    ASSERT_GE(set, 0);
    std::vector<int> pairs;
    for (int i = 0; i < 3; ++i) {
        int client, server;
        ASSERT_TRUE(pair(Z::ZURT_AF_INET, client, server));
        // A freshly connected client can send at once, so all three entries are ready when only
        // two are asked for.
        ASSERT_EQ(1, Z::epoll_add_usock(set, client, Z::ZURT_EPOLL_OUT));
    }
    Z::EpollEvent ev[3];
    // Marks the entry behind the two that may be filled. No transport descriptor is 0, so an entry
    // written here would be noticed.
    ev[2].fd = 0;
    EXPECT_EQ(2, Z::epoll_wait(set, ev, 2, -1));
    EXPECT_EQ(0, ev[2].fd);
    Z::epoll_release(set);
}

TEST_F(ZurtTest, ReleasingASetEndsAWaitWithoutLimit) {
    int client, server;
    ASSERT_TRUE(pair(Z::ZURT_AF_INET, client, server));
    const int set = Z::epoll_create();
    ASSERT_GE(set, 0);
    ASSERT_EQ(1, Z::epoll_add_usock(set, server, Z::ZURT_EPOLL_IN)); // never ready
    // Starts at a value other than -1, so the check below can only pass if the wait itself failed.
    std::atomic<int> result{1};
    std::atomic<bool> waiting{false};
    std::thread waiter([&] {
        Z::EpollEvent ev[512];
        waiting = true;
        result = Z::epoll_wait(set, ev, 512, -1);
    });
    ASSERT_TRUE(QuorixTest::waitUntil([&] { return waiting.load(); }));
    std::this_thread::sleep_for(50ms); // let it enter the wait (a late entry fails at once too)
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_EQ(0, Z::epoll_release(set));
    waiter.join();
    EXPECT_EQ(-1, result.load());
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
    Z::EpollEvent ev[1];
    // The id stays invalid after the release: a new wait on it fails at once, even with a limit of
    // 0.
    EXPECT_EQ(-1, Z::epoll_wait(set, ev, 1, 0));
    EXPECT_EQ(SRT_EINVPOLLID, Z::getlasterror_code());
}

TEST_F(ZurtTest, ReadinessSetRefusesBadArguments) {
    const int fd = open();
    const int set = Z::epoll_create();
    ASSERT_GE(set, 0);
    Z::EpollEvent ev[1];
    EXPECT_EQ(-1, Z::epoll_add_usock(set, fd, 2));
    EXPECT_EQ(-1, Z::epoll_modify_usock(set, fd, 0x10));
    EXPECT_EQ(-1, Z::epoll_add_usock(set, 5, Z::ZURT_EPOLL_IN)); // not a transport descriptor
    EXPECT_EQ(-1, Z::epoll_wait(set, nullptr, 1, 0));
    EXPECT_EQ(-1, Z::epoll_wait(set, ev, 0, 0));
    for (int bad : {-1, 64, 1000}) {
        EXPECT_EQ(-1, Z::epoll_add_usock(bad, fd, Z::ZURT_EPOLL_IN));
        EXPECT_EQ(-1, Z::epoll_remove_usock(bad, fd));
        EXPECT_EQ(-1, Z::epoll_wait(bad, ev, 1, 0));
        EXPECT_EQ(-1, Z::epoll_release(bad));
    }
    ASSERT_EQ(0, Z::epoll_release(set));
    // Releasing is not repeatable, unlike closing a socket: the second call fails.
    EXPECT_EQ(-1, Z::epoll_release(set));
    EXPECT_EQ(-1, Z::epoll_add_usock(set, fd, Z::ZURT_EPOLL_IN));
}

TEST_F(ZurtTest, TransportLogLinesGoToTheLog) {
    // Created before the connection attempt, so that the line SRT writes during the rejection is
    // captured.
    QuorixTest::LogCapture log;
    sockaddr_storage bound;
    listener(Z::ZURT_AF_INET, bound);
    // A peer in message mode is rejected; SRT explains why in a line of its
    // own, which must not go to standard error.
    const int fd = open();
    // The listener keeps the stream setting, and SRT refuses a connection whose two ends disagree
    // on this.
    const bool message_api = true;
    ASSERT_EQ(0, srt_setsockflag(Z::detail::to_srt(fd), SRTO_MESSAGEAPI, &message_api, sizeof message_api));
    // The socket is still blocking, so the rejection is returned by connect itself and need not be
    // looked for in the state.
    EXPECT_EQ(-1, Z::connect(fd, reinterpret_cast<sockaddr*>(&bound), sizeof(sockaddr_in)));
    EXPECT_TRUE(log.waitFor("srt ", 5s)) << "no SRT line captured";
    // A connection that failed has no peer.
    int len = sizeof bound;
    EXPECT_EQ(-1, Z::getpeername(fd, reinterpret_cast<sockaddr*>(&bound), &len));
}

} // namespace
