/*
 * Takes the SRT latency and passphrase from the options in load(), so that listen() can later put
 * them on an acceptor and open it.
 */
#include "SrtConfig.h"

#include "Listen.h"
#include "Options.h"
#include "Say.h"

#include <Quorix/CZurtAcceptor.h>

#include <fstream>

namespace LiveRelay {

bool SrtConfig::load(const Options& options, std::string& error) {
    latencyMs = options.srtLatencyMs;
    passphrase.clear();
    if (options.srtPassphraseFile.empty())
        return true;
    std::ifstream in(options.srtPassphraseFile);
    if (!in || !std::getline(in, passphrase)) {
        error = "cannot read the SRT passphrase from " + options.srtPassphraseFile;
        return false;
    }
    // getline() removes only the '\n', so a file with CRLF line ends would leave the '\r' as part
    // of the passphrase.
    if (!passphrase.empty() && passphrase.back() == '\r')
        passphrase.pop_back();
    // Counted after the '\r' is gone: ten characters and a CRLF pass, nine do not. An empty first
    // line is refused here too; only an unset file option means no encryption.
    if (passphrase.size() < 10 || passphrase.size() > 79) {
        error = "the SRT passphrase in " + options.srtPassphraseFile + " must have 10 to 79 characters";
        passphrase.clear();
        return false;
    }
    return true;
}

bool SrtConfig::listen(Darazad::Quorix::CZurtAcceptor& acceptor, const std::string& bind, int port, int& bound,
                       const char* what) const {
    if (!apply(acceptor)) {
        sayError("cannot set up SRT for %s", what);
        return false;
    }
    // An SRT socket on "::" takes IPv4 callers as well (the system's default).
    return listenOn(
        bind, port, what, acceptor, [&](const Darazad::Quorix::CSockAddr& local, bool) { return acceptor.Open(local); },
        bound);
}

} // namespace LiveRelay
