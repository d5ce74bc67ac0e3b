#include "Net/InterfaceBroadcast.h"

#include <ifaddrs.h>
#include <net/if.h>

namespace Darazad {
namespace Platform {

bool IsBroadcastAddress(in_addr addr) {
    if (addr.s_addr == htonl(INADDR_BROADCAST))
        return true;
    // Looked up on every call: addresses come and go while sockets live.
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0)
        return false;
    bool found = false;
    for (const ifaddrs* ifa = list; ifa != nullptr && !found; ifa = ifa->ifa_next) {
        // Without IFF_BROADCAST the union holds a point-to-point peer.
        if (!(ifa->ifa_flags & IFF_BROADCAST) || ifa->ifa_broadaddr == nullptr ||
            ifa->ifa_broadaddr->sa_family != AF_INET)
            continue;
        found = reinterpret_cast<const sockaddr_in*>(ifa->ifa_broadaddr)->sin_addr.s_addr == addr.s_addr;
    }
    freeifaddrs(list);
    return found;
}

} // namespace Platform
} // namespace Darazad
