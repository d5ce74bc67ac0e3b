/*
 * Wraps the transport's address and option calls for the socket classes, turning their results
 * into the kernel's address families and plain return values. Most failures are logged here under
 * the caller's method name; zurtSetNonBlocking leaves that to its caller.
 */
#include "Socket/Zurt/ZurtSock.h"

#include "Socket/Plain/SockLog.h"
#include "Zurt/Zurt.h"

#include <Quorix/Types.h>

#include <Darazad/Ostra/Log.h>

#include <cerrno>
#include <cstring>
#include <netinet/in.h>

namespace Darazad {
namespace Quorix {

using Ostra::LOG_WARN;

// Every code other than IPv6 becomes IPv4, so callers must refuse unknown families first, as
// CZurtStream::Connect does.
int zurtFamilyOf(unsigned int family) {
    return family == SOCKADDR_TYPE_IPV6 ? Zurt::ZURT_AF_INET6 : Zurt::ZURT_AF_INET;
}

// The transport's IPv6 code is 23 while Linux uses 10, so without this step kernel-style code
// would not recognise the address. Other families are left as they are.
void fromZurtAddr(sockaddr_storage& addr) {
    if (addr.ss_family == Zurt::ZURT_AF_INET6)
        addr.ss_family = AF_INET6;
    else if (addr.ss_family == Zurt::ZURT_AF_INET)
        addr.ss_family = AF_INET;
}

int zurtSockName(const void* self, const char* method, int fd, bool remote, sockaddr_storage& out) {
    // Cleared first, so that bytes the transport does not fill, such as those behind an IPv4
    // address, read as zero.
    out = sockaddr_storage{};
    int len = sizeof(sockaddr_in6); // the 28-byte buffer of either family
    sockaddr* addr = reinterpret_cast<sockaddr*>(&out);
    if (remote) {
        if (Zurt::getpeername(fd, addr, &len) < 0) {
            QRX_SOCK_LOG(LOG_WARN, method, "this:%p %s :getpeername failed! fd[%d], %s, errno:%d, %s\n", self, method,
                         fd, Zurt::getlasterror_desc(), errno, strerror(errno));
            return -1;
        }
    } else if (Zurt::getsockname(fd, addr, &len) < 0) {
        QRX_SOCK_LOG(LOG_WARN, method, "this:%p %s :getsockname failed! fd[%d], zurt desc:%s, errno:%d, %s\n", self,
                     method, fd, Zurt::getlasterror_desc(), errno, strerror(errno));
        return -1;
    }
    fromZurtAddr(out);
    return 0;
}

// The options switch blocking on, so writing false or 0 makes that side non-blocking. The two
// forms differ in the size passed on, one byte or a whole int.
bool zurtSetNonBlocking(int fd, int option, bool as_bool) {
    const bool no = false;
    const int zero = 0;
    if (as_bool)
        return Zurt::setsockopt(fd, 0, option, &no, sizeof no) >= 0;
    return Zurt::setsockopt(fd, 0, option, &zero, sizeof zero) >= 0;
}

// A result of -1 stands for failure, so this suits options whose values are not negative.
int zurtGetIntOpt(const void* self, const char* method, int fd, int option) {
    int value = 0;
    int size = sizeof value;
    if (Zurt::getsockopt(fd, 0, option, &value, &size) < 0) {
        QRX_SOCK_LOG(LOG_WARN, method, "this:%p %s : getsockopt failed! fd[%d], zurt desc:%s, errno:%d, %s\n", self,
                     method, fd, Zurt::getlasterror_desc(), errno, strerror(errno));
        return -1;
    }
    return value;
}

int zurtSetIntOpt(const void* self, const char* method, int fd, int option, unsigned int value) {
    const int v = static_cast<int>(value);
    const int rc = Zurt::setsockopt(fd, 0, option, &v, sizeof v);
    if (rc < 0)
        QRX_SOCK_LOG(LOG_WARN, method, "this:%p %s : setsockopt failed! fd[%d], zurt desc:%s, errno:%d, %s\n", self,
                     method, fd, Zurt::getlasterror_desc(), errno, strerror(errno));
    return rc;
}

} // namespace Quorix
} // namespace Darazad
