#pragma once

#include "FrameTee.h"
#include "HlsSegmenter.h"
#include "MediaFeed.h"
#include "StreamSplicer.h"
#include "TsFramer.h"

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

namespace LiveRelay {

// Where the sources of one stream deliver their bytes: the framer, the
// splicer that makes one stream of the inputs that come and go, and the feed
// into the stream's media buffer beside the HLS segmenter, behind one lock
// (a source's callbacks may run on any worker thread).
class RelayInput {
public:
    // HLS segments of `hlsSegmentMs` at least, the newest `hlsSegments` held.
    RelayInput(Darazad::Quorix::CMediaBuffer& buffer, unsigned hlsSegmentMs, unsigned hlsSegments);

    // The video packets passed on from these bytes (progress of a source).
    size_t feed(const uint8_t* data, size_t len);
    // The source knows the frame it just delivered is complete.
    void endFrame();
    // The source's stream ended, its last frame complete; a new one may
    // follow, joined on to this one.
    void finish();

    // "frames F (key K), bytes B, ..." for the stats command.
    std::string describe();

    struct Figures {
        TsFramer::Stats framer;
        uint64_t bytes = 0;
        int videoPid = -1;
        uint64_t splices = 0;       // inputs joined on after the first
        uint64_t skippedFrames = 0; // of new inputs, before their first key frame
    };
    Figures figures();
    // The stream's HLS segments; safe from any thread without the input's lock.
    const HlsSegmenter& hls() const { return m_hls; }

private:
    std::mutex m_lock;
    MediaFeed m_feed;
    HlsSegmenter m_hls;
    FrameTee m_tee;
    StreamSplicer m_splicer;
    TsFramer m_framer;
};

} // namespace LiveRelay
