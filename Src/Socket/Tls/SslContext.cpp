/*
 * Builds the OpenSSL objects behind a TLS stream: a context, its certificate and key, its
 * key-exchange groups, and a session bound to a socket. A caller makes the context with
 * sslNewContext, installs the password callback before an encrypted key file is read, loads a
 * certificate from a CSslX509 object or from PEM files, and then makes sessions from the context.
 * The certificate loaders return 0 or -1 and log a failure; the context stays the caller's to free
 * in either case.
 */
#include "Socket/Tls/SslContext.h"

#include "Socket/Tls/SslError.h"
#include "Socket/Tls/SslSocketBio.h"
#include "Socket/Tls/SslX509Data.h"

#include <Darazad/Ostra/Log.h>

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <cerrno>
#include <cstring>

namespace Darazad {
namespace Quorix {

using Ostra::LOG_WARN;

namespace {

// The 2048-bit sample group published with OpenSSL (its 2048-bit
// parameter file), generator 2.
const unsigned char kDh2048Prime[256] = {
    0xf6, 0x42, 0x57, 0xb7, 0x08, 0x7f, 0x08, 0x17, 0x72, 0xa2, 0xba, 0xd6, 0xa9, 0x42, 0xf3, 0x05, 0xe8, 0xf9, 0x53,
    0x11, 0x39, 0x4f, 0xb6, 0xf1, 0x6e, 0xb9, 0x4b, 0x38, 0x20, 0xda, 0x01, 0xa7, 0x56, 0xa3, 0x14, 0xe9, 0x8f, 0x40,
    0x55, 0xf3, 0xd0, 0x07, 0xc6, 0xcb, 0x43, 0xa9, 0x94, 0xad, 0xf7, 0x4c, 0x64, 0x86, 0x49, 0xf8, 0x0c, 0x83, 0xbd,
    0x65, 0xe9, 0x17, 0xd4, 0xa1, 0xd3, 0x50, 0xf8, 0xf5, 0x59, 0x5f, 0xdc, 0x76, 0x52, 0x4f, 0x3d, 0x3d, 0x8d, 0xdb,
    0xce, 0x99, 0xe1, 0x57, 0x92, 0x59, 0xcd, 0xfd, 0xb8, 0xae, 0x74, 0x4f, 0xc5, 0xfc, 0x76, 0xbc, 0x83, 0xc5, 0x47,
    0x30, 0x61, 0xce, 0x7c, 0xc9, 0x66, 0xff, 0x15, 0xf9, 0xbb, 0xfd, 0x91, 0x5e, 0xc7, 0x01, 0xaa, 0xd3, 0x5b, 0x9e,
    0x8d, 0xa0, 0xa5, 0x72, 0x3a, 0xd4, 0x1a, 0xf0, 0xbf, 0x46, 0x00, 0x58, 0x2b, 0xe5, 0xf4, 0x88, 0xfd, 0x58, 0x4e,
    0x49, 0xdb, 0xcd, 0x20, 0xb4, 0x9d, 0xe4, 0x91, 0x07, 0x36, 0x6b, 0x33, 0x6c, 0x38, 0x0d, 0x45, 0x1d, 0x0f, 0x7c,
    0x88, 0xb3, 0x1c, 0x7c, 0x5b, 0x2d, 0x8e, 0xf6, 0xf3, 0xc9, 0x23, 0xc0, 0x43, 0xf0, 0xa5, 0x5b, 0x18, 0x8d, 0x8e,
    0xbb, 0x55, 0x8c, 0xb8, 0x5d, 0x38, 0xd3, 0x34, 0xfd, 0x7c, 0x17, 0x57, 0x43, 0xa3, 0x1d, 0x18, 0x6c, 0xde, 0x33,
    0x21, 0x2c, 0xb5, 0x2a, 0xff, 0x3c, 0xe1, 0xb1, 0x29, 0x40, 0x18, 0x11, 0x8d, 0x7c, 0x84, 0xa7, 0x0a, 0x72, 0xd6,
    0x86, 0xc4, 0x03, 0x19, 0xc8, 0x07, 0x29, 0x7a, 0xca, 0x95, 0x0c, 0xd9, 0x96, 0x9f, 0xab, 0xd0, 0x0a, 0x50, 0x9b,
    0x02, 0x46, 0xd3, 0x08, 0x3d, 0x66, 0xa4, 0x5d, 0x41, 0x9f, 0x9c, 0x7c, 0xbd, 0x89, 0x4b, 0x22, 0x19, 0x26, 0xba,
    0xab, 0xa2, 0x5e, 0xc3, 0x55, 0xe9, 0x32, 0x0b, 0x3b,
};

// OpenSSL's default groups (curves first, then the finite-field groups of
// TLS 1.3), so that naming P-256 does not narrow what may be negotiated.
const char* const kGroups = "X25519:P-256:X448:P-521:P-384:ffdhe2048:ffdhe3072:ffdhe4096:ffdhe6144:ffdhe8192";

// The fixed group as a key-exchange parameter key; null on failure.
EVP_PKEY* dh2048() {
    BIGNUM* p = BN_bin2bn(kDh2048Prime, sizeof kDh2048Prime, nullptr);
    BIGNUM* g = BN_new();
    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    OSSL_PARAM* params = nullptr;
    EVP_PKEY_CTX* pctx = nullptr;
    EVP_PKEY* pkey = nullptr;
    // The builder keeps pointers to p and g until OSSL_PARAM_BLD_to_param copies them, so both
    // numbers must outlive that call. The first step that fails skips the rest and leaves pkey
    // null.
    if (p != nullptr && g != nullptr && bld != nullptr && BN_set_word(g, 2) == 1 &&
        OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_FFC_P, p) == 1 &&
        OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_FFC_G, g) == 1 &&
        (params = OSSL_PARAM_BLD_to_param(bld)) != nullptr &&
        (pctx = EVP_PKEY_CTX_new_from_name(nullptr, "DH", nullptr)) != nullptr && EVP_PKEY_fromdata_init(pctx) == 1)
        EVP_PKEY_fromdata(pctx, &pkey, EVP_PKEY_KEY_PARAMETERS, params);
    EVP_PKEY_CTX_free(pctx);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(bld);
    BN_free(g);
    BN_free(p);
    return pkey;
}

void log_object_failure(const void* self, const char* method, bool client, const char* call) {
    // Taken before sslErrorText and the logger run, since either may change errno.
    const int err = errno;
    const std::string text = sslErrorText();
    if (client)
        OSTRA_LOG(LOG_WARN, "this:%p %s : %s failed, errno:%d, %s, %s\n", self, method, call, err, strerror(err),
                  text.c_str());
    else
        OSTRA_LOG(LOG_WARN, "this:%p %s : %s failed, error: %s\n", self, method, call, text.c_str());
}

} // namespace

