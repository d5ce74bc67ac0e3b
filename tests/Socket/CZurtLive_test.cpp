// Live mode, stream ids and encryption of the transport stream and acceptor
// on loopback.

#include "support/ZurtTestKit.h"

#include "support/LogCapture.h"
#include "support/Loopback.h"
#include "support/PoolFixture.h"
#include "support/SrtTsan.h"

#include <Quorix/CSockAddrIPv4.h>
#include <Quorix/CZurtAcceptor.h>
#include <Quorix/CZurtStream.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace Darazad::Quorix;
using QuorixTest::LogCapture;
using QuorixTest::waitUntil;
using QuorixTest::ZurtPair;

namespace {

class ZurtLiveTest : public QuorixTest::PoolFixture {};

// The longest message live mode takes here: 1316 bytes go through and 1317 are refused. It is also
// 7 * 188, a whole number of the packets used in the packing test.
constexpr unsigned int kPayload = 1316;

// Messages of the given sizes, each filled with its own index.
std::vector<std::string> Messages(const std::vector<size_t>& sizes) {
    std::vector<std::string> out;
    // Neighbours get different letters, so merged or swapped messages show up: sizes {1, 188} give
    // one 'a' and then 188 times 'b'. The letters repeat after 26 messages.
    for (size_t i = 0; i < sizes.size(); ++i)
        out.push_back(std::string(sizes[i], static_cast<char>('a' + i % 26)));
    return out;
}

// Receives `count` messages, one per Recvmsg, within the deadline.
bool RecvMessages(CZurtStream& s, size_t count, std::vector<std::string>& got) {
    // As large as the longest live message, so none is cut on receipt.
    char buf[kPayload];
    bool failed = false;
    waitUntil([&] {
        while (got.size() < count) {
            const int n = s.Recvmsg(buf, sizeof buf);
            // 0 means nothing has arrived yet and makes waitUntil poll again. A negative result
            // returns true to end the wait at once, and `failed` keeps that from counting as
            // success. `got` keeps its contents between polls and has to start empty, since
            // `count` is compared with its total size.
            if (n <= 0) {
                failed = n < 0;
                return failed;
            }
            got.emplace_back(buf, static_cast<size_t>(n));
        }
        return true;
    });
    return !failed && got.size() == count;
}

// Sends each message whole within the deadline.
bool SendMessages(CZurtStream& s, const std::vector<std::string>& messages) {
    // Lives outside the lambda so that a later poll resumes at the message that did not fit
    // instead of sending the earlier ones twice.
    size_t next = 0;
    return waitUntil([&] {
        while (next < messages.size()) {
            const int n = s.Sendmsg(messages[next].data(), static_cast<unsigned int>(messages[next].size()), -1, true);
            // Ends the wait early on an error; `next` is then short of the end, so the function
            // still returns false.
            if (n < 0)
                return true;
            if (n == 0)
                return false;
            ++next;
        }
        return true;
    }) && next == messages.size();
}

// Both ends need the same mode before the connection is opened, because the handshake refuses a
// caller whose mode differs. A failed ASSERT here leaves only this helper, not the calling test.
void SetLive(ZurtPair& p) {
    ASSERT_EQ(0, p.acceptor.SetLiveMode(true));
    ASSERT_EQ(0, p.client.SetLiveMode(true));
}

} // namespace

TEST_F(ZurtLiveTest, EachMessageArrivesWholeAndInOrder) {
    ZurtPair p;
    SetLive(p);
    ASSERT_TRUE(p.Open());
    // Mixes a single byte, sizes at and just below the limit, and short messages between long
    // ones, which a byte stream would run together.
    const std::vector<std::string> sent = Messages({1, 188, 1315, kPayload, 7, kPayload, 500});
    ASSERT_TRUE(SendMessages(p.client, sent));
    std::vector<std::string> got;
    ASSERT_TRUE(RecvMessages(p.server, sent.size(), got));
    EXPECT_EQ(sent, got);
    // Both directions, and Send/Recv carry messages as well.
    ASSERT_EQ(100, p.server.Send(sent[1].data(), 100, 0));
    char buf[kPayload];
    int n = 0;
    // 0 means no message yet. An error also ends the wait, and the check for 100 below then
    // catches it.
    ASSERT_TRUE(waitUntil([&] { return (n = p.client.Recv(buf, sizeof buf, 0)) != 0; }));
    EXPECT_EQ(100, n);
}

