#include "support/MediaTestKit.h"

#include <Quorix/Types.h>

#include <Darazad/Ostra/Log.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <random>
#include <thread>

// Counts the allocations of each thread, to show that the fan-out path of a
// running stream allocates nothing.
namespace {
thread_local long t_allocations = 0;
// Out of line, so that the compiler does not pair this free with the
// operator new of the caller's view.
__attribute__((noinline)) void release(void* p) noexcept { std::free(p); }
} // namespace

void* operator new(size_t n) {
    ++t_allocations;
    if (void* p = std::malloc(n ? n : 1))
        return p;
    throw std::bad_alloc();
}
void* operator new[](size_t n) { return operator new(n); }
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, size_t) noexcept { release(p); }
void operator delete[](void* p, size_t) noexcept { release(p); }

using namespace Darazad::Quorix;
using namespace MediaTest;
using QuorixTest::Latch;

namespace {

// A frame that says who it is: a 16-byte header (magic, sequence, length,
// level), then the pattern of its sequence number.
constexpr uint32_t kMagic = 0x46585251;
constexpr size_t kHeader = 16;

FrameSpec NumberedFrame(uint32_t seq, std::mt19937& rng, int level, size_t max_packet) {
    const int packets = 1 + static_cast<int>(rng() % 12);
    std::vector<size_t> sizes;
    size_t total = 0;
    for (int i = 0; i < packets; ++i) {
        sizes.push_back(1 + rng() % max_packet);
        total += sizes.back();
    }
    sizes[0] += kHeader;
    total += kHeader;
    FrameSpec f = MakeFrame(seq, sizes, level);
    const uint32_t header[4] = {kMagic, seq, static_cast<uint32_t>(total), static_cast<uint32_t>(level)};
    memcpy(&f.packets[0][0], header, kHeader);
    return f;
}

// Reads numbered frames from a client and checks each one byte for byte: the
// first is a key frame, and after any gap (frames that expired for a lagging
// client) the next one is a key frame again.
struct FrameReader {
    int fd;
    std::atomic<int64_t> last_seq{-1};
    std::atomic<int> frames{0};
    std::atomic<bool> ok{true};
    std::atomic<bool> stop{false};
    std::string error;

    void Run(int keep_frames) {
        std::string body;
        int64_t prev = -1;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!stop && frames < keep_frames) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 100) != 1) {
                if (std::chrono::steady_clock::now() > deadline) {
                    fail("no frame for 20 s");
                    return;
                }
                continue;
            }
            deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            uint32_t h[4];
            if (!QuorixTest::ReadExact(fd, h, kHeader)) {
                fail("short header");
                return;
            }
            if (h[0] != kMagic) {
                fail("lost frame boundary");
                return;
            }
            const bool key = (h[3] & 0xFFFFFF) == 1;
            if ((prev < 0 || h[1] != prev + 1) && !key) {
                fail("started or resumed at a frame that is not a key frame");
                return;
            }
            body.resize(h[2] - kHeader);
            if (!QuorixTest::ReadExact(fd, &body[0], body.size())) {
                fail("short frame");
                return;
            }
            for (size_t i = 0; i < body.size(); ++i) {
                if (body[i] != PatternByte(h[1], kHeader + i)) {
                    fail("corrupt frame");
                    return;
                }
            }
            prev = h[1];
            last_seq = prev;
            ++frames;
        }
    }
    void fail(const char* what) {
        error = what;
        ok = false;
    }
};

