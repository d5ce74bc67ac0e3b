#pragma once

#include "Socket/Tls/SslOptions.h"

#include <openssl/ssl.h>

#include <string>
#include <vector>

namespace Darazad {
namespace Quorix {

class CSessionCache;

// The private record of a CSslStream.
struct SSslStreamData {
    SSL* m_ssl = nullptr;
    SSL_CTX* m_ctx = nullptr;
    SslSettings settings;

    // Session reuse of the current connect.
    bool session_offered = false; // a cached session was offered
    bool session_saved = false;   // a session of this connect went into the cache
    bool index_drawn = false;     // the index of this connect was drawn
    CSessionCache* cache = nullptr;
    // The pair of client caches of the owning class.
    CSessionCache* cache_id = nullptr;
    CSessionCache* cache_ticket = nullptr;
    std::string key_base; // peer address and port; empty: by index or no reuse
    bool reuse = false;   // a key could be formed

    // A write that returned would-block must be repeated with at least the
    // same leading bytes (OpenSSL holds the encrypted record).
    unsigned int retry_len = 0;
    bool want_read = false; // the last would-block waits for readability
    std::vector<char> retry_buf;
};

// The stream's record reached from an SSL object (its application data).
SSslStreamData* sslStreamDataOf(SSL* ssl);

} // namespace Quorix
} // namespace Darazad
