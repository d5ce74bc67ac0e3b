#pragma once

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
// into the stream's media buffer, behind one lock (a source's callbacks may
// run on any worker thread).
class RelayInput {
public:
    explicit RelayInput(Darazad::Quorix::CMediaBuffer& buffer);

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

private:
    std::mutex m_lock;
    MediaFeed m_feed;
    StreamSplicer m_splicer;
    TsFramer m_framer;
};

} // namespace LiveRelay
