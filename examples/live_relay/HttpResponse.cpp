/*
 * Builds a response head for a request and pairs it with a shared body, so that a sender can go
 * through both with the one offset `sent`, across partial writes. makeTextResponse() gives its
 * string a shared owner and leaves the rest to makeResponse().
 */
#include "HttpResponse.h"

#include <cstdio>
#include <ctime>
#include <sys/uio.h>

namespace LiveRelay {

namespace {

// The Date header's value, as HTTP writes it.
std::string httpDate() {
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    char text[64];
    std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &utc);
    return text;
}

} // namespace

// `vec` needs room for two. With a head of 100 bytes, a body of 1000 and `sent` at 150, the head
// is done and one buffer is filled: body + 50, 950 bytes long.
int HttpResponse::unsent(iovec* vec) const {
    int n = 0;
    if (sent < head.size()) {
        vec[n].iov_base = const_cast<char*>(head.data() + sent);
        vec[n].iov_len = head.size() - sent;
        ++n;
    }
    const size_t bodySent = sent > head.size() ? sent - head.size() : 0;
    if (bodySent < bodySize) {
        vec[n].iov_base = const_cast<uint8_t*>(body + bodySent);
        vec[n].iov_len = bodySize - bodySent;
        ++n;
    }
    return n;
}

HttpResponse makeResponse(const HttpRequest& request, const ResponseHead& h, std::shared_ptr<const void> owner,
                          const uint8_t* body, size_t bodySize, bool mayKeep) {
    HttpResponse r;
    r.status = h.status;
    r.keepAlive = mayKeep && request.keepAlive;
    r.head = std::string(request.http10 ? "HTTP/1.0 " : "HTTP/1.1 ") + std::to_string(h.status) + " " + h.reason +
             "\r\nServer: quorix-live-relay\r\nDate: " + httpDate() + "\r\n";
    if (h.status != 304)
        r.head +=
            std::string("Content-Type: ") + h.contentType + "\r\nContent-Length: " + std::to_string(bodySize) + "\r\n";
    if (!h.cacheControl.empty())
        r.head += "Cache-Control: " + h.cacheControl + "\r\n";
    if (!h.etag.empty())
        r.head += "ETag: " + h.etag + "\r\n";
    r.head += h.extra;
    // Keeping is the default in HTTP/1.1 and goes unsaid; an HTTP/1.0 client has to be told.
    r.head += r.keepAlive ? (request.http10 ? "Connection: keep-alive\r\n\r\n" : "\r\n") : "Connection: close\r\n\r\n";
    // A HEAD response still announces the body's length but holds neither body nor owner, so
    // size() is the head alone.
    if (request.method != "HEAD" && h.status != 304) {
        r.owner = std::move(owner);
        r.body = body;
        r.bodySize = bodySize;
    }
    return r;
}

HttpResponse makeTextResponse(const HttpRequest& request, const ResponseHead& head, std::string text, bool mayKeep) {
    auto held = std::make_shared<const std::string>(std::move(text));
    // Read before `held` is moved, as arguments are evaluated in no fixed order. The move passes
    // on ownership only, so the pointer stays valid.
    const auto* bytes = reinterpret_cast<const uint8_t*>(held->data());
    const size_t size = held->size();
    return makeResponse(request, head, std::move(held), bytes, size, mayKeep);
}

std::string etagOf(const void* bytes, size_t size) {
    uint64_t h = 1469598103934665603ull;
    const auto* p = static_cast<const uint8_t*>(bytes);
    for (size_t i = 0; i < size; ++i) {
        h ^= p[i];
        h *= 1099511628211ull;
    }
    // Two quotes, 16 digits and the final zero take 19 of the 24.
    char text[24];
    std::snprintf(text, sizeof text, "\"%016llx\"", static_cast<unsigned long long>(h));
    return text;
}

} // namespace LiveRelay
