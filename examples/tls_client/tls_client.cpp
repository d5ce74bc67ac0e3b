// A TLS client: connects, sends one line, prints the answer.
//
//   tls_client --host H --port P [--ca FILE] [--name SERVER_NAME]
//              [--cert FILE --key FILE] [--message TEXT]
//
// With --ca the server's certificate is verified against that CA, and with
// --name also its host name. Exits 0 when an answer came back.
#include "../ExampleArgs.h"
#include <Quorix/Quorix.h>

#include <cstdio>
#include <cstdlib>
#include <string>

using namespace Darazad::Quorix;

namespace {

struct Options {
    std::string host = "127.0.0.1", ca, name, cert, key, message = "hello over TLS\n";
    unsigned short port = 7443;
};

// Takes the arguments in pairs, as each option needs a value: an option left alone at the end
// fails, even a known one. When an option is repeated, the last value counts.
bool parse(int argc, char** argv, Options& o) {
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (i + 1 >= argc)
            return false;
        const char* v = argv[++i];
        if (a == "--host")
            o.host = v;
        else if (a == "--port") {
            if (!argNumber(v, 1, 65535, o.port))
                return false;
        } else if (a == "--ca")
            o.ca = v;
        else if (a == "--name")
            o.name = v;
        else if (a == "--cert")
            o.cert = v;
        else if (a == "--key")
            o.key = v;
        else if (a == "--message")
            o.message = std::string(v) + "\n";
        else
            return false;
    }
    // A certificate and its key come together or not at all.
    return o.cert.empty() == o.key.empty();
}

} // namespace

// Gathers the TLS settings and hands them to the stream before Connect(), so that they are in
// place for the handshake. The exit status is 2 for bad arguments and 1 for a later failure.
int main(int argc, char** argv) {
    Options o;
    if (!parse(argc, argv, o)) {
        std::fprintf(stderr,
                     "usage: %s --host H --port P [--ca FILE] [--name SERVER_NAME] [--cert FILE --key FILE] "
                     "[--message TEXT]\n",
                     argv[0]);
        return 2;
    }
    CSslStream stream;
    // Collects what was loaded: 1 for the CA, 2 for the certificate with its key, 3 for both.
    int flags = 0;
    // Belongs to main() until SetOption() takes it over, so the early returns before that point
    // delete it and those after it must not.
    auto* x509 = new CSslX509;
    if (!o.ca.empty()) {
        if (x509->SetTrustCA(o.ca.c_str()) != 0) {
            std::fprintf(stderr, "cannot load the CA\n");
            delete x509;
            return 1;
        }
        flags |= 1;
    }
    if (!o.cert.empty()) {
        if (x509->SetCert(o.cert.c_str(), o.key.c_str()) != 0) {
            std::fprintf(stderr, "cannot load the certificate or key\n");
            delete x509;
            return 1;
        }
        flags |= 2;
    }
    if (flags != 0)
        stream.SetOption(1, flags, x509); // the stream owns it now
    else
        delete x509;
    // `o` is declared before `stream` and so outlives it, which keeps this pointer valid for the
    // stream's whole life.
    if (!o.name.empty())
        stream.SetOption(6, 0, const_cast<char*>(o.name.c_str()));

    CSockAddrStorage server;
    if (server.SetAddr(o.host.c_str(), o.port) != 0 || stream.Connect(server, nullptr) != 0) {
        std::fprintf(stderr, "cannot connect to %s:%u\n", o.host.c_str(), o.port);
        return 1;
    }
    const unsigned int len = static_cast<unsigned int>(o.message.size());
    // A send of only part of the message counts as failed too.
    if (stream.Send_n(o.message.data(), len, 5 * 1000000) != static_cast<int>(len)) {
        std::fprintf(stderr, "send failed\n");
        return 1;
    }
    std::string answer;
    char buf[4096];
    // Waits for as many bytes as were sent, which fits a server that echoes: 15 for the default
    // message. A shorter answer is kept as well, but the loop then runs until Recv_n() returns 0
    // or less.
    while (answer.size() < len) {
        const int n = stream.Recv_n(buf, sizeof buf, 5 * 1000000);
        if (n <= 0)
            break;
        answer.append(buf, static_cast<size_t>(n));
    }
    // Written by length, so an answer with zero bytes in it comes out whole.
    std::fwrite(answer.data(), 1, answer.size(), stdout);
    return answer.empty() ? 1 : 0;
}
