/*
 * Bridges the library's address objects to the native structures that socket calls take.
 */
#include "Socket/NativeAddr.h"

#include <Quorix/CSockAddrStorage.h>
#include <Quorix/Types.h>

#include <netinet/in.h>

#include <cstring>

namespace Darazad {
namespace Quorix {

// A storage object reports itself as its type, so the family has to come from the address put into
// it.
unsigned int sockFamilyOf(const CSockAddr& addr) {
    if (addr.GetType() == ADDR_TYPE_STORAGE)
        return static_cast<const CSockAddrStorage&>(addr).GetInputType();
    return addr.GetType();
}

NativeAddr::NativeAddr(const CSockAddr& addr) : storage(), len(0) {
    // len stays 0 when no address comes back.
    if (addr.GetAddr(reinterpret_cast<sockaddr*>(&storage)) != nullptr)
        len = addr.GetAddrLen();
}

unsigned short NativeAddr::port() const {
    if (storage.ss_family == AF_INET)
        return ntohs(reinterpret_cast<const sockaddr_in*>(&storage)->sin_port);
    if (storage.ss_family == AF_INET6)
        return ntohs(reinterpret_cast<const sockaddr_in6*>(&storage)->sin6_port);
    return 0;
}

// Codes other than IPv6 become AF_INET, so unknown families must be refused beforehand.
int platformFamilyOf(unsigned int family) { return family == ADDR_TYPE_IPV6 ? AF_INET6 : AF_INET; }

} // namespace Quorix
} // namespace Darazad