class FanoutTest : public MediaFixture {
protected:
    // Waits while any of `readers` with a started stream is more than
    // `window` frames behind `seq`, running send rounds that do not age the
    // frames. False when 20 s pass.
    bool Pace(std::vector<FrameReader*>& readers, int64_t seq, int64_t window) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        for (;;) {
            bool behind = false;
            for (FrameReader* r : readers)
                behind |= r->ok && r->last_seq >= 0 && r->last_seq < seq - window;
            if (!behind)
                return true;
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            buffer->Put(nullptr, 0, 0, 0);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
};

// One stream to 16 loopback clients with small, different socket buffers,
// so that every sender is cut off in the middle of packets again and again:
// every client receives the whole stream byte for byte. Once the stream is
// running, putting frames and fanning them out allocates nothing.
TEST_F(FanoutTest, EveryClientReceivesTheStreamByteForByte) {
    constexpr int kClients = 16;
    constexpr int kFrames = 240;
    constexpr int kWarmUp = 60;
    const int bufs[] = {4096, 8192, 16384, 65536};
    std::vector<std::unique_ptr<FrameReader>> readers;
    std::vector<FrameReader*> all;
    for (int i = 0; i < kClients; ++i) {
        NewSender(bufs[i % 4], bufs[(i / 4) % 4]);
        readers.emplace_back(new FrameReader);
        readers.back()->fd = Fd(i);
        all.push_back(readers.back().get());
    }
    std::vector<std::thread> threads;
    for (auto& r : readers)
        threads.emplace_back([&r] { r->Run(kFrames); });

    // All packets exist before the stream starts.
    std::mt19937 rng(3);
    std::vector<std::vector<TestPacket*>> packets;
    for (int i = 0; i < kFrames; ++i) {
        const FrameSpec f = NumberedFrame(static_cast<uint32_t>(i), rng, Level(i % 20 == 0 ? 1 : 3), 4000);
        packets.emplace_back();
        for (const std::string& p : f.packets)
            packets.back().push_back(new TestPacket(p, &counts));
    }
    long allocations = 0;
    for (int i = 0; i < kFrames; ++i) {
        ASSERT_TRUE(Pace(all, i, 8));
        const long before = t_allocations;
        Darazad::Ostra::setLogLevel(Darazad::Ostra::LOG_ERROR); // warnings format text
        const int level = Level(i % 20 == 0 ? 1 : 3);
        for (size_t k = 0; k < packets[i].size(); ++k)
            buffer->Put(packets[i][k], packets[i][k]->Len(), k + 1 == packets[i].size(), level);
        Darazad::Ostra::setLogLevel(Darazad::Ostra::LOG_INFO);
        if (i >= kWarmUp)
            allocations += t_allocations - before;
    }
    EXPECT_TRUE(QuorixTest::waitUntil([&] {
        buffer->Put(nullptr, 0, 0, 0);
        for (auto& r : readers)
            if (r->ok && r->frames < kFrames)
                return false;
        return true;
    }));
    for (auto& r : readers)
        r->stop = true;
    for (auto& t : threads)
        t.join();
    for (int i = 0; i < kClients; ++i) {
        EXPECT_TRUE(readers[static_cast<size_t>(i)]->ok) << "client " << i << ": " << readers[i]->error;
        EXPECT_EQ(kFrames, readers[static_cast<size_t>(i)]->frames.load()) << "client " << i;
    }
    EXPECT_EQ(0, allocations);
}

// The application's side of a stalled client: the exception message for
// the send timeout makes it take the client out.
class Dropper : public CNetHandler {
public:
    Dropper(CMediaBuffer* buffer, CMediaStreamSender* sender, Latch* closed)
        : m_buffer(buffer), m_sender(sender), m_closed(closed) {}
    std::atomic<bool> dropped{false};
    std::atomic<long> sender_id{0};

    int handle_message(long sender, unsigned int type, long) override {
        if (type != MSG_FAILURE || sender != m_sender->GetID() || dropped)
            return 0;
        m_buffer->DelSender(m_sender);
        m_sender->Detach();
        sender_id = m_sender->GetID();
        m_sender->Close();
        dropped = true;
        return 0;
    }
    int handle_close(CNetHandler*) override {
        Latch* l = m_closed;
        delete this;
        l->CountDown();
        return 0;
    }

private:
    CMediaBuffer* m_buffer;
    CMediaStreamSender* m_sender;
    Latch* m_closed;
};

// One client stops reading. It holds back neither the others, which get the
// stream byte for byte, nor memory beyond what expiry allows: the frames it
// has not passed stay only until they expire (at most a hundred rounds).
// After the send timeout its exception message lets the application drop
// it, and the buffer shrinks to what the live clients still need.
TEST_F(FanoutTest, AStalledClientHoldsBackNeitherTheOthersNorMemory) {
    constexpr int kFast = 4;
    constexpr size_t kFrameBytes = 20000;
    std::vector<std::unique_ptr<FrameReader>> readers;
    std::vector<FrameReader*> fast;
    for (int i = 0; i < kFast; ++i) {
        NewSender(32768, 32768);
        readers.emplace_back(new FrameReader);
        readers.back()->fd = Fd(i);
        fast.push_back(readers.back().get());
    }
    const int stalled_index = clients.Add(8192, 8192);
    CMediaStreamSender* stalled = CMediaStreamSender::Create();
    stalled->Attach(&clients.Stream(stalled_index));
    stalled->SetSendTimeout(1);
    Latch dropperClosed;
    auto* dropper = new Dropper(buffer.get(), stalled, &dropperClosed);
    stalled->WaitException(dropper->GetID());
    ASSERT_EQ(0, buffer->AddSender(stalled));

    constexpr int kMaxFrames = 100000;
    std::vector<std::thread> threads;
    for (auto& r : readers)
        threads.emplace_back([&r] { r->Run(kMaxFrames); });

    std::mt19937 rng(4);
    uint64_t peak_stalled = 0;
    uint64_t after_drop = 0;
    int seq = 0;
    int frames_after_drop = -1;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (frames_after_drop < 150 && std::chrono::steady_clock::now() < deadline) {
        ASSERT_TRUE(Pace(fast, seq, 8));
        FrameSpec f = NumberedFrame(static_cast<uint32_t>(seq), rng, Level(seq % 10 == 0 ? 1 : 3), 1);
        // A fixed size keeps the memory bound simple.
        f.packets = {f.packets[0].substr(0, kHeader), Pattern(static_cast<uint64_t>(seq), kFrameBytes - kHeader, kHeader)};
        const uint32_t total = static_cast<uint32_t>(kFrameBytes);
        memcpy(&f.packets[0][8], &total, 4);
        Put(f);
        ++seq;
        const uint64_t held = buffer->GetBufferSize();
        if (!dropper->dropped) {
            peak_stalled = std::max(peak_stalled, held);
        } else if (++frames_after_drop > 20) {
            after_drop = std::max(after_drop, held);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1)); // a live source
    }
    ASSERT_TRUE(dropper->dropped) << "no send-timeout message for the stalled client";
    EXPECT_TRUE(WaitGone(dropper->sender_id));

