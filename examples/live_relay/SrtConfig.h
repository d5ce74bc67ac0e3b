#pragma once

#include <string>

namespace Darazad {
namespace Quorix {
class CZurtAcceptor;
}
} // namespace Darazad

namespace LiveRelay {

struct Options;

// The SRT settings of the relay's SRT ingest and SRT clients: live mode,
// the latency and the passphrase, which is read from a file so that it
// shows neither in the process list nor in any output.
struct SrtConfig {
    std::string passphrase; // empty: no encryption
    int latencyMs = -1;     // -1: SRT's default

    // False, with a message in `error`, when the passphrase file cannot be
    // read or holds no acceptable passphrase.
    bool load(const Options& options, std::string& error);

    // Live mode and the settings, on a CZurtStream or CZurtAcceptor before
    // it connects or listens. False when one is refused.
    // Opens a live-mode listener on `bind`:`port` (0: any); its port in
    // `bound`. False, said with `what`, when it cannot be opened.
    bool listen(Darazad::Quorix::CZurtAcceptor& acceptor, const std::string& bind, int port, int& bound,
                const char* what) const;

    template <class Sock>
    bool apply(Sock& sock) const {
        return sock.SetLiveMode(true) == 0 && (latencyMs < 0 || sock.SetLatency(static_cast<unsigned>(latencyMs)) == 0) &&
               (passphrase.empty() || sock.SetPassphrase(passphrase.c_str(), 0) == 0);
    }
};

} // namespace LiveRelay
