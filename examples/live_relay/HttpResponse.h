#pragma once

#include "HttpRequest.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

struct iovec;

namespace LiveRelay {

// A response of known length: its head, made for the request, and a body
// that is shared, not copied (a segment's bytes, a page), kept alive by
// `owner` while the response is written.
struct HttpResponse {
    std::string head;
    std::shared_ptr<const void> owner;
    const uint8_t* body = nullptr;
    size_t bodySize = 0;
    bool keepAlive = false;
    int status = 0;

    size_t sent = 0; // of head and body together

    size_t size() const { return head.size() + bodySize; }
    bool done() const { return sent >= size(); }
    // What is left to send, as at most two buffers; their count.
    int unsent(iovec* vec) const;
};

// The headers every response of the relay carries after its status line.
struct ResponseHead {
    int status = 200;
    const char* reason = "OK";
    const char* contentType = "text/plain; charset=utf-8";
    std::string cacheControl = "no-store";
    std::string etag;  // quoted, or empty
    std::string extra; // more header lines, each ending in \r\n
};

// The response to `request`: the head with Content-Length `bodySize`, and
// the body unless the method is HEAD or the status has none (304). Keeps the
// connection when the client asks to and `mayKeep` allows.
HttpResponse makeResponse(const HttpRequest& request, const ResponseHead& head, std::shared_ptr<const void> owner,
                          const uint8_t* body, size_t bodySize, bool mayKeep);
// A response whose body is `text`, held by the response.
HttpResponse makeTextResponse(const HttpRequest& request, const ResponseHead& head, std::string text, bool mayKeep);

// A strong validator of `bytes`: a quoted 64-bit FNV-1a hash in hex.
std::string etagOf(const void* bytes, size_t size);

} // namespace LiveRelay
