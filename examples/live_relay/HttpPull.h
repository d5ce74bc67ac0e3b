#pragma once

#include <string>

namespace LiveRelay {

// Where --ingest-http pulls from: "http://HOST[:PORT]/PATH[?QUERY]", or
// "NAME=http://..." to publish it as NAME. Without a NAME the stream is
// named by a path ending in /NAME.ts (so http://origin:8080/cam1.ts is cam1
// here too), else it is "live".
struct HttpPull {
    std::string name, host, target; // target: path and query
    int port = 80;
};
bool parseHttpIngest(const std::string& given, HttpPull& out);
inline bool validHttpIngest(const std::string& given) {
    HttpPull p;
    return parseHttpIngest(given, p);
}

} // namespace LiveRelay
