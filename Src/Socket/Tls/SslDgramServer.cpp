/*
 * Gives the DTLS server contexts of the process one set of ticket keys, one cookie secret and one
 * session cache. The random material is made under g_keys_lock and published through atomic flags;
 * the install functions then hang callbacks on a context, which OpenSSL calls during handshakes.
 * dtlsInstallTicketKeys needs an earlier successful dtlsMakeTicketKeys, while dtlsInstallCookies
 * makes its secret itself if there is none yet.
 */
#include "Socket/Tls/SslDgramServer.h"

#include "Socket/Tls/CSessionCache.h"
#include "Socket/Tls/SslDgramBio.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <netinet/in.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>

namespace Darazad {
namespace Quorix {

namespace {

// Lock order: g_keys_lock alone; it guards only the making of the keys,
// which are read without it once g_keys_made is set.
std::mutex g_keys_lock;
std::atomic<bool> g_keys_made{false};
// The name travels openly in each ticket and only tells whether these keys sealed it; hmac and aes
// stay secret. All three are written before g_keys_made turns true and not after, so the callbacks
// need no lock.
struct TicketKeys {
    unsigned char name[16];
    unsigned char hmac[16];
    unsigned char aes[16];
} g_keys;

unsigned char g_cookie_secret[32];
std::atomic<bool> g_cookie_ready{false};

// Created at load, like the client caches, so it outlives the exit handler
// that empties it.
CSessionCache g_server_cache;

// OpenSSL 3's ticket-key callback: `enc` 1 seals a new ticket, 0 opens one.
// 1: go on; 0: the ticket is not ours (full handshake); -1: failure.
int ticket_key_cb(SSL*, unsigned char key_name[16], unsigned char* iv, EVP_CIPHER_CTX* cctx, EVP_MAC_CTX* hctx,
                  int enc) {
    char digest[] = "SHA256";
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_octet_string(OSSL_MAC_PARAM_KEY, g_keys.hmac, sizeof g_keys.hmac),
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_end(),
    };
    const int iv_len = EVP_CIPHER_get_iv_length(EVP_aes_128_cbc());
    if (enc == 1) {
        // Each ticket gets a fresh random IV, 16 bytes for AES-128-CBC, which comes back with the
        // ticket for opening.
        if (RAND_bytes(iv, iv_len) != 1)
            return -1;
        memcpy(key_name, g_keys.name, sizeof g_keys.name);
        if (EVP_EncryptInit_ex(cctx, EVP_aes_128_cbc(), nullptr, g_keys.aes, iv) != 1 ||
            EVP_MAC_CTX_set_params(hctx, params) != 1)
            return -1;
        return 1;
    }
    // Tickets sealed before a restart end here, since the new process has made another name.
    if (CRYPTO_memcmp(key_name, g_keys.name, sizeof g_keys.name) != 0)
        return 0;
    if (EVP_MAC_CTX_set_params(hctx, params) != 1 ||
        EVP_DecryptInit_ex(cctx, EVP_aes_128_cbc(), nullptr, g_keys.aes, iv) != 1)
        return -1;
    return 1;
}

// The HMAC of the peer's family, port and address.
bool cookie_of(SSL* ssl, unsigned char* out, unsigned int* out_len) {
    sockaddr_storage peer{};
    socklen_t len = 0;
    if (!g_cookie_ready.load() || !sslDgramBioPeer(SSL_get_rbio(ssl), peer, len))
        return false;
    // Room for the longer case: 2 bytes of family, 2 of port and 16 of address make 20 for IPv6,
    // while IPv4 fills 8. Only the n bytes filled go into the HMAC.
    unsigned char data[2 + 2 + 16];
    size_t n = 0;
    data[n++] = static_cast<unsigned char>(peer.ss_family >> 8);
    data[n++] = static_cast<unsigned char>(peer.ss_family);
    if (peer.ss_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(&peer);
        memcpy(data + n, &in->sin_port, 2);
        memcpy(data + n + 2, &in->sin_addr, 4);
        n += 6;
    } else if (peer.ss_family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&peer);
        memcpy(data + n, &in6->sin6_port, 2);
        memcpy(data + n + 2, &in6->sin6_addr, 16);
        n += 18;
    } else {
        return false;
    }
    size_t made = 0;
    if (EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, g_cookie_secret, sizeof g_cookie_secret, data, n, out,
                  DTLS1_COOKIE_LENGTH, &made) == nullptr)
        return false;
    *out_len = static_cast<unsigned int>(made);
    return true;
}

