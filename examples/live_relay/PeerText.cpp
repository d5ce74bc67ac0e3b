/*
 * Converts between socket addresses and their text, for messages, URLs and option values. Brackets
 * round an IPv6 address keep its colons apart from the port's: urlHost adds them and splitHostPort
 * takes them off.
 */
#include "PeerText.h"

#include "Options.h"

#include <Quorix/CSockAddrIPv4.h>
#include <Quorix/CSockAddrIPv6.h>

#include <arpa/inet.h>

namespace LiveRelay {

std::string peerText(const Darazad::Quorix::CSockAddrStorage& addr) {
    char ip[128];
    if (!addr.IsValid() || !addr.GetIpStr(ip, sizeof ip))
        return "?";
    std::string host = ip;
    if (host.compare(0, 7, "::ffff:") == 0 && host.find('.') != std::string::npos)
        host = host.substr(7);
    return urlHost(host) + ":" + std::to_string(addr.GetPort());
}

// Cuts at the last colon, so "[::1]:80" gives "[::1]"; "?" has none and comes back whole.
std::string addressOf(const std::string& peer) { return peer.substr(0, peer.rfind(':')); }

std::string urlHost(const std::string& host) { return host.find(':') != std::string::npos ? "[" + host + "]" : host; }

bool splitHostPort(const std::string& text, std::string& host, int& port) {
    size_t colon;
    if (!text.empty() && text[0] == '[') {
        const size_t close = text.find(']');
        if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':')
            return false;
        host = text.substr(1, close - 1);
        colon = close + 1;
    } else {
        colon = text.rfind(':');
        // More than one colon without brackets is refused: in "::1:80" the port could not be told
        // from the address.
        if (colon == std::string::npos || text.find(':') != colon)
            return false;
        host = text.substr(0, colon);
    }
    return !host.empty() && parsePort(text.substr(colon + 1), port);
}

bool isIpv6(const std::string& host) {
    in6_addr a{};
    return inet_pton(AF_INET6, host.c_str(), &a) == 1;
}

// Takes literals without brackets and looks up no names; `port` must already be within 0..65535,
// as the cast would cut it.
std::unique_ptr<Darazad::Quorix::CSockAddr> makeAddress(const std::string& host, int port) {
    in_addr v4{};
    if (inet_pton(AF_INET, host.c_str(), &v4) == 1) {
        auto a = std::make_unique<Darazad::Quorix::CSockAddrIPv4>();
        if (a->SetAddr(host.c_str(), static_cast<unsigned short>(port)) == 0)
            return a;
        return nullptr;
    }
    if (isIpv6(host)) {
        auto a = std::make_unique<Darazad::Quorix::CSockAddrIPv6>();
        if (a->SetAddr(host.c_str(), static_cast<unsigned short>(port)) == 0)
            return a;
    }
    return nullptr;
}

} // namespace LiveRelay
