#pragma once

#include "Options.h"

#include <Quorix/CSslAsyncAcceptor.h>

#include <memory>
#include <string>

namespace Darazad {
namespace Quorix {
class CSslAsyncStream;
}
} // namespace Darazad

namespace LiveRelay {

// The HTTPS listener of the relay: a reactor-driven TLS acceptor that
// presents the certificate and key of --tls-cert and --tls-key. Its
// connections come out with their handshake done, ready for the request.
// The handshakes run on the reactor, each bounded by the acceptor's own
// time limit; client sessions are resumed from the server cache and tickets.
class TlsListener {
public:
    // Loads the certificate and key and listens on --bind:--tls-port. The
    // owner then registers acceptor() for Read with its handler, which gets
    // handle_input(handle()) whenever handshakes have ended. False,
    // reported, on failure.
    bool open(const Options& options);
    // The listener's descriptor (handle_input's fd for it), -1 before open.
    int handle() const { return m_acceptor.GetHandle(); }
    int port() const { return m_port; }
    // The next connection whose handshake is done, with its peer as
    // address:port, or null.
    std::unique_ptr<Darazad::Quorix::CSslAsyncStream> accept(std::string& peer);
    Darazad::Quorix::CSslAsyncAcceptor& acceptor() { return m_acceptor; }

private:
    Darazad::Quorix::CSslAsyncAcceptor m_acceptor;
    int m_port = -1;
};

} // namespace LiveRelay
