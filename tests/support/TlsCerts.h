#pragma once

#include <string>

namespace QuorixTest {

// Certificates made once per test process with the `openssl` command in a
// fresh temporary directory: a self-signed CA, an intermediate CA, and leaf
// certificates signed by them, with a CRL (PEM and DER) that revokes one.
// All keys are P-256. Paths are absolute.
struct TlsCerts {
    std::string dir;
    std::string caCert, caKey;                 // "Quorix Test CA", self-signed
    std::string serverCert, serverKey;         // CN localhost, names localhost and 127.0.0.1, no OU
    std::string serverKeyEncrypted;            // serverKey under the password kKeyPassword
    std::string clientCert, clientKey;         // CN client
    std::string revokedCert, revokedKey;       // listed in the CRL
    std::string interCert;                     // intermediate CA signed by the CA
    std::string leafCert, leafKey;             // signed by the intermediate
    std::string otherCert, otherKey;           // unrelated, self-signed
    std::string crlPem, crlDer;
    std::string threeCerts;                    // CA, intermediate, other: one file
    std::string pemDir;                        // cacert.pem (server + CA) and privkey.pem
    std::string serverSerialHex;               // the server's 16-byte serial

    // The kit of this process; aborts the test on failure.
    static const TlsCerts& Get();
};

constexpr const char* kKeyPassword = "quorix-secret";

// Runs a shell command; its exit status (-1 when it could not run).
int RunCommand(const std::string& cmd);

} // namespace QuorixTest
