// Guide step 4: the echo server over TLS, and a client that verifies it.
//
//   tls_echo server PORT CERT KEY        echo over TLS 1.2 and 1.3 until SIGINT or SIGTERM
//   tls_echo client HOST PORT CA TEXT    connect twice (the second resumes the
//                                        session), verifying HOST against CA
#include "EchoConnection.h"
#include "Wait.h"

#include <Quorix/Quorix.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

using namespace Darazad::Quorix;

namespace {

// [tls-server]
// The reactor runs the handshakes: the application registers the acceptor
// for Read as usual, and handle_input() is called once handshakes have
// ended; Accept() then hands out the finished connections.
class TlsEchoServer : public CNetHandler {
public:
    explicit TlsEchoServer(Guide::LiveSet& connections) : m_connections(connections) {}

    bool Open(unsigned short port, const char* cert_file, const char* key_file) {
        auto* cert = new CSslX509;
        if (cert->SetCert(cert_file, key_file) != 0) { // 0, or -1/-2/-3: which file failed
            delete cert;
            return false;
        }
        m_acceptor.SetOption(1, 2, cert);        // 1 certificate, 2 present it: the acceptor owns it now
        m_acceptor.SetOption(2, 4 | 8, nullptr); // ban TLS 1.0 and 1.1 (SSL 2 and 3 are banned already)
        // TLS 1.2 suites: forward secrecy and AEAD only. TLS 1.3 has only
        // AEAD suites and keeps OpenSSL's list.
        char ciphers[] = "ECDHE+AESGCM:ECDHE+CHACHA20:DHE+AESGCM:DHE+CHACHA20";
        m_acceptor.SetOption(3, 1, ciphers);     // the acceptor keeps a copy
        m_acceptor.SetOption(0, 1 | 2, nullptr); // server session cache and tickets: clients resume
        int handshake_ms = 5000;
        m_acceptor.SetOption(4, 1, &handshake_ms);
        CSockAddrIPv4 any("0.0.0.0", port);
        return m_acceptor.Open(any) == 0 && RegisterSock(m_acceptor, MASK_READ, 0) == 0;
    }
    int handle_input(int) override {
        while (CSslAsyncStream* stream = m_acceptor.Accept(nullptr))
            (new Guide::EchoConnection<CSslAsyncStream>(stream, m_connections))->Start();
        return 0;
    }
    // [tls-server]
    unsigned short Port() {
        CSockAddrIPv4 local;
        return m_acceptor.GetLocalAddr(&local) == 0 ? local.GetPort() : 0;
    }
    void Stop() {
        RemoveSock(m_acceptor);
        for (long id : m_connections.Ids())
            Notify(id, Guide::kStopConnection, 0);
        Close();
    }
    int handle_close(CNetHandler*) override {
        delete this;
        return 0;
    }

private:
    CSslAsyncAcceptor m_acceptor; // its helper handler joins the public pool: make it after the pool
    Guide::LiveSet& m_connections;
};

int server(unsigned short port, const char* cert, const char* key) {
    Guide::BlockStopSignals();
    if (CNetThread::CreateThreadPool(2, false) != 0)
        return 1;
    Guide::LiveSet connections;
    auto* server = new TlsEchoServer(connections);
    const bool open = server->Open(port, cert, key);
    if (open) {
        std::printf("tls_echo: listening on port %u\n", server->Port());
        std::fflush(stdout);
        Guide::WaitForStopSignal();
    } else {
        std::fprintf(stderr, "tls_echo: cannot listen with %s and %s\n", cert, key);
    }
    server->Stop();
    const bool drained = connections.WaitForEmpty(std::chrono::seconds(10));
    CNetThread::DestroyThreadPool();
    return open && drained ? 0 : 1;
}

// [tls-client]
// A blocking client: the handshake verifies the server's chain against the
// CA and its name against `host`; sessions are kept by the library, so the
// second connection to the same server resumes the first one's.
int echo_once(const CSockAddrIPv4& remote, const char* host, const char* ca_file, const std::string& text) {
    CSslStream tls;
    auto* trust = new CSslX509;
    if (trust->SetTrustCA(ca_file) != 0) {
        delete trust;
        return 1;
    }
    tls.SetOption(1, 1, trust);                   // 1 certificate, 1 verify the peer
    tls.SetOption(6, 0, const_cast<char*>(host)); // server name, checked against the certificate
    tls.SetOption(0, 1 | 2, nullptr);             // session reuse, tickets allowed
    if (tls.Connect(remote, nullptr) != 0)        // TCP connect and handshake
        return 1;
    const auto len = static_cast<unsigned int>(text.size());
    if (tls.Send_n(text.data(), len, 5 * 1000 * 1000) != static_cast<int>(len))
        return 1;
    std::string echo(len, '\0');
    unsigned int got = 0;
    while (got < len) {
        const int n = tls.Recv_n(&echo[got], len - got, 5 * 1000 * 1000);
        if (n <= 0)
            return 1;
        got += static_cast<unsigned int>(n);
    }
    std::printf("%s\n", echo.c_str());
    return echo == text ? 0 : 1;
}
// [tls-client]

} // namespace

int main(int argc, char** argv) {
    if (argc == 5 && std::strcmp(argv[1], "server") == 0)
        return server(static_cast<unsigned short>(std::atoi(argv[2])), argv[3], argv[4]);
    if (argc == 6 && std::strcmp(argv[1], "client") == 0) {
        if (CNetThread::CreateThreadPool(1, false) != 0)
            return 1;
        CSockAddrIPv4 remote;
        int r = remote.SetAddr(argv[2], static_cast<unsigned short>(std::atoi(argv[3])));
        for (int i = 0; i < 2 && r == 0; ++i)
            r = echo_once(remote, argv[2], argv[4], argv[5]);
        CNetThread::DestroyThreadPool();
        return r;
    }
    std::fprintf(stderr, "usage: tls_echo server PORT CERT KEY | tls_echo client HOST PORT CA TEXT\n");
    return 2;
}
