#pragma once

#include <Quorix/CSockAddr.h>
#include <Quorix/Export.h>

#include <netinet/in.h>

namespace Darazad {
namespace Quorix {

/// An IPv4 socket address.
///
/// Ports and the numeric address are given and returned in host order. The
/// only invalid value is 255.255.255.255 with port 0 (the default). Setters
/// return 0 or -1 and log bad input at Error; one object must not be changed
/// by two threads at once.
class QUORIX_EXPORT CSockAddrIPv4 : public CSockAddr {
public:
    /// 255.255.255.255, port 0: not valid.
    CSockAddrIPv4();
    /// As SetIp(@p ip); the port is set only when that succeeded.
    /// @param ip text as for SetIp(const char*). @param port host order.
    CSockAddrIPv4(const char* ip, unsigned short port);
    /// @param ip address in host order. @param port host order.
    CSockAddrIPv4(unsigned int ip, unsigned short port);
    /// @param sa a native IPv4 address (network order inside).
    explicit CSockAddrIPv4(const sockaddr_in& sa);
    /// @param other the address to copy.
    CSockAddrIPv4(const CSockAddrIPv4& other);
    /// @param other the address to copy. @return this object.
    CSockAddrIPv4& operator=(const CSockAddrIPv4& other);
    ~CSockAddrIPv4() override;

    /// @param other the address to compare with.
    /// @return true when both are valid with equal address and port.
    bool operator==(const CSockAddrIPv4& other) const;

    /// Sets the address from text; the port is kept.
    /// @param ip null or empty for 0.0.0.0; dotted decimal; an IPv4-mapped
    ///        IPv6 literal (\::ffff:a.b.c.d); or a host name, resolved for
    ///        IPv4 (blocking). Any other IPv6 literal fails.
    /// @return 0, or -1.
    int SetIp(const char* ip);
    /// @param ip address in host order. @return 0.
    int SetIp(unsigned int ip);
    /// @param port host order. @return 0.
    int SetPort(unsigned short port);
    /// SetIp() and SetPort() in one.
    /// @param ip text as for SetIp(const char*). @param port host order.
    /// @return 0, or -1.
    int SetAddr(const char* ip, unsigned short port);
    /// @param ip address in host order. @param port host order. @return 0.
    int SetAddr(unsigned int ip, unsigned short port);
    /// @param sa a native IPv4 address. @return 0, or -1 when it is not AF_INET.
    int SetAddr(const sockaddr_in& sa);
    /// Resolves a host name and takes the address that the reachability
    /// filter picks (the first that accepts a connection), else the first;
    /// literals are taken as they are. Blocks the calling thread.
    /// @param name host name or literal. @param port host order.
    /// @param socktype a LookupSockType code (LOOKUP_SOCK_DEFAULT to LOOKUP_SOCK_RAW).
    /// @param timeout_ms limit of the lookup in milliseconds, 0 for none.
    /// @return 0, or -1 when the name does not resolve in time (logged).
    int SetDomainName(const char* name, unsigned short port, int socktype, unsigned long long timeout_ms);

    /// @return the address in host order.
    unsigned int GetIp() const;
    /// @return the port in host order.
    unsigned short GetPort() const;
    /// The address as dotted decimal.
    /// @param[out] buf where the text goes. @param len size of @p buf.
    /// @return @p buf, or null when @p len is below 7 or the text does not fit.
    char* GetIpStr(char* buf, unsigned int len) const;

    /// @param[out] out room for 16 bytes. @return @p out (family AF_INET).
    sockaddr* GetAddr(sockaddr* out) const override;
    /// @return 16.
    unsigned int GetAddrLen() const override;
    /// @return false only for 255.255.255.255 with port 0.
    bool IsValid() const override;

private:
    sockaddr_in* m_addrin;
};

} // namespace Quorix
} // namespace Darazad