TEST_F(ZurtLiveTest, GatheredWritesArePackedIntoWholeMessages) {
    ZurtPair p;
    SetLive(p);
    ASSERT_TRUE(p.Open());
    // 16 packets of 188 bytes in pieces that do not line up with messages.
    const std::string data = QuorixTest::RandomBytes(16 * 188, 5);
    // Byte offsets of the pieces, which are 5, 9 and 2 packets long: 940, 1692 and 376 bytes. The
    // first message needs the whole first piece plus 376 bytes of the second, the remaining 1316
    // bytes of the second piece make the next message, and the last piece goes out alone.
    const size_t cuts[] = {0, 5 * 188, 14 * 188, 16 * 188};
    iovec vec[3];
    for (int i = 0; i < 3; ++i)
        vec[i] = iovec{const_cast<char*>(data.data()) + cuts[i], cuts[i + 1] - cuts[i]};
    int n = 0;
    ASSERT_TRUE(waitUntil([&] { return (n = p.client.WriteV(vec, 3)) != 0; }));
    // One successful call has to take all 3008 bytes; the test does not continue a partial write.
    ASSERT_EQ(static_cast<int>(data.size()), n);
    std::vector<std::string> got;
    ASSERT_TRUE(RecvMessages(p.server, 3, got));
    EXPECT_EQ(kPayload, got[0].size());
    EXPECT_EQ(kPayload, got[1].size());
    // 3008 - 2 * 1316 = 376: the last message is short, not padded.
    EXPECT_EQ(data.size() - 2 * kPayload, got[2].size());
    EXPECT_TRUE(got[0] + got[1] + got[2] == data);
}

TEST_F(ZurtLiveTest, MessageLongerThanThePayloadIsRefused) {
    ZurtPair p;
    SetLive(p);
    ASSERT_TRUE(p.Open());
    const std::string big(kPayload + 1, 'x');
    // Has to be -1 and not 0, since 0 means "try again later" and a caller would retry this
    // message forever.
    EXPECT_EQ(-1, p.client.Sendmsg(big.data(), static_cast<unsigned int>(big.size()), -1, true));
    // The connection stays usable.
    ASSERT_TRUE(SendMessages(p.client, Messages({kPayload})));
    std::vector<std::string> got;
    EXPECT_TRUE(RecvMessages(p.server, 1, got));
}

TEST_F(ZurtLiveTest, StreamIdReachesTheAcceptedSide) {
    ZurtPair p;
    SetLive(p);
    // Set before Open because SRT carries the id in the connection handshake.
    ASSERT_EQ(0, p.client.SetStreamId("#!::r=live/cam1,m=publish"));
    ASSERT_TRUE(p.Open());
    char id[600];
    // The returned length, 25, leaves out the terminating zero, so a buffer needs at least 26
    // bytes for this id.
    EXPECT_EQ(25, p.server.GetStreamId(id, sizeof id));
    EXPECT_STREQ("#!::r=live/cam1,m=publish", id);
    // Too small a buffer is a failure, not a cut id.
    EXPECT_EQ(-1, p.server.GetStreamId(id, 10));
}

TEST_F(ZurtLiveTest, FileModeStaysTheDefaultAndRefusesLiveCallers) {
    // Stream semantics by default: a send longer than the live payload goes.
    ZurtPair plain;
    ASSERT_TRUE(plain.Open());
    // 4000 bytes exceed the live payload of 1316, so this send would fail if live mode were the
    // default.
    const std::string data = QuorixTest::RandomBytes(4000, 3);
    ASSERT_TRUE(QuorixTest::ZurtSendAll(plain.client, data));
    std::string got;
    EXPECT_TRUE(QuorixTest::ZurtRecvExact(plain.server, got, data.size()));

    LogCapture log;
    CZurtAcceptor acc;
    const unsigned short port = QuorixTest::OpenLoopbackAcceptor(acc);
    ASSERT_NE(0, port);
    CZurtStream live;
    live.SetLiveMode(true);
    // 0 only says that the attempt has started. The outcome comes from GetConnectStatus: -1 while
    // pending, 0 once connected, -2 when refused.
    ASSERT_EQ(0, live.Connect(CSockAddrIPv4("127.0.0.1", port), nullptr));
    ASSERT_TRUE(waitUntil([&] { return live.GetConnectStatus() != -1; }, std::chrono::seconds(30)));
    EXPECT_EQ(-2, live.GetConnectStatus());
    EXPECT_TRUE(log.contains("the peer's mode differs"));
    CZurtStream served;
    // The refused caller must not turn up as a connection to accept.
    EXPECT_EQ(-1, acc.Accept(served, nullptr));
}

