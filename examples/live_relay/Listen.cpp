/*
 * Opens the acceptor through the caller's `open`, retrying on IPv4 when "::" is unsupported, then
 * reads back the port really bound.
 */
#include "Listen.h"

#include "PeerText.h"
#include "Say.h"

#include <Quorix/CSockAddrStorage.h>

#include <cerrno>
#include <cstring>

namespace LiveRelay {

bool listenOn(const std::string& bind, int port, const char* what, Darazad::Quorix::CSock& acceptor,
              const std::function<int(const Darazad::Quorix::CSockAddr&, bool)>& open, int& bound) {
    std::string host = bind;
    std::unique_ptr<Darazad::Quorix::CSockAddr> local = makeAddress(host, port);
    if (!local) {
        sayError("cannot listen for %s on %s: not an IPv4 or IPv6 address", what, urlHost(host).c_str());
        return false;
    }
    // Cleared first, so that a failure which sets no errno is logged as "refused" and not with a
    // stale reason.
    errno = 0;
    int r = open(*local, host != "::");
    int err = errno;
    // Only the wildcard "::" falls back; an explicit IPv6 address fails and is reported.
    if (r != 0 && host == "::" && (err == EAFNOSUPPORT || err == EADDRNOTAVAIL)) {
        host = "0.0.0.0"; // no IPv6 here
        local = makeAddress(host, port);
        errno = 0;
        r = open(*local, true);
        err = errno;
    }
    if (r != 0) {
        sayError("cannot listen for %s on %s:%d: %s", what, urlHost(host).c_str(), port,
                 err ? std::strerror(err) : "refused");
        return false;
    }
    // Asked of the socket because with port 0 the system picks the number.
    Darazad::Quorix::CSockAddrStorage actual;
    acceptor.GetLocalAddr(&actual);
    bound = actual.GetPort();
    return true;
}

std::string localHost(const std::string& bind) {
    if (bind == "0.0.0.0" || bind == "::")
        return "127.0.0.1";
    return urlHost(bind);
}

} // namespace LiveRelay
