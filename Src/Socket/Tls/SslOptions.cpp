/*
 * Keeps one endpoint's TLS settings as private copies, so a caller may free its text once a setter
 * returns. An allocation failure while copying text becomes -1 instead of an exception. The
 * certificate flags also record ownership, so the flags and the pointer must change together.
 */
#include "Socket/Tls/SslOptions.h"

#include <Quorix/CSslX509.h>

#include <cstring>
#include <new>

namespace Darazad {
namespace Quorix {

const char* const kSslDefaultCipherList = "ALL:!EXPORT:!LOW:!aNULL:!eNULL:!SSLv2:!DES:!RC4:!3DES";

namespace {

constexpr size_t kMaxPemPath = 127;

// A copy of `len` bytes, or of the terminated text; false when it cannot
// be made.
bool copy_text(std::string& out, const void* value, int len, bool counted) {
    try {
        if (value == nullptr)
            out.clear();
        else if (counted)
            out.assign(static_cast<const char*>(value), len > 0 ? static_cast<size_t>(len) : 0);
        else
            out.assign(static_cast<const char*>(value));
        return true;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

} // namespace

SslSettings::~SslSettings() {
    if (cert_flags != 0)
        delete cert;
}

void SslSettings::TakeCert(int flags, CSslX509* x) {
    if (cert != nullptr && cert != x && cert_flags != 0)
        delete cert;
    // The flags change only after the delete above, because the old flags decide whether the old
    // object was owned.
    cert_flags = flags;
    cert = x;
}

int SslSettings::SetCipherList(int type, const void* value, int len, bool counted) {
    cipher_mode = type;
    // Any type but 1 leaves the stored text alone, since CipherList() reads it only in mode 1.
    if (type != 1)
        return 0;
    return copy_text(cipher_list, value, len, counted) ? 0 : -1;
}

int SslSettings::SetPassword(const void* value, int len, bool counted) {
    if (value == nullptr)
        return password.Set(nullptr, 0);
    const size_t n = counted ? (len > 0 ? static_cast<size_t>(len) : 0) : std::strlen(static_cast<const char*>(value));
    return password.Set(value, n);
}

int SslSettings::SetServerName(const void* value) { return copy_text(server_name, value, 0, false) ? 0 : -1; }

int SslSettings::SetPemDir(const char* dir) {
    if (!copy_text(pem_dir, dir, 0, false))
        return -1;
    has_pem_dir = dir != nullptr;
    return 0;
}

bool sslPemPaths(const std::string& dir, std::string& cert, std::string& key) {
    cert = dir + "/cacert.pem";
    key = dir + "/privkey.pem";
    // The key suffix is the longer one, 12 characters against 11, so a 115-character directory
    // passes (127) and one of 116 is refused.
    return cert.size() <= kMaxPemPath && key.size() <= kMaxPemPath;
}

} // namespace Quorix
} // namespace Darazad
