/*
 * Parses, extends and masks SRT stream ids, and finds the stream name in an HTTP path.
 * parseStreamId() is the one reader of the id forms, and streamIdWithKey() relies on it to see
 * whether a key is already there. streamIdForLog() works on the raw text instead, so that ids
 * which do not parse can be logged too.
 */
#include "StreamName.h"

#include "HttpRequest.h"

namespace LiveRelay {

namespace {

constexpr size_t kLoggedIdChars = 80;

// "publish:NAME[:KEY]" or "read:NAME[:KEY]" after its prefix.
void nameAndKey(const std::string& rest, StreamId& out) {
    // The first colon ends the name, so a key may hold colons itself: "cam:a:b" gives name "cam"
    // and key "a:b".
    const size_t colon = rest.find(':');
    out.name = rest.substr(0, colon);
    if (colon != std::string::npos)
        out.key = rest.substr(colon + 1);
}

} // namespace

bool validStreamName(const std::string& name) {
    if (name.empty() || name.size() > 64)
        return false;
    // Neither ':' nor ',' nor '=' is allowed, so a valid name cannot be mistaken for a separator
    // in any id form.
    for (const char c : name) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                        c == '_' || c == '-';
        if (!ok)
            return false;
    }
    return true;
}

bool parseStreamId(const std::string& id, StreamId& out) {
    // Starts afresh so that nothing of an earlier id remains. On failure `out` may be partly
    // filled.
    out = StreamId();
    if (id.empty()) {
        out.name = kDefaultStream;
        return true;
    }
    if (id.compare(0, 4, "#!::") == 0) {
        out.name = kDefaultStream;
        size_t at = 4;
        // With <=, an empty last pair is still looked at and refused for lacking '=': "#!::" and
        // "#!::r=cam," both fail. When a key is repeated, the last one wins.
        while (at <= id.size()) {
            size_t end = id.find(',', at);
            if (end == std::string::npos)
                end = id.size();
            const std::string pair = id.substr(at, end - at);
            const size_t eq = pair.find('=');
            if (eq == std::string::npos)
                return false;
            const std::string key = pair.substr(0, eq), value = pair.substr(eq + 1);
            if (key == "r") {
                out.name = value;
            } else if (key == "s") {
                out.key = value;
            } else if (key == "m") {
                if (value == "publish")
                    out.mode = StreamMode::Publish;
                else if (value == "request")
                    out.mode = StreamMode::Read;
                else
                    return false;
            }
            at = end + 1;
        }
        return validStreamName(out.name);
    }
    if (id.compare(0, 8, "publish:") == 0) {
        out.mode = StreamMode::Publish;
        nameAndKey(id.substr(8), out);
    } else if (id.compare(0, 5, "read:") == 0) {
        out.mode = StreamMode::Read;
        nameAndKey(id.substr(5), out);
    } else {
        // The mode stays Any. A bare name takes no key: "cam:abc" fails the name check on its
        // colon.
        out.name = id;
    }
    return validStreamName(out.name);
}

std::string streamIdWithKey(const std::string& id, const std::string& key) {
    StreamId parsed;
    if (key.empty() || !parseStreamId(id, parsed) || !parsed.key.empty())
        return id;
    if (id.compare(0, 4, "#!::") == 0)
        return id + ",s=" + key;
    // A bare name has no place for a key, so it becomes a read id: "cam" with key "k" gives
    // "read:cam:k".
    const bool moded = id.compare(0, 8, "publish:") == 0 || id.compare(0, 5, "read:") == 0;
    return (moded ? id : "read:" + id) + ":" + key;
}

std::string streamIdForLog(const std::string& id) {
    std::string shown;
    if (id.compare(0, 4, "#!::") == 0) {
        // Every pair kept but the key's value.
        shown = "#!::";
        size_t at = 4;
        while (at < id.size()) {
            size_t end = id.find(',', at);
            if (end == std::string::npos)
                end = id.size();
            const std::string pair = id.substr(at, end - at);
            shown += (at > 4 ? "," : "") + (pair.compare(0, 2, "s=") == 0 ? std::string("s=KEY") : pair);
            at = end + 1;
        }
    } else {
        // A key, if any, follows the mode's colon and the name's; an id of
        // no known form is cut at its first colon all the same.
        const bool moded = id.compare(0, 8, "publish:") == 0 || id.compare(0, 5, "read:") == 0;
        const size_t first = id.find(':');
        // For "publish:cam:abc" the first colon is at 7 and the cut at 11, which shows
        // "publish:cam:KEY".
        const size_t cut = moded ? id.find(':', first + 1) : first;
        shown = cut == std::string::npos ? id : id.substr(0, cut) + ":KEY";
    }
    return printableText(shown, kLoggedIdChars);
}

bool streamOfPath(const std::string& path, std::string& name) {
    // The shortest path that names a stream is "/a.ts", five characters.
    if (path.size() < 5 || path[0] != '/' || path.compare(path.size() - 3, 3, ".ts") != 0)
        return false;
    // Drops the '/' and the ".ts": "/cam.ts" has 7 characters, so 3 are taken from index 1. The
    // name is not checked here.
    name = path.substr(1, path.size() - 4);
    return true;
}

} // namespace LiveRelay
