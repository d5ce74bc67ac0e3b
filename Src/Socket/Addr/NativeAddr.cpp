#include "Socket/Addr/NativeAddr.h"

#include <Quorix/CSockAddrIPv4.h>
#include <Quorix/CSockAddrIPv6.h>
#include <Quorix/CSockAddrStorage.h>
#include <Quorix/Types.h>

#include <Darazad/Ostra/Log.h>

#include <netinet/in.h>

#include <cstring>

namespace Darazad {
namespace Quorix {

unsigned int sockFamilyOf(const CSockAddr& addr) {
    if (addr.GetType() == SOCKADDR_TYPE_STORAGE)
        return static_cast<const CSockAddrStorage&>(addr).GetInputType();
    return addr.GetType();
}

NativeAddr::NativeAddr(const CSockAddr& addr) : storage(), len(0) {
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

int platformFamilyOf(unsigned int family) { return family == SOCKADDR_TYPE_IPV6 ? AF_INET6 : AF_INET; }

void storeAcceptedPeer(const void* acceptor, const sockaddr_storage& peer, CSockAddr* remote) {
    if (remote == nullptr)
        return;
    switch (remote->GetType()) {
    case SOCKADDR_TYPE_IPV4:
        if (peer.ss_family == AF_INET)
            static_cast<CSockAddrIPv4*>(remote)->SetAddr(*reinterpret_cast<const sockaddr_in*>(&peer));
        else if (peer.ss_family == AF_INET6)
            OSTRA_LOG(Ostra::LOG_WARN, "this:%p a ipv6 address can't be put into CSockAddrIPv4!\n", acceptor);
        break;
    case SOCKADDR_TYPE_IPV6:
        if (peer.ss_family == AF_INET6)
            static_cast<CSockAddrIPv6*>(remote)->SetAddr(reinterpret_cast<const sockaddr_in6*>(&peer));
        break;
    default:
        static_cast<CSockAddrStorage*>(remote)->SetAddr(reinterpret_cast<const sockaddr_in*>(&peer));
        break;
    }
}

} // namespace Quorix
} // namespace Darazad
