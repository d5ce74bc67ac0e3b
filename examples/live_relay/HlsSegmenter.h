#pragma once

#include "TsFramer.h"
#include "VideoFormat.h"

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace LiveRelay {

// One HLS media segment: whole frames from a key frame on, beginning with
// the program's PAT and PMT, so that it plays on its own. It never changes
// once made, and every request for it is served from these bytes.
struct HlsSegment {
    uint64_t sequence = 0;
    double seconds = 0;
    bool discontinuity = false;   // the first of a new publisher
    uint64_t discontinuities = 0; // discontinuities up to and including this one
    std::string uri;              // "EPOCH-SEQUENCE.ts", relative to the playlist
    std::string etag;             // quoted
    std::vector<uint8_t> bytes;
};

// Cuts a stream's frames into HLS segments as they pass on their way into
// the media buffer: a segment starts at a key frame, and is closed at the
// first key frame at least the target duration after its start (so a GOP
// longer than the target makes a longer segment); the newest `keep` are
// held, older ones let go. A publisher change (cut()) closes the open
// segment and marks the next one as a discontinuity. Segment URIs carry an
// epoch drawn when the segmenter is made, so that a stream made anew (or a
// relay restarted) never reuses the URI of a segment a cache may hold.
//
// Frames come from one thread at a time (the stream input's lock); the
// readers may call from any thread. Lock order: the input's lock, then
// m_lock.
class HlsSegmenter : public TsFrameSink {
public:
    HlsSegmenter(unsigned targetMs, unsigned keep);

    // The framer whose frames come in: it knows the video and PMT PIDs.
    void watch(const TsFramer& framer) { m_framer = &framer; }
    // The input ended: the open segment is complete, and the next one
    // starts a discontinuity.
    void cut();

    void beginFrame(bool key) override;
    void addPacket(const uint8_t* packet) override;
    void endFrame() override;

    // The media playlist of the segments held, their URIs followed by
    // `uriSuffix` (e.g. "?key=..."); empty until three are held (or all the
    // window holds, if fewer).
    std::string playlist(const std::string& uriSuffix = std::string()) const;
    // The segment of that URI while it is held, else null.
    std::shared_ptr<const HlsSegment> segment(const std::string& uri) const;
    // The target duration playlists announce, in seconds.
    unsigned targetSeconds() const;

    struct Figures {
        uint64_t segments = 0; // held
        uint64_t bytes = 0;    // held
        uint64_t made = 0;     // since the start
        uint64_t bitrate = 0;  // of the newest segment, bits per second
        VideoFormat format;
    };
    Figures figures() const;

private:
    void startSegment();
    void closeSegment(uint64_t endDts);
    void notePsi(const uint8_t* packet);
    void noteFormat();

    const uint64_t m_targetTicks; // 90 kHz
    const size_t m_keep;
    const std::string m_epoch;
    const TsFramer* m_framer = nullptr;

    // The frame coming in, and the segment being made (input side only).
    std::vector<uint8_t> m_frame;
    bool m_frameKey = false;
    std::unique_ptr<HlsSegment> m_open;
    uint64_t m_startDts = 0, m_lastDts = 0, m_step = 3600;
    bool m_haveDts = false;
    bool m_nextDiscontinuity = false;
    uint64_t m_nextSequence = 0, m_discontinuities = 0;
    std::vector<uint8_t> m_pat, m_pmt; // the newest, for segments that lack them

    mutable std::mutex m_lock; // the rest
    std::deque<std::shared_ptr<const HlsSegment>> m_window;
    unsigned m_targetSeconds;
    uint64_t m_made = 0, m_bitrate = 0;
    VideoFormat m_format;
};

} // namespace LiveRelay
