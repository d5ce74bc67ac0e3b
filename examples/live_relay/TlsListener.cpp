#include "TlsListener.h"

#include "Listen.h"
#include "PeerText.h"
#include "Say.h"

#include <Quorix/CSockAddrStorage.h>
#include <Quorix/CSslAsyncStream.h>
#include <Quorix/CSslX509.h>

using Darazad::Quorix::CSockAddrStorage;
using Darazad::Quorix::CSslAsyncStream;
using Darazad::Quorix::CSslX509;

namespace LiveRelay {

namespace {

// Option 0 (sessions): the server cache on, bit 2 tickets as well.
constexpr int kSessionCacheAndTickets = 1 | 2;
// Option 1 (certificate): bit 2, present the object's certificate and key.
constexpr int kPresentCertificate = 2;
// Handshakes running and finished connections not yet taken, together.
constexpr unsigned int kBacklog = 1024;

} // namespace

bool TlsListener::open(const Options& o) {
    auto cert = std::make_unique<CSslX509>();
    if (cert->SetCert(o.tlsCert.c_str(), o.tlsKey.c_str()) != 0) {
        sayError("cannot load the TLS certificate %s with the key %s", o.tlsCert.c_str(), o.tlsKey.c_str());
        return false;
    }
    m_acceptor.SetOption(1, kPresentCertificate, cert.release()); // the acceptor owns it now
    m_acceptor.SetOption(0, kSessionCacheAndTickets, nullptr);
    m_acceptor.SetBacklog(kBacklog);
    // The second argument of Open is the listening socket's v6only.
    return listenOn(
        o.bind, o.tlsPort, "HTTPS clients", m_acceptor,
        [&](const Darazad::Quorix::CSockAddr& local, bool v6only) { return m_acceptor.Open(local, v6only); }, m_port);
}

std::unique_ptr<CSslAsyncStream> TlsListener::accept(std::string& peer) {
    CSockAddrStorage remote;
    std::unique_ptr<CSslAsyncStream> s(m_acceptor.Accept(&remote));
    if (s)
        peer = peerText(remote);
    return s;
}

} // namespace LiveRelay
