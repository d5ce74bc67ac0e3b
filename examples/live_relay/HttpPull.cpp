/*
 * Splits an ingest argument into name, host, port and target, taking the stream name from the
 * prefix or else from the last part of the path. On false, `out` may be partly filled.
 */
#include "HttpPull.h"

#include "PeerText.h"
#include "StreamName.h"

namespace LiveRelay {

bool parseHttpIngest(const std::string& given, HttpPull& out) {
    out = HttpPull();
    std::string url = given;
    const size_t eq = given.find('=');
    if (given.compare(0, 7, "http://") != 0 && eq != std::string::npos) {
        out.name = given.substr(0, eq);
        url = given.substr(eq + 1);
        if (!validStreamName(out.name))
            return false;
    }
    if (url.compare(0, 7, "http://") != 0)
        return false;
    const size_t slash = url.find('/', 7);
    const std::string authority = url.substr(7, slash == std::string::npos ? std::string::npos : slash - 7);
    out.target = slash == std::string::npos ? "/" : url.substr(slash);
    if (authority.empty() || authority.find('@') != std::string::npos)
        return false;
    if (!splitHostPort(authority, out.host, out.port)) {
        out.host = authority;
        out.port = 80;
        if (out.host.front() == '[' && out.host.back() == ']')
            out.host = out.host.substr(1, out.host.size() - 2);
    }
    if (out.host.empty() || out.port <= 0 || out.target.find_first_of(" \r\n") != std::string::npos)
        return false;
    if (out.name.empty()) {
        const std::string path = out.target.substr(0, out.target.find('?'));
        std::string last = path.substr(path.rfind('/') + 1);
        // The length test keeps /.ts from giving an empty name; /tv/cam1.ts gives cam1.
        const bool ts = last.size() > 3 && last.compare(last.size() - 3, 3, ".ts") == 0;
        if (ts)
            last.resize(last.size() - 3);
        out.name = ts && validStreamName(last) ? last : kDefaultStream;
    }
    return true;
}

} // namespace LiveRelay
