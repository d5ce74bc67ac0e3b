#pragma once

#include <cstdint>

/// @file
/// Codes shared by the classes: event masks and ready bits, message types,
/// socket kinds, address types and name-lookup settings.

/// The 64-bit integer of the documented interface: `__int64` in a signature
/// (such as `__int64 handle_timeout(long) override`) is int64_t.
typedef int64_t __int64;

namespace Darazad {
namespace Quorix {

/// Interest and state bits of a socket registration ("qrx -man mask" decodes them).
enum EventMask : unsigned int {
    MASK_NONE = 0,        ///< no interest
    MASK_READ = 1,        ///< call handle_input() when readable
    MASK_WRITE = 2,       ///< call handle_output() when writable
    MASK_EXCEPT = 4,      ///< call handle_exception() on an exceptional condition
    MASK_TIMEOUT = 8,     ///< state: a time limit is armed
    MASK_DEALING = 16,    ///< state: a callback is running
    MASK_DELETE = 32,     ///< state: removal waits for the callback
    MASK_PROTECT = 0x800, ///< no other handler may change the registration
};

/// Ready bits of a socket record ("qrx -man revents" decodes them).
enum EventReady : unsigned short {
    EV_NOPOLL = 0,              ///< nothing ready
    EV_POLLIN = 1,              ///< readable
    EV_POLLPRI = 2,             ///< urgent data
    EV_POLLOUT = 4,             ///< writable
    EV_POLLERR = 8,             ///< error
    EV_POLLHUP = 16,            ///< hang-up
    EV_POLLIN_TIMEOUT = 0x100,  ///< the read time limit passed
    EV_POLLOUT_TIMEOUT = 0x200, ///< the write time limit passed
    EV_POLLDEL = 0x400,         ///< removed while in dispatch
};

/// Message types the library's own tools send to handle_message() (sender: the tool's identifier).
enum MessageType : unsigned int {
    MSG_FAILURE = 2,          ///< a tool's socket failed or timed out, or a receiver's turn failed
    MSG_BUFFER_FREE = 4,      ///< CStreamSender has room again; attach: the free bytes
    MSG_RECEIVER_REMOVED = 5, ///< a CMediaStreamReceiver left its thread after Close()
    MSG_FILE_SPACE_READY = 6, ///< a CNFile can take writes again
    MSG_FILE_DATA_READY = 7,  ///< a CNFile has data to read
    MSG_FILE_ERROR = 8,       ///< a CNFile's device failed, or a call was wrong
    MSG_ALL_SENT = 9,         ///< CStreamSender sent everything queued
    MSG_CLOSE_OBJ = 12,       ///< with sender == receiver: the close request (CNetHandler::Close())
};

/// Socket kind codes (CSock::GetType()); senders pick the class to write through by them.
enum SockKind : int {
    SOCK_KIND_STREAM = 1,      ///< CSockStream
    SOCK_KIND_DGRAM = 2,       ///< CSockDgram, CSslDgram
    SOCK_KIND_SSL_STREAM = 3,  ///< CSslStream
    SOCK_KIND_SIMULATOR = 4,   ///< CSimulatorStream
    SOCK_KIND_ZURT_STREAM = 5, ///< CZurtStream
    SOCK_KIND_ACCEPTOR = 6,    ///< CSockAcceptor, CSslAcceptor, CZurtAcceptor
    SOCK_KIND_UNKNOWN = 7,     ///< a plain CSock
    SOCK_KIND_SSL_ASYNC = 8,   ///< CSslAsyncStream, CSslAsyncAcceptor
};

/// Address type codes (CSockAddr::GetType()). 1 and 2 also name the family
/// that a CSockAddrStorage holds (its input type and its real type).
enum AddrType : int {
    SOCKADDR_TYPE_NONE = 0,    ///< no address
    SOCKADDR_TYPE_IPV4 = 1,    ///< CSockAddrIPv4, or IPv4
    SOCKADDR_TYPE_IPV6 = 2,    ///< CSockAddrIPv6, or IPv6
    SOCKADDR_TYPE_STORAGE = 3, ///< CSockAddrStorage
};

/// Socket kind of a name lookup (the `socktype` of SetDomainName()): the
/// resolver asks for answers of this kind.
enum LookupSockType : int {
    LOOKUP_SOCK_DEFAULT = -1, ///< unspecified (stream answers)
    LOOKUP_SOCK_STREAM = 0,   ///< stream answers
    LOOKUP_SOCK_DGRAM = 1,    ///< datagram answers
    LOOKUP_SOCK_RAW = 2,      ///< raw answers
    SOCK_TYPE_ALL = 3,        ///< every kind, so one address may come back per kind
};

/// Family that CSockAddrStorage::SetDomainName() takes when none of the
/// resolved addresses proved reachable.
enum AddrPriority : int {
    QRX_NO_PRIORITY = 0,   ///< the first address
    QRX_IPV4_PRIORITY = 1, ///< the first IPv4 address
    QRX_IPV6_PRIORITY = 2, ///< the first IPv6 address
};

} // namespace Quorix
} // namespace Darazad