SSL_CTX* sslNewContext(const SSL_METHOD* method, const void* self, const char* method_name) {
    // Empties the queue first, so that entries of earlier calls do not end up in this call's
    // failure report.
    ERR_clear_error();
    SSL_CTX* ctx = SSL_CTX_new(method);
    if (ctx == nullptr) {
        const int err = errno;
        OSTRA_LOG(Ostra::LOG_ERROR, "this:%p %s : SSL_CTX_new failed, errno:%d, %s, %s\n", self, method_name, err,
                  strerror(err), sslErrorText().c_str());
    }
    return ctx;
}

SSL* sslNewSession(SSL_CTX* ctx, int fd) {
    SSL* ssl = SSL_new(ctx);
    // A failed SSL_new also leaves bio null, so the one test below covers both failures; SSL_free
    // accepts null.
    BIO* bio = ssl != nullptr ? sslSocketBio(fd) : nullptr;
    if (bio == nullptr) {
        SSL_free(ssl);
        return nullptr;
    }
    // Passing the same BIO for reading and writing uses up one reference, so no extra one is
    // taken.
    SSL_set_bio(ssl, bio, bio); // the session owns the BIO
    return ssl;
}

bool sslPemFilesOf(const SslSettings& s, std::string& cert, std::string& key, const void* self, const char* method) {
    if (sslPemPaths(s.pem_dir, cert, key))
        return true;
    OSTRA_LOG(LOG_WARN, "this:%p %s : pem directory too long for its file paths (%u characters), refused\n", self,
              method, static_cast<unsigned int>(s.pem_dir.size()));
    return false;
}