struct SecretCase {
    const char* name;
    const char* listener; // "" for none
    unsigned int listenerKey;
    const char* caller;
    // 0 leaves the key length open: a caller with 0 still connects to a listener that uses 32.
    unsigned int callerKey;
    bool connects;
};

class ZurtSecretTest : public QuorixTest::PoolFixture, public ::testing::WithParamInterface<SecretCase> {};

TEST_P(ZurtSecretTest, HandshakeChecksThePassphrase) {
    const SecretCase& c = GetParam();
    LogCapture log(6);
    ZurtPair p;
    SetLive(p);
    // An empty passphrase is accepted and means no encryption, so the rows without a secret can
    // use the same calls.
    ASSERT_EQ(0, p.acceptor.SetPassphrase(c.listener, c.listenerKey));
    ASSERT_EQ(0, p.client.SetPassphrase(c.caller, c.callerKey));
    if (c.connects) {
        ASSERT_TRUE(p.Open());
        const std::vector<std::string> sent = Messages({kPayload, 10, 1000});
        ASSERT_TRUE(SendMessages(p.client, sent));
        std::vector<std::string> got;
        ASSERT_TRUE(RecvMessages(p.server, sent.size(), got));
        EXPECT_EQ(sent, got);
    } else {
        // Does the steps of a connection by hand, because the refusal has to be read from the
        // client's own status.
        const unsigned short port = QuorixTest::OpenLoopbackAcceptor(p.acceptor);
        ASSERT_NE(0, port);
        ASSERT_EQ(0, p.client.Connect(CSockAddrIPv4("127.0.0.1", port), nullptr));
        ASSERT_TRUE(waitUntil([&] { return p.client.GetConnectStatus() != -1; }, std::chrono::seconds(30)));
        EXPECT_EQ(-2, p.client.GetConnectStatus());
        EXPECT_TRUE(log.contains("connection refused at the handshake: wrong or missing passphrase"));
        // libsrt tells the listening side nothing of a caller without one.
        EXPECT_EQ(*c.caller != '\0', log.contains("a caller was refused at the handshake: wrong or missing passphrase"));
        EXPECT_EQ(-1, p.acceptor.Accept(p.server, nullptr));
    }
    // Whatever happened, no line shows either secret.
    for (const std::string& line : log.lines()) {
        // Skips an empty secret, as searching for an empty string succeeds in every line.
        if (*c.listener) {
            EXPECT_EQ(std::string::npos, line.find(c.listener)) << line;
        }
        if (*c.caller) {
            EXPECT_EQ(std::string::npos, line.find(c.caller)) << line;
        }
    }
}

// The refused rows cover a different passphrase, none at the caller and none at the listener. The
// row's name becomes part of the test name, so names must be unique and made of letters, digits or
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, ZurtSecretTest,
    ::testing::Values(SecretCase{"Aes128Both", "correct horse battery", 16, "correct horse battery", 16, true},
                      SecretCase{"Aes256Both", "correct horse battery", 32, "correct horse battery", 32, true},
                      SecretCase{"CallerTakesListenersKey", "correct horse battery", 32, "correct horse battery", 0,
                                 true},
                      SecretCase{"WrongPassphrase", "correct horse battery", 16, "wrong horse battery", 16, false},
                      SecretCase{"CallerWithout", "correct horse battery", 16, "", 0, false},
                      SecretCase{"ListenerWithout", "", 0, "correct horse battery", 16, false}),
    [](const ::testing::TestParamInfo<SecretCase>& i) { return std::string(i.param.name); });

