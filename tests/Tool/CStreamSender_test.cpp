#include "support/StreamTestKit.h"

#include "Core/CNetSock.h"
#include "Core/HandlerState.h"
#include "Tool/SendQueue.h"

#include <Quorix/CSimulatorStream.h>
#include <Quorix/CSockDgram.h>
#include <Quorix/CStreamSender.h>
#include <Quorix/Types.h>

#include <Darazad/Ostra/Log.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <random>
#include <thread>

using namespace Darazad::Quorix;
using MediaTest::Clients;
using MediaTest::Inbox;
using QuorixTest::Latch;
using QuorixTest::LogCapture;

namespace {

constexpr unsigned int kCapacity = 8 * CSendQueue::kBlockSize;

// The handler in whose name the stream is registered: it forwards the
// stream's writable events to the sender.
class Owner : public CNetHandler {
public:
    explicit Owner(Latch* closed) : m_closed(closed) {}
    CStreamSender* sender = nullptr;
    std::atomic<int> outputs{0};

    int handle_output(int fd) override {
        ++outputs;
        return sender->handle_output(fd);
    }
    int handle_close(CNetHandler*) override {
        Latch* l = m_closed;
        delete this;
        l->CountDown();
        return 0;
    }
    using CNetHandler::RegisterSock;
    using CNetHandler::RemoveSock;

private:
    Latch* m_closed;
};

// One sender writing to one loopback connection, with an owner and a
// handler that collects the sender's messages.
class StreamSenderTest : public QuorixTest::PoolFixture {
protected:
    StreamSenderTest() : PoolFixture(2) {}

    void SetUp() override {
        PoolFixture::SetUp();
        ASSERT_TRUE(clients.Ok());
        ASSERT_EQ(0, clients.Add(64 * 1024, 64 * 1024));
        owner = new Owner(&closed);
        inbox = new Inbox(&closed);
        sender = CStreamSender::Create();
        owner->sender = sender;
        ASSERT_EQ(0, sender->Attach(owner, &Stream()));
    }
    void TearDown() override {
        if (sender)
            sender->Close();
        owner->RemoveSock(Stream());
        owner->Close();
        inbox->Close();
        EXPECT_TRUE(closed.Wait());
        PoolFixture::TearDown();
    }

    CSockStream& Stream() { return clients.Stream(0); }
    int Peer() { return clients.Fd(0); }

    bool WriteRegistered() {
        CNetSock::RecordInfo info{};
        return CNetSock::Inspect(owner, Stream().GetHandle(), info) && (info.mask & MASK_WRITE);
    }

