/*
 * Follows messages from the Notify calls to the receiver's onMessage. Plain messages are
 * dispatched by the pool's workers, I/O messages stay in a queue of their own until a file thread
 * takes them, and serial messages run one at a time even when their receivers differ. The tests
 * look at what arrives, in which order and on how many threads at once, and use latches to wait
 * for callbacks that run on other threads.
 */
#include "Core/CMessage.h"

#include "support/LogCapture.h"
#include "support/PoolFixture.h"

#include <gtest/gtest.h>

#include <map>
#include <thread>
#include <vector>

using namespace Darazad::Quorix;
using QuorixTest::Latch;
using QuorixTest::LogCapture;
using QuorixTest::TestHandler;

namespace {
// The default pool has no file threads; IOMessagesWaitForFileThreads depends on that.
class MessageTest : public QuorixTest::PoolFixture {};
class SerialTest : public QuorixTest::PoolFixture {
protected:
    SerialTest() : PoolFixture(4) {}
};
} // namespace

TEST_F(MessageTest, InvalidReceiverIsLoggedAndNothingIsSent) {
    LogCapture log;
    Latch closed;
    auto* h = new TestHandler(0, &closed);
    // Without a receiver argument the message goes to the default receiver, which was not set
    // here, so the log names id 0.
    h->Notify(5, 0);
    EXPECT_TRUE(log.contains("CMessage::Notify, invalid receiver id: 0, sender:" + std::to_string(h->GetID()) +
                             ", type:5, info:0, is_io:0"));
    h->NotifySerial(5, 0, 9);
    EXPECT_TRUE(log.contains("CMessage::NotifySerial, invalid receiver id: 0"));
    EXPECT_TRUE(log.contains("flag:9"));
    h->Close();
    EXPECT_TRUE(closed.Wait());
}

TEST_F(MessageTest, SenderAndAttachTravelWhole) {
    Latch got;
    Latch closed(2);
    long seenSender = 0, seenAttach = 0;
    unsigned int seenType = 0;
    auto* receiver = new TestHandler(0, &closed);
    auto* sender = new TestHandler(0, &closed);
    receiver->onMessage = [&](long s, unsigned int type, long attach) {
        seenSender = s;
        seenType = type;
        seenAttach = attach;
        got.CountDown();
        return 0;
    };
    sender->SetDefaultRcer(receiver->GetID());
    // The attach value needs 37 bits; cut to 32 it would arrive as 0x3456789A.
    sender->Notify(77, 0x123456789AL);
    ASSERT_TRUE(got.Wait());
    EXPECT_EQ(sender->GetID(), seenSender);
    EXPECT_EQ(77u, seenType);
    EXPECT_EQ(0x123456789AL, seenAttach);
    receiver->Close();
    sender->Close();
    EXPECT_TRUE(closed.Wait());
}

TEST_F(MessageTest, IOMessagesWaitForFileThreads) {
    std::atomic<int> calls{0};
    Latch closed;
    auto* h = new TestHandler(0, &closed);
    h->onMessage = [&](long, unsigned int type, long) {
        if (type == 1)
            ++calls;
        return 0;
    };
    // The pending count is static rather than kept per handler, so the test compares with the
    // value it started from.
    const size_t before = CMessage::PendingIOMessages();
    h->NotifyIO(h->GetID(), 1, 0);
    EXPECT_EQ(before + 1, CMessage::PendingIOMessages());
    Latch plain;
    // The callback can be swapped here because the only message for h is the I/O message that
    // nobody takes.
    h->onMessage = [&](long, unsigned int type, long) {
        if (type == 1)
            ++calls;
        if (type == 2)
            plain.CountDown();
        return 0;
    };
    // Posted after the I/O message yet delivered first, which shows that the workers pass the I/O
    // queue by.
    h->Notify(h->GetID(), 2, 0);
    ASSERT_TRUE(plain.Wait());
    EXPECT_EQ(0, calls.load());
    SEvent* ev = CMessage::TakeIOMessage(0);
    ASSERT_NE(nullptr, ev);
    EXPECT_EQ(1u, ev->m_type);
    CMessage::handle_message(ev); // what a file thread does with it
    // handle_message runs the callback on this thread, so the count is final without a wait.
    EXPECT_EQ(1, calls.load());
    h->Close();
    EXPECT_TRUE(closed.Wait());
}

TEST_F(SerialTest, SerialMessagesRunOneAtATimeInQueueOrder) {
    constexpr int kSenders = 4;
    constexpr int kPerSender = 2000;
    constexpr int kReceivers = 3;
    std::atomic<int> inside{0};
    std::atomic<int> overlaps{0};
    std::mutex m;
    std::map<long, long> lastSeq; // sender thread -> last sequence seen
    std::atomic<int> outOfOrder{0};
    Latch all(kSenders * kPerSender);
    Latch closed(kReceivers);
    std::vector<TestHandler*> receivers;
    for (int r = 0; r < kReceivers; ++r) {
        auto* h = new TestHandler(0, &closed);
        // The type carries the sender's number and attach its sequence, so order is checked per
        // sender, across all three receivers.
        h->onMessage = [&](long, unsigned int type, long attach) {
            // The counter is shared by all receivers: two different handlers running at once also
            // count as an overlap.
            if (inside.fetch_add(1) != 0)
                ++overlaps;
            {
                std::lock_guard<std::mutex> l(m);
                auto it = lastSeq.find(type);
                if (it != lastSeq.end() && it->second >= attach)
                    ++outOfOrder;
                lastSeq[type] = attach;
            }
            inside.fetch_sub(1);
            all.CountDown();
            return 0;
        };
        receivers.push_back(h);
    }
    std::vector<std::thread> senders;
    for (int s = 0; s < kSenders; ++s) {
        senders.emplace_back([&, s] {
            for (int i = 0; i < kPerSender; ++i)
                CMessage::NotifySerial(-1, receivers[i % kReceivers]->GetID(), s, i, 0);
        });
    }
    for (auto& t : senders)
        t.join();
    ASSERT_TRUE(all.Wait(60000)) << "a serial message was stranded";
    EXPECT_EQ(0, overlaps.load());
    EXPECT_EQ(0, outOfOrder.load());
    for (auto* h : receivers)
        h->Close();
    EXPECT_TRUE(closed.Wait());
}

TEST_F(SerialTest, MessagePostedDuringADrainIsNotStranded) {
    // Each serial message posts the next one from inside the drain.
    constexpr int kChain = 5000;
    Latch done;
    Latch closed;
    auto* h = new TestHandler(0, &closed);
    std::atomic<int> count{0};
    h->onMessage = [&](long, unsigned int, long attach) {
        // The attach values run from 0 to 4999, and the 5000th call posts nothing more. One
        // stranded message breaks the chain, and the wait below times out.
        if (++count == kChain)
            done.CountDown();
        else
            h->NotifySerial(h->GetID(), 1, attach + 1, 0);
        return 0;
    };
    h->NotifySerial(h->GetID(), 1, 0, 0);
    EXPECT_TRUE(done.Wait(60000));
    h->Close();
    EXPECT_TRUE(closed.Wait());
}
