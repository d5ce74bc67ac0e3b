// The stream and media senders over a TLS stream, blocking or reactor-driven: queued bytes leave
// through the TLS stream's writes, a write that would block is repeated
// first, and a slow TLS reader receives every byte in order.
#include "support/MediaTestKit.h"

#include "support/TlsAsyncKit.h"
#include "support/TlsTestKit.h"
#include "Tool/SendQueue.h"

#include <Quorix/CStreamSender.h>
#include <Quorix/Types.h>

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <thread>

using namespace Darazad::Quorix;
using MediaTest::Inbox;
using QuorixTest::Latch;

namespace {

// Registers the TLS stream and forwards its writable events to the sender.
class TlsOwner : public CNetHandler {
public:
    explicit TlsOwner(Latch* closed) : m_closed(closed) {}
    CStreamSender* sender = nullptr;
    std::atomic<bool> forward{true}; // false: the test calls the sender itself

    int handle_output(int fd) override { return forward ? sender->handle_output(fd) : 0; }
    int handle_close(CNetHandler*) override {
        Latch* l = m_closed;
        delete this;
        l->CountDown();
        return 0;
    }
    using CNetHandler::RemoveSock;

private:
    Latch* m_closed;
};

// The server's side of the TLS connection: the blocking acceptor's
// CSslStream (kind 3) or the reactor acceptor's CSslAsyncStream (kind 8).
// connect() gives `client` connected and `conn` the server's side, whose
// send buffer is short; the client's receive buffer is `rcvbuf` (0: as the
// kernel sizes it).
struct BlockingSide {
    using Conn = CSslStream;
    QuorixTest::TlsServer server;
    bool ok() const { return server.ok; }
    bool connect(CSslStream& client, std::unique_ptr<Conn>& conn, unsigned int rcvbuf) {
        std::thread accepting([&] { conn.reset(server.acceptor.Accept(nullptr)); });
        const bool connected = client.Connect(server.Address(), nullptr) == 0;
        accepting.join();
        return connected && conn && tune(client, *conn, rcvbuf);
    }
    template <typename C>
    static bool tune(CSslStream& client, C& conn, unsigned int rcvbuf) {
        if (rcvbuf != 0)
            client.SetSockRecvBuf(rcvbuf);
        conn.SetSockSendBuf(8192);
        return true;
    }
};

struct ReactorSide {
    using Conn = CSslAsyncStream;
    QuorixTest::AsyncTlsServer server;
    bool started;
    ReactorSide() {
        server.autoAccept = false;
        started = server.Start();
    }
    bool ok() const { return started; }
    bool connect(CSslStream& client, std::unique_ptr<Conn>& conn, unsigned int rcvbuf) {
        if (client.Connect(server.Address(), nullptr) != 0)
            return false;
        QuorixTest::waitUntil([&] {
            conn.reset(server.acceptor.Accept(nullptr));
            return conn != nullptr;
        });
        return conn && BlockingSide::tune(client, *conn, rcvbuf);
    }
};

template <typename Side>
class SslStreamSenderTest : public QuorixTest::PoolFixture {};
using Sides = ::testing::Types<BlockingSide, ReactorSide>;
TYPED_TEST_SUITE(SslStreamSenderTest, Sides);

TYPED_TEST(SslStreamSenderTest, SlowTlsReaderGetsEveryByteInOrder) {
    constexpr uint64_t kTotal = 2ull << 20;
    TypeParam side;
    ASSERT_TRUE(side.ok());
    std::unique_ptr<typename TypeParam::Conn> conn;
    CSslStream client;
    ASSERT_TRUE(side.connect(client, conn, 0)); // short path: writes that would block come often

    Latch closed(2);
    TlsOwner* owner = new TlsOwner(&closed);
    Inbox* inbox = new Inbox(&closed);
    CStreamSender* sender = CStreamSender::Create();
    owner->sender = sender;
    ASSERT_EQ(0, sender->Attach(owner, conn.get()));
    sender->WaitException(inbox->GetID());

    std::atomic<uint64_t> received{0};
    std::atomic<bool> reader_ok{true};
    std::thread reader([&] {
        std::vector<char> buf(16 * 1024);
        uint64_t at = 0;
        while (at < kTotal) {
            const int n = client.Recv_n(buf.data(), static_cast<unsigned int>(1 + at % buf.size()), 20000000);
            if (n <= 0) {
                reader_ok = false;
                return;
            }
            for (int i = 0; i < n; ++i)
                if (buf[static_cast<size_t>(i)] != MediaTest::PatternByte(7, at + static_cast<uint64_t>(i))) {
                    reader_ok = false;
                    return;
                }
            at += static_cast<uint64_t>(n);
            received = at;
        }
    });

    std::mt19937 rng(3);
    std::string chunk;
    uint64_t put = 0;
    const unsigned int capacity = 8 * CSendQueue::kBlockSize;
    while (put < kTotal && reader_ok) {
        const unsigned int n = static_cast<unsigned int>(std::min<uint64_t>(kTotal - put, 1 + rng() % (capacity / 3)));
        chunk.resize(n);
        for (unsigned int i = 0; i < n; ++i)
            chunk[i] = MediaTest::PatternByte(7, put + i);
        bool told = true;
        while (told && sender->Put(chunk.data(), n) != 0) {
            const size_t before = inbox->Count(MSG_BUFFER_FREE);
            sender->WaitBufferSize(inbox->GetID(), n);
            told = inbox->WaitCount(MSG_BUFFER_FREE, before + 1);
        }
        if (!told) {
            ADD_FAILURE() << "no buffer-free message";
            ::shutdown(client.GetHandle(), SHUT_RDWR); // lets the reader go
            break;
        }
        put += n;
    }
    sender->WaitSendFinish(inbox->GetID());
    reader.join();
    EXPECT_TRUE(reader_ok);
    EXPECT_EQ(kTotal, received.load());
    EXPECT_TRUE(inbox->WaitCount(MSG_ALL_SENT, 1));
    EXPECT_EQ(0u, inbox->Count(MSG_FAILURE));

    sender->Close();
    owner->RemoveSock(*conn);
    owner->Close();
    inbox->Close();
    EXPECT_TRUE(closed.Wait());
}

// Frames of one 100-byte packet each are whole TLS records, so a write that
// would block always stops at a frame's start. Other data queued then must
// wait for that frame: OpenSSL holds the frame's record and sends it with
// the next write, whatever bytes that write is given.
TYPED_TEST(SslStreamSenderTest, MediaFrameThatWouldBlockGoesBeforeOtherData) {
    constexpr size_t kChunk = 100;
    TypeParam side;
    ASSERT_TRUE(side.ok());
    std::unique_ptr<typename TypeParam::Conn> conn;
    CSslStream client;
    ASSERT_TRUE(side.connect(client, conn, 8192));
    auto buffer = std::make_unique<CMediaBuffer>();
    CMediaStreamSender* sender = CMediaStreamSender::Create();
    ASSERT_EQ(0, sender->Attach(conn.get()));
    ASSERT_EQ(0, buffer->AddSender(sender));

    std::map<std::string, int> index_of; // chunk -> frame index; -1 the other data
    int frames = 0;
    auto put_frames = [&](int n) {
        for (int i = 0; i < n; ++i, ++frames) {
            const MediaTest::FrameSpec f = MediaTest::MakeFrame(1000 + frames, {kChunk}, MediaTest::Level(1));
            index_of[f.Bytes()] = frames;
            MediaTest::PutFrame(*buffer, f);
        }
    };
    put_frames(2000); // far more than the path holds: the sender is stuck at a frame's start
    const std::string other = MediaTest::Pattern(7, kChunk);
    index_of[other] = -1;
    ASSERT_EQ(0, sender->SendOtherData(other.data(), static_cast<int>(kChunk)));
    put_frames(20);
    const std::string last = MediaTest::Pattern(1000 + frames - 1, kChunk);

    std::string got;
    std::atomic<bool> done{false};
    std::thread reader([&] {
        char buf[16384];
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < deadline &&
               !(got.size() >= kChunk && got.compare(got.size() - kChunk, kChunk, last) == 0)) {
            const int n = client.Recv_n(buf, sizeof buf, 100000);
            if (n < 0)
                break;
            got.append(buf, static_cast<size_t>(n));
        }
        done = true;
    });
    while (!done) {
        buffer->Put(nullptr, 0, 0, 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    reader.join();

    ASSERT_EQ(0u, got.size() % kChunk);
    int previous = -1, others = 0;
    for (size_t at = 0; at < got.size(); at += kChunk) {
        auto it = index_of.find(got.substr(at, kChunk));
        ASSERT_NE(index_of.end(), it) << "unknown bytes at " << at;
        if (it->second == -1) {
            ++others;
            continue;
        }
        ASSERT_GT(it->second, previous) << "frame repeated or out of order at " << at;
        previous = it->second;
    }
    EXPECT_EQ(1, others);
    EXPECT_EQ(frames - 1, previous);

    buffer->DelSender(sender);
    sender->Detach();
    const long id = sender->GetID();
    sender->Close();
    EXPECT_TRUE(MediaTest::WaitGone(id));
}

// Clear while the stream holds an encrypted record of a write that would
// block: those bytes still go out, and what is put afterwards follows them
// as new records the peer decodes (dropping them would make the next write
// fail, or send the held bytes in place of the new ones).
TYPED_TEST(SslStreamSenderTest, ClearKeepsTheRecordThatWouldBlock) {
    TypeParam side;
    ASSERT_TRUE(side.ok());
    std::unique_ptr<typename TypeParam::Conn> conn;
    CSslStream client;
    ASSERT_TRUE(side.connect(client, conn, 8192));

    Latch closed(2);
    TlsOwner* owner = new TlsOwner(&closed);
    Inbox* inbox = new Inbox(&closed);
    CStreamSender* sender = CStreamSender::Create();
    owner->sender = sender;
    ASSERT_EQ(0, sender->Attach(owner, conn.get()));
    sender->WaitException(inbox->GetID());

    // Far more than the path holds. The test writes the queue out itself,
    // reading a little now and then, until a write would block inside a
    // record: its bytes are then held by the TLS library.
    owner->forward = false;
    const std::string first = MediaTest::Pattern(1, 200000);
    ASSERT_EQ(0, sender->Put(first.data(), static_cast<unsigned int>(first.size())));
    std::string got;
    char buf[16384];
    for (int round = 0; round < 2000 && conn->GetHeldSendBytes() == 0; ++round) {
        sender->handle_output(conn->GetHandle());
        if (conn->GetHeldSendBytes() == 0) {
            const int n = client.Recv_n(buf, 3000, 20000);
            ASSERT_GE(n, 0);
            got.append(buf, static_cast<size_t>(n));
        }
    }
    ASSERT_GT(conn->GetHeldSendBytes(), 0u);
    ASSERT_GT(sender->GetUsedBufferSize(), conn->GetHeldSendBytes());
    owner->forward = true;
    ASSERT_EQ(0, sender->Clear());
    const std::string second = MediaTest::Pattern(2, 20000); // longer than one held record
    ASSERT_EQ(0, sender->Put(second.data(), static_cast<unsigned int>(second.size())));
    sender->WaitSendFinish(inbox->GetID());

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline &&
           !(got.size() >= second.size() && got.compare(got.size() - second.size(), second.size(), second) == 0)) {
        const int n = client.Recv_n(buf, sizeof buf, 100000);
        if (n < 0)
            break;
        got.append(buf, static_cast<size_t>(n));
    }
    ASSERT_GE(got.size(), second.size());
    EXPECT_TRUE(got.compare(got.size() - second.size(), second.size(), second) == 0) << "the second put is not whole";
    const size_t before = got.size() - second.size();
    EXPECT_TRUE(got.compare(0, before, first, 0, before) == 0) << "more than a start of the first put before it";
    EXPECT_GT(before, 0u);
    EXPECT_TRUE(inbox->WaitCount(MSG_ALL_SENT, 1));
    EXPECT_EQ(0u, inbox->Count(MSG_FAILURE));

    sender->Close();
    owner->RemoveSock(*conn);
    owner->Close();
    inbox->Close();
    EXPECT_TRUE(closed.Wait());
}

} // namespace
