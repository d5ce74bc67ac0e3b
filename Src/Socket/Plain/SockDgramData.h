#pragma once

#include <Quorix/CSockAddr.h>

#include <netinet/in.h>

#include <memory>

namespace Darazad {
namespace Quorix {

// The state a datagram socket keeps besides its descriptor.
struct SSockDgramData {
    std::unique_ptr<CSockAddr> m_remote_addr; // default destination (SetRemote)
    std::unique_ptr<CSockAddr> m_multicast;   // the group Open joined
    bool m_ipv4 = true;                       // an IPv4 socket
    bool m_joined = false;                    // a membership of m_multicast is held
    // Interface address of the IPv4 membership: 0.0.0.0 (the default
    // interface) as Open joins, else where SetMulticastIF moved it. Linux
    // drops a membership only on the interface it names.
    in_addr m_mc_ifaddr{};
};

} // namespace Quorix
} // namespace Darazad
