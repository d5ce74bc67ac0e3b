/*
 * Keeps a mutex-guarded map from text keys to OpenSSL sessions. Lookup, storing and removal first
 * sweep out expired entries under the same lock, so what they then find is still within its
 * lifetime. An entry leaves the map only through release, which pairs the erase with giving back
 * the cache's reference. A session handed out earlier therefore outlives its entry.
 */
#include "Socket/Tls/CSessionCache.h"

#include <ctime>

namespace Darazad {
namespace Quorix {

CSessionCache::CSessionCache(size_t capacity) : m_capacity(capacity > 0 ? capacity : 1) {}

CSessionCache::~CSessionCache() { Clear(); }

SSL_SESSION* CSessionCache::GetSession(const char* key) {
    if (key == nullptr)
        return nullptr;
    Ostra::CGuard g(m_lock);
    clearExpired();
    auto it = m_entries.find(key);
    if (it == m_entries.end())
        return nullptr;
    // Taken while the lock is still held, so another thread cannot release the entry's last
    // reference before the caller has its own.
    SSL_SESSION_up_ref(it->second.session);
    return it->second.session;
}

void CSessionCache::SaveSession(SSL_SESSION* session, const char* key) {
    if (session == nullptr || key == nullptr)
        return;
    Ostra::CGuard g(m_lock);
    clearExpired();
    auto it = m_entries.find(key);
    if (it != m_entries.end()) {
        // Storing the same session again takes no second reference and leaves its place in the
        // eviction order unchanged.
        if (it->second.session == session)
            return;
        // emplace would leave an existing key untouched, so the old entry has to go first.
        release(it, m_entries);
    }
    SSL_SESSION_up_ref(session);
    m_entries.emplace(key, Entry{session, ++m_stored});
    // The new entry has the highest number and the capacity is at least 1, so it is never the one
    // evicted here.
    if (m_entries.size() > m_capacity)
        evict_oldest();
}

void CSessionCache::RemoveSession(const char* key) {
    if (key == nullptr)
        return;
    Ostra::CGuard g(m_lock);
    clearExpired();
    auto it = m_entries.find(key);
    if (it != m_entries.end())
        release(it, m_entries);
}

unsigned int CSessionCache::NewIndex() {
    Ostra::CGuard g(m_lock);
    // The unsigned counter wraps to 0 after its largest value; 0 is skipped and numbering restarts
    // at 1.
    if (m_next_index == 0)
        m_next_index = 1;
    return m_next_index++;
}

void CSessionCache::Clear() {
    Ostra::CGuard g(m_lock);
    while (!m_entries.empty())
        release(m_entries.begin(), m_entries);
}

size_t CSessionCache::Size() {
    Ostra::CGuard g(m_lock);
    return m_entries.size();
}

// Called with the lock held.
void CSessionCache::clearExpired() {
    const long long now = static_cast<long long>(std::time(nullptr));
    for (auto it = m_entries.begin(); it != m_entries.end();) {
        SSL_SESSION* s = it->second.session;
        const long long age = now - static_cast<long long>(SSL_SESSION_get_time(s));
        // Taken before a possible release, which invalidates the iterator of the erased entry
        // only.
        auto next = std::next(it);
        // With a lifetime of 300 seconds, a session aged 300 stays and one aged 301 goes.
        if (static_cast<long long>(SSL_SESSION_get_timeout(s)) < age)
            release(it, m_entries);
        it = next;
    }
}

// Called with the lock held; a linear walk, as the cache is meant for a
// modest number of peers.
void CSessionCache::evict_oldest() {
    auto oldest = m_entries.begin();
    for (auto it = m_entries.begin(); it != m_entries.end(); ++it)
        if (it->second.stored < oldest->second.stored)
            oldest = it;
    release(oldest, m_entries);
}

void CSessionCache::release(Map::iterator it, Map& map) {
    SSL_SESSION_free(it->second.session);
    map.erase(it);
}

} // namespace Quorix
} // namespace Darazad
