#pragma once

#include <Darazad/Ostra/Mutex.h>

#include <openssl/ssl.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

namespace Darazad {
namespace Quorix {

// TLS sessions kept between connections under a text key, so that a later
// handshake can resume them. The cache holds one OpenSSL reference on every
// stored session. Expired sessions (older than the lifetime OpenSSL gave
// them) are dropped whenever the cache is used; beyond `capacity` entries
// the oldest stored one is dropped. Every operation holds the cache's lock.
class CSessionCache {
public:
    static constexpr size_t kDefaultCapacity = 1024;

    explicit CSessionCache(size_t capacity = kDefaultCapacity);
    ~CSessionCache();
    CSessionCache(const CSessionCache&) = delete;
    CSessionCache& operator=(const CSessionCache&) = delete;

    // The session under `key` with one extra reference for the caller, or null.
    SSL_SESSION* GetSession(const char* key);
    // Stores `session` under `key` with a reference of its own; a different
    // session held under the key is released.
    void SaveSession(SSL_SESSION* session, const char* key);
    void RemoveSession(const char* key);
    // 1, 2, 3, ...; never 0.
    unsigned int NewIndex();
    // Releases every stored session.
    void Clear();
    size_t Size();

private:
    struct Entry {
        SSL_SESSION* session;
        uint64_t stored; // order of storing, for the capacity rule
    };
    using Map = std::map<std::string, Entry>;

    void clearExpired();
    void evict_oldest();
    static void release(Map::iterator it, Map& map);

    Ostra::CMutex m_lock;
    Map m_entries;
    size_t m_capacity;
    uint64_t m_stored = 0;
    unsigned int m_next_index = 1;
};

} // namespace Quorix
} // namespace Darazad
