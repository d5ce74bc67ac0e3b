#pragma once

#include <Quorix/CSockAddr.h>
#include <Quorix/Export.h>

#include <netinet/in.h>

namespace Darazad {
namespace Quorix {

// An IPv4 socket address. Ports and the numeric address are given and
// returned in host order. The only invalid value is 255.255.255.255 with
// port 0.
class QUORIX_EXPORT CSockAddrIPv4 : public CSockAddr {
public:
    CSockAddrIPv4();
    // Sets the port only when SetIp(ip) succeeded.
    CSockAddrIPv4(const char* ip, unsigned short port);
    CSockAddrIPv4(unsigned int ip, unsigned short port);
    explicit CSockAddrIPv4(const sockaddr_in& sa);
    CSockAddrIPv4(const CSockAddrIPv4& other);
    CSockAddrIPv4& operator=(const CSockAddrIPv4& other);
    ~CSockAddrIPv4() override;

    // Both valid with equal address and port.
    bool operator==(const CSockAddrIPv4& other) const;

    // Null or empty text: 0.0.0.0. Otherwise an IPv4-mapped IPv6 literal
    // (::ffff:a.b.c.d), dotted decimal, or a host name resolved for IPv4;
    // any other IPv6 literal fails. The port is kept. 0 or -1.
    int SetIp(const char* ip);
    int SetIp(unsigned int ip);
    int SetPort(unsigned short port);
    int SetAddr(const char* ip, unsigned short port);
    int SetAddr(unsigned int ip, unsigned short port);
    int SetAddr(const sockaddr_in& sa);
    // Resolves `name` for IPv4 and takes the address that the reachability
    // filter picks (else the first); literals are taken as they are.
    // `socktype`: LOOKUP_SOCK_DEFAULT to LOOKUP_SOCK_RAW; `timeout_ms` bounds
    // the lookup (0: no limit). Blocks the calling thread.
    int SetDomainName(const char* name, unsigned short port, int socktype, unsigned long long timeout_ms);

    unsigned int GetIp() const;
    unsigned short GetPort() const;
    // Dotted decimal into `buf`; null when `len` is below 7 or the text and
    // its NUL do not fit.
    char* GetIpStr(char* buf, unsigned int len) const;

    // 16 bytes, family AF_INET.
    sockaddr* GetAddr(sockaddr* out) const override;
    unsigned int GetAddrLen() const override;
    bool IsValid() const override;

private:
    sockaddr_in* m_addrin;
};

} // namespace Quorix
} // namespace Darazad
