#pragma once

#include <cstddef>

namespace Darazad {
namespace Quorix {

// A private-key password: an owned copy that is wiped (OPENSSL_cleanse)
// when replaced or freed, and never logged.
class SslPassword {
public:
    SslPassword() = default;
    ~SslPassword() { Clear(); }
    SslPassword(const SslPassword&) = delete;
    SslPassword& operator=(const SslPassword&) = delete;

    // Replaces the password with `len` bytes of `data`; -1 when no copy can
    // be made (the old one is wiped all the same).
    int Set(const void* data, size_t len);
    void Clear();
    bool Empty() const { return m_len == 0; }

    // OpenSSL's password callback (pem_password_cb), with `user` an
    // SslPassword or null. Always installed on the contexts and readers, so
    // that a key needing a password never prompts on a terminal: without a
    // password it answers -1 and the load fails.
    static int Callback(char* buf, int size, int rwflag, void* user);

private:
    unsigned char* m_data = nullptr;
    size_t m_len = 0;
};

} // namespace Quorix
} // namespace Darazad