    Clients clients;
    Latch closed{2};
    Owner* owner = nullptr;
    Inbox* inbox = nullptr;
    CStreamSender* sender = nullptr;
};

TEST_F(StreamSenderTest, CapacityIsTheLimitOfOnePut) {
    LogCapture log;
    const std::string big = MediaTest::Pattern(1, kCapacity + 1);
    EXPECT_EQ(-1, sender->Put(big.data(), kCapacity + 1));
    EXPECT_TRUE(log.contains("buf size :262144 smaller than data len :262145!"));
    EXPECT_EQ(0, sender->Put(big.data(), kCapacity));

    std::string got = MediaTest::ReadN(Peer(), kCapacity);
    EXPECT_EQ(big.substr(0, kCapacity), got);
    EXPECT_TRUE(QuorixTest::waitUntil([&] { return sender->GetUsedBufferSize() == 0; }));
}

// With bytes queued nothing is sent directly; the queue takes exactly its
// room and refuses one byte more without a log line.
TEST_F(StreamSenderTest, QueuedBytesKeepTheirOrderAndTheRoomIsExact) {
    const size_t filled = MediaTest::FillSocket(Stream().GetHandle());
    const std::string ten = MediaTest::Pattern(2, 10);
    ASSERT_EQ(0, sender->Put(ten.data(), 10));
    EXPECT_EQ(10u, sender->GetUsedBufferSize());
    EXPECT_TRUE(WriteRegistered());

    const std::string rest = MediaTest::Pattern(3, kCapacity - 10);
    LogCapture log;
    EXPECT_EQ(0, sender->Put(rest.data(), kCapacity - 10));
    EXPECT_EQ(kCapacity, sender->GetUsedBufferSize());
    EXPECT_EQ(-1, sender->Put("x", 1));
    EXPECT_TRUE(log.lines().empty());

    sender->WaitSendFinish(inbox->GetID());
    const std::string got = MediaTest::ReadN(Peer(), filled + kCapacity);
    ASSERT_EQ(filled + kCapacity, got.size());
    EXPECT_EQ(std::string(filled, 'F'), got.substr(0, filled));
    EXPECT_EQ(ten + rest, got.substr(filled));
    EXPECT_TRUE(inbox->WaitCount(MSG_ALL_SENT, 1));
    EXPECT_TRUE(QuorixTest::waitUntil([&] { return !WriteRegistered(); }));
}

// A direct send the socket takes only in part: the rest is queued, the write
// interest registered; draining withdraws it and tells every finish waiter
// once.
TEST_F(StreamSenderTest, PartialDirectSendIsQueuedAndDrained) {
    Latch otherClosed;
    auto* second = new Inbox(&otherClosed);
    sender->WaitSendFinish(inbox->GetID()); // nothing queued: answered at once
    ASSERT_TRUE(inbox->WaitCount(MSG_ALL_SENT, 1));

    const std::string data = MediaTest::Pattern(4, kCapacity);
    ASSERT_EQ(0, sender->Put(data.data(), kCapacity));
    ASSERT_GT(sender->GetUsedBufferSize(), 0u) << "the socket took everything at once";
    EXPECT_TRUE(WriteRegistered());
    sender->WaitSendFinish(inbox->GetID());
    sender->WaitSendFinish(inbox->GetID()); // listed once
    sender->WaitSendFinish(second->GetID());
    EXPECT_EQ(1u, inbox->Count(MSG_ALL_SENT));

    EXPECT_EQ(data, MediaTest::ReadN(Peer(), kCapacity));
    EXPECT_TRUE(inbox->WaitCount(MSG_ALL_SENT, 2));
    EXPECT_TRUE(second->WaitCount(MSG_ALL_SENT, 1));
    EXPECT_TRUE(QuorixTest::waitUntil([&] { return !WriteRegistered(); }));
    EXPECT_GT(owner->outputs.load(), 0);
    // Served waiters are not told again.
    const std::string more = MediaTest::Pattern(5, 1000);
    ASSERT_EQ(0, sender->Put(more.data(), 1000));
    EXPECT_EQ(more, MediaTest::ReadN(Peer(), 1000));
    EXPECT_EQ(2u, inbox->Count(MSG_ALL_SENT));
    EXPECT_EQ(1u, second->Count(MSG_ALL_SENT));
    for (const auto& m : inbox->Messages())
        EXPECT_EQ(sender->GetID(), m.sender);
    second->Close();
    EXPECT_TRUE(otherClosed.Wait());
}

TEST_F(StreamSenderTest, SpaceWaitersAreToldOncePerRequest) {
    sender->WaitBufferSize(inbox->GetID(), 1000); // already free: at once
    ASSERT_TRUE(inbox->WaitCount(MSG_BUFFER_FREE, 1));
    EXPECT_EQ(static_cast<long>(kCapacity), inbox->Messages()[0].attach);

    const size_t filled = MediaTest::FillSocket(Stream().GetHandle());
    const std::string data = MediaTest::Pattern(6, kCapacity - 100);
    ASSERT_EQ(0, sender->Put(data.data(), kCapacity - 100));
    sender->WaitBufferSize(inbox->GetID(), 200000);
    EXPECT_EQ(1u, inbox->Count(MSG_BUFFER_FREE));

    ASSERT_EQ(filled + data.size(), MediaTest::ReadN(Peer(), filled + data.size()).size());
    ASSERT_TRUE(inbox->WaitCount(MSG_BUFFER_FREE, 2));
    EXPECT_GE(inbox->Messages()[1].attach, 200000);
    // Nothing more without a new request.
    const std::string more = MediaTest::Pattern(7, 5000);
    ASSERT_EQ(0, sender->Put(more.data(), 5000));
    EXPECT_EQ(more, MediaTest::ReadN(Peer(), 5000));
    sender->WaitSendFinish(inbox->GetID());
    ASSERT_TRUE(inbox->WaitCount(MSG_ALL_SENT, 1));
    EXPECT_EQ(2u, inbox->Count(MSG_BUFFER_FREE));
}

TEST_F(StreamSenderTest, InvalidWaitersAreRefused) {
    LogCapture log;
    sender->WaitBufferSize(5, 10);
    sender->WaitBufferSize(inbox->GetID(), 0);
    sender->WaitSendFinish(0);
    sender->WaitException(7);
    EXPECT_EQ(2u, log.count(":Invalid parameter: receiver_id:"));
    EXPECT_EQ(2u, log.count(": Invalid receiver id: receiver_id:"));
}

TEST_F(StreamSenderTest, DirectSendFailureTellsTheExceptionReceiver) {
    clients.Reset(0);
    LogCapture log;
    const std::string data = MediaTest::Pattern(8, 1000);
    // The first send may still be taken before the reset is seen.
    QuorixTest::waitUntil([&] { return sender->Put(data.data(), 1000) == -1; });
    EXPECT_FALSE(log.contains("CStreamSender socket exception!")) << "no receiver, no line";
    EXPECT_EQ(0u, inbox->Count(MSG_FAILURE));

    sender->WaitException(inbox->GetID());
    sender->Clear();
    EXPECT_EQ(-1, sender->Put(data.data(), 1000));
    EXPECT_TRUE(inbox->WaitCount(MSG_FAILURE, 1));
    EXPECT_TRUE(log.contains("Darazad::Quorix::CStreamSender::Put on line:"));
}

// A failure while queued bytes go out: the stream leaves the owner's
// registrations and the exception receiver is told.
TEST_F(StreamSenderTest, GatheredWriteFailureRemovesTheStream) {
    sender->WaitException(inbox->GetID());
    MediaTest::FillSocket(Stream().GetHandle());
    const std::string data = MediaTest::Pattern(9, 100000);
    ASSERT_EQ(0, sender->Put(data.data(), 100000));
    ASSERT_TRUE(WriteRegistered());
    LogCapture log;
    clients.Reset(0);
    ASSERT_TRUE(inbox->WaitCount(MSG_FAILURE, 1));
    EXPECT_TRUE(log.contains("Darazad::Quorix::CStreamSender::handle_output on line:"));
    CNetSock::RecordInfo info{};
    EXPECT_FALSE(CNetSock::Inspect(owner, Stream().GetHandle(), info));
    EXPECT_EQ(100000u, sender->GetUsedBufferSize()) << "queued bytes stay until Clear";
}

TEST_F(StreamSenderTest, ZeroLengthPutIsNoFailure) {
    sender->WaitException(inbox->GetID());
    LogCapture log;
    EXPECT_EQ(0, sender->Put("abc", 0));
    EXPECT_EQ(0, sender->Put(nullptr, 0));
    EXPECT_TRUE(log.lines().empty());
    sender->WaitSendFinish(inbox->GetID());
    ASSERT_TRUE(inbox->WaitCount(MSG_ALL_SENT, 1));
    EXPECT_EQ(0u, inbox->Count(MSG_FAILURE));
}

TEST_F(StreamSenderTest, SetBufferSizeOnlyGrows) {
    EXPECT_EQ(8u, sender->GetBufferSize());
    EXPECT_EQ(0, sender->SetBufferSize(4));
    EXPECT_EQ(8u, sender->GetBufferSize());
    EXPECT_EQ(0, sender->SetBufferSize(20));
    EXPECT_EQ(20u, sender->GetBufferSize());

    MediaTest::FillSocket(Stream().GetHandle());
    const std::string data = MediaTest::Pattern(10, 100000);
    ASSERT_EQ(0, sender->Put(data.data(), 100000));
    LogCapture log;
    EXPECT_EQ(0, sender->SetBufferSize(2));
    EXPECT_EQ(20u, sender->GetBufferSize());
    EXPECT_TRUE(log.contains("buf size:65536 smaller than data len:100000!"));
}

// Block counts whose room does not fit 32 bits (0x20000000 blocks wrapped
// to a room of 0 and a gather list of one entry) are bounded: the queue
// takes the largest room below 4 GiB and fills its gather list safely.
TEST_F(StreamSenderTest, HugeBlockCountsAreBounded) {
    for (unsigned int count : {0x20000000u, 0xFFFFFFFFu, CSendQueue::kMaxBlocks + 1}) {
        LogCapture log;
        EXPECT_EQ(0, sender->SetBufferSize(count));
        EXPECT_EQ(CSendQueue::kMaxBlocks, sender->GetBufferSize());
        EXPECT_TRUE(log.contains("above the limit of 131071 blocks"));
    }
    const size_t filled = MediaTest::FillSocket(Stream().GetHandle());
    std::string data;
    for (int i = 0; i < 80; ++i) {
        const std::string chunk = MediaTest::Pattern(11, 33000, data.size());
        ASSERT_EQ(0, sender->Put(chunk.data(), static_cast<unsigned int>(chunk.size())));
        data += chunk;
    }
    const std::string got = MediaTest::ReadN(Peer(), filled + data.size());
    ASSERT_EQ(filled + data.size(), got.size());
    EXPECT_EQ(data, got.substr(filled));
}

// Only byte streams can take a byte stream: the bytes given for another
// kind are queued and the first writable event reports the stream failed;
// a socket that cannot even be registered fails the Put itself.
TEST_F(StreamSenderTest, UnsupportedStreamKindsFail) {
    CSock plain;
    CSockDgram dgram;
    CSockAddrIPv4 local("127.0.0.1", 0);
    ASSERT_EQ(0, dgram.Open(&local));
    ASSERT_EQ(0, dgram.SetRemote(&local));
    sender->WaitException(inbox->GetID());
    struct Case {
        CSock* sock;
        int put;
        const char* line;
    } cases[] = {{&plain, -1, ""}, {&dgram, 0, "stream kind 2 is not supported"}};
    size_t failures = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sock->GetType());
        ASSERT_EQ(0, sender->Attach(owner, c.sock));
        LogCapture log;
        EXPECT_EQ(c.put, sender->Put("abc", 3));
        EXPECT_TRUE(inbox->WaitCount(MSG_FAILURE, ++failures));
        EXPECT_TRUE(log.contains(c.line));
    }
    ASSERT_EQ(0, sender->Attach(owner, &Stream()));
}

