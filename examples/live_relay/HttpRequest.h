#pragma once

#include <cstddef>
#include <string>

namespace LiveRelay {

// The request head of an HTTP client, as far as the relay needs it.
struct HttpRequest {
    std::string method;
    std::string path;    // without query, scheme or authority
    std::string query;   // after '?', as sent (empty: none)
    bool http10 = false; // answer in HTTP/1.0
    bool keepAlive = false;  // the client keeps the connection for another request
    std::string ifNoneMatch; // the If-None-Match header's value, as sent
    size_t headSize = 0;     // bytes of the head, its empty line included
};

// The longest request head taken.
constexpr size_t kMaxRequestHead = 8192;

// Whether `received` holds a whole request head (up to the empty line).
bool requestHeadComplete(const std::string& received);
// Reads the request line and the headers the relay uses. False when the
// line is not "METHOD TARGET HTTP/1.x".
bool parseRequest(const std::string& head, HttpRequest& request);

// The value of the query parameter `name`, %XX decoded; empty when absent.
std::string queryValue(const std::string& query, const char* name);
// `text` for a URL's query: bytes outside A-Z a-z 0-9 - . _ ~ as %XX.
std::string percentEncode(const std::string& text);
// Whether an If-None-Match value names `etag` (or is "*").
bool etagMatches(const std::string& ifNoneMatch, const std::string& etag);

// A complete response without a body (status line and headers) for the
// stream, and a complete small text response for everything else.
std::string streamResponseHead(const HttpRequest& request);
// `text` for a log line: bytes outside printable ASCII (and the backslash)
// as \xHH, cut after `max` characters of the result with "..." added.
std::string printableText(const std::string& text, size_t max);
std::string textResponse(bool http10, int status, const char* reason, const std::string& body,
                         const char* extraHeader = nullptr, const char* contentType = "text/plain; charset=utf-8");

} // namespace LiveRelay
