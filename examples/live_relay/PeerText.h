#pragma once

#include <Quorix/CSockAddrIPv4.h>

#include <chrono>
#include <string>

namespace LiveRelay {

// "address:port" of a peer for the operator's lines, "?" when unknown.
inline std::string peerText(const Darazad::Quorix::CSockAddrIPv4& addr) {
    char ip[64];
    return addr.GetIpStr(ip, sizeof ip) ? std::string(ip) + ":" + std::to_string(addr.GetPort()) : "?";
}

inline double secondsSince(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

} // namespace LiveRelay
