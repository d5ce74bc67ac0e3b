#pragma once

#include <Quorix/CSockAddr.h>
#include <Quorix/Export.h>

#include <netinet/in.h>

namespace Darazad {
namespace Quorix {

struct SSockAddrStorageData;

// An address of either family that remembers the text it was given (a
// literal or a host name, at most 127 characters). The input type is the
// family in which GetAddr hands the address out, the real type the family
// it belongs to: ::ffff:10.0.0.1 is held as IPv6 (input type SOCKADDR_TYPE_IPV6)
// but is IPv4 (real type SOCKADDR_TYPE_IPV4). After a failed SetIp (or SetAddr)
// the object holds no address (IsValid false) until a setter succeeds.
class QUORIX_EXPORT CSockAddrStorage : public CSockAddr {
public:
    CSockAddrStorage();
    CSockAddrStorage(const char* ip, unsigned short port);
    CSockAddrStorage(const CSockAddrStorage& other);
    CSockAddrStorage& operator=(const CSockAddrStorage& other);
    ~CSockAddrStorage() override;

    // Both valid with equal input types, texts and ports.
    bool operator==(const CSockAddrStorage& other) const;

    // A text without ':' is tried by the IPv4 rules first (literal or host
    // name), then by the IPv6 rules; a text with ':' by the IPv6 rules. A
    // text longer than 127 characters fails. 0 or -1.
    int SetIp(const char* ip);
    int SetPort(unsigned short port);
    int SetAddr(const char* ip, unsigned short port);
    // Takes a native IPv4 or IPv6 address (the latter passed as its
    // sockaddr_in6, with its scope id).
    int SetAddr(const sockaddr_in* sa);
    // Resolves `name` for both families and takes the address that the
    // reachability filter picks; when it picks none, the first address
    // (QRX_NO_PRIORITY) or the first of the preferred family
    // (QRX_IPV4_PRIORITY, QRX_IPV6_PRIORITY). Literals go to SetIp.
    // `socktype`: LOOKUP_SOCK_DEFAULT to LOOKUP_SOCK_RAW; `timeout_ms` bounds
    // the lookup (0: no limit). Blocks the calling thread.
    int SetDomainName(const char* name, unsigned short port, int socktype, unsigned long long timeout_ms,
                      int setPriority);

    // Fills `out`, whose type must be the real type, with the address and
    // port; false otherwise.
    bool GetRealSockAddr(CSockAddr* out) const;
    unsigned int GetRealType() const;
    // 0 when not valid.
    unsigned int GetInputType() const;
    // 0 when not valid.
    unsigned short GetPort() const;
    // The text given to SetIp; null when it does not fit into `len` bytes
    // with its NUL or no address is held.
    char* GetIpStr(char* buf, unsigned int len) const;

    // 16 bytes (family AF_INET) for input type IPv4, 28 (AF_INET6) for IPv6,
    // else null and 0.
    sockaddr* GetAddr(sockaddr* out) const override;
    unsigned int GetAddrLen() const override;
    bool IsValid() const override;

private:
    void store_port();
    void invalidate();

    SSockAddrStorageData* m_data;
};

} // namespace Quorix
} // namespace Darazad