// A simulator stream in front of the connection: a direct send and the
// gathered write of what was queued both go through it, up to its budget.
TEST_F(StreamSenderTest, SimulatorStreamCarriesDirectAndQueuedBytes) {
    CSimulatorStream sim;
    sim.SetRealSocket(&Stream());
    sim.SetBandWidth(8); // 1 MiB per second
    ASSERT_EQ(0, sender->Attach(owner, &sim));
    const std::string first = MediaTest::Pattern(7, 1000);
    ASSERT_EQ(0, sender->Put(first.data(), 1000));
    EXPECT_EQ(0u, sender->GetUsedBufferSize()); // sent at once
    EXPECT_EQ(first, MediaTest::ReadN(Peer(), 1000));

    const size_t filled = MediaTest::FillSocket(Stream().GetHandle());
    const std::string queued = MediaTest::Pattern(8, 50000);
    ASSERT_EQ(0, sender->Put(queued.data(), 50000));
    EXPECT_TRUE(WriteRegistered());
    const std::string got = MediaTest::ReadN(Peer(), filled + 50000);
    ASSERT_EQ(filled + 50000, got.size());
    EXPECT_EQ(queued, got.substr(filled));
    EXPECT_TRUE(QuorixTest::waitUntil([&] { return sender->GetUsedBufferSize() == 0; }));
    EXPECT_TRUE(QuorixTest::waitUntil([&] { return !WriteRegistered(); }));
    ASSERT_EQ(0, sender->Attach(owner, &Stream()));
}

