/*
 * Passes a source's bytes through the framer and the splicer to a tee, which feeds both the media
 * buffer and the HLS segmenter. One lock covers the whole chain, so deliveries, the end of an
 * input and the reading of figures never overlap.
 */
#include "RelayInput.h"

#include <cstdio>

namespace LiveRelay {

// The members are built from the end of the chain to its head, since each stage takes the next
// one; their order in the class must stay so. The framer comes last, hence watch() in the body.
RelayInput::RelayInput(Darazad::Quorix::CMediaBuffer& buffer, unsigned hlsSegmentMs, unsigned hlsSegments)
    : m_feed(buffer), m_hls(hlsSegmentMs, hlsSegments), m_tee(m_feed, m_hls), m_splicer(m_tee), m_framer(m_splicer) {
    m_splicer.watch(m_framer);
    m_hls.watch(m_framer);
}

size_t RelayInput::feed(const uint8_t* data, size_t len) {
    std::lock_guard<std::mutex> g(m_lock);
    // Both readings fall under one lock, so the difference is this call's alone: 1000 before and
    // 1007 after give 7.
    const uint64_t before = m_framer.stats().packets;
    m_framer.feed(data, len);
    return static_cast<size_t>(m_framer.stats().packets - before);
}

void RelayInput::endFrame() {
    std::lock_guard<std::mutex> g(m_lock);
    m_framer.endFrame();
}

void RelayInput::finish() {
    std::lock_guard<std::mutex> g(m_lock);
    // The framer goes first, so the old input's last frame is through before the splicer and the
    // segmenter close that input off.
    m_framer.finish();
    m_splicer.rejoin();
    m_hls.cut();
}

RelayInput::Figures RelayInput::figures() {
    std::lock_guard<std::mutex> g(m_lock);
    Figures f;
    f.framer = m_framer.stats();
    f.bytes = m_feed.bytesIn();
    f.videoPid = m_framer.videoPid();
    f.splices = m_splicer.splices();
    f.skippedFrames = m_splicer.skippedFrames();
    return f;
}

std::string RelayInput::describe() {
    std::lock_guard<std::mutex> g(m_lock);
    const TsFramer::Stats& s = m_framer.stats();
    char text[256];
    std::snprintf(text, sizeof text,
                  "frames %llu (key %llu), bytes %llu, video PID %d, continuity errors %llu, sync losses %llu, "
                  "packets dropped %llu",
                  static_cast<unsigned long long>(s.frames), static_cast<unsigned long long>(s.keyFrames),
                  static_cast<unsigned long long>(m_feed.bytesIn()), m_framer.videoPid(),
                  static_cast<unsigned long long>(s.ccErrors), static_cast<unsigned long long>(s.syncLosses),
                  static_cast<unsigned long long>(s.dropped));
    return text;
}

} // namespace LiveRelay
