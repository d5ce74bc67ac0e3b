// A TLS echo server: on the blocking TLS acceptor with one thread per
// connection, or with --reactor on the asynchronous acceptor, where
// handshakes and echoes run on a pool of THREADS workers (default 2).
//
//   tls_echo_server --cert FILE --key FILE [--ca FILE] [--port P]
//                   [--connections N] [--session] [--reactor [--threads T]]
//
// With --ca, clients must present a certificate issued by that CA. Prints
// "listening on PORT" once it accepts (port 0 picks a free one). Stops after
// N connections when --connections is given, else on SIGINT or SIGTERM.
#include "../ExampleArgs.h"
#include "reactor_echo.h"

#include <Quorix/Quorix.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace Darazad::Quorix;

namespace {

struct Options {
    std::string cert, key, ca;
    unsigned short port = 7443;
    int connections = -1;
    bool session = false;
    bool reactor = false;
    unsigned int threads = 2;
};

bool parse(int argc, char** argv, Options& o) {
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const bool has_value = i + 1 < argc;
        if (a == "--cert" && has_value)
            o.cert = argv[++i];
        else if (a == "--key" && has_value)
            o.key = argv[++i];
        else if (a == "--ca" && has_value)
            o.ca = argv[++i];
        else if (a == "--port" && has_value) {
            if (!argNumber(argv[++i], 0, 65535, o.port))
                return false;
        } else if (a == "--connections" && has_value) {
            if (!argNumber(argv[++i], 1, 1000000, o.connections))
                return false;
        } else if (a == "--session")
            o.session = true;
        else if (a == "--reactor")
            o.reactor = true;
        else if (a == "--threads" && has_value) {
            if (!argNumber(argv[++i], 1, 256, o.threads))
                return false;
        } else
            return false;
    }
    return !o.cert.empty() && !o.key.empty();
}

// Echoes until the client goes or stays silent for a minute.
void serve(std::unique_ptr<CSslStream> conn) {
    char buf[16384];
    for (;;) {
        const int n = conn->Recv_n(buf, sizeof buf, 60 * 1000000);
        if (n <= 0)
            return;
        if (conn->Send_n(buf, static_cast<unsigned int>(n), 10 * 1000000) != n)
            return;
    }
}

// Settings, listening socket and the "listening on" line, the same for both
// acceptors.
template <typename Acceptor>
int open_acceptor(Acceptor& acceptor, const Options& o, CSslX509* x509) {
    acceptor.SetOption(1, o.ca.empty() ? 2 : 3, x509); // the acceptor owns it now
    if (!o.ca.empty())
        acceptor.SetCertVerityPeer(true);
    if (o.session)
        acceptor.SetOption(0, 3, nullptr);
    if (acceptor.Open(CSockAddrIPv4("0.0.0.0", o.port)) != 0) {
        std::fprintf(stderr, "cannot listen on port %u\n", o.port);
        return -1;
    }
    CSockAddrIPv4 local;
    acceptor.GetLocalAddr(&local);
    std::printf("listening on %u\n", local.GetPort());
    std::fflush(stdout);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    Options o;
    if (!parse(argc, argv, o)) {
        std::fprintf(stderr,
                     "usage: %s --cert FILE --key FILE [--ca FILE] [--port P] [--connections N] [--session] "
                     "[--reactor [--threads T]]\n",
                     argv[0]);
        return 2;
    }
    auto* x509 = new CSslX509;
    if (x509->SetCert(o.cert.c_str(), o.key.c_str()) != 0 || (!o.ca.empty() && x509->SetTrustCA(o.ca.c_str()) != 0)) {
        std::fprintf(stderr, "cannot load the certificate, key or CA\n");
        delete x509;
        return 1;
    }
    if (o.reactor)
        return runReactorEcho([&](CSslAsyncAcceptor& a) { return open_acceptor(a, o, x509); }, o.connections,
                              o.threads < 1 ? 1 : o.threads);
    CSslAcceptor acceptor;
    if (open_acceptor(acceptor, o, x509) != 0)
        return 1;
    std::vector<std::thread> threads;
    for (int served = 0; o.connections < 0 || served < o.connections; ++served) {
        CSockAddrStorage peer;
        std::unique_ptr<CSslStream> conn(acceptor.Accept(&peer));
        if (!conn)
            continue; // a failed handshake costs only that connection
        threads.emplace_back(serve, std::move(conn));
    }
    for (std::thread& t : threads)
        t.join();
    return 0;
}
