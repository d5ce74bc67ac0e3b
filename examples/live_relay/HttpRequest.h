#pragma once

#include <cstddef>
#include <string>

namespace LiveRelay {

// The request head of an HTTP client, as far as the relay needs it.
struct HttpRequest {
    std::string method;
    std::string path;    // without query, scheme or authority
    bool http10 = false; // answer in HTTP/1.0
};

// The longest request head taken.
constexpr size_t kMaxRequestHead = 8192;

// Whether `received` holds a whole request head (up to the empty line).
bool requestHeadComplete(const std::string& received);
// Reads the request line. False when it is not "METHOD TARGET HTTP/1.x".
bool parseRequestLine(const std::string& head, HttpRequest& request);

// A complete response without a body (status line and headers) for the
// stream, and a complete small text response for everything else.
std::string streamResponseHead(const HttpRequest& request);
// `text` for a log line: bytes outside printable ASCII (and the backslash)
// as \xHH, cut after `max` characters of the result with "..." added.
std::string printableText(const std::string& text, size_t max);
std::string textResponse(bool http10, int status, const char* reason, const std::string& body,
                         const char* extraHeader = nullptr, const char* contentType = "text/plain; charset=utf-8");

} // namespace LiveRelay
