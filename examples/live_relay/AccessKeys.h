#pragma once

#include "StreamName.h"

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace LiveRelay {

// The keys of one key file: a key per line, "KEY [NAME]", where NAME limits
// the key to that stream; blank lines and lines starting with '#' are left
// out. Keys are 1 to 256 characters of A-Z a-z 0-9 and - . _ ~ + / = (so
// that they go into SRT stream ids and URLs as they are). Only a digest of
// each key is kept, and a key is looked up in time that does not depend on
// how much of it matches any key held.
class KeyTable {
public:
    enum class Match { None, ThisStream, OtherStream };

    // Reads `path`; false, with the reason (the line's number, never its
    // text) in `error`, when it cannot be read or a line is no "KEY [NAME]".
    bool load(const std::string& path, std::string& error);
    // Adds one key (for `stream`, or every stream when empty).
    void add(const std::string& key, const std::string& stream);
    // Whether `key` opens `stream`, opens another stream only, or none.
    Match match(const std::string& key, const std::string& stream) const;
    size_t size() const { return m_entries.size(); }

private:
    using Digest = std::array<uint8_t, 32>;
    struct Entry {
        Digest digest;
        std::string stream; // empty: every stream
    };
    static Digest digestOf(const std::string& key);

    std::vector<Entry> m_entries;
};

// Whether a key is acceptable in a key file.
bool validAccessKey(const std::string& key);

// The outcome of a look at a stream's access: 0 granted, else the HTTP
// status to refuse with (400 a malformed stream id, 401 no key or a wrong
// one, 405 the wrong mode for the port), and why, for the log.
struct AccessVerdict {
    int status = 0;
    const char* why = "";
    bool granted() const { return status == 0; }
};

// Looks at `key` for `stream`; `keys` null: no key is needed.
AccessVerdict checkKey(const KeyTable* keys, const std::string& stream, const std::string& key);

// An SRT caller's stream id at the publisher port (`side` Publish) or the
// viewer port (`side` Read): the stream it names in `id`, and the verdict.
// One decision for both the handshake and an accepted connection.
AccessVerdict admitSrt(const std::string& streamId, StreamMode side, const KeyTable* keys, StreamId& id);

// SRT's reject reason for a refused verdict (SRT's predefined codes are
// 1000 plus the HTTP status).
inline int srtRejectReason(const AccessVerdict& v) { return 1000 + v.status; }

// The publish and read key tables of the relay, each null when its file is
// not given (no key needed). Reloaded on SIGHUP; a table taken stays valid
// while it is held.
class AccessKeys {
public:
    AccessKeys(std::string publishFile, std::string readFile);

    // (Re)reads both files; on failure the tables held stay as they were
    // and `error` says why.
    bool load(std::string& error);
    std::shared_ptr<const KeyTable> publish() const;
    std::shared_ptr<const KeyTable> read() const;
    bool readKeysNeeded() const { return !m_readFile.empty(); }

private:
    const std::string m_publishFile, m_readFile;
    mutable std::mutex m_lock;
    std::shared_ptr<const KeyTable> m_publish, m_read;
};

} // namespace LiveRelay
