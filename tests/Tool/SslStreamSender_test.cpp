// The stream sender over a TLS stream: queued bytes leave through the TLS
// stream's writes, a write that would block is repeated first, and a slow
// TLS reader receives every byte in order.
#include "Tool/StreamTestKit.h"

#include "Socket/TlsTestKit.h"
#include "Tool/SendQueue.h"

#include <Quorix/CStreamSender.h>
#include <Quorix/Types.h>

#include <gtest/gtest.h>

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

    int handle_output(int fd) override { return sender->handle_output(fd); }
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

class SslStreamSenderTest : public QuorixTest::PoolFixture {};

TEST_F(SslStreamSenderTest, SlowTlsReaderGetsEveryByteInOrder) {
    constexpr uint64_t kTotal = 2ull << 20;
    QuorixTest::TlsServer server;
    ASSERT_TRUE(server.ok);
    std::unique_ptr<CSslStream> conn;
    std::thread accepting([&] { conn.reset(server.acceptor.Accept(nullptr)); });
    CSslStream client;
    ASSERT_EQ(0, client.Connect(server.Address(), nullptr));
    client.SetSockRecvBuf(8192);
    accepting.join();
    ASSERT_TRUE(conn);
    conn->SetSockSendBuf(8192); // short path: writes that would block come often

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

} // namespace
