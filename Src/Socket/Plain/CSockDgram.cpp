#include <Quorix/CSockDgram.h>

#include "Net/InterfaceBroadcast.h"
#include "Socket/Addr/NativeAddr.h"
#include "Socket/Plain/SockDgramData.h"
#include "Socket/Plain/SockLog.h"

#include <Quorix/CSockAddrIPv4.h>
#include <Quorix/CSockAddrIPv6.h>
#include <Quorix/CSockAddrStorage.h>
#include <Quorix/Types.h>

#include <Darazad/Ostra/Log.h>

#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>

namespace Darazad {
namespace Quorix {

using Ostra::LOG_ERROR;
using Ostra::LOG_WARN;

namespace {

// Open keeps the text of its bind address in 64 bytes: 63 characters.
constexpr unsigned int kBindTextSize = 64;
// The longest text an address object hands out, with its NUL.
constexpr unsigned int kAddrTextSize = 128;

const sockaddr_in& asIPv4(const NativeAddr& addr) { return reinterpret_cast<const sockaddr_in&>(addr.storage); }
const sockaddr_in6& asIPv6(const NativeAddr& addr) { return reinterpret_cast<const sockaddr_in6&>(addr.storage); }

bool isIPv4Group(const in_addr& addr) { return IN_MULTICAST(ntohl(addr.s_addr)); }
bool isIPv6Group(const in6_addr& addr) { return addr.s6_addr[0] == 0xFF; }

// The text an address object gives of itself, or null.
const char* addrText(const CSockAddr& addr, char* buf, unsigned int len) {
    switch (addr.GetType()) {
    case SOCKADDR_TYPE_IPV4:
        return static_cast<const CSockAddrIPv4&>(addr).GetIpStr(buf, len);
    case SOCKADDR_TYPE_IPV6:
        return static_cast<const CSockAddrIPv6&>(addr).GetIpStr(buf, len);
    case SOCKADDR_TYPE_STORAGE:
        return static_cast<const CSockAddrStorage&>(addr).GetIpStr(buf, len);
    default:
        return nullptr;
    }
}

} // namespace

CSockDgram::CSockDgram() : CSock(-1, SOCK_KIND_DGRAM), m_data(new SSockDgramData) { join_registry(); }

CSockDgram::~CSockDgram() { delete m_data; }

int CSockDgram::Open(const CSockAddr* addr) { return Open(addr, false, true); }

int CSockDgram::Open(const CSockAddr* addr, bool reuseaddr) { return Open(addr, reuseaddr, true); }

int CSockDgram::Open(const CSockAddr* addr, bool reuseaddr, bool v6only) {
    static const char* const kMethod = "Darazad::Quorix::CSockDgram::Open";
    if (reuseaddr && addr == nullptr) {
        OSTRA_LOG(LOG_ERROR, "this:%p %s : open failed!Invalid parameter: reuseaddr:%d, addr:%p \n",
                  static_cast<void*>(this), kMethod, reuseaddr, static_cast<const void*>(addr));
        return -1;
    }
    const unsigned int family = addr == nullptr ? static_cast<unsigned int>(SOCKADDR_TYPE_IPV4) : sockFamilyOf(*addr);
    if (m_sockfd != -1) {
        OSTRA_LOG(LOG_WARN, "this:%p %s : socket fd[%d] has opened, close old first\n", static_cast<void*>(this),
                  kMethod, m_sockfd);
        Close();
        m_sockfd = -1;
    }
    // Even a socket closed by other means leaves no remote or membership to
    // the new one.
    forget_addresses();
    if (create_socket(kMethod, family) != 0)
        return -1;
    if (set_block_opt() != 0)
        return -1;
    if (addr == nullptr)
        return 0;
    return m_data->m_ipv4 ? open_ipv4(kMethod, *addr, reuseaddr) : open_ipv6(kMethod, *addr, reuseaddr, v6only);
}

int CSockDgram::SetRemote(const CSockAddr* remote) {
    static const char* const kMethod = "Darazad::Quorix::CSockDgram::SetRemote";
    if (remote == nullptr) {
        OSTRA_LOG(LOG_ERROR, "this:%p %s : invalid remote addresst type! fd[%d]\n", static_cast<void*>(this), kMethod,
                  m_sockfd);
        return -1;
    }
    if (check_status(kMethod) != 0)
        return -1;
    SSockDgramData& d = *m_data;
    d.m_remote_addr.reset();
    NativeAddr target(*remote);
    if (target.len == 0) {
        OSTRA_LOG(LOG_ERROR, "this:%p %s : invalid remote addresst type! fd[%d]\n", static_cast<void*>(this), kMethod,
                  m_sockfd);
        return -1;
    }
    bool broadcast = false;
    bool group = false;
    if (target.storage.ss_family == AF_INET) {
        const sockaddr_in& sin = asIPv4(target);
        d.m_remote_addr.reset(new CSockAddrIPv4(sin));
        // Only the destinations the kernel itself treats as broadcast: a
        // test of the host bits alone would take one unicast host in
        // sixteen (10.0.0.15) for one, never connect to it and take
        // datagrams from anyone.
        broadcast = Platform::IsBroadcastAddress(sin.sin_addr);
        group = isIPv4Group(sin.sin_addr);
        const int on = 1;
        if (broadcast && setsockopt(m_sockfd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0) {
            OSTRA_LOG(LOG_WARN, "this:%p %s : set SO_BROADCAST failed, fd[%d], error:%d, %s\n",
                      static_cast<void*>(this), kMethod, m_sockfd, errno, strerror(errno));
            return -1;
        }
    } else if (target.storage.ss_family == AF_INET6) {
        const sockaddr_in6& sin6 = asIPv6(target);
        d.m_remote_addr.reset(new CSockAddrIPv6(&sin6));
        group = isIPv6Group(sin6.sin6_addr);
    } else {
        OSTRA_LOG(LOG_ERROR, "this:%p %s : CSockDgram::SetRemote error! fd[%d]\n", static_cast<void*>(this), kMethod,
                  m_sockfd);
        return -1;
    }
    if (broadcast || group)
        return 0;
    if (::connect(m_sockfd, target.get(), target.len) != 0 && errno != EAGAIN && errno != EINPROGRESS) {
        OSTRA_LOG(LOG_WARN, "this:%p %s : connect faield! fd[%d], error:%d, %s\n", static_cast<void*>(this), kMethod,
                  m_sockfd, errno, strerror(errno));
        Close();
        m_sockfd = -1;
        return -1;
    }
    return 0;
}

int CSockDgram::create_socket(const char* method, unsigned int family) {
    const bool ipv4 = family == SOCKADDR_TYPE_IPV4;
    int fd = ::socket(ipv4 ? AF_INET : AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    if (fd < 0) {
        QRX_SOCK_LOG(LOG_WARN, method, "this:%p %s : create socket failed, error:%d, %s\n.", static_cast<void*>(this),
                     method, errno, strerror(errno));
        return -1;
    }
    m_data->m_ipv4 = ipv4;
    adopt_new_fd(fd);
    return 0;
}

int CSockDgram::open_ipv4(const char* method, const CSockAddr& addr, bool reuseaddr) {
    NativeAddr native(addr);
    const sockaddr_in& sin = asIPv4(native);
    const unsigned short port = ntohs(sin.sin_port);
    const bool group = isIPv4Group(sin.sin_addr);
    CSockAddrIPv4 local;
    if (group) {
        local.SetAddr(static_cast<unsigned int>(INADDR_ANY), port);
    } else {
        char text[kBindTextSize];
        if (!bind_text(method, addr, text, sizeof text))
            return -1;
        if (local.SetIp(text) != 0) {
            QRX_SOCK_LOG(LOG_WARN, method, "this:%p %s : SetIp failed, fd[%d], ip[%s]\n", static_cast<void*>(this),
                         method, m_sockfd, text);
            return -1;
        }
        local.SetPort(port);
    }
    if (set_reuse(method, reuseaddr, port) != 0)
        return -1;
    NativeAddr bound(local);
    if (::bind(m_sockfd, bound.get(), bound.len) != 0) {
        QRX_SOCK_LOG(LOG_WARN, method, "this:%p %s : bind failed! port[%d], fd[%d], error:%d, %s\n",
                     static_cast<void*>(this), method, port, m_sockfd, errno, strerror(errno));
        return -1;
    }
    if (!group)
        return 0;
    SSockDgramData& d = *m_data;
    d.m_multicast.reset(new CSockAddrIPv4(ntohl(sin.sin_addr.s_addr), port));
    ip_mreq req{};
    req.imr_multiaddr = sin.sin_addr;
    req.imr_interface.s_addr = htonl(INADDR_ANY);
    if (setsockopt(m_sockfd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &req, sizeof req) != 0) {
        QRX_SOCK_LOG(LOG_WARN, method, "this:%p %s : IP_ADD_MEMBERSHIP failed, fd[%d], error:%d, %s\n",
                     static_cast<void*>(this), method, m_sockfd, errno, strerror(errno));
        return -1;
    }
    d.m_joined = true;
    d.m_mc_ifaddr = req.imr_interface;
    return 0;
}

int CSockDgram::open_ipv6(const char* method, const CSockAddr& addr, bool reuseaddr, bool v6only) {
    NativeAddr native(addr);
    const sockaddr_in6& sin6 = asIPv6(native);
    const unsigned short port = ntohs(sin6.sin6_port);
    const bool group = native.storage.ss_family == AF_INET6 && isIPv6Group(sin6.sin6_addr);
    char text[kBindTextSize] = "::";
    if (!group && !bind_text(method, addr, text, sizeof text))
        return -1;
    CSockAddrIPv6 local;
    if (local.SetAddr(text, port) != 0) {
        QRX_SOCK_LOG(LOG_WARN, method, "this:%p %s : SetIp failed, fd[%d], ip[%s]\n", static_cast<void*>(this), method,
                     m_sockfd, text);
        return -1;
    }
    if (set_reuse(method, reuseaddr, port) != 0)
        return -1;
    const int only = v6only ? 1 : 0;
    if (setsockopt(m_sockfd, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only) != 0) {
        QRX_SOCK_LOG(LOG_WARN, method, "this:%p %s : set IPV6_V6ONLY failed! fd[%d], error:%d, %s\n",
                     static_cast<void*>(this), method, m_sockfd, errno, strerror(errno));
        return -1;
    }
    NativeAddr bound(local);
    if (::bind(m_sockfd, bound.get(), bound.len) != 0) {
        QRX_SOCK_LOG(LOG_WARN, method, "this:%p %s : bind failed! port[%d], fd[%d] error:%d, %s\n",
                     static_cast<void*>(this), method, port, m_sockfd, errno, strerror(errno));
        return -1;
    }
    if (!group)
        return 0;
    SSockDgramData& d = *m_data;
    d.m_multicast.reset(new CSockAddrIPv6(&sin6));
    ipv6_mreq req{};
    req.ipv6mr_multiaddr = sin6.sin6_addr;
    req.ipv6mr_interface = 0;
    if (setsockopt(m_sockfd, IPPROTO_IPV6, IPV6_JOIN_GROUP, &req, sizeof req) != 0) {
        QRX_SOCK_LOG(LOG_WARN, method, "this:%p %s : IPV6_JOIN_GROUP failed, fd[%d], error:%d, %s\n",
                     static_cast<void*>(this), method, m_sockfd, errno, strerror(errno));
        return -1;
    }
    d.m_joined = true;
    return 0;
}

// The text of the bind address, refused rather than cut when it is longer
// than `len` - 1 characters: a cut host name or literal names another host.
bool CSockDgram::bind_text(const char* method, const CSockAddr& addr, char* text, unsigned int len) {
    char whole[kAddrTextSize];
    if (addrText(addr, whole, sizeof whole) == nullptr) {
        QRX_SOCK_LOG(LOG_WARN, method, "this:%p %s : SetIp failed, fd[%d], ip[%s]\n", static_cast<void*>(this), method,
                     m_sockfd, "");
        return false;
    }
    const size_t n = strlen(whole);
    if (n >= len) {
        QRX_SOCK_LOG(LOG_WARN, method,
                     "this:%p %s : open failed! address text longer than %u characters, fd[%d], ip[%s]\n",
                     static_cast<void*>(this), method, len - 1, m_sockfd, whole);
        return false;
    }
    memcpy(text, whole, n + 1);
    return true;
}

int CSockDgram::set_reuse(const char* method, bool reuseaddr, unsigned short port) {
    if (!reuseaddr || port == 0)
        return 0;
    const int on = 1;
    if (setsockopt(m_sockfd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
        QRX_SOCK_LOG(LOG_WARN, method, "this:%p %s : set reuseaddr failed!, fd[%d], error:%d, %s\n",
                     static_cast<void*>(this), method, m_sockfd, errno, strerror(errno));
        return -1;
    }
    return 0;
}

void CSockDgram::forget_addresses() {
    SSockDgramData& d = *m_data;
    d.m_remote_addr.reset();
    d.m_multicast.reset();
    d.m_joined = false;
    d.m_mc_ifaddr.s_addr = htonl(INADDR_ANY);
}

} // namespace Quorix
} // namespace Darazad
