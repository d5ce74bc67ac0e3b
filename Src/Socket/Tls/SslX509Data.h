#pragma once

#include <Quorix/CSslX509.h>

#include <openssl/ssl.h>
#include <openssl/x509.h>

namespace Darazad {
namespace Quorix {

// The private record of a CSslX509.
struct SSslX509Data {
    X509* cert = nullptr;
    EVP_PKEY* key = nullptr;
    STACK_OF(X509) * chain = nullptr;   // sent as extra chain certificates
    STACK_OF(X509) * trusted = nullptr; // added to the trust store for peer verification
};

// What the TLS endpoints read of a certificate object.
struct SslX509Access {
    static SSslX509Data& data(CSslX509& x) { return *x.m_data; }
    // Replaces the own certificate (the object takes `cert`'s reference).
    static void setCert(CSslX509& x, X509* cert);
};

} // namespace Quorix
} // namespace Darazad
