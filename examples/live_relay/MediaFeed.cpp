#include "MediaFeed.h"

#include "TsPacket.h"

#include <Quorix/CMediaBuffer.h>
#include <Quorix/CMediaPacket.h>

#include <cstring>

namespace LiveRelay {

// A run of TS packets of one frame, owned by the media buffer once put: it
// calls Release when no client needs the bytes any more.
class TsChunk : public Darazad::Quorix::CMediaPacket {
public:
    static constexpr size_t kCapacity = 174 * kTsPacket; // just under 32 KiB

    void Release() override { delete this; }
    char* GetData() override { return reinterpret_cast<char*>(m_data); }

    bool full() const { return m_len + kTsPacket > kCapacity; }
    int length() const { return static_cast<int>(m_len); }
    void append(const uint8_t* packet) {
        std::memcpy(m_data + m_len, packet, kTsPacket);
        m_len += kTsPacket;
    }

private:
    uint8_t m_data[kCapacity];
    size_t m_len = 0;
};

MediaFeed::MediaFeed(Darazad::Quorix::CMediaBuffer& buffer) : m_buffer(buffer) {}

MediaFeed::~MediaFeed() {
    dropOpenFrame();
}

void MediaFeed::beginFrame(bool key) {
    dropOpenFrame();
    m_key = key;
}

void MediaFeed::addPacket(const uint8_t* packet) {
    if (m_chunks.empty() || m_chunks.back()->full())
        m_chunks.push_back(new TsChunk);
    m_chunks.back()->append(packet);
}

void MediaFeed::endFrame() {
    const int level = m_key ? kKeyLevel : kOtherLevel; // channel 0
    for (size_t i = 0; i < m_chunks.size(); ++i) {
        TsChunk* chunk = m_chunks[i];
        const int mark = i + 1 == m_chunks.size() ? 1 : 0;
        m_bytes += static_cast<uint64_t>(chunk->length());
        m_buffer.Put(chunk, chunk->length(), mark, level);
    }
    m_chunks.clear();
}

void MediaFeed::dropOpenFrame() {
    for (TsChunk* chunk : m_chunks)
        delete chunk;
    m_chunks.clear();
}

} // namespace LiveRelay