int cookie_generate_cb(SSL* ssl, unsigned char* cookie, unsigned int* len) {
    return cookie_of(ssl, cookie, len) ? 1 : 0;
}

// No cookie is stored: it is computed again from the peer of the datagram just read. The length
// test comes first, so the constant-time compare never reads past the bytes made.
int cookie_verify_cb(SSL* ssl, const unsigned char* cookie, unsigned int len) {
    unsigned char expected[DTLS1_COOKIE_LENGTH];
    unsigned int expected_len = 0;
    if (!cookie_of(ssl, expected, &expected_len))
        return 0;
    return expected_len == len && CRYPTO_memcmp(expected, cookie, len) == 0 ? 1 : 0;
}

// Two digits for each byte, high half first: 0x0a 0xff becomes "0aff". Saving, lookup and removal
// must share this form, or a stored session is not found.
std::string id_key(const unsigned char* id, unsigned int len) {
    static const char digits[] = "0123456789abcdef";
    std::string key;
    key.reserve(len * 2);
    for (unsigned int i = 0; i < len; ++i) {
        key += digits[id[i] >> 4];
        key += digits[id[i] & 15];
    }
    return key;
}

std::string session_key(const SSL_SESSION* session) {
    unsigned int len = 0;
    const unsigned char* id = SSL_SESSION_get_id(session, &len);
    return id_key(id, len);
}

int new_session_cb(SSL*, SSL_SESSION* session) {
    dtlsServerCache().SaveSession(session, session_key(session).c_str());
    return 0; // the cache took its own reference
}

SSL_SESSION* get_session_cb(SSL*, const unsigned char* id, int len, int* copy) {
    *copy = 0; // the reference from the cache goes to OpenSSL
    return dtlsServerCache().GetSession(id_key(id, static_cast<unsigned int>(len)).c_str());
}

void remove_session_cb(SSL_CTX*, SSL_SESSION* session) {
    dtlsServerCache().RemoveSession(session_key(session).c_str());
}

} // namespace

bool dtlsMakeTicketKeys() {
    std::lock_guard<std::mutex> guard(g_keys_lock);
    if (g_keys_made.load())
        return true;
    // On failure the flag stays false, so a later call draws all three again and no callback uses
    // half-made keys.
    if (RAND_bytes(g_keys.name, sizeof g_keys.name) != 1 || RAND_bytes(g_keys.hmac, sizeof g_keys.hmac) != 1 ||
        RAND_bytes(g_keys.aes, sizeof g_keys.aes) != 1)
        return false;
    // A failure here does not fail the ticket keys; dtlsInstallCookies tries again. An existing
    // secret is kept, or cookies already sent would no longer verify.
    if (!g_cookie_ready.load())
        g_cookie_ready.store(RAND_bytes(g_cookie_secret, sizeof g_cookie_secret) == 1);
    g_keys_made.store(true);
    return true;
}

bool dtlsTicketKeysMade() { return g_keys_made.load(); }

bool dtlsInstallTicketKeys(SSL_CTX* ctx) {
    return g_keys_made.load() && SSL_CTX_set_tlsext_ticket_key_evp_cb(ctx, ticket_key_cb) == 1;
}

bool dtlsInstallCookies(SSL_CTX* ctx) {
    {
        // The secret comes with the ticket keys; made here when start-up did
        // not make them.
        std::lock_guard<std::mutex> guard(g_keys_lock);
        if (!g_cookie_ready.load())
            g_cookie_ready.store(RAND_bytes(g_cookie_secret, sizeof g_cookie_secret) == 1);
        if (!g_cookie_ready.load())
            return false;
    }
    SSL_CTX_set_cookie_generate_cb(ctx, cookie_generate_cb);
    SSL_CTX_set_cookie_verify_cb(ctx, cookie_verify_cb);
    // This option makes the server demand a cookie; it is set last, when the secret exists and
    // both callbacks are in place.
    SSL_CTX_set_options(ctx, SSL_OP_COOKIE_EXCHANGE);
    return true;
}

// Sets callbacks only and leaves the context's cache mode as it is; OpenSSL reports new sessions
// only while that mode includes server sessions.
void dtlsInstallServerCache(SSL_CTX* ctx) {
    SSL_CTX_sess_set_new_cb(ctx, new_session_cb);
    SSL_CTX_sess_set_get_cb(ctx, get_session_cb);
    SSL_CTX_sess_set_remove_cb(ctx, remove_session_cb);
}

CSessionCache& dtlsServerCache() { return g_server_cache; }

} // namespace Quorix
} // namespace Darazad