// After Close every call fails without touching the stream, and the write
// interest registered for queued bytes is withdrawn, so the owner has no
// writable event left to forward.
TEST_F(StreamSenderTest, CallsAfterCloseFailCleanly) {
    sender->WaitException(inbox->GetID());
    const size_t filled = MediaTest::FillSocket(Stream().GetHandle());
    const std::string data = MediaTest::Pattern(12, 50000);
    ASSERT_EQ(0, sender->Put(data.data(), 50000));
    ASSERT_TRUE(WriteRegistered());

    sender->AddRef(); // a caller that still holds the pointer
    const long id = sender->GetID();
    sender->Close();
    EXPECT_FALSE(WriteRegistered());
    EXPECT_TRUE(QuorixTest::waitUntil([&] {
        CNetHandler* h = LookupHandler(id);
        if (h)
            h->DecRef();
        return h == nullptr;
    }));
    EXPECT_EQ(-1, sender->Put("abc", 3));
    EXPECT_EQ(-1, sender->handle_output(Stream().GetHandle()));
    EXPECT_EQ(-1, sender->Clear());
    EXPECT_EQ(-1, sender->SetBufferSize(100));
    EXPECT_EQ(nullptr, sender->Detach());
    sender->WaitSendFinish(inbox->GetID());
    std::string got;
    MediaTest::ReadAvailable(Peer(), got, 200);
    EXPECT_EQ(filled, got.size()) << "queued bytes were dropped at Close";
    EXPECT_EQ(0u, inbox->Count(MSG_ALL_SENT));
    EXPECT_EQ(0u, inbox->Count(MSG_FAILURE));
    sender->DecRef(); // the last reference: handle_close deletes the sender
    sender = nullptr;
}

