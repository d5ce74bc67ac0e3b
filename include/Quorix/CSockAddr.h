#pragma once

#include <Quorix/Export.h>

#include <sys/socket.h>

namespace Darazad {
namespace Quorix {

// Base of the socket address classes. Sockets tell the kinds apart by
// GetType() (SOCKADDR_TYPE_IPV4, SOCKADDR_TYPE_IPV6 or SOCKADDR_TYPE_STORAGE of
// <Quorix/Types.h>) and take the native address through GetAddr/GetAddrLen.
// Address objects carry no lock: one object must not be changed by two
// threads at once.
class QUORIX_EXPORT CSockAddr {
public:
    CSockAddr();
    CSockAddr(const CSockAddr& other);
    CSockAddr& operator=(const CSockAddr& other);
    virtual ~CSockAddr();

    // Copies the native address, GetAddrLen() bytes, into `out` (which must
    // have room for them) and returns `out`; null when there is none.
    virtual sockaddr* GetAddr(sockaddr* out) const = 0;
    virtual unsigned int GetAddrLen() const = 0;
    virtual bool IsValid() const = 0;

    unsigned int GetType() const;

    // True for an IPv4 address (type SOCKADDR_TYPE_IPV4) whose port is at most
    // 1024, in 8090 to 8121 or 37780 to 37880, or one of 1900, 3800, 5000,
    // 5050, 9999, 37776, 37777, 37778 and 39999.
    bool IsReserved() const;

protected:
    explicit CSockAddr(unsigned int type);

    unsigned int m_type;
};

} // namespace Quorix
} // namespace Darazad
