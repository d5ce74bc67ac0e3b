/*
 * Decides what a request path gets: a built-in file, a page from m_pages, a stream's player,
 * playlist or segment, or the live stream itself. respond() tries them in that order and returns
 * an Outcome with either a finished response or, for a live stream, the Stream to send from.
 * Playlists, segments and live streams go through openStream(), which checks the key and finds the
 * stream, or else fills in a refusal.
 */
#include "HttpSite.h"

#include "AccessKeys.h"
#include "PeerText.h"
#include "Stream.h"
#include "StreamName.h"
#include "StreamRegistry.h"
#include "WebAssets.h"

namespace LiveRelay {

namespace {

constexpr size_t kLoggedPathChars = 80;
// A segment's URI names the same bytes for ever.
constexpr const char* kSegmentCache = "public, max-age=86400, immutable";
constexpr const char* kSegmentType = "video/mp2t";
constexpr const char* kPlaylistType = "application/vnd.apple.mpegurl";
// HLS players may load from pages of other origins.
constexpr const char* kCors = "Access-Control-Allow-Origin: *\r\n";

ResponseHead status(int code, const char* reason) {
    ResponseHead h;
    h.status = code;
    h.reason = reason;
    return h;
}

HttpSite::Outcome refusal(const HttpRequest& r, int code, const char* reason, const std::string& body, std::string why,
                          const std::string& extra = std::string()) {
    ResponseHead h = status(code, reason);
    h.extra = extra;
    HttpSite::Outcome out;
    // A refused request ends its connection, as a client that asked
    // wrongly may go on asking wrongly.
    out.response = makeTextResponse(r, h, body, false);
    out.refusal = std::move(why);
    return out;
}

// "/NAME/FILE": the stream's name and the file; false for other paths.
bool streamFile(const std::string& path, std::string& name, std::string& file) {
    // The search starts at 1 to pass the leading slash: /cam1/index.m3u8 gives cam1 and
    // index.m3u8, /cam1/ gives an empty file, and /cam1.ts and /a/b/c give false.
    const size_t slash = path.find('/', 1);
    if (slash == std::string::npos || path.find('/', slash + 1) != std::string::npos)
        return false;
    name = path.substr(1, slash - 1);
    file = path.substr(slash + 1);
    return true;
}

} // namespace

// A playlist may be cached for half a segment, in whole seconds: 6000 ms gives max-age=3. Below
// 2000 ms the division would give 0, so no-cache is sent instead.
HttpSite::HttpSite(StreamRegistry& streams, const AccessKeys& keys, unsigned hlsSegmentMs)
    : m_streams(streams), m_keys(keys),
      m_playlistCache(hlsSegmentMs >= 2000 ? "public, max-age=" + std::to_string(hlsSegmentMs / 2000) : "no-cache") {}

HttpSite::Outcome HttpSite::respond(const HttpRequest& r, const std::string& peer) {
    if (const WebAsset* a = findWebAsset(r.path); a && r.path != "/player.html")
        return asset(r, a->data, a->size, a->etag, a->contentType);
    std::string type, page;
    if (m_pages && m_pages(r.path, type, page)) {
        ResponseHead h;
        // `h` keeps only the pointer, so `type` has to outlive the call that builds the response.
        h.contentType = type.c_str();
        h.cacheControl = "no-cache";
        Outcome out;
        out.response = makeTextResponse(r, h, std::move(page), true);
        return out;
    }
    // The path alone, without the query, so that a key sent as ?key= stays out of the refusal's
    // log text.
    const std::string logged = printableText(r.path, kLoggedPathChars);
    std::string name, file;
    if (streamFile(r.path, name, file) && validStreamName(name)) {
        // The player page is answered without looking the stream up, so it is served also when
        // nobody publishes.
        if (file.empty()) {
            const WebAsset& p = playerPage();
            return asset(r, p.data, p.size, p.etag, p.contentType);
        }
        return hls(r, peer, name, file);
    }
    if (streamOfPath(r.path, name)) {
        if (!validStreamName(name))
            return refusal(r, 400, "Bad Request", "a stream name has 1 to 64 of the characters A-Z a-z 0-9 . _ -\n",
                           "400 for " + logged);
        Outcome out;
        // On refusal openStream() has filled `out` and returns null; on success the response stays
        // empty and the caller gets the stream.
        out.stream = openStream(r, name, logged, out);
        return out;
    }
    return refusal(r, 404, "Not Found",
                   "no such page; a stream NAME is at /NAME.ts (the default one at /live.ts), its HLS at "
                   "/NAME/index.m3u8, its player at /NAME/\n",
                   "404 for " + logged);
}

HttpSite::Figures HttpSite::figures() const {
    Figures f;
    // Loaded one by one, so under traffic the four need not belong to one moment.
    f.segmentRequests = m_segmentRequests.load();
    f.playlistRequests = m_playlistRequests.load();
    f.notModified = m_notModified.load();
    f.unauthorized = m_unauthorized.load();
    return f;
}

HttpSite::Outcome HttpSite::hls(const HttpRequest& r, const std::string& peer, const std::string& name,
                                const std::string& file) {
    const std::string logged = printableText(r.path, kLoggedPathChars);
    const bool isPlaylist = file == "index.m3u8";
    // At least four characters, so that a bare .ts does not pass as a segment name.
    if (!isPlaylist && (file.size() < 4 || file.compare(file.size() - 3, 3, ".ts") != 0))
        return refusal(r, 404, "Not Found", "a stream's HLS playlist is index.m3u8\n", "404 for " + logged);
    Outcome out;
    std::shared_ptr<Stream> stream = openStream(r, name, logged, out);
    if (!stream)
        return out;
    const HlsSegmenter& segments = stream->input().hls();
    ResponseHead h;
    h.extra = kCors;
    if (isPlaylist) {
        // Counted before the body is known, so a request that finds no playlist yet counts too.
        ++m_playlistRequests;
        ++stream->hlsPlaylistRequests;
        stream->hlsViewers().note(addressOf(peer));
        const std::string key = queryValue(r.query, "key");
        // A segment request is checked for the key again, so the key has to go along in the
        // segment URIs. It was decoded on reading and is encoded anew here.
        std::string body = segments.playlist(key.empty() ? std::string() : "?key=" + percentEncode(key));
        if (body.empty())
            return refusal(r, 404, "Not Found", "the stream has no complete segment yet\n", "404 for " + logged);
        h.contentType = kPlaylistType;
        h.cacheControl = m_playlistCache;
        // Taken over the finished text, the ?key= suffix included, so it changes as segments come
        // and go and differs between keys.
        h.etag = etagOf(body.data(), body.size());
        if (etagMatches(r.ifNoneMatch, h.etag)) {
            ++m_notModified;
            h.status = 304;
            h.reason = "Not Modified";
        }
        out.response = makeTextResponse(r, h, std::move(body), true);
        return out;
    }
    ++m_segmentRequests;
    ++stream->hlsSegmentRequests;
    // Shared ownership keeps the bytes valid while they are sent, even if the window lets the
    // segment go meanwhile.
    std::shared_ptr<const HlsSegment> segment = segments.segment(file);
    if (!segment)
        return refusal(r, 404, "Not Found", "this segment is not held (any more)\n", "404 for " + logged);
    h.contentType = kSegmentType;
    h.cacheControl = kSegmentCache;
    h.etag = segment->etag;
    if (etagMatches(r.ifNoneMatch, h.etag)) {
        ++m_notModified;
        h.status = 304;
        h.reason = "Not Modified";
    }
    // Pointer and size are taken before the move, which leaves `segment` null.
    const uint8_t* bytes = segment->bytes.data();
    const size_t size = segment->bytes.size();
    out.response = makeResponse(r, h, std::move(segment), bytes, size, true);
    return out;
}

HttpSite::Outcome HttpSite::asset(const HttpRequest& r, const uint8_t* data, size_t size, const std::string& etag,
                                  const char* type) {
    ResponseHead h;
    h.contentType = type;
    h.cacheControl = "no-cache"; // revalidated: a new relay may serve new pages
    h.etag = etag;
    if (etagMatches(r.ifNoneMatch, etag)) {
        ++m_notModified;
        h.status = 304;
        h.reason = "Not Modified";
    }
    Outcome out;
    out.response = makeResponse(r, h, nullptr, data, size, true); // the program's own bytes
    return out;
}

std::shared_ptr<Stream> HttpSite::openStream(const HttpRequest& r, const std::string& name, const std::string& logged,
                                             Outcome& out) {
    // Held until the check is over, as checkKey() gets only the raw pointer.
    const std::shared_ptr<const KeyTable> keys = m_keys.read();
    const AccessVerdict v = checkKey(keys.get(), name, queryValue(r.query, "key"));
    // Comes before the lookup, so a client without the needed key gets 401 whether or not the
    // stream is published.
    if (!v.granted()) {
        ++m_unauthorized;
        out = refusal(r, 401, "Unauthorized", "this stream needs its access key: ?key=KEY\n",
                      "401 for " + logged + ": " + v.why, "WWW-Authenticate: Key realm=\"live relay\"\r\n");
        return nullptr;
    }
    std::shared_ptr<Stream> stream = m_streams.find(name);
    // A stream found but already closed is answered like one that is not there.
    if (!stream || stream->closed()) {
        out = refusal(r, 404, "Not Found", "nobody publishes this stream now\n", "404 for " + logged);
        return nullptr;
    }
    return stream;
}

} // namespace LiveRelay
