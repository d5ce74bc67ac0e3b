#pragma once

#include "Socket/Tls/SslPassword.h"

#include <string>

namespace Darazad {
namespace Quorix {

class CSslX509;

// Session mode bits (option 0).
enum SslSessionMode : unsigned int {
    SSL_SESSION_BY_ID = 1,    // the session-id cache, else the ticket cache
    SSL_SESSION_TICKETS = 2,  // allow session tickets
    SSL_SESSION_BY_INDEX = 4, // key by session index, not by peer address
};

// Certificate flags (option 1).
enum SslCertFlags : int {
    SSL_CERT_VERIFY_PEER = 1, // verify the peer against the object's trusted CAs
    SSL_CERT_PRESENT = 2,     // present the object's certificate and key
};

// The built-in cipher list.
extern const char* const kSslDefaultCipherList;

// The TLS settings that one endpoint carries in its option table. The
// certificate object is owned while the certificate flags are not 0.
struct SslSettings {
    SslSettings() = default;
    ~SslSettings();
    SslSettings(const SslSettings&) = delete;
    SslSettings& operator=(const SslSettings&) = delete;

    std::string pem_dir;
    bool has_pem_dir = false;
    SslPassword password;
    unsigned int session_mode = 0;
    unsigned int session_index = 0;
    int cert_flags = 0;
    CSslX509* cert = nullptr;
    int cipher_mode = 0;
    std::string cipher_list;
    int timeout_type = 0;
    int timeout_ms = 5000;
    std::string server_name;
    int protocol_ban = 3;

    const char* CipherList() const { return cipher_mode == 1 ? cipher_list.c_str() : kSslDefaultCipherList; }
    // Option 1: takes `x` over; a different object held before is deleted.
    void TakeCert(int flags, CSslX509* x);
    // Option 3 and 5 and 6 texts: the copy of `len` bytes (counted) or of the
    // terminated text. -1 when no copy can be made.
    int SetCipherList(int type, const void* value, int len, bool counted);
    int SetPassword(const void* value, int len, bool counted);
    int SetServerName(const void* value);
    // SetPemPath of the endpoints: a private copy, -1 when it cannot be made.
    int SetPemDir(const char* dir);
};

// "%s/cacert.pem" and "%s/privkey.pem" of `dir`; false when either path
// would be longer than 127 characters (it is refused, never cut).
bool sslPemPaths(const std::string& dir, std::string& cert, std::string& key);

} // namespace Quorix
} // namespace Darazad
