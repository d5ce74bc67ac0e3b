#pragma once

#include <Quorix/Export.h>

#include <sys/socket.h>

namespace Darazad {
namespace Quorix {

/// Base of the socket address classes.
///
/// Sockets tell the kinds apart by GetType() (an AddrType code) and take the
/// native address through GetAddr() and GetAddrLen(). Address objects carry
/// no lock: one object must not be changed by two threads at once.
class QUORIX_EXPORT CSockAddr {
public:
    /// An address of no type (SOCKADDR_TYPE_NONE).
    CSockAddr();
    /// @param other the address to copy.
    CSockAddr(const CSockAddr& other);
    /// @param other the address to copy. @return this object.
    CSockAddr& operator=(const CSockAddr& other);
    virtual ~CSockAddr();

    /// Copies the native address into @p out.
    /// @param[out] out room for GetAddrLen() bytes.
    /// @return @p out, or null when there is no address.
    virtual sockaddr* GetAddr(sockaddr* out) const = 0;
    /// @return the size of the native address in bytes (16 for IPv4, 28 for IPv6).
    virtual unsigned int GetAddrLen() const = 0;
    /// @return true when the object holds a usable address.
    virtual bool IsValid() const = 0;

    /// @return the AddrType code of the class.
    unsigned int GetType() const;

    /// Whether the address uses a port this system keeps for itself.
    /// @return true for an IPv4 address whose port is at most 1024, in 8090
    ///         to 8121 or 37780 to 37880, or one of 1900, 3800, 5000, 5050,
    ///         9999, 37776, 37777, 37778 and 39999.
    bool IsReserved() const;

protected:
    /// @param type the AddrType code of the derived class.
    explicit CSockAddr(unsigned int type);

    unsigned int m_type; ///< the AddrType code
};

} // namespace Quorix
} // namespace Darazad
