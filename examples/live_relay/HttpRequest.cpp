/*
 * Reads and writes HTTP text by plain string work, with no socket and no state kept between calls.
 * requestHeadComplete() tells when enough has arrived for parseRequest(), which leaves the query
 * and the If-None-Match value raw for queryValue() and etagMatches() to read later. queryValue()
 * undoes percentEncode(), so a key survives being written into a URL. printableText() turns text
 * from a peer into something fit for a log line.
 */
#include "HttpRequest.h"

namespace LiveRelay {

bool requestHeadComplete(const std::string& received) {
    return received.find("\r\n\r\n") != std::string::npos || received.find("\n\n") != std::string::npos;
}

namespace {

// The header lines of a head, each "name: value" with the name in lower case.
template <class Fn>
void eachHeader(const std::string& head, Fn fn) {
    size_t at = head.find('\n');
    while (at != std::string::npos && at + 1 < head.size()) {
        const size_t start = at + 1;
        at = head.find('\n', start);
        std::string line = head.substr(start, (at == std::string::npos ? head.size() : at) - start);
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        // The empty line ends the headers; what follows it is no header and must not be read as
        // one.
        if (line.empty())
            return;
        const size_t colon = line.find(':');
        if (colon == std::string::npos)
            continue;
        std::string name = line.substr(0, colon);
        for (char& c : name)
            c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
        const size_t v = line.find_first_not_of(" \t", colon + 1);
        fn(name, v == std::string::npos ? std::string() : line.substr(v));
    }
}

// `token` must be given in lower case, as only the value is lowered.
bool hasToken(const std::string& value, const char* token) {
    std::string lower = value;
    for (char& c : lower)
        c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return lower.find(token) != std::string::npos;
}

int hexValue(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

} // namespace

bool parseRequest(const std::string& head, HttpRequest& request) {
    const size_t eol = head.find('\n');
    std::string line = head.substr(0, eol);
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    const size_t sp1 = line.find(' ');
    const size_t sp2 = sp1 == std::string::npos ? sp1 : line.find(' ', sp1 + 1);
    // Wants exactly two spaces: "GET /a HTTP/1.1" has them at 3 and 6. A missing or third one, or
    // an empty method, is refused.
    if (sp1 == 0 || sp2 == std::string::npos || line.find(' ', sp2 + 1) != std::string::npos)
        return false;
    const std::string version = line.substr(sp2 + 1);
    if (version != "HTTP/1.0" && version != "HTTP/1.1")
        return false;
    request = HttpRequest();
    request.method = line.substr(0, sp1);
    std::string target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    if (target.compare(0, 7, "http://") == 0) { // absolute form, as proxies send it
        const size_t slash = target.find('/', 7);
        target = slash == std::string::npos ? "/" : target.substr(slash);
    }
    if (target.empty() || target[0] != '/')
        return false;
    const size_t end = target.find_first_of("?#");
    request.path = target.substr(0, end);
    // For "/a?x=1#f" `end` is 2 and the '#' is at 6, so 3 characters from 3 are taken: "x=1".
    // Without a '#' the count is huge and substr() stops at the end of the text. A '#' that comes
    // first leaves the query empty.
    if (end != std::string::npos && target[end] == '?')
        request.query = target.substr(end + 1, target.find('#', end) - end - 1);
    request.http10 = version == "HTTP/1.0";
    // HTTP/1.1 keeps a connection unless told to close it, HTTP/1.0 closes it unless asked to keep
    // it.
    request.keepAlive = !request.http10;
    eachHeader(head, [&](const std::string& name, const std::string& value) {
        if (name == "connection")
            request.keepAlive = request.http10 ? hasToken(value, "keep-alive") : !hasToken(value, "close");
        else if (name == "if-none-match")
            request.ifNoneMatch = value;
    });
    size_t blank = head.find("\r\n\r\n");
    const size_t bare = head.find("\n\n");
    // Whichever empty line comes first ends the head. "GET / HTTP/1.1" is 14 characters, so with
    // CRLF line ends `blank` is 14 and the head size 18, where the next request would begin.
    if (blank != std::string::npos && (bare == std::string::npos || blank + 2 < bare))
        request.headSize = blank + 4;
    else
        request.headSize = bare == std::string::npos ? head.size() : bare + 2;
    return true;
}

std::string queryValue(const std::string& query, const char* name) {
    const std::string want = std::string(name) + "=";
    size_t at = 0;
    // `at` may equal the size but not pass it, as compare() throws beyond the end.
    while (at <= query.size()) {
        size_t end = query.find('&', at);
        if (end == std::string::npos)
            end = query.size();
        // Compared at the start of a parameter, so xkey=1 does not answer for key; the first match
        // wins.
        if (query.compare(at, want.size(), want) == 0) {
            std::string value;
            for (size_t i = at + want.size(); i < end; ++i) {
                // An escape must lie whole inside this parameter: %41 becomes 'A' (4 << 4 | 1),
                // while a cut or malformed one such as %4 or %zz stays as sent. A '+' is not
                // turned into a space.
                const int hi = query[i] == '%' && i + 2 < end ? hexValue(query[i + 1]) : -1;
                const int lo = hi >= 0 ? hexValue(query[i + 2]) : -1;
                if (lo >= 0) {
                    value += static_cast<char>(hi << 4 | lo);
                    i += 2;
                } else {
                    value += query[i];
                }
            }
            return value;
        }
        at = end + 1;
    }
    return std::string();
}

std::string percentEncode(const std::string& text) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (const char ch : text) {
        // Unsigned, because a char above 0x7f may be negative and b >> 4 is an index into kHex. A
        // space, 0x20, comes out as %20.
        const unsigned char b = static_cast<unsigned char>(ch);
        const bool plain = (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') || b == '-' ||
                           b == '.' || b == '_' || b == '~';
        if (plain) {
            out += ch;
        } else {
            out += '%';
            out += kHex[b >> 4];
            out += kHex[b & 0x0f];
        }
    }
    return out;
}

bool etagMatches(const std::string& ifNoneMatch, const std::string& etag) {
    size_t at = 0;
    while (at < ifNoneMatch.size()) {
        size_t end = ifNoneMatch.find(',', at);
        if (end == std::string::npos)
            end = ifNoneMatch.size();
        const size_t first = ifNoneMatch.find_first_not_of(" \t", at);
        const size_t last = ifNoneMatch.find_last_not_of(" \t", end - 1);
        // Fails for an item that is empty or blank between its commas, where the searches run past
        // it into its neighbours.
        if (first != std::string::npos && first < end && last >= first) {
            std::string item = ifNoneMatch.substr(first, last - first + 1);
            if (item.compare(0, 2, "W/") == 0) // weak comparison, as for GET
                item.erase(0, 2);
            if (item == "*" || item == etag)
                return true;
        }
        at = end + 1;
    }
    return false;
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
        // A byte takes 1 or 4 characters, and the room is tested before it is added, so an escape
        // is never cut in half. With `max` 5, "ab" and a newline would need 6 and give "ab...":
        // the dots come on top of `max`.
        const size_t need = (b >= 0x20 && b < 0x7f && b != '\\') ? 1 : 4;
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
    // `extraHeader` comes without its line end, which is added here.
    if (extraHeader)
        r += std::string(extraHeader) + "\r\n";
    return r + "Connection: close\r\n\r\n" + body;
}

} // namespace LiveRelay
