#include "support/MediaTestKit.h"

#include <Quorix/CSimulatorStream.h>
#include <Quorix/CSockDgram.h>
#include <Quorix/Types.h>

#include <Darazad/Ostra/Time.h>

#include <gtest/gtest.h>

using namespace Darazad::Quorix;
using namespace MediaTest;
using QuorixTest::Latch;
using QuorixTest::LogCapture;

namespace {

constexpr size_t kBig = 2u << 20;

FrameSpec Small(uint64_t seed, int level, int channel = 0) { return MakeFrame(seed, {300, 700}, Level(level, channel)); }

class MediaSenderTest : public MediaFixture {
protected:
    void SetUp() override {
        MediaFixture::SetUp();
        inbox = new Inbox(&inboxClosed);
    }
    void TearDown() override {
        inbox->Close();
        EXPECT_TRUE(inboxClosed.Wait());
        MediaFixture::TearDown();
    }
    Latch inboxClosed;
    Inbox* inbox = nullptr;
};

TEST_F(MediaSenderTest, ChannelSelection) {
    CMediaStreamSender* two_five = NewSender();
    two_five->SetSendChannel(2);
    two_five->SetSendChannel(5);
    CMediaStreamSender* all_again = NewSender();
    all_again->SetSendChannel(3);
    all_again->SetSendChannel(-1);
    CMediaStreamSender* not_four = NewSender();
    not_four->DisableSendChannel(4);
    LogCapture log;
    not_four->SetSendChannel(8);
    not_four->DisableSendChannel(-2);
    EXPECT_EQ(2u, log.count("Invalid channel"));

    std::string want25, want_all, want_not4;
    for (int round = 0; round < 3; ++round) {
        for (int ch = 0; ch < 8; ++ch) {
            const FrameSpec f = Small(static_cast<uint64_t>(round * 8 + ch), 1, ch);
            Put(f);
            want_all += f.Bytes();
            if (ch == 2 || ch == 5)
                want25 += f.Bytes();
            if (ch != 4)
                want_not4 += f.Bytes();
        }
    }
    EXPECT_EQ(want25, ReadN(Fd(0), want25.size()));
    EXPECT_EQ(want_all, ReadN(Fd(1), want_all.size()));
    EXPECT_EQ(want_not4, ReadN(Fd(2), want_not4.size()));
}

// Other data goes out only between frames: after the frame under way, before
// the next one. More than the 4096 bytes it holds is refused silently.
TEST_F(MediaSenderTest, OtherDataGoesBetweenFrames) {
    CMediaStreamSender* s = StuckSender();
    const FrameSpec a = MakeFrame(1, {1000, kBig}, Level(1));
    Put(a);
    const std::string oob = Pattern(2, 4000);
    EXPECT_EQ(0, s->SendOtherData(oob.data(), 4000));
    LogCapture log;
    const std::string more(97, 'm');
    EXPECT_EQ(-1, s->SendOtherData(more.data(), 97)); // 4097 in all
    EXPECT_EQ(0, s->SendOtherData(more.data(), 96));  // 4096 in all
    EXPECT_TRUE(log.lines().empty());
    EXPECT_EQ(-1, s->SendOtherData(nullptr, 5));
    EXPECT_EQ(-1, s->SendOtherData("x", 0));
    EXPECT_EQ(2u, log.count("SendOtherData failed! Invalid parameter"));
    const FrameSpec b = Small(3, 3);
    Put(b);
    const std::string expected = a.Bytes() + oob + more.substr(0, 96) + b.Bytes();
    EXPECT_EQ(expected, DrainWithRounds(*buffer, Fd(0), expected.size()));
}

// A sender that has sent everything is offered each new frame only in the
// round that completes it; other data still waiting then must not cost it
// that frame.
TEST_F(MediaSenderTest, WaitingOtherDataDoesNotCostACaughtUpSenderAFrame) {
    CMediaStreamSender* s = NewSender(16384, 16384);
    const FrameSpec a = Small(10, 1);
    Put(a);
    ASSERT_EQ(a.Bytes(), ReadN(Fd(0), a.Bytes().size()));
    const size_t filled = FillSocket(clients.Stream(0).GetHandle());
    const std::string oob = Pattern(11, 3000);
    ASSERT_EQ(0, s->SendOtherData(oob.data(), 3000));
    const FrameSpec f = Small(12, 3);
    const FrameSpec g = Small(13, 3);
    Put(f); // the socket is full: the other data waits
    Put(g);
    const std::string expected = std::string(filled, 'F') + oob + f.Bytes() + g.Bytes();
    EXPECT_EQ(expected, DrainWithRounds(*buffer, Fd(0), expected.size()));
}

// The unwritten rest of a partly written packet is handed out and counted
// as sent; the client sees the frame without it and the sender goes on with
// the next frame.
TEST_F(MediaSenderTest, GetTailPacketHandsOutTheRestOfThePacket) {
    CMediaStreamSender* s = StuckSender();
    int finished = 0;
    s->AttachSendProc([&](CMediaPacket*, int, int) { ++finished; });
    char none[8];
    EXPECT_EQ(0, s->GetTailPacket(none, sizeof none)); // nothing under way

    const FrameSpec a = MakeFrame(20, {4, 20, 700, kBig}, Level(1));
    const FrameSpec b = MakeFrame(21, {100, 200}, Level(3));
    Put(a);
    std::vector<char> tail(kBig);
    EXPECT_EQ(-1, s->GetTailPacket(tail.data(), 10));
    const int n = s->GetTailPacket(tail.data(), static_cast<int>(tail.size()));
    ASSERT_GT(n, 0);
    ASSERT_LT(static_cast<size_t>(n), kBig) << "the first write took nothing of the last packet";
    EXPECT_EQ(1, finished) << "the tail completed the frame";
    EXPECT_EQ(0, s->GetTailPacket(tail.data(), static_cast<int>(tail.size())));

    const std::string whole = a.Bytes();
    const size_t written = whole.size() - static_cast<size_t>(n);
    EXPECT_EQ(whole.substr(written), std::string(tail.data(), static_cast<size_t>(n)));
    Put(b);
    const std::string expected = whole.substr(0, written) + b.Bytes();
    EXPECT_EQ(expected, DrainWithRounds(*buffer, Fd(0), expected.size()));
    EXPECT_EQ(2, finished);
}

// A tail inside a packet that is not the frame's last: the cursor moves past
// the whole packets the write covered, and the rest of the frame follows.
TEST_F(MediaSenderTest, GetTailPacketInTheMiddleOfAFrame) {
    CMediaStreamSender* s = StuckSender();
    std::vector<size_t> sizes(10, 500);
    sizes.push_back(kBig);
    sizes.push_back(333);
    const FrameSpec a = MakeFrame(30, sizes, Level(1));
    Put(a);
    std::vector<char> tail(kBig);
    const int n = s->GetTailPacket(tail.data(), static_cast<int>(tail.size()));
    ASSERT_GT(n, 0);
    // The tail ends at the end of the big packet, 333 bytes before the end.
    const std::string whole = a.Bytes();
    const size_t tail_end = whole.size() - 333;
    const size_t written = tail_end - static_cast<size_t>(n);
    EXPECT_EQ(whole.substr(written, static_cast<size_t>(n)), std::string(tail.data(), static_cast<size_t>(n)));
    const std::string expected = whole.substr(0, written) + whole.substr(tail_end);
    EXPECT_EQ(expected, DrainWithRounds(*buffer, Fd(0), expected.size()));
}

// A sender whose socket fails tells its exception receiver once and leaves
// the buffer; the others go on undisturbed.
TEST_F(MediaSenderTest, AFailingSenderIsDropped) {
    NewSender();
    CMediaStreamSender* failing = NewSender();
    failing->WaitException(inbox->GetID());
    std::string all;
    for (int i = 0; i < 3; ++i) {
        const FrameSpec f = Small(static_cast<uint64_t>(40 + i), 1);
        Put(f);
        all += f.Bytes();
    }
    ASSERT_EQ(all, ReadN(Fd(1), all.size()));
    clients.Reset(1);
    LogCapture log;
    for (int i = 3; i < 8; ++i) {
        const FrameSpec f = Small(static_cast<uint64_t>(40 + i), 1);
        Put(f);
        all += f.Bytes();
    }
    EXPECT_TRUE(inbox->WaitCount(MSG_FAILURE, 1));
    EXPECT_TRUE(log.contains("MediaStreamSender Send socket exception, error:"));
    EXPECT_EQ(failing->GetID(), inbox->Messages()[0].sender);
    EXPECT_EQ(all, ReadN(Fd(0), all.size()));
    // Out of the list: it can be added again.
    EXPECT_EQ(0, buffer->AddSender(failing));
    buffer->DelSender(failing);
    EXPECT_EQ(1u, inbox->Count(MSG_FAILURE));
}

TEST_F(MediaSenderTest, TheLastSenderFailingTakesTheFrames) {
    StuckSender();
    Put(MakeFrame(50, {kBig}, Level(1)));
    Put(Small(51, 1));
    ASSERT_GT(buffer->GetBufferSize(), kBig);
    clients.Reset(0);
    EXPECT_TRUE(QuorixTest::waitUntil([&] {
        Rounds(1, 0);
        return buffer->GetBufferSize() == 0;
    }));
    EXPECT_EQ(0, counts.alive());
}

TEST_F(MediaSenderTest, ASenderWithoutStreamIsDropped) {
    NewSender(0, 0, false)->Detach();
    LogCapture log;
    ASSERT_EQ(0, buffer->AddSender(senders[0]));
    Put(Small(60, 1));
    EXPECT_TRUE(log.contains("no stream attached"));
    EXPECT_EQ(0, buffer->AddSender(senders[0])); // dropped, so it may come back
    buffer->DelSender(senders[0]);
    LogCapture refused;
    EXPECT_EQ(-1, senders[0]->Attach(nullptr));
    senders[0]->WaitException(3);
    EXPECT_TRUE(refused.contains("Attach failed! Invalid parameter"));
    EXPECT_TRUE(refused.contains("Invalid receiver id"));
}

// A socket that stays full for the send timeout tells the exception
// receiver exactly once; sending goes on, with a warning every 100
// would-blocks.
TEST_F(MediaSenderTest, SendTimeoutIsToldOnce) {
    CMediaStreamSender* s = StuckSender();
    s->SetSendTimeout(1);
    s->WaitException(inbox->GetID());
    LogCapture log;
    const FrameSpec a = MakeFrame(70, {kBig}, Level(1));
    Put(a);
    const uint64_t start = Darazad::Ostra::CTime::getCurrentMicroSecond();
    uint64_t told = 0;
    ASSERT_TRUE(QuorixTest::waitUntil([&] {
        Rounds(1, 0);
        if (inbox->Count(MSG_FAILURE) == 0)
            return false;
        told = Darazad::Ostra::CTime::getCurrentMicroSecond();
        return true;
    }));
    EXPECT_GE(told - start, 1000000u);
    Rounds(250, 0);
    EXPECT_TRUE(log.contains("MediaStreamSender Send socket exception for timeout!"));
    EXPECT_TRUE(log.contains("MediaStreamSender net warnning 100!"));
    EXPECT_TRUE(log.contains("MediaStreamSender net warnning 200!"));
    EXPECT_EQ(1u, inbox->Count(MSG_FAILURE));
    EXPECT_EQ(1u, log.count("socket exception for timeout!"));
    EXPECT_EQ(a.Bytes(), DrainWithRounds(*buffer, Fd(0), a.Bytes().size()));
}

// A datagram socket connected to its peer gets each frame as one datagram
// and the other data as datagrams of their own between frames.
TEST_F(MediaSenderTest, ADatagramPeerGetsOneDatagramPerFrame) {
    int peer = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(peer, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    ASSERT_EQ(0, bind(peer, reinterpret_cast<sockaddr*>(&sa), sizeof sa));
    ASSERT_EQ(0, getsockname(peer, reinterpret_cast<sockaddr*>(&sa), &len));
    CSockDgram dgram;
    CSockAddrIPv4 local("127.0.0.1", 0);
    CSockAddrIPv4 remote("127.0.0.1", ntohs(sa.sin_port));
    ASSERT_EQ(0, dgram.Open(&local));
    ASSERT_EQ(0, dgram.SetRemote(&remote));
    CMediaStreamSender* s = CMediaStreamSender::Create();
    ASSERT_EQ(0, s->Attach(&dgram));
    ASSERT_EQ(0, buffer->AddSender(s));

    const FrameSpec f1 = MakeFrame(80, {100, 200, 300}, Level(1));
    const FrameSpec f2 = MakeFrame(81, {1000, 50}, Level(3));
    Put(f1);
    ASSERT_EQ(0, s->SendOtherData("between", 7));
    Put(f2);
    auto datagram = [&] {
        pollfd p{peer, POLLIN, 0};
        if (poll(&p, 1, 20000) != 1)
            return std::string();
        char buf[65536];
        ssize_t n = recv(peer, buf, sizeof buf, 0);
        return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
    };
    EXPECT_EQ(f1.Bytes(), datagram());
    EXPECT_EQ("between", datagram());
    EXPECT_EQ(f2.Bytes(), datagram());
    buffer->DelSender(s);
    s->Detach();
    const long id = s->GetID();
    s->Close();
    EXPECT_TRUE(WaitGone(id));
    close(peer);
}

// A simulator stream in front of the client's connection carries frames and
// other data as the connection itself would.
TEST_F(MediaSenderTest, ASimulatorStreamCarriesFramesAndOtherData) {
    CMediaStreamSender* s = NewSender(0, 0, false);
    CSimulatorStream sim;
    sim.SetRealSocket(&clients.Stream(0));
    sim.SetBandWidth(8);
    ASSERT_EQ(0, s->Attach(&sim));
    ASSERT_EQ(0, buffer->AddSender(s));
    const FrameSpec f1 = MakeFrame(90, {100, 200, 300}, Level(1));
    const FrameSpec f2 = MakeFrame(91, {1000, 50}, Level(3));
    Put(f1);
    ASSERT_EQ(0, s->SendOtherData("between", 7));
    Put(f2);
    const std::string want = f1.Bytes() + "between" + f2.Bytes();
    EXPECT_EQ(want, ReadN(Fd(0), want.size()));
    buffer->DelSender(s);
    s->Detach(); // the simulator goes before the fixture's clean-up
}

} // namespace
