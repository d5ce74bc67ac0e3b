#pragma once

#include <Quorix/CSockAddr.h>
#include <Quorix/Export.h>

#include <netinet/in.h>

namespace Darazad {
namespace Quorix {

/// An IPv6 socket address with its scope id.
///
/// Ports are given and returned in host order. Valid when the port is not 0
/// and the address not all zero. Setters return 0 or -1 and log bad input at
/// Error; one object must not be changed by two threads at once.
class QUORIX_EXPORT CSockAddrIPv6 : public CSockAddr {
public:
    /// All zero: not valid.
    CSockAddrIPv6();
    /// As SetAddr(@p ip, @p port).
    /// @param ip text as for SetIp(). @param port host order.
    CSockAddrIPv6(const char* ip, unsigned short port);
    /// As SetAddr(@p ip, @p port, @p scope_id).
    /// @param ip text as for SetIp(). @param port host order.
    /// @param scope_id interface index.
    CSockAddrIPv6(const char* ip, unsigned short port, unsigned int scope_id);
    /// Copies @p sa when it is an IPv6 address; otherwise stays all zero.
    /// @param sa a native address, or null.
    explicit CSockAddrIPv6(const sockaddr_in6* sa);
    /// @param other the address to copy.
    CSockAddrIPv6(const CSockAddrIPv6& other);
    /// @param other the address to copy. @return this object.
    CSockAddrIPv6& operator=(const CSockAddrIPv6& other);
    ~CSockAddrIPv6() override;

    /// @param other the address to compare with.
    /// @return true when both are valid with equal family, port and address
    ///         (flow information and scope id are not compared).
    bool operator==(const CSockAddrIPv6& other) const;

    /// Sets the address from text.
    /// @param ip an IPv6 literal ("addr", "addr%scope", "[addr%scope]:port";
    ///        a port in the text replaces the current one), or a host name
    ///        resolved for IPv6 and else for IPv4, which gives \::ffff:a.b.c.d
    ///        (blocking). A link-local literal takes the index of the
    ///        interface that owns it as scope id; when none does, the scope
    ///        given in the text stays.
    /// @return 0, or -1.
    int SetIp(const char* ip);
    /// Sets the port (and the family).
    /// @param port host order. @return 0.
    int SetPort(unsigned short port);
    /// @param scope_id interface index. @return 0.
    int SetScopeID(unsigned int scope_id);
    /// @return the scope id (interface index).
    unsigned int GetScopeID() const;
    /// Clears the address, then SetIp() and the port.
    /// @param ip text as for SetIp(). @param port host order.
    /// @return 0, or -1.
    int SetAddr(const char* ip, unsigned short port);
    /// Clears the address, then SetIp(), the port and the scope id.
    /// @param ip text as for SetIp(). @param port host order.
    /// @param scope_id interface index.
    /// @return 0, or -1.
    int SetAddr(const char* ip, unsigned short port, unsigned int scope_id);
    /// @param sa a native address.
    /// @return 0, or -1 when @p sa is null or not an IPv6 address.
    int SetAddr(const sockaddr_in6* sa);
    /// The interface on which this host owns an IPv6 address.
    /// @param ipstr the address as text.
    /// @return its interface index (the last one when several own it), 0
    ///         when none does, -1 for null.
    int getIFScopeID(const char* ipstr) const;
    /// Resolves a host name for IPv6 and else for IPv4 (giving
    /// \::ffff:a.b.c.d), taking the address that the reachability filter
    /// picks, else the first; literals are taken as they are. Blocks the
    /// calling thread.
    /// @param name host name or literal. @param port host order.
    /// @param socktype a LookupSockType code (LOOKUP_SOCK_DEFAULT to LOOKUP_SOCK_RAW).
    /// @param timeout_ms limit of the lookup in milliseconds, 0 for none.
    /// @return 0, or -1.
    int SetDomainName(const char* name, unsigned short port, int socktype, unsigned long long timeout_ms);

    /// @return the port in host order.
    unsigned short GetPort() const;
    /// The address as compact text (\::1, \::ffff:10.0.0.1).
    /// @param[out] buf where the text goes. @param len size of @p buf.
    /// @return @p buf, or null when @p len is below 17 or the text does not fit.
    char* GetIpStr(char* buf, unsigned int len) const;

    /// @param[out] out room for 28 bytes. @return @p out (family AF_INET6).
    sockaddr* GetAddr(sockaddr* out) const override;
    /// @return 28.
    unsigned int GetAddrLen() const override;
    /// @return true when the port is not 0 and the address not all zero.
    bool IsValid() const override;

private:
    sockaddr_in6* m_addr;
};

} // namespace Quorix
} // namespace Darazad
