#pragma once

#include <Quorix/CSockAddr.h>
#include <Quorix/Export.h>

#include <netinet/in.h>

namespace Darazad {
namespace Quorix {

struct SSockAddrStorageData;

/// An address of either family that remembers the text it was given (a
/// literal or a host name, at most 127 characters).
///
/// The input type is the family in which GetAddr() hands the address out,
/// the real type the family it belongs to: \::ffff:10.0.0.1 is held as IPv6
/// (input type SOCKADDR_TYPE_IPV6) but is IPv4 (real type
/// SOCKADDR_TYPE_IPV4). After a failed SetIp() or SetAddr() the object holds
/// no address (IsValid() false) until a setter succeeds. One object must not
/// be changed by two threads at once.
class QUORIX_EXPORT CSockAddrStorage : public CSockAddr {
public:
    /// No address: not valid.
    CSockAddrStorage();
    /// As SetAddr(@p ip, @p port).
    /// @param ip text as for SetIp(). @param port host order.
    CSockAddrStorage(const char* ip, unsigned short port);
    /// @param other the address to copy.
    CSockAddrStorage(const CSockAddrStorage& other);
    /// @param other the address to copy. @return this object.
    CSockAddrStorage& operator=(const CSockAddrStorage& other);
    ~CSockAddrStorage() override;

    /// @param other the address to compare with.
    /// @return true when both are valid with equal input types, texts and ports.
    bool operator==(const CSockAddrStorage& other) const;

    /// Sets the address from text.
    /// @param ip a text without ':' is tried by the IPv4 rules first
    ///        (literal or host name), then by the IPv6 rules; a text with
    ///        ':' by the IPv6 rules (see CSockAddrIPv4::SetIp(),
    ///        CSockAddrIPv6::SetIp()).
    /// @return 0, or -1 (also for a text longer than 127 characters).
    int SetIp(const char* ip);
    /// @param port host order. @return 0.
    int SetPort(unsigned short port);
    /// SetIp() and SetPort() in one.
    /// @param ip text as for SetIp(). @param port host order.
    /// @return 0, or -1.
    int SetAddr(const char* ip, unsigned short port);
    /// Takes a native address.
    /// @param sa an IPv4 address, or an IPv6 one passed as its sockaddr_in6
    ///        (with its scope id).
    /// @return 0, or -1 for null or another family.
    int SetAddr(const sockaddr_in* sa);
    /// Resolves a host name for both families and takes the address that
    /// the reachability filter picks (the first that accepts a connection);
    /// literals go to SetIp(). Blocks the calling thread.
    /// @param name host name or literal. @param port host order.
    /// @param socktype a LookupSockType code (LOOKUP_SOCK_DEFAULT to LOOKUP_SOCK_RAW).
    /// @param timeout_ms limit of the lookup in milliseconds, 0 for none.
    /// @param setPriority an AddrPriority code: when the filter picks none,
    ///        the first address (QRX_NO_PRIORITY) or the first of the
    ///        preferred family (QRX_IPV4_PRIORITY, QRX_IPV6_PRIORITY).
    /// @return 0, or -1.
    int SetDomainName(const char* name, unsigned short port, int socktype, unsigned long long timeout_ms,
                      int setPriority);

    /// The address in the class of its real family.
    /// @param[out] out a CSockAddrIPv4 or CSockAddrIPv6 of the real type.
    /// @return true when filled; false for another type or no address.
    bool GetRealSockAddr(CSockAddr* out) const;
    /// @return the family the address belongs to (an AddrType code).
    unsigned int GetRealType() const;
    /// @return the family GetAddr() hands out (an AddrType code), 0 when not valid.
    unsigned int GetInputType() const;
    /// @return the port in host order, 0 when not valid.
    unsigned short GetPort() const;
    /// The text given to SetIp().
    /// @param[out] buf where the text goes. @param len size of @p buf.
    /// @return @p buf, or null when the text does not fit or no address is held.
    char* GetIpStr(char* buf, unsigned int len) const;

    /// @param[out] out room for GetAddrLen() bytes.
    /// @return @p out (AF_INET for input type IPv4, AF_INET6 for IPv6), or
    ///         null when not valid.
    sockaddr* GetAddr(sockaddr* out) const override;
    /// @return 16 for input type IPv4, 28 for IPv6, else 0.
    unsigned int GetAddrLen() const override;
    /// @return true when an address is held.
    bool IsValid() const override;

private:
    void store_port();
    void invalidate();

    SSockAddrStorageData* m_data;
};

} // namespace Quorix
} // namespace Darazad
