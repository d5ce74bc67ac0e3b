#pragma once

#include "support/StreamTestKit.h"

#include <Quorix/CMediaBuffer.h>
#include <Quorix/CMediaPacket.h>
#include <Quorix/CMediaStreamSender.h>

#include <thread>

// Helpers of the media buffer tests: packets, frames, and a fixture with a
// buffer and its senders.
namespace MediaTest {

// Level word of CMediaBuffer::Put.
inline int Level(int level, int channel = 0) { return (channel << 24) | (level & 0xFFFFFF); }

// Counts the packets made and released, to check that each is released
// exactly once.
struct PacketCounts {
    std::atomic<int> made{0};
    std::atomic<int> released{0};
    int alive() const { return made.load() - released.load(); }
};

class TestPacket : public Darazad::Quorix::CMediaPacket {
public:
    TestPacket(std::string bytes, PacketCounts* counts) : m_bytes(std::move(bytes)), m_counts(counts) {
        if (m_counts)
            ++m_counts->made;
    }
    void Release() override {
        if (m_counts)
            ++m_counts->released;
        delete this;
    }
    char* GetData() override { return &m_bytes[0]; }
    int Len() const { return static_cast<int>(m_bytes.size()); }

private:
    std::string m_bytes;
    PacketCounts* m_counts;
};

// One frame to put: packet contents, level word.
struct FrameSpec {
    std::vector<std::string> packets;
    int level;
    std::string Bytes() const {
        std::string all;
        for (const auto& p : packets)
            all += p;
        return all;
    }
};

// A frame of `sizes` packets whose bytes are the pattern `seed`.
inline FrameSpec MakeFrame(uint64_t seed, const std::vector<size_t>& sizes, int level) {
    FrameSpec f;
    f.level = level;
    uint64_t at = 0;
    for (size_t n : sizes) {
        f.packets.push_back(Pattern(seed, n, at));
        at += n;
    }
    return f;
}

template <typename Buffer>
void PutFrame(Buffer& buffer, const FrameSpec& f, PacketCounts* counts = nullptr) {
    for (size_t i = 0; i < f.packets.size(); ++i) {
        auto* p = new TestPacket(f.packets[i], counts);
        buffer.Put(p, p->Len(), i + 1 == f.packets.size() ? 1 : 0, f.level);
    }
}

// Reads `n` bytes from `fd` while the calling thread runs send rounds on
// `buffer` (Put with a null packet; `length` 1 also ages the frames), so
// that senders whose sockets were full go on. The bytes, or fewer on a
// time-out.
inline std::string DrainWithRounds(Darazad::Quorix::CMediaBuffer& buffer, int fd, size_t n, int length = 0) {
    std::string got;
    std::atomic<bool> done{false};
    std::thread reader([&] {
        got = ReadN(fd, n);
        done = true;
    });
    while (!done) {
        buffer.Put(nullptr, length, 0, 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    reader.join();
    return got;
}

// Reads `fd` while running send rounds until what arrived ends with
// `suffix` (or 20 s pass); everything read.
inline std::string ReadUntilSuffix(Darazad::Quorix::CMediaBuffer& buffer, int fd, const std::string& suffix) {
    std::string got;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        if (got.size() >= suffix.size() && got.compare(got.size() - suffix.size(), suffix.size(), suffix) == 0)
            break;
        buffer.Put(nullptr, 0, 0, 0);
        ReadAvailable(fd, got, 1);
    }
    return got;
}

// A pool, a media buffer, loopback clients, and the senders the test adds;
// the senders are taken out of the buffer and closed at the end.
class MediaFixture : public QuorixTest::PoolFixture {
protected:
    MediaFixture() : PoolFixture(2) {}
    void SetUp() override {
        PoolFixture::SetUp();
        ASSERT_TRUE(clients.Ok());
        buffer.reset(new Darazad::Quorix::CMediaBuffer);
    }
    void TearDown() override {
        for (Darazad::Quorix::CMediaStreamSender* s : senders) {
            buffer->DelSender(s);
            s->Detach();
            const long id = s->GetID();
            s->Close();
            EXPECT_TRUE(WaitGone(id));
        }
        buffer.reset();
        EXPECT_EQ(0, counts.alive()) << "packets not released";
        PoolFixture::TearDown();
    }

    // A sender for a new client, added to the buffer; `rcvbuf`/`sndbuf`
    // as for Clients::Add. The client's index is the sender's index.
    Darazad::Quorix::CMediaStreamSender* NewSender(int rcvbuf = 0, int sndbuf = 0, bool add = true) {
        const int i = clients.Add(rcvbuf, sndbuf);
        EXPECT_EQ(static_cast<int>(senders.size()), i);
        auto* s = Darazad::Quorix::CMediaStreamSender::Create();
        s->Attach(&clients.Stream(i));
        if (add) {
            EXPECT_EQ(0, buffer->AddSender(s));
        }
        senders.push_back(s);
        return s;
    }
    // A sender whose client never reads and whose path holds little.
    Darazad::Quorix::CMediaStreamSender* StuckSender() { return NewSender(16384, 16384); }
    int Fd(int i) const { return clients.Fd(i); }
    void Put(const FrameSpec& f) { PutFrame(*buffer, f, &counts); }
    void Rounds(int n, int length = 1) {
        for (int i = 0; i < n; ++i)
            buffer->Put(nullptr, length, 0, 0);
    }

    Clients clients; // declared first: the streams outlive the senders
    PacketCounts counts;
    std::unique_ptr<Darazad::Quorix::CMediaBuffer> buffer;
    std::vector<Darazad::Quorix::CMediaStreamSender*> senders;
};

} // namespace MediaTest
