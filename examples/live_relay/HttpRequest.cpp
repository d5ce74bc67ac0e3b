/*
 * Turns the raw head of a client's request into a method and path, and builds the response texts.
 * The functions keep no state. Parsing reads the first line of the head and ignores the header
 * fields, so it gives the same result for a head that is still incomplete; the completeness test
 * is what shows that the empty line has arrived.
 */
#include "HttpRequest.h"

namespace LiveRelay {

bool requestHeadComplete(const std::string& received) {
    return received.find("\r\n\r\n") != std::string::npos || received.find("\n\n") != std::string::npos;
}

bool parseRequestLine(const std::string& head, HttpRequest& request) {
    const size_t eol = head.find('\n');
    std::string line = head.substr(0, eol);
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    const size_t sp1 = line.find(' ');
    // A missing first space carries over as npos, so the one test of sp2 below covers both. With
    // "GET /a HTTP/1.1" sp1 is 3 and sp2 is 6.
    const size_t sp2 = sp1 == std::string::npos ? sp1 : line.find(' ', sp1 + 1);
    if (sp1 == 0 || sp2 == std::string::npos || line.find(' ', sp2 + 1) != std::string::npos)
        return false;
    const std::string version = line.substr(sp2 + 1);
    if (version != "HTTP/1.0" && version != "HTTP/1.1")
        return false;
    request.method = line.substr(0, sp1);
    std::string target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    if (target.compare(0, 7, "http://") == 0) { // absolute form, as proxies send it
        const size_t slash = target.find('/', 7);
        target = slash == std::string::npos ? "/" : target.substr(slash);
    }
    if (target.empty() || target[0] != '/')
        return false;
    // Without a query or fragment the search gives npos and the whole target is kept.
    request.path = target.substr(0, target.find_first_of("?#"));
    request.http10 = version == "HTTP/1.0";
    return true;
}

std::string streamResponseHead(const HttpRequest& request) {
    // No Content-Length: the body is the live stream and ends when the
    // connection does.
    return std::string(request.http10 ? "HTTP/1.0" : "HTTP/1.1") +
           " 200 OK\r\n"
           "Server: quorix-live-relay\r\n"
           "Content-Type: video/mp2t\r\n"
           "Cache-Control: no-cache, no-store\r\n"
           "Connection: close\r\n"
           "\r\n";
}

std::string printableText(const std::string& text, size_t max) {
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    for (const char ch : text) {
        const unsigned char b = static_cast<unsigned char>(ch);
        const size_t need = (b >= 0x20 && b < 0x7f && b != '\\') ? 1 : 4;
        // An escape goes in whole or not at all: with max 5, "ab" and a newline would need 6, so
        // the result is "ab...". The dots come on top of max.
        if (out.size() + need > max)
            return out + "...";
        if (need == 1) {
            out += ch;
        } else {
            out += "\\x";
            out += kHex[b >> 4];
            out += kHex[b & 0x0f];
        }
    }
    return out;
}

std::string textResponse(bool http10, int status, const char* reason, const std::string& body,
                         const char* extraHeader, const char* contentType) {
    std::string r = std::string(http10 ? "HTTP/1.0 " : "HTTP/1.1 ") + std::to_string(status) + " " + reason +
                    "\r\n"
                    "Server: quorix-live-relay\r\n"
                    "Content-Type: " +
                    contentType +
                    "\r\n"
                    "Content-Length: " +
                    std::to_string(body.size()) + "\r\n";
    // The caller passes the header without its line end.
    if (extraHeader)
        r += std::string(extraHeader) + "\r\n";
    return r + "Connection: close\r\n\r\n" + body;
}

} // namespace LiveRelay
