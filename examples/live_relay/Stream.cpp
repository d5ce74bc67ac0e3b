#include "Stream.h"

#include <algorithm>

namespace LiveRelay {

namespace {
// Retries viewers whose sockets were full between frames.
constexpr uint64_t kAutoSendMs = 100;
// An HLS viewer asks for the playlist about once a segment.
constexpr unsigned kViewerSegments = 3;
} // namespace

Stream::Stream(std::string name, const StreamSettings& settings)
    : m_name(std::move(name)), m_instant(settings.gopCacheBytes > 0),
      m_input(m_buffer, settings.hlsSegmentMs, settings.hlsSegments),
      m_hlsViewers(std::chrono::milliseconds(std::max(6000u, kViewerSegments * settings.hlsSegmentMs))) {
    m_buffer.SetKeyFrameCache(settings.gopCacheBytes);
    m_buffer.EnableAutoSend(kAutoSendMs);
}

Stream::~Stream() {
    // Nobody is left to watch: the held frames go with the cache, so the
    // buffer ends holding nothing but its empty frame.
    m_buffer.SetKeyFrameCache(0);
    m_buffer.DisableAutoSend();
}

double Stream::uptimeSeconds() const {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - m_created).count();
}

} // namespace LiveRelay
