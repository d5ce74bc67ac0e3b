#pragma once

#include <sys/socket.h>

namespace Darazad {
namespace Quorix {

class CSockAddr;

// Shared steps of the reliable-UDP socket classes and of CSock for
// transport descriptors.

// The transport family (2 or 23) of an address family code 1 or 2.
int zurtFamilyOf(unsigned int family);

// An address as the transport returns it (family 2 or 23) in the kernel's
// form (AF_INET, AF_INET6), so the address classes take it.
void fromZurtAddr(sockaddr_storage& addr);

// The transport's bound (local) or peer (remote) address of `fd`, in the
// kernel's form; the failure line names `self` and `method`. 0 or -1.
int zurtSockName(const void* self, const char* method, int fd, bool remote, sockaddr_storage& out);

// Makes one side of `fd` non-blocking (`option` ZURT_RCVSYN or ZURT_SNDSYN),
// the option written as a one-byte bool (`as_bool`) or as an int. False on
// failure, the transport's error kept for the caller's line.
bool zurtSetNonBlocking(int fd, int option, bool as_bool);

// An int option (buffer sizes) of `fd`: the value, or -1 with the
// getsockopt line naming `method`.
int zurtGetIntOpt(const void* self, const char* method, int fd, int option);
// Writes an int option: the transport's result, logged as `method` when
// negative.
int zurtSetIntOpt(const void* self, const char* method, int fd, int option, unsigned int value);

} // namespace Quorix
} // namespace Darazad
