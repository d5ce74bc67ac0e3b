#include "support/MediaTestKit.h"

#include "Tool/CSenderHandler.h"

#include <Quorix/CLevel2Buffer_IF.h>
#include <Quorix/Types.h>

#include <gtest/gtest.h>

using namespace Darazad::Quorix;
using namespace MediaTest;
using QuorixTest::LogCapture;

namespace {

using MediaBufferTest = MediaFixture;

constexpr size_t kBig = 2u << 20; // more than a stuck client's path holds

FrameSpec Small(uint64_t seed, int level, int channel = 0) { return MakeFrame(seed, {300, 700}, Level(level, channel)); }

FrameSpec Big(uint64_t seed, int level, int channel = 0) { return MakeFrame(seed, {1000, kBig}, Level(level, channel)); }

TEST_F(MediaBufferTest, WithoutSendersCompleteFramesAreDropped) {
    Put(Small(1, 3));
    EXPECT_EQ(0u, buffer->GetBufferSize());
    EXPECT_EQ(0, counts.alive());
    auto* p = new TestPacket(Pattern(2, 50), &counts);
    buffer->Put(p, 50, 0, Level(3));
    EXPECT_EQ(50u, buffer->GetBufferSize());
    auto* last = new TestPacket(Pattern(3, 20), &counts);
    buffer->Put(last, 20, 1, Level(3));
    EXPECT_EQ(0u, buffer->GetBufferSize());
    EXPECT_EQ(0, counts.alive());
}

// A sender starts at a key frame: a frame at the lowest level seen so far on
// its channel. Between frames (a pending round on the empty frame that
// receives packets) there is nothing to start at.
TEST_F(MediaBufferTest, SendersStartAtKeyFrames) {
    std::vector<FrameSpec> f;
    for (int i = 0; i < 10; ++i)
        f.push_back(Small(10 + i, (i == 3 || i == 5 || i == 8) ? 1 : 3));
    NewSender(); // A
    Put(f[0]);
    Put(f[1]);
    NewSender(); // B: level-3 frames are key frames while nothing lower was seen
    Put(f[2]);
    Put(f[3]); // level 1
    NewSender(); // C: from now on only level-1 frames are key frames
    Put(f[4]);
    Put(f[5]); // level 1
    NewSender(); // D
    Rounds(3);   // pending rounds between frames
    Put(f[6]);
    Put(f[7]);
    Put(f[8]); // level 1
    Put(f[9]);

    auto stream = [&](int from) {
        std::string s;
        for (int i = from; i < 10; ++i)
            s += f[static_cast<size_t>(i)].Bytes();
        return s;
    };
    EXPECT_EQ(stream(0), ReadN(Fd(0), stream(0).size()));
    EXPECT_EQ(stream(2), ReadN(Fd(1), stream(2).size()));
    EXPECT_EQ(stream(5), ReadN(Fd(2), stream(5).size()));
    EXPECT_EQ(stream(8), ReadN(Fd(3), stream(8).size()));
}

// Every channel a sender receives starts at a key frame of its own; the
// first frame's channel starts the sender.
TEST_F(MediaBufferTest, EachChannelStartsAtItsOwnKeyFrame) {
    Put(Small(20, 1, 0));
    Put(Small(21, 1, 1));
    NewSender();
    const FrameSpec seq[] = {
        Small(22, 3, 1), // no start: not a key frame of channel 1
        Small(23, 1, 0), // start on channel 0
        Small(24, 3, 1), // channel 1 waits for its key frame
        Small(25, 3, 0), // sent
        Small(26, 1, 1), // channel 1 starts
        Small(27, 3, 1), // sent
    };
    for (const FrameSpec& fs : seq)
        Put(fs);
    const std::string expected = seq[1].Bytes() + seq[3].Bytes() + seq[4].Bytes() + seq[5].Bytes();
    EXPECT_EQ(expected, ReadN(Fd(0), expected.size()));
}

// A frame nobody is on expires after (11 - level) x 10 rounds, counted from
// the round of its completion; the frame a sender sits on never expires.
TEST_F(MediaBufferTest, FramesExpireByLevel) {
    struct Case {
        int level;
        int rounds;
    } cases[] = {{10, 11}, {5, 61}, {1, 101}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.level);
        StuckSender();
        const FrameSpec a = Big(30, 1);
        const FrameSpec b = Small(31, c.level);
        Put(a);
        const uint64_t held = buffer->GetBufferSize();
        ASSERT_EQ(a.Bytes().size(), held);
        Put(b); // round 1
        Rounds(c.rounds - 2);
        EXPECT_EQ(held + b.Bytes().size(), buffer->GetBufferSize());
        Rounds(1);
        EXPECT_EQ(held, buffer->GetBufferSize());
        Rounds(150);
        EXPECT_EQ(held, buffer->GetBufferSize());
        // The next case starts from an empty buffer.
        buffer->DelSender(senders.back());
        EXPECT_EQ(0u, buffer->GetBufferSize());
    }
}

