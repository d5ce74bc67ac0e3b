/*
 * Keeps an owned copy of a key password, wipes it before its memory is released, and hands it to
 * OpenSSL through a static callback.
 */
#include "Socket/Tls/SslPassword.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>
#include <new>

namespace Darazad {
namespace Quorix {

int SslPassword::Set(const void* data, size_t len) {
    Clear();
    if (data == nullptr || len == 0)
        return 0;
    m_data = new (std::nothrow) unsigned char[len];
    if (m_data == nullptr)
        return -1;
    std::memcpy(m_data, data, len);
    m_len = len;
    return 0;
}

void SslPassword::Clear() {
    if (m_data != nullptr) {
        // The wipe needs the full length, so m_len is reset only afterwards.
        OPENSSL_cleanse(m_data, m_len);
        delete[] m_data;
    }
    m_data = nullptr;
    m_len = 0;
}

int SslPassword::Callback(char* buf, int size, int, void* user) {
    const SslPassword* p = static_cast<const SslPassword*>(user);
    if (p == nullptr || p->m_len == 0 || size <= 0)
        return -1;
    const size_t n = std::min(static_cast<size_t>(size), p->m_len);
    std::memcpy(buf, p->m_data, n);
    // OpenSSL takes the returned count as the length, so no terminating zero is written.
    return static_cast<int>(n);
}

} // namespace Quorix
} // namespace Darazad
