#pragma once

#include <Quorix/CSockAddr.h>
#include <Quorix/CSockAddrStorage.h>

#include <chrono>
#include <memory>
#include <string>

namespace LiveRelay {

// "address:port" of a peer for the operator's lines, "[address]:port" for
// IPv6 (an IPv4 client of a dual-stack listener shows as IPv4); "?" when
// unknown.
std::string peerText(const Darazad::Quorix::CSockAddrStorage& addr);
// The address part of peerText ("a.b.c.d", "[x:y::z]").
std::string addressOf(const std::string& peer);

// A host for a URL: an IPv6 literal in brackets.
std::string urlHost(const std::string& host);

// "HOST:PORT" or "[V6]:PORT" split; false when either part is missing or
// the port is no number 0..65535.
bool splitHostPort(const std::string& text, std::string& host, int& port);

// The address object of an IPv4 or IPv6 literal with a port; null when the
// text is neither.
std::unique_ptr<Darazad::Quorix::CSockAddr> makeAddress(const std::string& host, int port);
// Whether `host` is an IPv6 literal.
bool isIpv6(const std::string& host);

inline double secondsSince(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

} // namespace LiveRelay
