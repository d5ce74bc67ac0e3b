#pragma once

#include <Quorix/CSockAddr.h>
#include <Quorix/Export.h>

#include <netinet/in.h>

namespace Darazad {
namespace Quorix {

// An IPv6 socket address with its scope id. Ports are given and returned in
// host order. Valid when the port is not 0 and the address not all zero.
class QUORIX_EXPORT CSockAddrIPv6 : public CSockAddr {
public:
    CSockAddrIPv6();
    CSockAddrIPv6(const char* ip, unsigned short port);
    CSockAddrIPv6(const char* ip, unsigned short port, unsigned int scope_id);
    // Copies `sa` when it is an IPv6 address; otherwise stays all zero.
    explicit CSockAddrIPv6(const sockaddr_in6* sa);
    CSockAddrIPv6(const CSockAddrIPv6& other);
    CSockAddrIPv6& operator=(const CSockAddrIPv6& other);
    ~CSockAddrIPv6() override;

    // Both valid with equal family, port and address (flow information and
    // scope id are not compared).
    bool operator==(const CSockAddrIPv6& other) const;

    // An IPv6 literal ("addr", "addr%scope", "[addr%scope]:port"; a port in
    // the text replaces the current one), or a host name resolved for IPv6
    // and else for IPv4, which gives ::ffff:a.b.c.d. A link-local literal
    // ("fe80...") takes the index of the interface that owns it as scope id;
    // when none does, the scope given in the text stays. 0 or -1.
    int SetIp(const char* ip);
    // Also sets the family.
    int SetPort(unsigned short port);
    int SetScopeID(unsigned int scope_id);
    unsigned int GetScopeID() const;
    // Clear the address, SetIp(ip), then set the port (and scope id).
    int SetAddr(const char* ip, unsigned short port);
    int SetAddr(const char* ip, unsigned short port, unsigned int scope_id);
    // -1 when `sa` is null or not an IPv6 address.
    int SetAddr(const sockaddr_in6* sa);
    // Index of the interface on which this host owns the IPv6 address `ipstr`
    // (the last one when several do); 0 when none does, -1 for null.
    int getIFScopeID(const char* ipstr) const;
    // Resolves `name` for IPv6 and else for IPv4 (giving ::ffff:a.b.c.d),
    // taking the address that the reachability filter picks (else the first);
    // literals are taken as they are. `socktype`: LOOKUP_SOCK_DEFAULT to
    // LOOKUP_SOCK_RAW; `timeout_ms` bounds the lookup (0: no limit). Blocks
    // the calling thread.
    int SetDomainName(const char* name, unsigned short port, int socktype, unsigned long long timeout_ms);

    unsigned short GetPort() const;
    // Compact text ("::1", "::ffff:10.0.0.1") into `buf`; null when `len` is
    // below 17 or the text and its NUL do not fit.
    char* GetIpStr(char* buf, unsigned int len) const;

    // 28 bytes, family AF_INET6.
    sockaddr* GetAddr(sockaddr* out) const override;
    unsigned int GetAddrLen() const override;
    bool IsValid() const override;

private:
    sockaddr_in6* m_addr;
};

} // namespace Quorix
} // namespace Darazad
