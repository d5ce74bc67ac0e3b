#include "StreamName.h"

namespace LiveRelay {

bool validStreamName(const std::string& name) {
    if (name.empty() || name.size() > 64)
        return false;
    for (const char c : name) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                        c == '_' || c == '-';
        if (!ok)
            return false;
    }
    return true;
}

bool parseStreamId(const std::string& id, std::string& name, StreamMode& mode) {
    mode = StreamMode::Any;
    if (id.empty()) {
        name = kDefaultStream;
        return true;
    }
    if (id.compare(0, 4, "#!::") == 0) {
        name = kDefaultStream;
        size_t at = 4;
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
                name = value;
            } else if (key == "m") {
                if (value == "publish")
                    mode = StreamMode::Publish;
                else if (value == "request")
                    mode = StreamMode::Read;
                else
                    return false;
            }
            at = end + 1;
        }
        return validStreamName(name);
    }
    if (id.compare(0, 8, "publish:") == 0) {
        mode = StreamMode::Publish;
        name = id.substr(8);
    } else if (id.compare(0, 5, "read:") == 0) {
        mode = StreamMode::Read;
        name = id.substr(5);
    } else {
        name = id;
    }
    return validStreamName(name);
}

bool streamOfPath(const std::string& path, std::string& name) {
    if (path.size() < 5 || path[0] != '/' || path.compare(path.size() - 3, 3, ".ts") != 0)
        return false;
    name = path.substr(1, path.size() - 4);
    return true;
}

} // namespace LiveRelay