    // While stalled: well above what the live clients need, yet bounded by
    // expiry (the stalled client's own frame and the hundred rounds that a
    // level-1 frame lives).
    EXPECT_GT(peak_stalled, 40 * kFrameBytes);
    EXPECT_LE(peak_stalled, 102 * kFrameBytes);
    // Dropped: only the frames within the pacing window of the live clients.
    EXPECT_LE(after_drop, 10 * kFrameBytes);

    EXPECT_TRUE(QuorixTest::waitUntil([&] {
        buffer->Put(nullptr, 0, 0, 0);
        for (auto& r : readers)
            if (r->ok && r->frames < seq)
                return false;
        return true;
    }));
    for (auto& r : readers)
        r->stop = true;
    for (auto& t : threads)
        t.join();
    for (int i = 0; i < kFast; ++i) {
        EXPECT_TRUE(readers[static_cast<size_t>(i)]->ok) << readers[i]->error;
        EXPECT_EQ(seq, readers[static_cast<size_t>(i)]->frames.load()) << "a live client missed frames";
    }
    dropper->Close();
    EXPECT_TRUE(dropperClosed.Wait());
}

// Clients join and leave at run time from another thread while the source
// streams: each starts at a key frame and receives intact frames, resuming
// only at key frames if it lagged so far that frames expired.
TEST_F(FanoutTest, ClientsJoinAndLeaveWhileStreaming) {
    constexpr int kJoiners = 12;
    struct Joiner {
        FrameReader reader;
        CMediaStreamSender* sender = nullptr;
        std::thread thread;
        std::atomic<bool> done{false};
    };
    std::vector<std::unique_ptr<Joiner>> joiners;
    for (int i = 0; i < kJoiners; ++i) {
        joiners.emplace_back(new Joiner);
        ASSERT_EQ(i, clients.Add(i % 2 ? 16384 : 0, 0));
        joiners.back()->reader.fd = clients.Fd(i);
    }
    std::atomic<bool> streaming{true};
    std::thread source([&] {
        std::mt19937 rng(9);
        for (uint32_t seq = 0; streaming; ++seq) {
            Put(NumberedFrame(seq, rng, Level(seq % 15 == 0 ? 1 : 2 + static_cast<int>(seq % 3)), 3000));
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    std::mt19937 rng(10);
    std::vector<long> closed;
    auto take_out = [&](Joiner& j) {
        buffer->DelSender(j.sender);
        j.sender->Detach();
        closed.push_back(j.sender->GetID());
        j.sender->Close();
        j.sender = nullptr;
    };
    for (int i = 0; i < kJoiners; ++i) {
        Joiner& j = *joiners[static_cast<size_t>(i)];
        j.sender = CMediaStreamSender::Create();
        j.sender->Attach(&clients.Stream(i));
        EXPECT_EQ(0, buffer->AddSender(j.sender));
        const int keep = 20 + static_cast<int>(rng() % 60);
        j.thread = std::thread([&j, keep] {
            j.reader.Run(keep);
            j.done = true;
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(5 + rng() % 20));
        // Take out the clients that have seen enough.
        for (auto& other : joiners)
            if (other->sender && other->done)
                take_out(*other);
    }
    for (auto& j : joiners) {
        if (j->thread.joinable())
            j->thread.join();
        EXPECT_TRUE(j->reader.ok) << j->reader.error;
        EXPECT_GE(j->reader.frames.load(), 20);
        if (j->sender)
            take_out(*j);
    }
    streaming = false;
    source.join();
    for (long id : closed)
        EXPECT_TRUE(WaitGone(id));
}

} // namespace
