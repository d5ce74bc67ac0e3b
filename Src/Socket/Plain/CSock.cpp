/*
 * Holds one descriptor and either owns it or merely views it: real_Close closes an owned
 * descriptor and just forgets a viewed one. Objects that called join_registry also have an entry
 * in the shared CSockManager, which a close must claim first and which the option calls consult
 * through check_status. Descriptors are of two sorts, kernel sockets and transport sockets, and
 * closing, attaching and address queries branch on isTransportFd. Attach, adopt_new_fd and
 * view_descriptor bring a descriptor in, and Detach hands it back without closing it.
 */
#include <Quorix/CSock.h>

#include "Core/CNetSock.h"
#include "Socket/Plain/CSockManager.h"
#include "Socket/Plain/SockLog.h"
#include "Socket/Plain/SockRange.h"
#include "Socket/Zurt/ZurtSock.h"
#include "Zurt/Zurt.h"

#include <Quorix/CSockAddrIPv4.h>
#include <Quorix/CSockAddrIPv6.h>
#include <Quorix/CSockAddrStorage.h>
#include <Quorix/Types.h>

#include <Darazad/Ostra/Log.h>

#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace Darazad {
namespace Quorix {

using Ostra::LOG_ERROR;
using Ostra::LOG_WARN;

namespace {

CSockManager* registry() { return CSockManager::instance(); }

// Stores a native address by its family into `addr`: an IPv4 result only
// into a CSockAddrIPv4, an IPv6 one only into a CSockAddrIPv6, either into
// a CSockAddrStorage.
int store_addr(const sockaddr_storage& ss, CSockAddr* addr) {
    // The object's own type picks the cast, so the family must be compared before a typed SetAddr
    // reads the bytes.
    switch (addr->GetType()) {
    case SOCKADDR_TYPE_IPV4:
        if (ss.ss_family != AF_INET)
            return -1;
        static_cast<CSockAddrIPv4*>(addr)->SetAddr(*reinterpret_cast<const sockaddr_in*>(&ss));
        return 0;
    case SOCKADDR_TYPE_IPV6:
        if (ss.ss_family != AF_INET6)
            return -1;
        static_cast<CSockAddrIPv6*>(addr)->SetAddr(reinterpret_cast<const sockaddr_in6*>(&ss));
        return 0;
    case SOCKADDR_TYPE_STORAGE:
        return static_cast<CSockAddrStorage*>(addr)->SetAddr(reinterpret_cast<const sockaddr_in*>(&ss));
    default:
        return -1;
    }
}

} // namespace

CSock::CSock() : CSock(-1, SOCK_KIND_UNKNOWN) {}

CSock::CSock(int fd, unsigned int type)
    : m_sockfd(fd), m_type(type), m_block(false), m_registered(false), m_view(false) {}

// The copy is a view of the same descriptor: destroying it leaves the socket open for the
// original. It is unregistered even when the original is registered, so check_status lets it pass.
CSock::CSock(const CSock& other)
    : m_sockfd(other.m_sockfd), m_type(other.m_type), m_block(other.m_block), m_registered(false),
      m_view(other.m_sockfd != -1) {}

CSock& CSock::operator=(const CSock& other) {
    if (this == &other)
        return *this;
    // What this object held is its own business: closed, not overwritten.
    real_Close();
    // The object stays registered, but its entry must no longer refer to the descriptor it held
    // before. The one assigned below is only viewed.
    if (m_registered)
        registry()->updateValueBySock(this, nullptr);
    m_sockfd = other.m_sockfd;
    m_type = other.m_type;
    m_block = other.m_block;
    m_view = other.m_sockfd != -1;
    return *this;
}

// Uses real_Close because Close refuses the two SSL kinds, which would leave their descriptors
// open here.
CSock::~CSock() {
    real_Close();
    if (m_registered)
        registry()->eraseValueBySock(this);
    m_sockfd = -1;
}

int CSock::doProxyRegister(CNetHandler*, CSock&, unsigned int, int) { return 0; }

int CSock::doProxyUnregisterSock(CNetHandler*, CSock&, unsigned int) { return 0; }

int CSock::doProxyRemoveSock(CNetHandler*, CSock&) { return 0; }

int CSock::Close() {
    if (m_sockfd < 0)
        return -1;
    // For these kinds the base Close only logs and fails; the descriptor stays open and attached.
    if (m_type == SOCK_KIND_SSL_STREAM || m_type == SOCK_KIND_SSL_ASYNC) {
        OSTRA_LOG(LOG_ERROR, "this:%p CSock::Close ssl_socket fd: %d, Type: %u\n", static_cast<void*>(this), m_sockfd,
                  m_type);
        return -1;
    }
    return real_Close();
}

// Releases the descriptor in a fixed order: claim or invalidate the registry's record, tell
// CNetSock, then close. When the claim is refused it returns -1 with m_sockfd unchanged. With
// nothing held it returns -1 at once, so a second call does no harm to a descriptor number that
// has since been reused.
int CSock::real_Close() {
    static const char* const kMethod = "Darazad::Quorix::CSock::real_Close";
    if (m_sockfd < 0)
        return -1;
    // A view gives up the number without touching the registry or the socket, both of which
    // concern the owner.
    if (m_view) {
        m_view = false;
        m_sockfd = -1;
        return 0;
    }
    if (m_registered) {
        if (registry()->claimClose(this, m_sockfd, kMethod) != 0)
            return -1;
    } else {
        // A plain object has no record of its own; the one the registry keeps
        // for the descriptor protects the objects that share it.
        SocketStatusPtr known;
        if (registry()->findValueByFD(m_sockfd, known) == 0 && !known->Invalidate()) {
            OSTRA_LOG(LOG_WARN, "this:%p SockManager error! %s failed! fd: %d is INVALID\n", static_cast<void*>(this),
                      kMethod, m_sockfd);
            return -1;
        }
        // Erased before the close: once the number is free, the kernel may give it to another
        // thread's new socket, whose fresh records would then be the ones erased.
        registry()->eraseValueByFD(m_sockfd);
        registry()->eraseValueByListenFD(m_sockfd);
    }
    // Must run while the number still belongs to this socket, for the same reason of reuse.
    CNetSock::OnDescriptorClosing(m_sockfd);
    // Transport descriptors have their own close; the system call must not see them.
    if (isTransportFd(m_sockfd)) {
        // The transport fails only for descriptors below its base.
        Zurt::close(m_sockfd);
        m_sockfd = -1;
        return 0;
    }
    if (::close(m_sockfd) != 0) {
        // Linux releases the number even when close reports an error.
        OSTRA_LOG(LOG_WARN, "this:%p CSock::Close failed! fd[%d], error:%d,%s\n", static_cast<void*>(this), m_sockfd,
                  errno, strerror(errno));
        m_sockfd = -1;
        return -1;
    }
    m_sockfd = -1;
    return 0;
}

// Takes over a descriptor and applies the stored blocking mode to it. An object that still holds
// one refuses, so Close or Detach has to come first.
int CSock::Attach(int sockfd) {
    static const char* const kMethod = "Darazad::Quorix::CSock::Attach";
    if (m_sockfd != -1) {
        OSTRA_LOG(LOG_WARN, "this:%p %s : Attach sockfd failed, m_sockfd: %d is valid, sockfd :%d\n",
                  static_cast<void*>(this), kMethod, m_sockfd, sockfd);
        return -1;
    }
    if (sockfd < 0) {
        OSTRA_LOG(LOG_WARN, "this:%p %s : Attach sockfd failed, invalid sockfd :%d\n", static_cast<void*>(this),
                  kMethod, sockfd);
        return -1;
    }
    // Becomes true when the registry had no record of the descriptor. That is only logged; the
    // attach goes on.
    bool created = false;
    if (m_registered) {
        registry()->attachFD(this, sockfd, &created);
    } else {
        SocketStatusPtr known;
        created = registry()->findValueByFD(sockfd, known) != 0;
    }
    if (created)
        OSTRA_LOG(LOG_WARN, "this:%p %s : Externally created sockfd: %d\n", static_cast<void*>(this), kMethod, sockfd);
    // Set before set_block_opt, which works on m_sockfd. If that call fails, Attach returns -1 but
    // the object already holds the descriptor and will close it, so the caller must not close it
    // as well.
    m_sockfd = sockfd;
    // A transport socket has no pending-error option and no platform mode:
    // its blocking sides are set by its own class.
    if (isTransportFd(sockfd))
        return 0;

    // Reading SO_ERROR also clears the pending error. It is logged here and does not make the
    // attach fail, so later calls on the socket will not report it again.
    int err = 0;
    socklen_t len = sizeof err;
    if (getsockopt(sockfd, SOL_SOCKET, SO_ERROR, &err, &len) != 0)
        OSTRA_LOG(LOG_WARN, "this:%p %s : getsockopt error, fd: %d, error:%d, %s\n", static_cast<void*>(this), kMethod,
                  sockfd, errno, strerror(errno));
    else if (err != 0)
        OSTRA_LOG(LOG_WARN, "this:%p %s : error: %d\n", static_cast<void*>(this), kMethod, err);
    // m_block starts out false, so a descriptor becomes non-blocking unless SetBlockOpt(true) was
    // called earlier.
    return set_block_opt() != 0 ? -1 : 0;
}

// Hands the descriptor to the caller still open; the caller must close it if this object owned it.
// Returns -1 when nothing was held.
int CSock::Detach() {
    const int fd = m_sockfd;
    // Cuts the registry link so that this object's entry does not go on standing for a descriptor
    // it has given away.
    if (m_registered)
        registry()->updateValueBySock(this, nullptr);
    m_view = false;
    m_sockfd = -1;
    return fd;
}

// Points the object at a descriptor owned elsewhere. What it held before is closed if owned and
// only forgotten if it was itself a view; -1 leaves it empty.
void CSock::view_descriptor(int fd) {
    real_Close();
    m_sockfd = fd;
    m_view = fd != -1;
}

// The wish is stored even when there is no descriptor yet, and Attach applies it later. An
// unchanged value makes no system call.
void CSock::SetBlockOpt(bool block) {
    const bool before = m_block;
    m_block = block;
    if (!isPlatformFd(m_sockfd) || before == block)
        return;
    if (set_block_opt() != 0)
        OSTRA_LOG(LOG_ERROR, "this:%p %s : SetBlockOpt failed! fd[%d], error:%d,%s\n", static_cast<void*>(this),
                  "Darazad::Quorix::CSock::SetBlockOpt", m_sockfd, errno, strerror(errno));
}

int CSock::set_block_opt() {
    static const char* const kMethod = "Darazad::Quorix::CSock::set_block_opt";
    if (m_sockfd < 0)
        return -1;
    if (check_status(kMethod) != 0)
        return -1;
    // FIONBIO takes 1 for non-blocking, the reverse of m_block.
    int nonblocking = m_block ? 0 : 1;
    if (ioctl(m_sockfd, FIONBIO, &nonblocking) != 0) {
        OSTRA_LOG(LOG_WARN, "this:%p %s : set socket block failed! fd[%d], error:%d,%s\n", static_cast<void*>(this),
                  kMethod, m_sockfd, errno, strerror(errno));
        return -1;
    }
    return 0;
}

// Fails with -1 when the socket's family does not suit the object passed in: an IPv6 socket cannot
// fill a CSockAddrIPv4, while a CSockAddrStorage accepts both.
int CSock::GetLocalAddr(CSockAddr* addr) {
    static const char* const kMethod = "Darazad::Quorix::CSock::GetLocalAddr";
    if (addr == nullptr) {
        OSTRA_LOG(LOG_WARN, "this:%p %s : Invalid local addresst type! fd:%d\n", static_cast<void*>(this), kMethod,
                  m_sockfd);
        return -1;
    }
    sockaddr_storage ss{};
    if (isTransportFd(m_sockfd))
        return zurtSockName(this, kMethod, m_sockfd, false, ss) != 0 ? -1 : store_addr(ss, addr);
    if (!isPlatformFd(m_sockfd)) {
        OSTRA_LOG(LOG_WARN, "this:%p %s: invalid socket handle %d\n", static_cast<void*>(this), kMethod, m_sockfd);
        return -1;
    }
    socklen_t len = sizeof ss;
    if (getsockname(m_sockfd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
        OSTRA_LOG(LOG_WARN, "this:%p %s : getsockname failed! fd[%d], error:%d,%s\n", static_cast<void*>(this), kMethod,
                  m_sockfd, errno, strerror(errno));
        return -1;
    }
    return store_addr(ss, addr);
}

// Differs from GetLocalAddr in asking for the peer, so a kernel socket that is not connected gives
// -1. The flag passed to zurtSockName is true here and false there.
int CSock::GetRemoteAddr(CSockAddr* addr) {
    static const char* const kMethod = "Darazad::Quorix::CSock::GetRemoteAddr";
    if (addr == nullptr) {
        OSTRA_LOG(LOG_WARN, "this:%p %s : Invalid remote addresst type! fd:%d\n", static_cast<void*>(this), kMethod,
                  m_sockfd);
        return -1;
    }
    sockaddr_storage ss{};
    if (isTransportFd(m_sockfd))
        return zurtSockName(this, kMethod, m_sockfd, true, ss) != 0 ? -1 : store_addr(ss, addr);
    if (!isPlatformFd(m_sockfd)) {
        OSTRA_LOG(LOG_WARN, "this:%p %s: invalid socket handle %d\n", static_cast<void*>(this), kMethod, m_sockfd);
        return -1;
    }
    socklen_t len = sizeof ss;
    if (getpeername(m_sockfd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
        OSTRA_LOG(LOG_WARN, "this:%p %s : getpeername failed! fd[%d], error:%d,%s\n", static_cast<void*>(this), kMethod,
                  m_sockfd, errno, strerror(errno));
        return -1;
    }
    return store_addr(ss, addr);
}

// From here on check_status and closing go by this object's registry entry. Copies do not inherit
// this and have to join by themselves.
void CSock::join_registry() {
    m_registered = true;
    registry()->insertValueBySock(this, nullptr);
}

// Overwrites m_sockfd without closing it, so the object must be empty. The object owns fd
// afterwards, and a failing setup step can simply return and leave the closing to it.
void CSock::adopt_new_fd(int fd) {
    m_sockfd = fd;
    registry()->registerNewFD(this, fd);
}

// Refuses only when a record is found and marked invalid. An unregistered object, or one whose
// record is absent, passes and leaves the verdict to the system call that follows.
int CSock::check_status(const char* method) {
    if (!m_registered)
        return 0;
    SocketStatusPtr status;
    if (registry()->findValueBySock(this, status, m_sockfd) == 0 && !status->IsValid()) {
        QRX_SOCK_LOG(LOG_WARN, method, "this:%p SockManager error! %s failed! sockfd: %d is INVALID\n",
                     static_cast<void*>(this), method, m_sockfd);
        return -1;
    }
    return 0;
}

int CSock::set_int_opt(const char* method, int level, int name, int value) {
    if (check_status(method) != 0)
        return -1;
    if (setsockopt(m_sockfd, level, name, &value, sizeof value) != 0) {
        QRX_SOCK_LOG(LOG_WARN, method, "this:%p %s : setsockopt failed! fd[%d], error:%d, %s\n",
                     static_cast<void*>(this), method, m_sockfd, errno, strerror(errno));
        return -1;
    }
    return 0;
}

// Linux reports twice the size that was set, to cover its bookkeeping: after a granted request for
// 65536 this returns 131072.
int CSock::get_buf_opt(const char* method, bool send_buf) {
    if (check_status(method) != 0)
        return -1;
    int size = 0;
    socklen_t len = sizeof size;
    if (getsockopt(m_sockfd, SOL_SOCKET, send_buf ? SO_SNDBUF : SO_RCVBUF, &size, &len) != 0) {
        QRX_SOCK_LOG(LOG_WARN, method, "this:%p %s : getsockopt failed! fd[%d], error:%d, %s\n",
                     static_cast<void*>(this), method, m_sockfd, errno, strerror(errno));
        return -1;
    }
    return size;
}

// The value goes into the whole TOS byte unshifted, hence the range 0 to 255. The DSCP class 46
// sits in the upper six bits and is passed as 46 * 4 = 184.
int CSock::set_qos_opt(const char* method, int dscp) {
    if (check_status(method) != 0)
        return -1;
    if (dscp < 0 || dscp > 255) {
        OSTRA_LOG(LOG_WARN, "this:%p %s : SetSockQos failed! Invalid parameter: dscp:%d, fd:%d\n",
                  static_cast<void*>(this), method, dscp, m_sockfd);
        return -1;
    }
    if (setsockopt(m_sockfd, IPPROTO_IP, IP_TOS, &dscp, sizeof dscp) != 0) {
        OSTRA_LOG(LOG_WARN, "this:%p %s : setsockopt failed! fd:%d, error:%d, %s\n", static_cast<void*>(this), method,
                  m_sockfd, errno, strerror(errno));
        return -1;
    }
    return 0;
}

// Fails in either case; the status check only decides which reason is logged.
int CSock::refuse_priority(const char* method) {
    if (check_status(method) != 0)
        return -1;
    OSTRA_LOG(LOG_WARN, "this:%p %s : Invalid setting, This feature is not supported on this platform! fd: %d\n",
              static_cast<void*>(this), method, m_sockfd);
    return -1;
}

// Success does not promise the full size, because Linux silently caps a request at its configured
// maximum. get_buf_opt shows what was granted.
int CSock::set_buf_opt(const char* method, bool send_buf, unsigned int size) {
    if (check_status(method) != 0)
        return -1;
    if (setsockopt(m_sockfd, SOL_SOCKET, send_buf ? SO_SNDBUF : SO_RCVBUF, &size, sizeof size) != 0) {
        QRX_SOCK_LOG(LOG_WARN, method, "this:%p %s : setsockopt failed! fd[%d], error:%d, %s\n",
                     static_cast<void*>(this), method, m_sockfd, errno, strerror(errno));
        return -1;
    }
    return 0;
}

} // namespace Quorix
} // namespace Darazad
