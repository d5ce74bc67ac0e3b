#pragma once

#include <string>

namespace LiveRelay {

// The stream of the inputs that name none (TCP, UDP, a file, SRT without a
// stream id, the built-in source).
constexpr const char* kDefaultStream = "live";

// 1 to 64 characters of A-Z, a-z, 0-9, '.', '_' and '-'.
bool validStreamName(const std::string& name);

enum class StreamMode { Any, Publish, Read };

// An SRT stream id: "" (the default stream), "NAME", "publish:NAME",
// "read:NAME", or the access-control form "#!::r=NAME,m=publish" (m=request
// reads; other keys are left for others to read). False when the name is not
// a valid one or the form is not known.
bool parseStreamId(const std::string& id, std::string& name, StreamMode& mode);

// The stream of an HTTP path "/NAME.ts"; false when the path names none.
bool streamOfPath(const std::string& path, std::string& name);

} // namespace LiveRelay
