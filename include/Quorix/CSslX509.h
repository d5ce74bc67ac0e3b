#pragma once

#include <Quorix/Export.h>

namespace Darazad {
namespace Quorix {

/// The subject name fields of a certificate, each NUL-terminated.
struct CertSubjectMsg {
    char country[4];           ///< C
    char state[64];            ///< ST
    char locality[64];         ///< L
    char organization[64];     ///< O
    char organizationUnit[64]; ///< OU
    char commonName[128];      ///< CN
    char reserved[124];        ///< cleared, never filled
};

struct SSslX509Data;

/// Certificate material of a TLS endpoint: its own certificate and private
/// key, a CA chain sent along with it, and the trusted CAs its peer is
/// verified against; and questions about the own certificate (serial,
/// subject, revocation, chain order).
///
/// Streams and acceptors take ownership of the object handed to them with
/// option 1. Not copyable: the private record has exactly one owner. One
/// thread at a time. Files that cannot be read are logged at Warn.
class QUORIX_EXPORT CSslX509 {
public:
    /// No material.
    CSslX509();
    ~CSslX509();
    CSslX509(const CSslX509&) = delete;
    CSslX509& operator=(const CSslX509&) = delete;

    /// Own certificate and unencrypted key.
    /// @param certFile PEM certificate. @param keyFile PEM private key.
    /// @return 0; -1 certificate not read; -2 key not read; -3 key and
    ///         certificate do not match. On failure the object holds neither.
    int SetCert(const char* certFile, const char* keyFile);
    /// Own certificate and an encrypted key.
    /// @param certFile PEM certificate. @param keyFile encrypted PEM key.
    /// @param passwd the password's bytes. @param len their count.
    /// @return as SetCert(const char*, const char*).
    int SetCert(const char* certFile, const char* keyFile, unsigned char* passwd, int len);
    /// Appends the first PEM certificate of a file to the CA chain sent
    /// along with the own certificate.
    /// @param file PEM file. @return 0, or -1.
    int SetCA(const char* file);
    /// Appends every PEM certificate of a file, in file order, to the trusted CAs.
    /// @param file PEM file. @return 0 when at least one was read, else -1.
    int SetTrustCA(const char* file);
    /// Orders the CA chain from the own certificate's issuer on.
    /// @param flags bit 1: drop what does not follow on.
    /// @return -1 no own certificate, -2 empty chain, 1 nothing follows on,
    ///         0 the chain ends at a self-signed root, else the length of
    ///         the chain found including the own certificate.
    int CheckCertificateChain(int flags);
    /// Whether a certificate revocation list names the own certificate.
    /// @param crlFile CRL in DER or PEM.
    /// @return 1 revoked, 0 not, -1 when the file cannot be read.
    int CheckCertIsRevoked(const char* crlFile);
    /// The own certificate's serial number, big-endian.
    /// @param[out] buf its bytes. @param[in,out] len room in, length out.
    /// @return 0; -1 no own certificate; -2 room too small (nothing copied).
    int GetCertSN(unsigned char* buf, int& len);
    /// The own certificate's subject.
    /// @param[out] msg filled in.
    /// @return the sum of the field lengths (a missing field counts -1), -1
    ///         when the country is missing or on failure.
    int GetCertSubjectMsg(CertSubjectMsg* msg);

private:
    friend struct SslX509Access;
    SSslX509Data* m_data;
};

} // namespace Quorix
} // namespace Darazad
