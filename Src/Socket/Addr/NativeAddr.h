#pragma once

#include <sys/socket.h>

namespace Darazad {
namespace Quorix {

class CSockAddr;

// The family a socket for `addr` has: the type code of an IPv4 or IPv6
// address, the input type of a valid storage address, 0 for an invalid one;
// other type codes are returned as they are.
unsigned int sockFamilyOf(const CSockAddr& addr);

// The native form of an address argument, as the kernel takes it.
struct NativeAddr {
    explicit NativeAddr(const CSockAddr& addr);

    const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
    // Host order; 0 when there is no address.
    unsigned short port() const;

    sockaddr_storage storage;
    socklen_t len;
};

// The platform family (AF_INET, AF_INET6) of a family code 1 or 2.
int platformFamilyOf(unsigned int family);

// Stores an accepted peer's address into `remote` (may be null) by its type:
// an IPv4 peer into a CSockAddrIPv4, an IPv6 one into a CSockAddrIPv6, any
// into a CSockAddrStorage. An IPv6 peer for a CSockAddrIPv4 logs a line for
// `acceptor`; other mismatches leave `remote` as it is.
void storeAcceptedPeer(const void* acceptor, const sockaddr_storage& peer, CSockAddr* remote);

} // namespace Quorix
} // namespace Darazad
