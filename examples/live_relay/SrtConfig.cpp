/*
 * Reads the SRT settings from the options and opens listeners with them. load() has to come first,
 * because listen() applies whatever latency and passphrase the object holds at that moment.
 */
#include "SrtConfig.h"

#include "Options.h"
#include "Say.h"

#include <Quorix/CSockAddrIPv4.h>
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
    // getline leaves the '\r' of a CRLF line in place. Counted as a character, it would let nine
    // characters pass the minimum of ten and would then be part of the passphrase.
    if (!passphrase.empty() && passphrase.back() == '\r')
        passphrase.pop_back();
    if (passphrase.size() < 10 || passphrase.size() > 79) {
        error = "the SRT passphrase in " + options.srtPassphraseFile + " must have 10 to 79 characters";
        passphrase.clear();
        return false;
    }
    return true;
}

bool SrtConfig::listen(Darazad::Quorix::CZurtAcceptor& acceptor, const std::string& bind, int port, int& bound,
                       const char* what) const {
    Darazad::Quorix::CSockAddrIPv4 local;
    // The settings go on the acceptor before Open, and the first step that fails skips the rest.
    if (local.SetAddr(bind.c_str(), static_cast<unsigned short>(port)) != 0 || !apply(acceptor) ||
        acceptor.Open(local) != 0) {
        say("cannot listen for %s on %s:%d", what, bind.c_str(), port);
        return false;
    }
    Darazad::Quorix::CSockAddrIPv4 actual;
    acceptor.GetLocalAddr(&actual);
    bound = actual.GetPort();
    return true;
}

} // namespace LiveRelay
