#pragma once

#include <cstdint>

/// The 64-bit integer of the documented interface: `__int64` in a signature
/// (such as `__int64 handle_timeout(long) override`) is int64_t.
typedef int64_t __int64;

namespace Darazad {
namespace Quorix {

// Interest and state bits of a socket registration (m_event_mask).
enum EventMask : unsigned int {
    MASK_NONE = 0,
    MASK_READ = 1,
    MASK_WRITE = 2,
    MASK_EXCEPT = 4,
    MASK_TIMEOUT = 8,
    MASK_DEALING = 16,
    MASK_DELETE = 32,
    MASK_PROTECT = 0x800,
};

// Ready bits of a socket record (m_revents).
enum EventReady : unsigned short {
    EV_NOPOLL = 0,
    EV_POLLIN = 1,
    EV_POLLPRI = 2,
    EV_POLLOUT = 4,
    EV_POLLERR = 8,
    EV_POLLHUP = 16,
    EV_POLLIN_TIMEOUT = 0x100,
    EV_POLLOUT_TIMEOUT = 0x200,
    EV_POLLDEL = 0x400,
};

// Message types sent by the library's own tools (sender = the tool).
enum MessageType : unsigned int {
    MSG_FAILURE = 2,
    MSG_BUFFER_FREE = 4,
    MSG_RECEIVER_REMOVED = 5,
    MSG_FILE_SPACE_READY = 6,
    MSG_FILE_DATA_READY = 7,
    MSG_FILE_ERROR = 8,
    MSG_ALL_SENT = 9,
    MSG_CLOSE_OBJ = 12, // with sender == receiver: the close request
};

// Socket kind codes (CSock::GetType).
enum SockKind : int {
    SOCK_KIND_STREAM = 1,
    SOCK_KIND_DGRAM = 2,
    SOCK_KIND_SSL_STREAM = 3,
    SOCK_KIND_SIMULATOR = 4,
    SOCK_KIND_ZURT_STREAM = 5,
    SOCK_KIND_ACCEPTOR = 6,
    SOCK_KIND_UNKNOWN = 7,
    SOCK_KIND_SSL_ASYNC = 8,
};

// Address type codes (CSockAddr::GetType). 1 and 2 also name the family that
// a CSockAddrStorage holds (its input type and its real type).
enum AddrType : int {
    SOCKADDR_TYPE_NONE = 0,
    SOCKADDR_TYPE_IPV4 = 1,
    SOCKADDR_TYPE_IPV6 = 2,
    SOCKADDR_TYPE_STORAGE = 3,
};

// Socket kind of a name lookup (the `socktype` of SetDomainName): the resolver
// asks for answers of this kind. -1 leaves it unspecified (stream answers).
// SOCK_TYPE_ALL asks for every kind, so one address may come back per kind.
enum LookupSockType : int {
    LOOKUP_SOCK_DEFAULT = -1,
    LOOKUP_SOCK_STREAM = 0,
    LOOKUP_SOCK_DGRAM = 1,
    LOOKUP_SOCK_RAW = 2,
    SOCK_TYPE_ALL = 3,
};

// Family that CSockAddrStorage::SetDomainName takes when none of the
// resolved addresses proved reachable: none (the first address), IPv4 first
// or IPv6 first.
enum AddrPriority : int {
    QRX_NO_PRIORITY = 0,
    QRX_IPV4_PRIORITY = 1,
    QRX_IPV6_PRIORITY = 2,
};

} // namespace Quorix
} // namespace Darazad
