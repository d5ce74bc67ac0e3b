#pragma once

#include "TsFramer.h"

#include <cstdint>
#include <vector>

namespace Darazad {
namespace Quorix {
class CMediaBuffer;
}
} // namespace Darazad

namespace LiveRelay {

class TsChunk;

// Puts the frames of a TsFramer into the media buffer. The packets of a
// frame are collected in chunks and handed over together when the frame is
// complete (the buffer sends complete frames only); a key frame goes in at
// the most important level, so that new clients start there.
class MediaFeed : public TsFrameSink {
public:
    static constexpr int kKeyLevel = 1;
    static constexpr int kOtherLevel = 2;

    explicit MediaFeed(Darazad::Quorix::CMediaBuffer& buffer);
    ~MediaFeed() override;
    MediaFeed(const MediaFeed&) = delete;
    MediaFeed& operator=(const MediaFeed&) = delete;

    void beginFrame(bool key) override;
    void addPacket(const uint8_t* packet) override;
    void endFrame() override;

    uint64_t bytesIn() const { return m_bytes; }

private:
    void dropOpenFrame();

    Darazad::Quorix::CMediaBuffer& m_buffer;
    std::vector<TsChunk*> m_chunks; // of the open frame
    bool m_key = false;
    uint64_t m_bytes = 0;
};

} // namespace LiveRelay
