#pragma once

#include "MediaFeed.h"
#include "TsFramer.h"

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

namespace LiveRelay {

// Where every source delivers its bytes: the framer and the feed into the
// media buffer, behind one lock (a source's callbacks may run on any
// worker thread).
class RelayInput {
public:
    explicit RelayInput(Darazad::Quorix::CMediaBuffer& buffer);

    // The video packets passed on from these bytes (progress of a source).
    size_t feed(const uint8_t* data, size_t len);
    // The source knows the frame it just delivered is complete.
    void endFrame();
    // The source's stream ended; a new one may follow.
    void finish();

    // "frames F (key K), bytes B, ..." for the stats command.
    std::string describe();

    struct Figures {
        TsFramer::Stats framer;
        uint64_t bytes = 0;
    };
    Figures figures();

private:
    std::mutex m_lock;
    MediaFeed m_feed;
    TsFramer m_framer;
};

} // namespace LiveRelay