// An expired frame ahead of a sender makes its channel wait for a key frame;
// other channels go on.
TEST_F(MediaBufferTest, AnExpiredFrameMakesItsChannelWait) {
    StuckSender();
    const FrameSpec k1 = Small(40, 1, 1);
    const FrameSpec a = Big(41, 1, 0);
    Put(k1);
    Put(a);
    Put(Small(42, 5, 1)); // expires while the sender is stuck in a
    Rounds(60);
    const FrameSpec skipped = Small(43, 5, 1);
    const FrameSpec other = Small(44, 3, 0);
    const FrameSpec k2 = Small(45, 1, 1);
    const FrameSpec after = Small(46, 5, 1);
    for (const FrameSpec* fs : {&skipped, &other, &k2, &after})
        Put(*fs);
    const std::string expected = k1.Bytes() + a.Bytes() + other.Bytes() + k2.Bytes() + after.Bytes();
    EXPECT_EQ(expected, DrainWithRounds(*buffer, Fd(0), expected.size()));
}

// Frames go from the head only when every started sender has passed them.
TEST_F(MediaBufferTest, FramesAreDeletedByTheSlowestSender) {
    NewSender();
    CMediaStreamSender* slow = StuckSender();
    const FrameSpec a = Big(50, 1);
    const FrameSpec b = Small(51, 1);
    const FrameSpec c = Small(52, 1);
    Put(a);
    Put(b);
    Put(c);
    const std::string all = a.Bytes() + b.Bytes() + c.Bytes();
    EXPECT_EQ(all, DrainWithRounds(*buffer, Fd(0), all.size()));
    EXPECT_EQ(all.size(), buffer->GetBufferSize());
    buffer->DelSender(slow);
    Rounds(1, 0);
    EXPECT_EQ(0u, buffer->GetBufferSize());
    EXPECT_EQ(0, counts.alive());
}

// A sender started at stream offset 0 that could write nothing of the first
// frame is still started: it holds the frames it has not passed, and later
// receives them all.
TEST_F(MediaBufferTest, ASenderThatWroteNothingYetHoldsItsFrames) {
    NewSender();
    CMediaStreamSender* late = NewSender(16384, 16384);
    (void)late;
    const size_t filled = FillSocket(clients.Stream(1).GetHandle());
    std::vector<FrameSpec> f = {Big(60, 1), Small(61, 3), Small(62, 3), Small(63, 3)};
    std::string all;
    for (const FrameSpec& fs : f) {
        Put(fs);
        all += fs.Bytes();
    }
    EXPECT_EQ(all, ReadN(Fd(0), all.size()));
    EXPECT_EQ(all.size(), buffer->GetBufferSize());
    Put(Small(64, 1));
    all += Small(64, 1).Bytes();
    const std::string got = DrainWithRounds(*buffer, Fd(1), filled + all.size());
    ASSERT_EQ(filled + all.size(), got.size());
    EXPECT_EQ(all, got.substr(filled));
}

