/*
 * Exercises CSslX509 against certificate, key and CRL files supplied by TlsCerts, comparing return
 * codes and, through SslX509Access, the OpenSSL objects it holds. The tables list inputs with the
 * expected code, and each row gets a fresh object, so nothing loaded for one case can affect the
 * next. The chain, serial number, subject and revocation checks work on the object's own
 * certificate, so SetCert has to succeed first; chain certificates are then added one by one with
 * SetCA.
 */
#include <Quorix/CSslX509.h>

#include "Socket/Tls/SslX509Data.h"
#include "support/LogCapture.h"
#include "support/TlsCerts.h"

#include <gtest/gtest.h>

#include <openssl/x509.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

using Darazad::Quorix::CertSubjectMsg;
using Darazad::Quorix::CSslX509;
using Darazad::Quorix::SslX509Access;
using QuorixTest::TlsCerts;

namespace {

// OpenSSL truncates the name to fit and terminates it, so at most 255 characters come back. A
// subject without a common name leaves the zeroed buffer alone and gives an empty string.
std::string subject_cn(X509* x) {
    char buf[256] = {};
    X509_NAME_get_text_by_NID(X509_get_subject_name(x), NID_commonName, buf, sizeof buf);
    return buf;
}

std::vector<std::string> chain_cns(CSslX509& x) {
    std::vector<std::string> out;
    // Borrowed from x, so it must not be freed here. sk_X509_num gives -1 for a null stack, so a
    // chain that was never created yields an empty list.
    auto* chain = SslX509Access::data(x).chain;
    for (int i = 0; i < sk_X509_num(chain); ++i)
        out.push_back(subject_cn(sk_X509_value(chain, i)));
    return out;
}

} // namespace