// A Put waits for the lock while the close step drops the handler table's
// reference: the Put's own reference keeps the sender alive until it is
// done. The lock is held by a Put whose refusal line the log sink blocks on.
TEST_F(StreamSenderTest, CloseStepWaitsForAPutWaitingForTheLock) {
    std::mutex m;
    std::condition_variable cv;
    bool in_sink = false;
    bool release = false;
    Darazad::Ostra::setLogSink([&](int, const std::string& line) {
        if (line.find("smaller than data len") == std::string::npos)
            return;
        std::unique_lock<std::mutex> l(m);
        in_sink = true;
        cv.notify_all();
        cv.wait(l, [&] { return release; });
    });
    const std::string big(kCapacity + 1, 'b');
    int holder_result = 0;
    std::thread holder([&] { holder_result = sender->Put(big.data(), kCapacity + 1); });
    {
        std::unique_lock<std::mutex> l(m);
        EXPECT_TRUE(cv.wait_for(l, std::chrono::seconds(20), [&] { return in_sink; }));
    }
    std::atomic<int64_t>& refs = HandlerAccess::State(sender)->m_ref;
    const std::string data = MediaTest::Pattern(13, 3000);
    int waiter_result = 1;
    std::thread waiter([&] { waiter_result = sender->Put(data.data(), 3000); });
    EXPECT_TRUE(QuorixTest::waitUntil([&] { return refs.load() == 3; })); // table, holder, waiter

    const long id = sender->GetID();
    sender->CNetHandler::Close(); // the close request alone, as the reactor sees it
    EXPECT_TRUE(QuorixTest::waitUntil([&] {
        CNetHandler* h = LookupHandler(id);
        if (h)
            h->DecRef();
        return h == nullptr;
    }));
    EXPECT_EQ(2, refs.load());
    {
        std::lock_guard<std::mutex> l(m);
        release = true;
    }
    cv.notify_all();
    holder.join();
    waiter.join();
    Darazad::Ostra::setLogSink(nullptr);
    sender = nullptr; // deleted by the waiter's release
    EXPECT_EQ(-1, holder_result);
    EXPECT_EQ(0, waiter_result);
    EXPECT_EQ(data, MediaTest::ReadN(Peer(), 3000));
}