TEST_F(ZurtLiveTest, SettersRefuseWhatTheTransportCannotTake) {
    LogCapture log;
    CZurtStream s;
    CZurtAcceptor a;
    const std::string longId(513, 'i');
    const std::string longSecret(80, 's');
    // The setters run while this table is being initialised, so the log capture has to exist
    // before it.
    struct Case {
        const char* what;
        int result;
    } cases[] = {
        {"short passphrase", s.SetPassphrase("short9pass", 16) + 1}, // 10 bytes: taken
        {"9-byte passphrase", s.SetPassphrase("nine9pass", 16)},
        {"80-byte passphrase", s.SetPassphrase(longSecret.c_str(), 16)},
        {"null passphrase", a.SetPassphrase(nullptr, 16)},
        {"key length 20", a.SetPassphrase("correct horse battery", 20)},
        {"513-byte stream id", s.SetStreamId(longId.c_str())},
        {"null stream id", s.SetStreamId(nullptr)},
        {"flow window 0", a.SetFlowWindow(0)},
        {"buffer size 0", s.SetSockSendBuf(0)},
    };
    // The first row is the one accepted call: its 0 was raised to 1, while a refusal would show as
    // 0. The loop below therefore starts at row 1.
    EXPECT_EQ(1, cases[0].result);
    for (size_t i = 1; i < sizeof cases / sizeof cases[0]; ++i)
        EXPECT_EQ(-1, cases[i].result) << cases[i].what;
    for (const std::string& line : log.lines()) {
        // A refused passphrase must not be quoted in the message about its refusal.
        EXPECT_EQ(std::string::npos, line.find("nine9pass")) << line;
        EXPECT_EQ(std::string::npos, line.find(longSecret)) << line;
    }
}

TEST_F(ZurtLiveTest, SizesSetBeforeTheSocketExistsAreTaken) {
    CZurtAcceptor acc;
    // No socket exists yet, so the value has to be kept and applied on opening; it is read back
    // from the open acceptor below.
    ASSERT_EQ(0, acc.SetSockRecvBuf(4 << 20));
    ASSERT_EQ(0, acc.SetFlowWindow(8192));
    ASSERT_NE(0, QuorixTest::OpenLoopbackAcceptor(acc));
    // SRT rounds to whole blocks of its packet size.
    EXPECT_NEAR(4 << 20, acc.GetSockRecvBuf(), 2048);
    CZurtStream s;
    ASSERT_EQ(0, s.SetSockSendBuf(3 << 20));
    CSockAddrIPv4 bound;
    // The acceptor's port is only known after opening, so it is asked for here.
    ASSERT_EQ(0, acc.GetLocalAddr(&bound));
    ASSERT_EQ(0, s.Connect(CSockAddrIPv4("127.0.0.1", bound.GetPort()), nullptr));
    // Read back right after Connect, without waiting for the handshake. The size differs from the
    // acceptor's, so the two cannot be mistaken for each other.
    EXPECT_NEAR(3 << 20, s.GetSockSendBuf(), 2048);
}

TEST_F(ZurtLiveTest, CopiesKeepTheSettings) {
    CZurtAcceptor acc;
    ASSERT_EQ(0, acc.SetLiveMode(true));
    // Only the copy is opened, so live mode can reach the listening socket solely through the copy
    // constructor. The stream below tests assignment in the same way.
    CZurtAcceptor accCopy(acc);
    const unsigned short port = QuorixTest::OpenLoopbackAcceptor(accCopy);
    ASSERT_NE(0, port);
    CZurtStream original;
    ASSERT_EQ(0, original.SetLiveMode(true));
    ASSERT_EQ(0, original.SetStreamId("copied"));
    CZurtStream copy;
    copy = original;
    // Only a live-mode caller gets through to a live-mode acceptor.
    ASSERT_EQ(0, copy.Connect(CSockAddrIPv4("127.0.0.1", port), nullptr));
    CZurtStream served;
    ASSERT_TRUE(waitUntil([&] { return accCopy.Accept(served, nullptr) == 0; }));
    ASSERT_TRUE(waitUntil([&] { return copy.GetConnectStatus() == 0; }));
    char id[16];
    // The 6 characters of "copied" show that the stream id came across with the assignment, not
    // just the mode.
    EXPECT_EQ(6, served.GetStreamId(id, sizeof id));
}