// Frames that expire while a sender still waits for its first key frame do
// not make it start early.
TEST_F(MediaBufferTest, ExpiryDoesNotStartAWaitingSender) {
    StuckSender();
    Put(Big(70, 1));
    NewSender();
    Put(Small(71, 10)); // expires after 11 rounds
    Rounds(15);
    Put(Small(72, 10));
    const FrameSpec key = Small(73, 1);
    Put(key);
    EXPECT_EQ(key.Bytes(), ReadN(Fd(1), key.Bytes().size()));
}

// A frame that completes without bytes is not kept: it would stop every walk
// along the list and cost a lagging sender the frames behind it.
TEST_F(MediaBufferTest, AFrameWithoutBytesIsNotKept) {
    StuckSender();
    const FrameSpec a = Big(80, 1);
    Put(a);
    auto* empty = new TestPacket(std::string(), &counts);
    EXPECT_EQ(0, buffer->Put(empty, 0, 1, Level(1)));
    const FrameSpec b = Small(81, 3);
    const FrameSpec c = Small(82, 3);
    Put(b);
    Put(c);
    const std::string expected = a.Bytes() + b.Bytes() + c.Bytes();
    EXPECT_EQ(expected, DrainWithRounds(*buffer, Fd(0), expected.size()));
}

TEST_F(MediaBufferTest, BadPacketsAreRefusedAndReleased) {
    NewSender();
    LogCapture log;
    auto* neg = new TestPacket("abc", &counts);
    EXPECT_EQ(-1, buffer->Put(neg, -5, 1, Level(1)));
    auto* chan = new TestPacket("abc", &counts);
    EXPECT_EQ(-1, buffer->Put(chan, 3, 1, Level(1, 8)));
    EXPECT_EQ(2u, log.count("Put failed! Invalid parameter"));
    EXPECT_EQ(0, counts.alive());
    EXPECT_EQ(0u, buffer->GetBufferSize());
    const FrameSpec ok = Small(90, 1, 7);
    Put(ok);
    EXPECT_EQ(ok.Bytes(), ReadN(Fd(0), ok.Bytes().size()));
}

TEST_F(MediaBufferTest, SendersCanBeAddedOnlyOnce) {
    CMediaStreamSender* s = NewSender();
    LogCapture log;
    EXPECT_EQ(-1, buffer->AddSender(s));
    CMediaBuffer other;
    EXPECT_EQ(-1, other.AddSender(s));
    EXPECT_EQ(-1, buffer->AddSender(nullptr));
    EXPECT_EQ(2u, log.count("is already in media buffer"));
    EXPECT_TRUE(log.contains("AddSender failed! Invalid parameter: stream:"));
    const FrameSpec f = Small(95, 1);
    Put(f);
    EXPECT_EQ(f.Bytes(), ReadN(Fd(0), f.Bytes().size()));
}

// Clear and DelSender leave a removed sender as if it had never been added:
// added again it starts afresh at the next key frame, with no hold on frames
// that are gone.
TEST_F(MediaBufferTest, RemovedSendersStartAfresh) {
    for (bool clear : {true, false}) {
        SCOPED_TRACE(clear ? "Clear" : "DelSender");
        CMediaStreamSender* s = StuckSender();
        const int fd = Fd(static_cast<int>(senders.size()) - 1);
        const FrameSpec a = Big(100, 1);
        Put(a);
        if (clear) {
            LogCapture log;
            buffer->Clear();
            EXPECT_TRUE(log.contains("m_sender_header:"));
            EXPECT_TRUE(log.contains("CMediaBuffer::Clear,m_frame_header:"));
        } else {
            buffer->DelSender(s);
        }
        EXPECT_EQ(0u, buffer->GetBufferSize());
        EXPECT_EQ(0, counts.alive());
        ASSERT_EQ(0, buffer->AddSender(s));
        Put(Small(101, 3));
        const FrameSpec key = Small(102, 1);
        Put(key);
        const std::string got = ReadUntilSuffix(*buffer, fd, key.Bytes());
        // What was written of the first frame, then the key frame.
        ASSERT_GE(got.size(), key.Bytes().size());
        const size_t partial = got.size() - key.Bytes().size();
        EXPECT_EQ(a.Bytes().substr(0, partial), got.substr(0, partial));
        EXPECT_EQ(key.Bytes(), got.substr(partial));
        buffer->DelSender(s);
    }
}

