/*
 * Builds a throwaway set of TLS test certificates by running the openssl command through the
 * shell. The first call to Get fills one static kit, and later calls return the same object
 * without running openssl again. The work goes in a fixed sequence: name the paths, write the
 * openssl configuration files, then run the commands, where the first non-zero status ends the
 * build. The outcome is kept as a text that is empty on success, and Get reports a non-empty one
 * in whichever test is calling.
 */
#include "support/TlsCerts.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sys/wait.h>
#include <unistd.h>

namespace QuorixTest {

namespace {

void write_file(const std::string& path, const std::string& text) {
    std::ofstream out(path);
    out << text;
}

// Returns an empty string on success, otherwise the reason, including the full command that
// failed.
std::string make_kit(TlsCerts& k) {
    char tmpl[] = "/tmp/quorix-tls-XXXXXX";
    // mkdtemp overwrites the X characters in place, so the template has to be a writable array.
    if (mkdtemp(tmpl) == nullptr)
        return "mkdtemp failed";
    k.dir = tmpl;
    const std::string d = k.dir;
    auto p = [&](const char* name) { return d + "/" + name; };
    k.caCert = p("ca.pem");
    k.caKey = p("ca.key");
    k.serverCert = p("server.pem");
    k.serverKey = p("server.key");
    k.serverKeyEncrypted = p("server_enc.key");
    k.clientCert = p("client.pem");
    k.clientKey = p("client.key");
    k.revokedCert = p("revoked.pem");
    k.revokedKey = p("revoked.key");
    k.interCert = p("inter.pem");
    k.leafCert = p("leaf.pem");
    k.leafKey = p("leaf.key");
    k.otherCert = p("other.pem");
    k.otherKey = p("other.key");
    k.crlPem = p("crl.pem");
    k.crlDer = p("crl.der");
    k.threeCerts = p("three.pem");
    k.pemDir = p("pem");
    // 32 hex digits give 16 bytes. The leading 01 keeps the top bit clear, so DER needs no extra
    // zero byte in front.
    k.serverSerialHex = "0102030405060708090A0B0C0D0E0F10";

    write_file(p("ext.cnf"), "[ca_ext]\nbasicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\n"
                             "subjectKeyIdentifier=hash\nauthorityKeyIdentifier=keyid\n"
                             "[server_ext]\nbasicConstraints=CA:FALSE\nsubjectAltName=DNS:localhost,IP:127.0.0.1\n"
                             "extendedKeyUsage=serverAuth\n"
                             "[client_ext]\nbasicConstraints=CA:FALSE\nextendedKeyUsage=clientAuth\n");
    // Read by the two "openssl ca" steps below; $dir is expanded by openssl, not here.
    write_file(p("ca.cnf"), "[ca]\ndefault_ca=qca\n[qca]\ndir=" + d +
                                "\ndatabase=$dir/index.txt\nnew_certs_dir=$dir\ncertificate=$dir/ca.pem\n"
                                "private_key=$dir/ca.key\nserial=$dir/serial\ncrlnumber=$dir/crlnumber\n"
                                "default_md=sha256\ndefault_crl_days=30\npolicy=pol\n[pol]\ncommonName=supplied\n");
    // The database starts empty because the certificates are signed with "x509 -req", which
    // records nothing in it; -revoke adds the entry itself.
    write_file(p("index.txt"), "");
    write_file(p("crlnumber"), "01\n");
    write_file(p("serial"), "1000\n");

    const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes ";
    const std::string o = "openssl ";
    const std::string q = " >/dev/null 2>&1";
    // Gives one shell line of two commands, the second run only if the first succeeds. The name
    // "client" yields client.key, client.csr and client.pem, so names must match the paths set
    // above.
    auto sign = [&](const std::string& name, const std::string& subj, const std::string& ca, const std::string& cakey,
                    const std::string& ext, const std::string& serial) {
        return o + "req" + ec + "-keyout " + p((name + ".key").c_str()) + " -out " + p((name + ".csr").c_str()) +
               " -subj '" + subj + "'" + q + " && " + o + "x509 -req -in " + p((name + ".csr").c_str()) + " -CA " +
               ca + " -CAkey " + cakey + " -set_serial " + serial + " -days 30 -extfile " + p("ext.cnf") +
               " -extensions " + ext + " -out " + p((name + ".pem").c_str()) + q;
    };
    // Order matters: the CA signs first, inter comes before leaf, which needs inter.key, and
    // -revoke precedes -gencrl so that the CRL lists the certificate.
    const std::string steps[] = {
        o + "req -x509" + ec + "-keyout " + k.caKey + " -out " + k.caCert +
            " -days 30 -subj '/C=DE/ST=Berlin/L=Berlin/O=Quorix Test/OU=Testing/CN=Quorix Test CA'"
            " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign" + q,
        sign("server", "/C=DE/ST=Berlin/L=Berlin/O=Quorix Test/CN=localhost", k.caCert, k.caKey, "server_ext",
             "0x" + k.serverSerialHex),
        sign("client", "/C=DE/O=Quorix Test/OU=Clients/CN=client", k.caCert, k.caKey, "client_ext", "0x2001"),
        sign("revoked", "/C=DE/O=Quorix Test/CN=revoked", k.caCert, k.caKey, "client_ext", "0x2002"),
        sign("inter", "/C=DE/O=Quorix Test/CN=Quorix Intermediate", k.caCert, k.caKey, "ca_ext", "0x2003"),
        sign("leaf", "/C=DE/O=Quorix Test/CN=leaf", k.interCert, p("inter.key"), "server_ext", "0x3001"),
        o + "req -x509" + ec + "-keyout " + k.otherKey + " -out " + k.otherCert + " -days 30 -subj '/CN=other'" + q,
        o + "pkey -in " + k.serverKey + " -aes256 -passout pass:" + kKeyPassword + " -out " + k.serverKeyEncrypted + q,
        o + "ca -config " + p("ca.cnf") + " -revoke " + k.revokedCert + q,
        o + "ca -config " + p("ca.cnf") + " -gencrl -out " + k.crlPem + q,
        o + "crl -in " + k.crlPem + " -outform DER -out " + k.crlDer + q,
        "cat " + k.caCert + " " + k.interCert + " " + k.otherCert + " > " + k.threeCerts,
        "mkdir -p " + k.pemDir + " && cat " + k.serverCert + " " + k.caCert + " > " + k.pemDir +
            "/cacert.pem && cp " + k.serverKey + " " + k.pemDir + "/privkey.pem",
    };
    for (const std::string& s : steps)
        if (RunCommand(s) != 0)
            return "failed: " + s;
    return "";
}

} // namespace

// system returns a wait status, not an exit code: exit 3 arrives as 0x300 and comes back as 3.
// Death by a signal gives -1.
int RunCommand(const std::string& cmd) {
    const int r = std::system(cmd.c_str());
    return r == -1 ? -1 : (WIFEXITED(r) ? WEXITSTATUS(r) : -1);
}

const TlsCerts& TlsCerts::Get() {
    static TlsCerts kit;
    static std::string error;
    static std::once_flag once;
    std::call_once(once, [] {
        error = make_kit(kit);
        // Registered after kit was constructed, so at exit this runs before kit is destroyed and
        // dir is still readable. A failed build registers no removal.
        if (error.empty())
            std::atexit([] { RunCommand("rm -rf '" + kit.dir + "'"); });
    });
    if (!error.empty())
        ADD_FAILURE() << "certificate kit: " << error;
    return kit;
}

} // namespace QuorixTest