TEST(CSslX509, SetCertResults) {
    const TlsCerts& k = TlsCerts::Get();
    struct Case {
        const char* name;
        std::string cert, key;
        const char* password;
        int expect;
    } cases[] = {
        {"matching pair", k.serverCert, k.serverKey, nullptr, 0},
        {"missing certificate", k.dir + "/none.pem", k.serverKey, nullptr, -1},
        {"key is not a key", k.serverCert, k.serverCert, nullptr, -2},
        {"key of another certificate", k.serverCert, k.clientKey, nullptr, -3},
        {"encrypted key with its password", k.serverCert, k.serverKeyEncrypted, QuorixTest::kKeyPassword, 0},
        {"encrypted key, wrong password", k.serverCert, k.serverKeyEncrypted, "wrong", -2},
        // Without a password the load fails at once instead of prompting.
        {"encrypted key, no password", k.serverCert, k.serverKeyEncrypted, nullptr, -2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CSslX509 x;
        // SetCert takes a non-const buffer, so the password is copied into a writable string that
        // outlives the call.
        std::string pw = c.password ? c.password : "";
        const int r = c.password ? x.SetCert(c.cert.c_str(), c.key.c_str(),
                                             reinterpret_cast<unsigned char*>(pw.data()), static_cast<int>(pw.size()))
                                 : x.SetCert(c.cert.c_str(), c.key.c_str());
        EXPECT_EQ(c.expect, r);
        const auto& d = SslX509Access::data(x);
        // Certificate and key are held together or not at all: even at -3, where both files are
        // readable but do not match, neither may remain.
        EXPECT_EQ(r == 0, d.cert != nullptr);
        EXPECT_EQ(r == 0, d.key != nullptr);
    }
}

TEST(CSslX509, PasswordIsNeverLogged) {
    const TlsCerts& k = TlsCerts::Get();
    QuorixTest::LogCapture log;
    CSslX509 x;
    std::string pw = "not-the-password-xyz";
    EXPECT_EQ(-2, x.SetCert(k.serverCert.c_str(), k.serverKeyEncrypted.c_str(),
                            reinterpret_cast<unsigned char*>(pw.data()), static_cast<int>(pw.size())));
    // Proves that the failure was logged and captured; without it, a count of zero below would
    // also pass with no logging at all.
    EXPECT_TRUE(log.contains("Get key from key file failed!"));
    EXPECT_EQ(0u, log.count(pw));
}

TEST(CSslX509, SetTrustCAKeepsFileOrder) {
    const TlsCerts& k = TlsCerts::Get();
    CSslX509 x;
    ASSERT_EQ(0, x.SetTrustCA(k.threeCerts.c_str()));
    auto* trusted = SslX509Access::data(x).trusted;
    // Fatal on a mismatch, because the lines below index all three entries.
    ASSERT_EQ(3, sk_X509_num(trusted));
    EXPECT_EQ("Quorix Test CA", subject_cn(sk_X509_value(trusted, 0)));
    EXPECT_EQ("Quorix Intermediate", subject_cn(sk_X509_value(trusted, 1)));
    EXPECT_EQ("other", subject_cn(sk_X509_value(trusted, 2)));

    QuorixTest::LogCapture log;
    CSslX509 none;
    EXPECT_EQ(-1, none.SetTrustCA(k.serverKey.c_str())); // no certificate in it
    EXPECT_TRUE(log.contains("Get [0] x509 from certificate file"));
    EXPECT_EQ(-1, none.SetTrustCA((k.dir + "/missing.pem").c_str()));
}

// Example: the leaf is issued by the intermediate and that by the root, so {root, intermediate,
// other} becomes {intermediate, root}, with "other" dropped under flag 1 and left at the end under
// flag 0. The result is 0 when a root is reached, 1 when nothing issues the own certificate and 2
// when the path ends early.
TEST(CSslX509, CheckCertificateChainOrdersAndTrims) {
    const TlsCerts& k = TlsCerts::Get();
    struct Case {
        const char* name;
        std::string cert, key;
        std::vector<std::string> cas;
        int flags;
        int expect;
        std::vector<std::string> after;
    } cases[] = {
        {"root then intermediate is reordered", k.leafCert, k.leafKey, {k.caCert, k.interCert}, 1, 0,
         {"Quorix Intermediate", "Quorix Test CA"}},
        {"unrelated tail is removed", k.leafCert, k.leafKey, {k.caCert, k.interCert, k.otherCert}, 1, 0,
         {"Quorix Intermediate", "Quorix Test CA"}},
        {"unrelated tail kept without flag 1", k.leafCert, k.leafKey, {k.caCert, k.interCert, k.otherCert}, 0, 0,
         {"Quorix Intermediate", "Quorix Test CA", "other"}},
        {"no certificate issues the own one", k.serverCert, k.serverKey, {k.otherCert}, 0, 1, {"other"}},
        {"chain stops short of a root", k.leafCert, k.leafKey, {k.interCert}, 0, 2, {"Quorix Intermediate"}},
        {"empty chain", k.serverCert, k.serverKey, {}, 0, -2, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CSslX509 x;
        ASSERT_EQ(0, x.SetCert(c.cert.c_str(), c.key.c_str()));
        for (const std::string& ca : c.cas)
            ASSERT_EQ(0, x.SetCA(ca.c_str()));
        EXPECT_EQ(c.expect, x.CheckCertificateChain(c.flags));
        // Compared for failing cases too: results 1 and 2 leave the certificates in the chain.
        EXPECT_EQ(c.after, chain_cns(x));
    }
    // Having no own certificate gives -1, distinct from the -2 for a certificate with an empty
    // chain.
    CSslX509 empty;
    EXPECT_EQ(-1, empty.CheckCertificateChain(0));
}

TEST(CSslX509, GetCertSN) {
    const TlsCerts& k = TlsCerts::Get();
    CSslX509 x;
    unsigned char buf[32];
    int len = sizeof buf;
    EXPECT_EQ(-1, x.GetCertSN(buf, len));
    ASSERT_EQ(0, x.SetCert(k.serverCert.c_str(), k.serverKey.c_str()));
    // len is the capacity going in and the serial's size coming out: with room for 1 byte the call
    // fails but reports the 16 it needs.
    len = 1;
    EXPECT_EQ(-2, x.GetCertSN(buf, len));
    EXPECT_EQ(16, len);
    len = sizeof buf;
    ASSERT_EQ(0, x.GetCertSN(buf, len));
    ASSERT_EQ(16, len);
    // The expected serial is the bytes 1 to 16, so a reversed or shifted copy fails.
    for (int i = 0; i < 16; ++i)
        EXPECT_EQ(i + 1, buf[i]);
}

// On success the result is the sum of the field lengths, a missing unit counting as -1: 33 for the
// server certificate, 46 for the CA.
TEST(CSslX509, GetCertSubjectMsg) {
    const TlsCerts& k = TlsCerts::Get();
    CertSubjectMsg msg;
    CSslX509 none;
    EXPECT_EQ(-1, none.GetCertSubjectMsg(&msg));

    struct Case {
        const char* name;
        std::string cert, key;
        int expect;
        const char *c, *st, *l, *o, *ou, *cn;
    } cases[] = {
        // DE(2) Berlin(6) Berlin(6) "Quorix Test"(11), no OU (-1), localhost(9).
        {"no OU lowers the sum by one", k.serverCert, k.serverKey, 2 + 6 + 6 + 11 - 1 + 9, "DE", "Berlin", "Berlin",
         "Quorix Test", "", "localhost"},
        {"all fields", k.caCert, k.caKey, 2 + 6 + 6 + 11 + 7 + 14, "DE", "Berlin", "Berlin", "Quorix Test", "Testing",
         "Quorix Test CA"},
        {"missing country fails", k.otherCert, k.otherKey, -1, "", "", "", "", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CSslX509 x;
        ASSERT_EQ(0, x.SetCert(c.cert.c_str(), c.key.c_str()));
        // msg is reused, so it is filled with junk first: empty fields, terminators and zeroed
        // reserved bytes can then only come from the call.
        std::memset(&msg, 'x', sizeof msg);
        EXPECT_EQ(c.expect, x.GetCertSubjectMsg(&msg));
        // Checked before the failure exit: even when the call returns -1, country must be an empty
        // string.
        EXPECT_STREQ(c.c, msg.country);
        if (c.expect < 0)
            continue;
        EXPECT_STREQ(c.st, msg.state);
        EXPECT_STREQ(c.l, msg.locality);
        EXPECT_STREQ(c.o, msg.organization);
        EXPECT_STREQ(c.ou, msg.organizationUnit);
        EXPECT_STREQ(c.cn, msg.commonName);
        // Built with explicit lengths, since a plain C string comparison would stop at the first
        // zero byte.
        EXPECT_EQ(std::string(sizeof msg.reserved, '\0'), std::string(msg.reserved, sizeof msg.reserved));
    }
}

TEST(CSslX509, CheckCertIsRevokedDerAndPem) {
    const TlsCerts& k = TlsCerts::Get();
    const std::string garbage = k.dir + "/garbage.crl";
    // The temporary stream closes at the end of this statement, so the text is on disk before any
    // case reads it.
    std::ofstream(garbage) << "not a crl\n";
    struct Case {
        std::string cert, key, crl;
        int expect;
    } cases[] = {
        {k.revokedCert, k.revokedKey, k.crlDer, 1}, {k.revokedCert, k.revokedKey, k.crlPem, 1},
        {k.clientCert, k.clientKey, k.crlDer, 0},   {k.clientCert, k.clientKey, k.crlPem, 0},
        {k.clientCert, k.clientKey, garbage, -1},   {k.clientCert, k.clientKey, k.dir + "/missing.crl", -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cert + " " + c.crl);
        CSslX509 x;
        ASSERT_EQ(0, x.SetCert(c.cert.c_str(), c.key.c_str()));
        // 1 means revoked and 0 not listed; an unparsable or missing list gives -1, so it can't
        // pass for "not revoked".
        EXPECT_EQ(c.expect, x.CheckCertIsRevoked(c.crl.c_str()));
    }
}
