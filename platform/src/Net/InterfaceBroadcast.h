#pragma once

#include <netinet/in.h>

namespace Darazad {
namespace Platform {

// True for the limited broadcast address 255.255.255.255 and for the
// broadcast address of any IPv4 interface of this host (what getifaddrs
// reports for interfaces that broadcast). The kernel demands SO_BROADCAST
// for exactly these destinations; any other address is unicast to it.
bool IsBroadcastAddress(in_addr addr);

} // namespace Platform
} // namespace Darazad
