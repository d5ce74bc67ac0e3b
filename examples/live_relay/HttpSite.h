#pragma once

#include "HttpResponse.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace LiveRelay {

class AccessKeys;
class Stream;
class StreamRegistry;

// What the relay answers on its HTTP and HTTPS ports, request by request:
//   /NAME.ts               the live stream (handed back to be served)
//   /NAME/index.m3u8       the stream's HLS playlist, /NAME/SEGMENT.ts a segment
//   /NAME/                 the player page
//   /                      the list of live streams; its scripts, style and hls.js
//   /metrics, /stats.json  the figures (the Pages callback)
// With read keys, the stream, its playlist and its segments need ?key=KEY
// (the playlist carries it into the segment URIs). Segments never change
// and are cached long; the playlist for at most half a segment; everything
// has its length, ETag where it can, and HEAD and If-None-Match answered;
// a refused request (4xx) ends its connection.
class HttpSite {
public:
    // For a path it serves, fills the content type and body and returns true.
    using Pages = std::function<bool(const std::string& path, std::string& contentType, std::string& body)>;

    struct Outcome {
        HttpResponse response;
        std::shared_ptr<Stream> stream; // set: serve this live stream instead
        std::string refusal;            // why it was refused, for the log (never a key)
    };

    HttpSite(StreamRegistry& streams, const AccessKeys& keys, unsigned hlsSegmentMs);

    void setPages(Pages pages) { m_pages = std::move(pages); }

    // The answer to a GET or HEAD `request` from `peer` (address:port).
    Outcome respond(const HttpRequest& request, const std::string& peer);

    struct Figures {
        uint64_t segmentRequests = 0, playlistRequests = 0, notModified = 0, unauthorized = 0;
    };
    Figures figures() const;

private:
    Outcome hls(const HttpRequest& r, const std::string& peer, const std::string& name, const std::string& file);
    Outcome asset(const HttpRequest& r, const uint8_t* data, size_t size, const std::string& etag, const char* type);
    // Null, with the refusal in `out`, unless `name` is a stream being
    // published and the request's key opens it.
    std::shared_ptr<Stream> openStream(const HttpRequest& r, const std::string& name, const std::string& logged,
                                       Outcome& out);

    StreamRegistry& m_streams;
    const AccessKeys& m_keys;
    const std::string m_playlistCache; // Cache-Control of a playlist
    Pages m_pages;
    std::atomic<uint64_t> m_segmentRequests{0}, m_playlistRequests{0}, m_notModified{0}, m_unauthorized{0};
};

} // namespace LiveRelay