// Instant start: with the key frame cache on, a sender set to start at the
// held key frame gets the newest key frame and what followed it the moment
// it is added, however many rounds passed and with no sender before it; a
// sender without the setting still waits for the next key frame. Turning
// the cache off lets the held frames go.
TEST_F(MediaBufferTest, TheKeyFrameCacheStartsASenderAtTheNewestKeyFrame) {
    buffer->SetKeyFrameCache(1u << 20);
    const std::vector<FrameSpec> f = {Small(120, 1), Small(121, 3), Small(122, 1), Small(123, 3), Small(124, 3)};
    for (const FrameSpec& fs : f)
        Put(fs);
    Rounds(200); // past every frame's expiry
    const std::string group = f[2].Bytes() + f[3].Bytes() + f[4].Bytes();
    EXPECT_EQ(group.size(), buffer->GetBufferSize());

    CMediaStreamSender* instant = NewSender(0, 0, false);
    instant->SetStartAtHeldKeyFrame(true);
    ASSERT_EQ(0, buffer->AddSender(instant));
    EXPECT_EQ(group, ReadN(Fd(0), group.size()));
    NewSender(); // waits for the next key frame
    const FrameSpec next = Small(125, 3), key = Small(126, 1);
    Put(next);
    Put(key);
    EXPECT_EQ(next.Bytes() + key.Bytes(), ReadN(Fd(0), next.Bytes().size() + key.Bytes().size()));
    EXPECT_EQ(key.Bytes(), ReadN(Fd(1), key.Bytes().size()));
    // Senders that passed the held frames do not delete them.
    EXPECT_EQ(key.Bytes().size(), buffer->GetBufferSize());

    for (CMediaStreamSender* s : senders)
        buffer->DelSender(s);
    EXPECT_EQ(key.Bytes().size(), buffer->GetBufferSize());
    buffer->SetKeyFrameCache(0);
    EXPECT_EQ(0u, buffer->GetBufferSize());
    EXPECT_EQ(0, counts.alive());
}

// A group of frames that grows past the bound is not held: an instant
// sender then waits for the next key frame like any other, and the frames
// expire as without the cache.
TEST_F(MediaBufferTest, TheKeyFrameCacheHoldsNoGroupPastItsBound) {
    const FrameSpec key = Small(130, 1);
    buffer->SetKeyFrameCache(key.Bytes().size() + 100);
    Put(key);
    EXPECT_EQ(key.Bytes().size(), buffer->GetBufferSize());
    Put(Small(131, 3)); // 1000 bytes: past the bound
    EXPECT_EQ(0u, buffer->GetBufferSize());
    CMediaStreamSender* instant = NewSender(0, 0, false);
    instant->SetStartAtHeldKeyFrame(true);
    ASSERT_EQ(0, buffer->AddSender(instant));
    Put(Small(132, 3));
    const FrameSpec next = Small(133, 1);
    Put(next);
    EXPECT_EQ(next.Bytes(), ReadN(Fd(0), next.Bytes().size()));
}

class Level2 : public CLevel2Buffer_IF {
public:
    explicit Level2(int accept) : m_accept(accept) {}
    struct Call {
        CMediaPacket* packet;
        int len, mark, level;
    };
    std::vector<Call> calls;
    int Put(CMediaPacket* packet, int len, int mark, int level) override {
        calls.push_back({packet, len, mark, level});
        return static_cast<int>(calls.size()) >= m_accept ? -1 : 0;
    }

private:
    int m_accept;
};

