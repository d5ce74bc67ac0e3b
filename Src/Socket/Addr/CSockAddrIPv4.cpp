#include <Quorix/CSockAddrIPv4.h>

#include "Socket/Addr/AddrRecords.h"
#include "Socket/Addr/AddrResolve.h"
#include "Socket/Addr/AddrText.h"
#include "Socket/Addr/DomainName.h"

#include <Darazad/Ostra/Log.h>
#include <Quorix/Types.h>

#include <arpa/inet.h>

#include <cerrno>
#include <cstring>

namespace Darazad {
namespace Quorix {

using Ostra::LOG_ERROR;
using Ostra::LOG_WARN;

namespace {

enum LiteralKind {
    LITERAL_NONE,       // not an address literal: a host name, maybe
    LITERAL_IPV4,       // dotted decimal or ::ffff:a.b.c.d
    LITERAL_OTHER_IPV6, // an IPv6 literal that carries no IPv4 address
};

LiteralKind parseIPv4Forms(const char* text, in_addr* out) {
    sockaddr_in6 v6;
    if (parseIPv6Literal(text, &v6, nullptr)) {
        if (!isIPv4Mapped(v6.sin6_addr))
            return LITERAL_OTHER_IPV6;
        *out = mappedIPv4(v6.sin6_addr);
        return LITERAL_IPV4;
    }
    return parseIPv4Literal(text, out) ? LITERAL_IPV4 : LITERAL_NONE;
}

bool resolveIPv4(const char* name, in_addr* out) {
    sockaddr_storage answer;
    if (!resolveFirst(name, ADDR_FAMILY_IPV4, &answer))
        return false;
    sockaddr_in sa;
    memcpy(&sa, &answer, sizeof sa);
    *out = sa.sin_addr;
    return true;
}

} // namespace

CSockAddrIPv4::CSockAddrIPv4() : CSockAddr(SOCKADDR_TYPE_IPV4), m_addrin(new sockaddr_in()) {}

CSockAddrIPv4::CSockAddrIPv4(const char* ip, unsigned short port) : CSockAddrIPv4() {
    if (SetIp(ip) == 0)
        SetPort(port);
}

CSockAddrIPv4::CSockAddrIPv4(unsigned int ip, unsigned short port) : CSockAddrIPv4() { SetAddr(ip, port); }

CSockAddrIPv4::CSockAddrIPv4(const sockaddr_in& sa) : CSockAddrIPv4() { *m_addrin = sa; }

CSockAddrIPv4::CSockAddrIPv4(const CSockAddrIPv4& other) : CSockAddr(other), m_addrin(new sockaddr_in()) {
    m_addrin->sin_family = AF_INET;
    m_addrin->sin_addr = other.m_addrin->sin_addr;
    m_addrin->sin_port = other.m_addrin->sin_port;
}

CSockAddrIPv4& CSockAddrIPv4::operator=(const CSockAddrIPv4& other) {
    if (this == &other)
        return *this;
    CSockAddr::operator=(other);
    m_addrin->sin_family = AF_INET;
    m_addrin->sin_addr = other.m_addrin->sin_addr;
    m_addrin->sin_port = other.m_addrin->sin_port;
    return *this;
}

CSockAddrIPv4::~CSockAddrIPv4() { delete m_addrin; }

bool CSockAddrIPv4::operator==(const CSockAddrIPv4& other) const {
    return IsValid() && other.IsValid() && m_type == other.m_type &&
           m_addrin->sin_addr.s_addr == other.m_addrin->sin_addr.s_addr &&
           m_addrin->sin_port == other.m_addrin->sin_port;
}

int CSockAddrIPv4::SetIp(const char* ip) {
    in_addr addr;
    addr.s_addr = htonl(INADDR_ANY);
    if (ip != nullptr && ip[0] != '\0') {
        LiteralKind kind = parseIPv4Forms(ip, &addr);
        if (kind == LITERAL_OTHER_IPV6 || (kind == LITERAL_NONE && !resolveIPv4(ip, &addr)))
            return -1;
    }
    m_addrin->sin_family = AF_INET;
    m_addrin->sin_addr = addr;
    return 0;
}

int CSockAddrIPv4::SetIp(unsigned int ip) {
    m_addrin->sin_family = AF_INET;
    m_addrin->sin_addr.s_addr = htonl(ip);
    return 0;
}

int CSockAddrIPv4::SetPort(unsigned short port) {
    m_addrin->sin_port = htons(port);
    return 0;
}

int CSockAddrIPv4::SetAddr(const char* ip, unsigned short port) {
    if (SetIp(ip) != 0)
        return -1;
    return SetPort(port);
}

int CSockAddrIPv4::SetAddr(unsigned int ip, unsigned short port) {
    SetIp(ip);
    return SetPort(port);
}

int CSockAddrIPv4::SetAddr(const sockaddr_in& sa) {
    *m_addrin = sa;
    return 0;
}

int CSockAddrIPv4::SetDomainName(const char* name, unsigned short port, int socktype, unsigned long long timeout_ms) {
    if (!checkLookupSockType(socktype, __func__))
        return -1;
    in_addr addr;
    addr.s_addr = htonl(INADDR_ANY);
    if (name != nullptr && name[0] != '\0') {
        LiteralKind kind = parseIPv4Forms(name, &addr);
        if (kind == LITERAL_OTHER_IPV6) {
            OSTRA_LOG(LOG_WARN, "%s : SetDomainName failed! Invalid ipstr :%p\n", __func__, name);
            return -1;
        }
        if (kind == LITERAL_NONE) {
            ADDR_INFO request = {name, ADDR_FAMILY_IPV4, socktype};
            ADDR_RECORDS records;
            ADDR_RECORD chosen;
            if (!resolveAddrAll(request, &records, timeout_ms) ||
                !chooseRecord(records, port, socktype, timeout_ms, QRX_NO_PRIORITY, __func__, &chosen) ||
                SetIp(chosen.ipstr) != 0)
                return -1;
            addr = m_addrin->sin_addr;
        }
    }
    m_addrin->sin_family = AF_INET;
    m_addrin->sin_addr = addr;
    return SetPort(port);
}

unsigned int CSockAddrIPv4::GetIp() const { return ntohl(m_addrin->sin_addr.s_addr); }

unsigned short CSockAddrIPv4::GetPort() const { return ntohs(m_addrin->sin_port); }

char* CSockAddrIPv4::GetIpStr(char* buf, unsigned int len) const {
    if (buf == nullptr || len < 7)
        return nullptr;
    if (!formatIPv4(m_addrin->sin_addr, buf, len)) {
        errno = ENOSPC;
        OSTRA_LOG(LOG_WARN, "this:%p inet_ntop_b error:%d, %s\n", static_cast<const void*>(this), errno,
                  strerror(errno));
        return nullptr;
    }
    return buf;
}

sockaddr* CSockAddrIPv4::GetAddr(sockaddr* out) const {
    if (out == nullptr) {
        OSTRA_LOG(LOG_WARN, "%s : GetAddr failed! Invalid parameter, addr:%p\n", __func__, static_cast<void*>(out));
        return nullptr;
    }
    sockaddr_in sa = *m_addrin;
    sa.sin_family = AF_INET;
    memcpy(out, &sa, sizeof sa);
    return out;
}

unsigned int CSockAddrIPv4::GetAddrLen() const { return sizeof(sockaddr_in); }

bool CSockAddrIPv4::IsValid() const {
    if (m_addrin->sin_addr.s_addr == htonl(INADDR_NONE) && m_addrin->sin_port == 0) {
        OSTRA_LOG(LOG_ERROR, "this:%p %s :Invalid addr, m_addrin.sin_port:%u \n", static_cast<const void*>(this),
                  __func__, static_cast<unsigned int>(m_addrin->sin_port));
        return false;
    }
    return true;
}

} // namespace Quorix
} // namespace Darazad