// Returns 0 also when there is no object or it is not to be presented; the presented flag tells
// these cases from a certificate really installed. The two flag bits act independently: trusted
// CAs are added even when nothing is presented.
int sslUseCertObject(SSL_CTX* ctx, SslSettings& s, const void* self, const char* method, bool client, bool& presented) {
    presented = false;
    if (s.cert == nullptr)
        return 0;
    SSslX509Data& x = SslX509Access::data(*s.cert);
    if (s.cert_flags & SSL_CERT_VERIFY_PEER) {
        // The store takes its own reference to each CA, so the object's trusted stack stays
        // intact.
        X509_STORE* store = SSL_CTX_get_cert_store(ctx);
        for (int i = 0; i < sk_X509_num(x.trusted); ++i)
            X509_STORE_add_cert(store, sk_X509_value(x.trusted, i));
        ERR_clear_error(); // a CA already in the store is not a failure
    }
    if (!(s.cert_flags & SSL_CERT_PRESENT))
        return 0;
    // This sets the context's current certificate, and SSL_CTX_add1_chain_cert below adds to that
    // one, so the chain has to come last. An object without a certificate fails at this call.
    if (SSL_CTX_use_certificate(ctx, x.cert) != 1) {
        log_object_failure(self, method, client, "SSL_CTX_use_certificate");
        return -1;
    }
    if (SSL_CTX_use_PrivateKey(ctx, x.key) != 1) {
        log_object_failure(self, method, client, "SSL_CTX_use_PrivateKey");
        return -1;
    }
    if (SSL_CTX_check_private_key(ctx) != 1) {
        log_object_failure(self, method, client, "SSL_CTX_check_private_key");
        return -1;
    }
    // add1 takes its own reference: the object keeps its chain.
    for (int i = 0; i < sk_X509_num(x.chain); ++i)
        SSL_CTX_add1_chain_cert(ctx, sk_X509_value(x.chain, i));
    presented = true;
    return 0;
}

int sslUsePemFiles(SSL_CTX* ctx, const std::string& cert, const std::string& key, const void* self,
                   const char* method) {
    if (SSL_CTX_use_certificate_chain_file(ctx, cert.c_str()) != 1) {
        OSTRA_LOG(LOG_WARN, "this:%p %s : SSL_CTX_use_certificate_chain_file failed, error: %s\n", self, method,
                  sslErrorText().c_str());
        return -1;
    }
    // An encrypted key makes OpenSSL call the context's password callback, so sslInstallPassword
    // has to run before this.
    if (SSL_CTX_use_PrivateKey_file(ctx, key.c_str(), SSL_FILETYPE_PEM) != 1) {
        OSTRA_LOG(LOG_WARN, "this:%p %s : SSL_CTX_use_PrivateKey_file failed, error: %s\n", self, method,
                  sslErrorText().c_str());
        return -1;
    }
    if (SSL_CTX_check_private_key(ctx) != 1) {
        OSTRA_LOG(LOG_WARN, "this:%p %s : SSL_CTX_check_private_key failed, error: %s\n", self, method,
                  sslErrorText().c_str());
        return -1;
    }
    return 0;
}

void sslInstallPassword(SSL_CTX* ctx, SslSettings& s) {
    SSL_CTX_set_default_passwd_cb(ctx, SslPassword::Callback);
    // The context keeps the address, not a copy, so s must stay in place as long as the context
    // may read a key.
    SSL_CTX_set_default_passwd_cb_userdata(ctx, &s.password);
}

void sslSetWriteMode(SSL_CTX* ctx) {
    // With partial writes SSL_write may return after one record, for instance 16384 of 40000
    // bytes. The moving buffer mode lets a blocked write be repeated from another address, as
    // CSslStream::send_retry does with its gathered copy.
    SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
}

// The finite-field group is optional: if it cannot be built or set, the function goes on, and its
// result reports the groups list alone.
bool sslServerKeyExchange(SSL_CTX* ctx) {
    // The context takes the key on success (set0).
    if (EVP_PKEY* dh = dh2048()) {
        if (SSL_CTX_set0_tmp_dh_pkey(ctx, dh) != 1)
            EVP_PKEY_free(dh);
    }
    const bool ok = SSL_CTX_set1_groups_list(ctx, kGroups) == 1;
    ERR_clear_error();
    return ok;
}

} // namespace Quorix
} // namespace Darazad
