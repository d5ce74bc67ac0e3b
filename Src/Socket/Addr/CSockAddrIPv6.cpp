#include <Quorix/CSockAddrIPv6.h>

#include "Socket/Addr/AddrRecords.h"
#include "Socket/Addr/AddrResolve.h"
#include "Socket/Addr/AddrText.h"
#include "Socket/Addr/DomainName.h"

#include <Darazad/Ostra/Log.h>
#include <Quorix/Types.h>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>

#include <cerrno>
#include <cstring>
#include <strings.h>

namespace Darazad {
namespace Quorix {

using Ostra::LOG_ERROR;
using Ostra::LOG_WARN;

namespace {

bool isLinkLocalText(const char* ip) { return strnlen(ip, 4) == 4 && strncasecmp(ip, "fe80", 4) == 0; }

// A link-local literal takes the index of the interface that owns it as its
// scope id; without one it keeps the scope given in the text.
void takeLinkScope(CSockAddrIPv6* self, const char* ip, const char* func) {
    if (!isLinkLocalText(ip))
        return;
    int scope_id = self->getIFScopeID(ip);
    if (scope_id > 0)
        self->SetScopeID(static_cast<unsigned int>(scope_id));
    else
        OSTRA_LOG(LOG_WARN, "this:%p %s : getIFScopeID failed! Invalid scope_id :%d, ipstr: %s\n",
                  static_cast<void*>(self), func, scope_id, ip);
}

} // namespace

CSockAddrIPv6::CSockAddrIPv6() : CSockAddr(SOCKADDR_TYPE_IPV6), m_addr(new sockaddr_in6()) {}

CSockAddrIPv6::CSockAddrIPv6(const char* ip, unsigned short port) : CSockAddrIPv6() { SetAddr(ip, port); }

CSockAddrIPv6::CSockAddrIPv6(const char* ip, unsigned short port, unsigned int scope_id) : CSockAddrIPv6() {
    SetAddr(ip, port, scope_id);
}

CSockAddrIPv6::CSockAddrIPv6(const sockaddr_in6* sa) : CSockAddrIPv6() {
    if (sa != nullptr && sa->sin6_family == AF_INET6)
        *m_addr = *sa;
}

CSockAddrIPv6::CSockAddrIPv6(const CSockAddrIPv6& other) : CSockAddr(other), m_addr(new sockaddr_in6(*other.m_addr)) {}

CSockAddrIPv6& CSockAddrIPv6::operator=(const CSockAddrIPv6& other) {
    if (this == &other)
        return *this;
    CSockAddr::operator=(other);
    *m_addr = *other.m_addr;
    return *this;
}

CSockAddrIPv6::~CSockAddrIPv6() {
    OSTRA_ASSERT(m_type == SOCKADDR_TYPE_IPV6);
    delete m_addr;
}

bool CSockAddrIPv6::operator==(const CSockAddrIPv6& other) const {
    return IsValid() && other.IsValid() && m_type == other.m_type && m_addr->sin6_family == other.m_addr->sin6_family &&
           m_addr->sin6_port == other.m_addr->sin6_port &&
           memcmp(&m_addr->sin6_addr, &other.m_addr->sin6_addr, sizeof(in6_addr)) == 0;
}

int CSockAddrIPv6::SetIp(const char* ip) {
    if (ip == nullptr) {
        OSTRA_LOG(LOG_WARN, "this:%p %s : SetIp failed! Invalid parameter, ipstr :%s\n", static_cast<void*>(this),
                  __func__, "(null)");
        return -1;
    }
    sockaddr_in6 parsed = *m_addr;
    if (parseIPv6Literal(ip, &parsed, nullptr)) {
        *m_addr = parsed;
        takeLinkScope(this, ip, __func__);
        return 0;
    }

    sockaddr_storage answer;
    if (resolveFirst(ip, ADDR_FAMILY_IPV6, &answer)) {
        in_port_t port = m_addr->sin6_port;
        memcpy(m_addr, &answer, sizeof *m_addr);
        m_addr->sin6_port = port;
        return 0;
    }
    if (!resolveFirst(ip, ADDR_FAMILY_IPV4, &answer))
        return -1;
    sockaddr_in v4;
    memcpy(&v4, &answer, sizeof v4);
    in_port_t port = m_addr->sin6_port;
    memset(m_addr, 0, sizeof *m_addr);
    m_addr->sin6_family = AF_INET6;
    m_addr->sin6_addr = mapIPv4(v4.sin_addr);
    m_addr->sin6_port = port;
    return 0;
}

int CSockAddrIPv6::SetPort(unsigned short port) {
    m_addr->sin6_family = AF_INET6;
    m_addr->sin6_port = htons(port);
    return 0;
}

int CSockAddrIPv6::SetScopeID(unsigned int scope_id) {
    m_addr->sin6_scope_id = scope_id;
    return 0;
}

unsigned int CSockAddrIPv6::GetScopeID() const { return m_addr->sin6_scope_id; }

int CSockAddrIPv6::SetAddr(const char* ip, unsigned short port) {
    memset(m_addr, 0, sizeof *m_addr);
    if (SetIp(ip) != 0)
        return -1;
    return SetPort(port);
}

int CSockAddrIPv6::SetAddr(const char* ip, unsigned short port, unsigned int scope_id) {
    if (SetAddr(ip, port) != 0)
        return -1;
    return SetScopeID(scope_id);
}

int CSockAddrIPv6::SetAddr(const sockaddr_in6* sa) {
    if (sa == nullptr || sa->sin6_family != AF_INET6)
        return -1;
    *m_addr = *sa;
    return 0;
}

int CSockAddrIPv6::getIFScopeID(const char* ipstr) const {
    if (ipstr == nullptr) {
        OSTRA_LOG(LOG_WARN, "this:%p %s : getIFScopeID failed! Invalid parameter, ipstr :%s\n",
                  static_cast<const void*>(this), __func__, "(null)");
        return -1;
    }
    // Compared by value, so that any spelling of the address matches.
    in6_addr wanted;
    if (strnlen(ipstr, INET6_ADDRSTRLEN) == INET6_ADDRSTRLEN || inet_pton(AF_INET6, ipstr, &wanted) != 1)
        return 0;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) {
        OSTRA_LOG(LOG_WARN, "this:%p %s, Call to GetAdaptersAddresses failed, Error: %s\n",
                  static_cast<const void*>(this), __func__, strerror(errno));
        return 0;
    }
    int index = 0;
    for (const ifaddrs* ifa = list; ifa != nullptr; ifa = ifa->ifa_next) {
        if (ifa->ifa_addr == nullptr || ifa->ifa_addr->sa_family != AF_INET6)
            continue;
        sockaddr_in6 sa;
        memcpy(&sa, ifa->ifa_addr, sizeof sa);
        if (memcmp(&sa.sin6_addr, &wanted, sizeof wanted) != 0)
            continue;
        unsigned int ifindex = if_nametoindex(ifa->ifa_name);
        if (ifindex > 0)
            index = static_cast<int>(ifindex);
    }
    freeifaddrs(list);
    return index;
}

int CSockAddrIPv6::SetDomainName(const char* name, unsigned short port, int socktype, unsigned long long timeout_ms) {
    if (!checkLookupSockType(socktype, __func__))
        return -1;
    if (name == nullptr) {
        OSTRA_LOG(LOG_WARN, "this:%p %s : SetDomainName failed! Invalid parameter, ipstr :%s\n",
                  static_cast<void*>(this), __func__, "(null)");
        return -1;
    }
    memset(m_addr, 0, sizeof *m_addr);
    sockaddr_in6 parsed = *m_addr;
    if (parseIPv6Literal(name, &parsed, nullptr)) {
        *m_addr = parsed;
        takeLinkScope(this, name, __func__);
        return SetPort(port);
    }

    ADDR_RECORDS records;
    ADDR_RECORD chosen;
    ADDR_INFO request = {name, ADDR_FAMILY_IPV6, socktype};
    if (resolveAddrAll(request, &records, timeout_ms)) {
        if (!chooseRecord(records, port, socktype, timeout_ms, QRX_NO_PRIORITY, __func__, &chosen) ||
            SetIp(chosen.ipstr) != 0)
            return -1;
        return SetPort(port);
    }
    request.family = ADDR_FAMILY_IPV4;
    if (!resolveAddrAll(request, &records, timeout_ms) ||
        !chooseRecord(records, port, socktype, timeout_ms, QRX_NO_PRIORITY, __func__, &chosen))
        return -1;
    in_addr v4;
    if (!parseIPv4Literal(chosen.ipstr, &v4)) {
        errno = EINVAL;
        OSTRA_LOG(LOG_WARN, "this:%p %s : inet_pton failed, error:%d, %s\n", static_cast<void*>(this), __func__, errno,
                  strerror(errno));
        return -1;
    }
    m_addr->sin6_addr = mapIPv4(v4);
    return SetPort(port);
}

unsigned short CSockAddrIPv6::GetPort() const { return ntohs(m_addr->sin6_port); }

char* CSockAddrIPv6::GetIpStr(char* buf, unsigned int len) const {
    if (buf == nullptr || len < 17)
        return nullptr;
    if (!formatIPv6(m_addr->sin6_addr, buf, len)) {
        errno = ENOSPC;
        OSTRA_LOG(LOG_WARN, "this:%p inet_ntop_b error:%d, %s\n", static_cast<const void*>(this), errno,
                  strerror(errno));
        return nullptr;
    }
    return buf;
}

sockaddr* CSockAddrIPv6::GetAddr(sockaddr* out) const {
    if (out == nullptr) {
        OSTRA_LOG(LOG_WARN, "%s : GetAddr failed! Invalid parameter, data:%p\n", __func__, static_cast<void*>(out));
        return nullptr;
    }
    sockaddr_in6 sa = *m_addr;
    sa.sin6_family = AF_INET6;
    memcpy(out, &sa, sizeof sa);
    return out;
}

unsigned int CSockAddrIPv6::GetAddrLen() const { return sizeof(sockaddr_in6); }

bool CSockAddrIPv6::IsValid() const {
    static const in6_addr zero = IN6ADDR_ANY_INIT;
    if (m_addr->sin6_port != 0 && memcmp(&m_addr->sin6_addr, &zero, sizeof zero) != 0)
        return true;
    OSTRA_LOG(LOG_ERROR, "this:%p %s :Invalid addr: m_addr.sin6_port:%u \n", static_cast<const void*>(this), __func__,
              static_cast<unsigned int>(m_addr->sin6_port));
    return false;
}

} // namespace Quorix
} // namespace Darazad
