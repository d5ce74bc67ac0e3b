/*
 * Loads certificates, keys and revocation lists from files for CSslX509 and answers questions
 * about the certificate held. SetCert loads a certificate with its key and checks that they match,
 * SetCA and SetTrustCA append to the chain and trusted stacks, and the later calls work on what
 * these stored. The object owns what m_data holds until its destructor frees it. The file readers
 * clear OpenSSL's per-thread error queue after parsing, so that a failed parse cannot disturb a
 * later SSL_get_error.
 */
#include <Quorix/CSslX509.h>

#include "Socket/Tls/SslPassword.h"
#include "Socket/Tls/SslX509Data.h"
#include "Socket/Tls/TlsLibrary.h"

#include <Darazad/Ostra/Log.h>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace Darazad {
namespace Quorix {

using Ostra::LOG_INFO;
using Ostra::LOG_WARN;

namespace {

// A file-reading BIO on `file`, logged as `method`; null on failure.
BIO* open_file_bio(const void* self, const char* method, const char* file) {
    BIO* bio = BIO_new(BIO_s_file());
    if (bio == nullptr) {
        OSTRA_LOG(LOG_WARN, "this:%p %s Create BIO failed! errno:%d, %s\n", self, method, errno, strerror(errno));
        return nullptr;
    }
    if (file == nullptr || BIO_read_filename(bio, file) <= 0) {
        BIO_free(bio);
        return nullptr;
    }
    return bio;
}

X509* get_x509_from_file(const void* self, const char* method, const char* file) {
    BIO* bio = BIO_new(BIO_s_file());
    if (bio == nullptr) {
        OSTRA_LOG(LOG_WARN, "this:%p %s Create BIO failed ! errno:%d, %s\n", self, method, errno, strerror(errno));
        return nullptr;
    }
    X509* x = nullptr;
    if (file == nullptr || BIO_read_filename(bio, file) <= 0) {
        OSTRA_LOG(LOG_WARN, "this:%p %s Read the certificate file[%s]failed! errno:%d, %s\n", self, method,
                  file ? file : "(null)", errno, strerror(errno));
    } else if ((x = PEM_read_bio_X509(bio, nullptr, SslPassword::Callback, nullptr)) == nullptr) {
        OSTRA_LOG(LOG_WARN, "this:%p %s Get x509 from certificate file failed! errno:%d, %s\n", self, method, errno,
                  strerror(errno));
    }
    BIO_free(bio);
    ERR_clear_error();
    return x;
}

// The key of `file`; with `passwd` given it decrypts with those bytes, and
// without it the callback refuses, so an encrypted key never prompts.
EVP_PKEY* get_privkey_from_file(const void* self, const char* method, const char* file, unsigned char* passwd,
                                int len) {
    BIO* bio = BIO_new(BIO_s_file());
    if (bio == nullptr) {
        OSTRA_LOG(LOG_WARN, "this:%p %s Create BIO failed! errno:%d, %s\n", self, method, errno, strerror(errno));
        return nullptr;
    }
    // The two-argument SetCert passes null and 0 and so takes the branch without a password, as
    // does a length below 1.
    const bool with_password = passwd != nullptr && len >= 1;
    EVP_PKEY* key = nullptr;
    if (file == nullptr || BIO_read_filename(bio, file) <= 0) {
        if (with_password)
            OSTRA_LOG(LOG_WARN, "this:%p %s Read the privkey file failed! file[%s] errno:%d, %s\n", self, method,
                      file ? file : "(null)", errno, strerror(errno));
        else
            OSTRA_LOG(LOG_WARN, "this:%p %s Read the privkey file failed! errno:%d, %s\n", self, method, errno,
                      strerror(errno));
    } else {
        // Has to live until the read below has finished, because the callback is given its
        // address.
        SslPassword password;
        if (with_password && password.Set(passwd, static_cast<size_t>(len)) != 0) {
            BIO_free(bio);
            return nullptr;
        }
        key = PEM_read_bio_PrivateKey(bio, nullptr, SslPassword::Callback, with_password ? &password : nullptr);
        if (key == nullptr) {
            if (with_password)
                OSTRA_LOG(LOG_WARN,
                          "this:%p %s Get key from key file failed! file:%s, len:%d, passwd:%p, errno:%d, %s\n", self,
                          method, file, len, static_cast<void*>(passwd), errno, strerror(errno));
            else
                OSTRA_LOG(LOG_WARN, "this:%p %s Get key from key file failed! errno:%d, %s\n", self, method, errno,
                          strerror(errno));
        }
    }
    BIO_free(bio);
    ERR_clear_error();
    return key;
}

// Compares two names byte for byte in their DER form.
bool same_name(const X509_NAME* a, const X509_NAME* b) {
    return a != nullptr && b != nullptr && X509_NAME_cmp(a, b) == 0;
}

} // namespace

// Takes over the caller's reference and drops the former one first, so cert must not be the
// pointer already held unless it carries a reference of its own.
void SslX509Access::setCert(CSslX509& x, X509* cert) {
    X509_free(x.m_data->cert);
    x.m_data->cert = cert;
}

CSslX509::CSslX509() : m_data(new SSslX509Data) {
    tlsLibraryStart();
    m_data->chain = sk_X509_new_null();
    m_data->trusted = sk_X509_new_null();
}

CSslX509::~CSslX509() {
    sk_X509_pop_free(m_data->trusted, X509_free);
    sk_X509_pop_free(m_data->chain, X509_free);
    EVP_PKEY_free(m_data->key);
    X509_free(m_data->cert);
    delete m_data;
}

int CSslX509::SetCert(const char* certFile, const char* keyFile) { return SetCert(certFile, keyFile, nullptr, 0); }

// Returns 0, or -1 for the certificate, -2 for the key and -3 for a pair that does not match. The
// former certificate is freed before the new one is read, so a failed call does not bring it back.
// After -2 and -3 neither object is left.
int CSslX509::SetCert(const char* certFile, const char* keyFile, unsigned char* passwd, int len) {
    static const char* const kMethod = "Darazad::Quorix::CSslX509::SetCert";
    SSslX509Data& d = *m_data;
    X509_free(d.cert);
    d.cert = get_x509_from_file(this, kMethod, certFile);
    if (d.cert == nullptr)
        return -1;
    EVP_PKEY_free(d.key);
    d.key = get_privkey_from_file(this, kMethod, keyFile, passwd, len);
    if (d.key == nullptr) {
        X509_free(d.cert);
        d.cert = nullptr;
        return -2;
    }
    if (X509_check_private_key(d.cert, d.key) != 1) {
        ERR_clear_error();
        OSTRA_LOG(LOG_WARN, "this:%p %s CERT and KEY does not match!\n", static_cast<void*>(this), kMethod);
        X509_free(d.cert);
        EVP_PKEY_free(d.key);
        d.cert = nullptr;
        d.key = nullptr;
        return -3;
    }
    return 0;
}

// Appends one certificate per call, in any order, since CheckCertificateChain can put them in
// sequence.
int CSslX509::SetCA(const char* file) {
    static const char* const kMethod = "Darazad::Quorix::CSslX509::SetCA";
    X509* x = get_x509_from_file(this, kMethod, file);
    if (x == nullptr)
        return -1;
    if (sk_X509_push(m_data->chain, x) <= 0) {
        OSTRA_LOG(LOG_WARN, "this:%p %s sk_X509_push failed! \n", static_cast<void*>(this), kMethod);
        X509_free(x);
        return -1;
    }
    return 0;
}

int CSslX509::SetTrustCA(const char* file) {
    static const char* const kMethod = "Darazad::Quorix::CSslX509::SetTrustCA";
    BIO* bio = open_file_bio(this, kMethod, file);
    if (bio == nullptr) {
        OSTRA_LOG(LOG_WARN, "this:%p %s Read the certificate file[%s]failed! errno:%d, %s\n", static_cast<void*>(this),
                  kMethod, file ? file : "(null)", errno, strerror(errno));
        return -1;
    }
    int count = 0;
    // Takes certificates until a read fails, be it at the end of the file or at a block that does
    // not parse. Those read before stay in the stack, and one is enough for success.
    while (X509* x = PEM_read_bio_X509(bio, nullptr, SslPassword::Callback, nullptr)) {
        if (sk_X509_push(m_data->trusted, x) <= 0) {
            X509_free(x);
            break;
        }
        ++count;
    }
    BIO_free(bio);
    ERR_clear_error(); // the end of the file reads as "no start line"
    if (count == 0) {
        OSTRA_LOG(LOG_INFO, "this:%p %s Get [%d] x509 from certificate file [%s]! errno:%d, %s\n",
                  static_cast<void*>(this), kMethod, count, file, errno, strerror(errno));
        return -1;
    }
    return 0;
}

// Reorders the chain in place so that each certificate is, by name, the issuer of the one before
// it, starting from cert. Returns -1 without a certificate, -2 for an empty chain, 0 when the
// links end in a self-issued certificate, else the number of linked certificates counting cert
// itself.
int CSslX509::CheckCertificateChain(int flags) {
    SSslX509Data& d = *m_data;
    if (d.cert == nullptr)
        return -1;
    const int n = sk_X509_num(d.chain);
    if (n == 0)
        return -2;
    const X509_NAME* wanted = X509_get_issuer_name(d.cert);
    int k = 0;
    // k counts the links found so far. Take a cert issued by Inter and a chain of Root, Inter: at
    // k 0 Root does not match, so Inter is found at 1 and moved to 0; its issuer Root then matches
    // at k 1, and the loop ends with k 2.
    for (; k < n; ++k) {
        if (!same_name(X509_get_subject_name(sk_X509_value(d.chain, k)), wanted)) {
            int j = k + 1;
            while (j < n && !same_name(X509_get_subject_name(sk_X509_value(d.chain, j)), wanted))
                ++j;
            if (j == n)
                break; // the chain is broken here
            // Moving the entry to k leaves the skipped ones in their order, one place further on,
            // where later passes can still find them.
            X509* found = sk_X509_delete(d.chain, j);
            sk_X509_insert(d.chain, found, k);
        }
        wanted = X509_get_issuer_name(sk_X509_value(d.chain, k));
    }
    // Bit 0 of flags drops what could not be linked: the stack is popped from the end down to k
    // entries, and emptied when k is 0.
    if (flags & 1) {
        while (sk_X509_num(d.chain) > k)
            X509_free(sk_X509_pop(d.chain));
    }
    if (k == 0)
        return 1;
    X509* last = sk_X509_value(d.chain, k - 1);
    // With one intermediate linked and no root, k is 1 and the result is 2.
    return same_name(X509_get_subject_name(last), X509_get_issuer_name(last)) ? 0 : k + 1;
}

int CSslX509::CheckCertIsRevoked(const char* crlFile) {
    static const char* const kMethod = "Darazad::Quorix::CSslX509::CheckCertIsRevoked";
    FILE* f = crlFile != nullptr ? std::fopen(crlFile, "rbe") : nullptr;
    if (f == nullptr) {
        OSTRA_LOG(LOG_WARN, "this:%p %s Open CRL file %s failed. errno:%d, %s\n", static_cast<void*>(this), kMethod,
                  crlFile ? crlFile : "(null)", errno, strerror(errno));
        return -1;
    }
    X509_CRL* crl = d2i_X509_CRL_fp(f, nullptr);
    if (crl == nullptr) {
        // The failed DER attempt has already consumed input, so the PEM attempt must start again
        // from the top.
        std::rewind(f);
        crl = PEM_read_X509_CRL(f, nullptr, SslPassword::Callback, nullptr);
        OSTRA_LOG(LOG_INFO, "this:%p %s Read CRL file from pem format. crlst addr = %p, errno:%d, %s\n",
                  static_cast<void*>(this), kMethod, static_cast<void*>(crl), errno, strerror(errno));
    }
    std::fclose(f);
    ERR_clear_error();
    if (crl == nullptr) {
        OSTRA_LOG(LOG_WARN, "this:%p %s CRL file is neither DER format nor PEM format.\n", static_cast<void*>(this),
                  kMethod);
        return -1;
    }
    int revoked = 0;
    if (m_data->cert != nullptr) {
        X509_REVOKED* entry = nullptr;
        // X509_CRL_get0_by_cert gives 0 for no entry and 2 for an entry with the reason
        // removeFromCRL; both count as not revoked here. The entry belongs to crl and is not freed
        // on its own.
        revoked = X509_CRL_get0_by_cert(crl, &entry, m_data->cert) == 1 ? 1 : 0;
    }
    X509_CRL_free(crl);
    return revoked;
}

// len is the buffer size on entry and the serial's length on return. A 16-byte serial with len 8,
// or with a null buf, gives -2 and sets len to 16, so a caller can ask for the size first.
int CSslX509::GetCertSN(unsigned char* buf, int& len) {
    if (m_data->cert == nullptr)
        return -1;
    const ASN1_INTEGER* sn = X509_get0_serialNumber(m_data->cert);
    const int n = ASN1_STRING_length(sn);
    if (buf == nullptr || len < n) {
        len = n;
        return -2;
    }
    std::memcpy(buf, ASN1_STRING_get0_data(sn), static_cast<size_t>(n));
    len = n;
    return 0;
}

int CSslX509::GetCertSubjectMsg(CertSubjectMsg* msg) {
    if (m_data->cert == nullptr || msg == nullptr)
        return -1;
    // The zero fill also terminates the strings, as the copies below stop one byte short of each
    // field.
    std::memset(msg, 0, sizeof *msg);
    X509_NAME* name = X509_get_subject_name(m_data->cert);
    if (name == nullptr)
        return -1;
    OSTRA_LOG(LOG_INFO, "%u, %u\n\n", static_cast<unsigned int>(sizeof msg->country),
              static_cast<unsigned int>(sizeof msg->state));
    struct Field {
        int nid;
        char* out;
        size_t width;
    };
    const Field fields[] = {
        {NID_countryName, msg->country, sizeof msg->country},
        {NID_stateOrProvinceName, msg->state, sizeof msg->state},
        {NID_localityName, msg->locality, sizeof msg->locality},
        {NID_organizationName, msg->organization, sizeof msg->organization},
        {NID_organizationalUnitName, msg->organizationUnit, sizeof msg->organizationUnit},
        {NID_commonName, msg->commonName, sizeof msg->commonName},
    };
    int sum = 0;
    for (size_t i = 0; i < sizeof fields / sizeof fields[0]; ++i) {
        char text[256] = {};
        const int n = X509_NAME_get_text_by_NID(name, fields[i].nid, text, sizeof text);
        if (n >= 0)
            std::memcpy(fields[i].out, text, std::min(static_cast<size_t>(n), fields[i].width - 1));
        // Adds the length read even where the copy was cut to the field's width, and -1 for a
        // missing entry. Country "DE" without a state gives 2 - 1 = 1 and the loop goes on; a
        // missing country makes the sum -1 and ends the call at once.
        sum += n < 0 ? -1 : n;
        if (i < 5 && sum < 0)
            return -1;
    }
    ERR_clear_error();
    return sum < 0 ? -1 : sum;
}

} // namespace Quorix
} // namespace Darazad
