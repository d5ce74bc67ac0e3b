#pragma once

#include "RecentViewers.h"
#include "RelayInput.h"

#include <Quorix/CMediaBuffer.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

namespace LiveRelay {

// One named stream of the relay: its media buffer, which every viewer of the
// stream is served from, and the input its publishers feed. Made by the
// StreamRegistry when a publisher arrives, closed by it once the publisher
// has been gone for the grace period; viewers and publishers hold it by
// shared_ptr, so it goes when the last of them lets go. Needs the library
// running from construction to destruction.
// What every stream of the relay is made with.
struct StreamSettings {
    // Instant start: the bound of the frames held from the newest key frame
    // on (0: viewers wait for the next key frame).
    uint64_t gopCacheBytes = 16u << 20;
    // HLS: the target duration of a segment, and how many are held.
    unsigned hlsSegmentMs = 2000;
    unsigned hlsSegments = 6;
};

class Stream {
public:
    Stream(std::string name, const StreamSettings& settings);
    ~Stream();
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;

    const std::string& name() const { return m_name; }
    Darazad::Quorix::CMediaBuffer& buffer() { return m_buffer; }
    RelayInput& input() { return m_input; }
    // Viewers start at the newest held key frame.
    bool instantStart() const { return m_instant; }
    // A publisher is connected.
    bool inputConnected() const { return m_publishers.load() > 0; }
    // The registry closed the stream: its viewers are being taken out, and
    // no new one may join.
    bool closed() const { return m_closed.load(); }
    double uptimeSeconds() const;

    // HLS: requests for the stream's segments and playlist, and the
    // addresses that asked for its playlist lately.
    std::atomic<uint64_t> hlsSegmentRequests{0};
    std::atomic<uint64_t> hlsPlaylistRequests{0};
    RecentViewers& hlsViewers() { return m_hlsViewers; }

private:
    friend class StreamRegistry;

    const std::string m_name;
    const bool m_instant;
    const std::chrono::steady_clock::time_point m_created = std::chrono::steady_clock::now();
    Darazad::Quorix::CMediaBuffer m_buffer; // before the input, which feeds it
    RelayInput m_input;
    // Kept by the registry under its lock; read without it.
    std::atomic<int> m_publishers{0};
    std::chrono::steady_clock::time_point m_leftAt;
    std::atomic<bool> m_closed{false};
    RecentViewers m_hlsViewers;
};

} // namespace LiveRelay