TEST_F(MediaBufferTest, SecondLevelBuffersSeeEveryPacket) {
    Level2 all(1000);
    Level2 three(3);
    EXPECT_EQ(0, buffer->AddLevel2Buffer(&all));
    EXPECT_EQ(0, buffer->AddLevel2Buffer(&three));
    EXPECT_EQ(0, buffer->AddLevel2Buffer(&all)); // listed once
    std::vector<TestPacket*> packets;
    for (int i = 0; i < 6; ++i) {
        auto* p = new TestPacket(Pattern(110 + i, 10 + i), &counts);
        packets.push_back(p);
        buffer->Put(p, 10 + i, i % 2, Level(2 + i, i % 3));
    }
    ASSERT_EQ(6u, all.calls.size());
    EXPECT_EQ(3u, three.calls.size());
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(packets[static_cast<size_t>(i)], all.calls[static_cast<size_t>(i)].packet);
        EXPECT_EQ(10 + i, all.calls[static_cast<size_t>(i)].len);
        EXPECT_EQ(i % 2, all.calls[static_cast<size_t>(i)].mark);
        EXPECT_EQ(Level(2 + i, i % 3), all.calls[static_cast<size_t>(i)].level);
    }
    buffer->DelLevel2Buffer(&all);
    Put(Small(120, 1));
    EXPECT_EQ(6u, all.calls.size());
    LogCapture log;
    EXPECT_EQ(-1, buffer->AddLevel2Buffer(nullptr));
    buffer->DelLevel2Buffer(nullptr);
    EXPECT_TRUE(log.contains("AddLevel2Buffer failed! Invalid parameter"));
    EXPECT_TRUE(log.contains("DelLevel2Buffer failed! Invalid parameter"));
}

// Frame information reaches the send procedure of every sender that
// finishes the frame; replacing it releases the previous object.
TEST_F(MediaBufferTest, FrameInformationReachesTheSendProcedure) {
    CMediaStreamSender* s = NewSender();
    std::vector<std::tuple<CMediaPacket*, int, int>> done;
    s->AttachSendProc([&](CMediaPacket* info, int len, int bytes) { done.emplace_back(info, len, bytes); });
    auto* first = new TestPacket("first", &counts);
    auto* second = new TestPacket("second", &counts);
    EXPECT_EQ(0, buffer->PutFrameInfo(first, 5));
    EXPECT_EQ(0, buffer->PutFrameInfo(second, 6));
    EXPECT_EQ(1, counts.released.load());
    const FrameSpec f = Small(130, 1);
    Put(f);
    Put(Small(131, 3));
    ASSERT_EQ(2u, done.size());
    EXPECT_EQ(second, std::get<0>(done[0]));
    EXPECT_EQ(6, std::get<1>(done[0]));
    EXPECT_EQ(1000, std::get<2>(done[0]));
    EXPECT_EQ(nullptr, std::get<0>(done[1]));
    s->DetachSendProc();
    Put(Small(132, 3));
    EXPECT_EQ(2u, done.size());
    LogCapture log;
    EXPECT_EQ(-1, buffer->PutFrameInfo(nullptr, 4));
    auto* keep = new TestPacket("keep", nullptr);
    EXPECT_EQ(-1, buffer->PutFrameInfo(keep, 0));
    keep->Release();
    EXPECT_EQ(2u, log.count("PutFrameInfo failed! Invalid parameter"));
}

// The periodic tick retries senders whose sockets were full; one tick serves
// all buffers at the period of the first.
TEST_F(MediaBufferTest, AutoSendRetriesFullSockets) {
    StuckSender();
    const FrameSpec a = MakeFrame(140, {1000, 200000}, Level(1));
    Put(a);
    buffer->EnableAutoSend(100);
    CMediaBuffer other;
    other.EnableAutoSend(500);
    EXPECT_EQ(100u, CSenderHandler::Period());
    EXPECT_EQ(a.Bytes(), ReadN(Fd(0), a.Bytes().size()));
    other.DisableAutoSend();
    buffer->DisableAutoSend();
    EXPECT_TRUE(QuorixTest::waitUntil([] { return !CSenderHandler::Exists(); }));
}

} // namespace
