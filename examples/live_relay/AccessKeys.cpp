/*
 * Loads key files into tables of digests and decides whether a caller's key opens the stream it
 * names. A load builds complete new tables and then swaps the shared pointers under a lock, so a
 * check keeps working on the table it took while a reload runs. For SRT, admitSrt() parses the
 * stream id, compares its mode with the port's side and leaves the key to checkKey(), which turns
 * the result of KeyTable::match() into a verdict. A null table asks for no key, while an empty one
 * refuses every key.
 */
#include "AccessKeys.h"

#include <openssl/evp.h>

#include <fstream>
#include <sstream>

namespace LiveRelay {

namespace {

constexpr size_t kMaxKey = 256;

// Equal digests, comparing every byte whatever the first difference.
bool sameDigest(const std::array<uint8_t, 32>& a, const std::array<uint8_t, 32>& b) {
    uint8_t diff = 0;
    for (size_t i = 0; i < a.size(); ++i)
        diff = static_cast<uint8_t>(diff | (a[i] ^ b[i]));
    return diff == 0;
}

// An empty path succeeds with a null table, so only the return value tells failure. `into` changes
// only on success.
bool loadTable(const std::string& path, std::shared_ptr<const KeyTable>& into, std::string& error) {
    if (path.empty()) {
        into.reset();
        return true;
    }
    auto table = std::make_shared<KeyTable>();
    if (!table->load(path, error))
        return false;
    into = std::move(table);
    return true;
}

} // namespace

// Blanks and '#' are outside the set, so a valid key reads back from a file as one word and is not
// taken for a comment.
bool validAccessKey(const std::string& key) {
    if (key.empty() || key.size() > kMaxKey)
        return false;
    for (const char c : key) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                        c == '.' || c == '_' || c == '~' || c == '+' || c == '/' || c == '=';
        if (!ok)
            return false;
    }
    return true;
}

bool KeyTable::load(const std::string& path, std::string& error) {
    std::ifstream in(path);
    if (!in) {
        error = "cannot read the key file " + path;
        return false;
    }
    // Cleared only once the file is open: a failed open keeps the old entries, a bad line leaves
    // none.
    m_entries.clear();
    std::string line;
    for (int number = 1; std::getline(in, line); ++number) {
        std::istringstream words(line);
        std::string key, stream, more;
        // Skipped lines still count in `number`, so the error names the line as an editor shows
        // it.
        if (!(words >> key) || key[0] == '#')
            continue;
        words >> stream >> more;
        if (!validAccessKey(key) || (!stream.empty() && !validStreamName(stream)) || !more.empty()) {
            error = "line " + std::to_string(number) + " of the key file " + path +
                    " is no \"KEY [NAME]\" (a key of 1 to 256 of A-Z a-z 0-9 - . _ ~ + / =, a stream name)";
            m_entries.clear();
            return false;
        }
        add(key, stream);
    }
    return true;
}

// Duplicates are kept on purpose of lookup: with "k a" and "k b", key k opens both streams, since
// match() prefers ThisStream over OtherStream.
void KeyTable::add(const std::string& key, const std::string& stream) { m_entries.push_back({digestOf(key), stream}); }

KeyTable::Match KeyTable::match(const std::string& key, const std::string& stream) const {
    const Digest d = digestOf(key);
    bool here = false, elsewhere = false;
    // Every entry is compared: the time taken says nothing of where a match is.
    for (const Entry& e : m_entries) {
        const bool same = sameDigest(d, e.digest);
        const bool forThis = e.stream.empty() || e.stream == stream;
        here |= same && forThis;
        elsewhere |= same && !forThis;
    }
    return here ? Match::ThisStream : elsewhere ? Match::OtherStream : Match::None;
}

KeyTable::Digest KeyTable::digestOf(const std::string& key) {
    Digest d{};
    unsigned int len = 0;
    // SHA-256 fills exactly the 32 bytes of Digest, so keys of different lengths compare over the
    // same number of bytes.
    EVP_Digest(key.data(), key.size(), d.data(), &len, EVP_sha256(), nullptr);
    return d;
}

AccessVerdict checkKey(const KeyTable* keys, const std::string& stream, const std::string& key) {
    if (!keys)
        return {};
    if (key.empty())
        return {401, "no access key"};
    switch (keys->match(key, stream)) {
    case KeyTable::Match::ThisStream:
        return {};
    case KeyTable::Match::OtherStream:
        return {401, "an access key of another stream"};
    case KeyTable::Match::None:
        break;
    }
    return {401, "a wrong access key"};
}

AccessVerdict admitSrt(const std::string& streamId, StreamMode side, const KeyTable* keys, StreamId& id) {
    if (!parseStreamId(streamId, id))
        return {400, "a stream id that names no stream"};
    // Tested before the key, so a good key at the wrong port still gets 405. Mode Any passes on
    // either side.
    if (id.mode != StreamMode::Any && id.mode != side)
        return {405, side == StreamMode::Publish ? "a stream id that reads (read from the SRT client port)"
                                                 : "a stream id that publishes (publish to the SRT ingest)"};
    return checkKey(keys, id.name, id.key);
}

AccessKeys::AccessKeys(std::string publishFile, std::string readFile)
    : m_publishFile(std::move(publishFile)), m_readFile(std::move(readFile)) {}

bool AccessKeys::load(std::string& error) {
    // Both files are read into locals, outside the lock; if the second fails, the new first table
    // is dropped too and the held pair stays.
    std::shared_ptr<const KeyTable> publish, read;
    if (!loadTable(m_publishFile, publish, error) || !loadTable(m_readFile, read, error))
        return false;
    std::lock_guard<std::mutex> l(m_lock);
    m_publish = std::move(publish);
    m_read = std::move(read);
    return true;
}

std::shared_ptr<const KeyTable> AccessKeys::publish() const {
    std::lock_guard<std::mutex> l(m_lock);
    return m_publish;
}

std::shared_ptr<const KeyTable> AccessKeys::read() const {
    std::lock_guard<std::mutex> l(m_lock);
    return m_read;
}

} // namespace LiveRelay
