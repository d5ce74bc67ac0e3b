#pragma once

#include <string>

namespace LiveRelay {

// The stream of the inputs that name none (TCP, UDP, a file, SRT without a
// stream id, the built-in source).
constexpr const char* kDefaultStream = "live";

// 1 to 64 characters of A-Z, a-z, 0-9, '.', '_' and '-'.
bool validStreamName(const std::string& name);

enum class StreamMode { Any, Publish, Read };

// What an SRT stream id asks for: a stream, how, and with which access key
// (empty: none given).
struct StreamId {
    std::string name;
    StreamMode mode = StreamMode::Any;
    std::string key;
};

// An SRT stream id: "" (the default stream), "NAME", "publish:NAME[:KEY]",
// "read:NAME[:KEY]", or the access-control form "#!::r=NAME,m=publish,s=KEY"
// (m=request reads; s is the key; other keys are left for others to read).
// False when the name is not a valid one or the form is not known.
bool parseStreamId(const std::string& id, StreamId& out);

// `id` with `key` added in its form ("read:NAME:KEY", "#!::...,s=KEY");
// `id` as it is when `key` is empty or it has a key already.
std::string streamIdWithKey(const std::string& id, const std::string& key);

// The stream id for a log line: its form and name as given, any key left
// out (shown as "KEY" when one was there), cut short and escaped.
std::string streamIdForLog(const std::string& id);

// The stream of an HTTP path "/NAME.ts"; false when the path names none.
bool streamOfPath(const std::string& path, std::string& name);

} // namespace LiveRelay