// 100 MB through a 1 MiB queue to a reader that takes small, irregular bites
// and pauses every 256 KiB: every byte arrives once and in order, the producer is paced
// by the buffer-free messages, and the queue fills and drains many times (every
// 6 MiB the reader stops until the producer has been held back, so that does not
// depend on which side the machine runs faster).
TEST_F(StreamSenderTest, HundredMegabytesToASlowReader) {
    constexpr uint64_t kTotal = 100ull << 20;
    ASSERT_EQ(0, sender->SetBufferSize(32));
    const unsigned int capacity = 32 * CSendQueue::kBlockSize;

    std::atomic<uint64_t> received{0};
    std::atomic<bool> reader_ok{true};
    std::atomic<size_t> waits{0};
    std::atomic<bool> held{false}; // the producer's last Put was refused
    std::atomic<bool> all_put{false};
    std::thread reader([&] {
        std::mt19937 rng(21);
        std::vector<char> buf(16 * 1024);
        uint64_t at = 0;
        while (at < kTotal) {
            const size_t want = 1 + rng() % buf.size();
            pollfd p{Peer(), POLLIN, 0};
            if (poll(&p, 1, 20000) != 1) {
                reader_ok = false;
                return;
            }
            ssize_t n = recv(Peer(), buf.data(), want, 0);
            if (n <= 0) {
                reader_ok = false;
                return;
            }
            for (ssize_t i = 0; i < n; ++i) {
                if (buf[static_cast<size_t>(i)] != MediaTest::PatternByte(99, at + static_cast<uint64_t>(i))) {
                    reader_ok = false;
                    return;
                }
            }
            const uint64_t before = at;
            at += static_cast<uint64_t>(n);
            received = at;
            if (before / (6 << 20) != at / (6 << 20))
                QuorixTest::waitUntil([&] { return held.load() || all_put.load(); });
            if (before / (256 * 1024) != at / (256 * 1024))
                std::this_thread::sleep_for(std::chrono::milliseconds(2)); // slow, not stopped
        }
    });

    std::mt19937 rng(5);
    std::string chunk;
    uint64_t put = 0;
    unsigned int peak = 0;
    while (put < kTotal && reader_ok) {
        const unsigned int n =
            static_cast<unsigned int>(std::min<uint64_t>(kTotal - put, 1 + rng() % (capacity / 3)));
        chunk.resize(n);
        for (unsigned int i = 0; i < n; ++i)
            chunk[i] = MediaTest::PatternByte(99, put + i);
        bool told_in_time = true;
        while (told_in_time && sender->Put(chunk.data(), n) != 0) {
            held = true;
            ++waits;
            const size_t told = inbox->Count(MSG_BUFFER_FREE);
            sender->WaitBufferSize(inbox->GetID(), n);
            told_in_time = inbox->WaitCount(MSG_BUFFER_FREE, told + 1);
        }
        if (!told_in_time) {
            ADD_FAILURE() << "no buffer-free message";
            shutdown(Peer(), SHUT_RDWR); // lets the reader go
            break;
        }
        held = false;
        peak = std::max(peak, sender->GetUsedBufferSize());
        put += n;
    }
    all_put = true;
    sender->WaitSendFinish(inbox->GetID());
    reader.join();
    ASSERT_TRUE(reader_ok);
    EXPECT_EQ(kTotal, received.load());
    EXPECT_TRUE(inbox->WaitCount(MSG_ALL_SENT, 1));
    EXPECT_GT(waits.load(), 10u) << "the reader never held the producer back";
    EXPECT_GT(peak, capacity / 2);
}

} // namespace
