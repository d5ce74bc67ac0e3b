#include <Quorix/CSockAddrStorage.h>

#include "Socket/Addr/AddrRecords.h"
#include "Socket/Addr/AddrResolve.h"
#include "Socket/Addr/AddrText.h"
#include "Socket/Addr/DomainName.h"

#include <Darazad/Ostra/Log.h>
#include <Quorix/CSockAddrIPv4.h>
#include <Quorix/CSockAddrIPv6.h>
#include <Quorix/Types.h>

#include <arpa/inet.h>

#include <cerrno>
#include <cstring>

namespace Darazad {
namespace Quorix {

using Ostra::LOG_WARN;

struct SSockAddrStorageData {
    unsigned int real_type;
    unsigned int input_type;
    char ipstr[128];
    unsigned short port; // host order
    sockaddr_in6 addr6;  // for input type IPv6
    sockaddr_in addr4;   // for input type IPv4 and real type IPv4
};

namespace {

bool isLiteral(const char* text) {
    sockaddr_in6 v6;
    in_addr v4;
    return parseIPv6Literal(text, &v6, nullptr) || parseIPv4Literal(text, &v4);
}

} // namespace

CSockAddrStorage::CSockAddrStorage() : CSockAddr(SOCKADDR_TYPE_STORAGE), m_data(new SSockAddrStorageData()) {}

CSockAddrStorage::CSockAddrStorage(const char* ip, unsigned short port) : CSockAddrStorage() { SetAddr(ip, port); }

CSockAddrStorage::CSockAddrStorage(const CSockAddrStorage& other)
    : CSockAddr(other), m_data(new SSockAddrStorageData(*other.m_data)) {}

CSockAddrStorage& CSockAddrStorage::operator=(const CSockAddrStorage& other) {
    if (this == &other)
        return *this;
    CSockAddr::operator=(other);
    *m_data = *other.m_data;
    return *this;
}

CSockAddrStorage::~CSockAddrStorage() { delete m_data; }

bool CSockAddrStorage::operator==(const CSockAddrStorage& other) const {
    return IsValid() && other.IsValid() && m_type == other.m_type && m_data->input_type == other.m_data->input_type &&
           strncmp(m_data->ipstr, other.m_data->ipstr, sizeof m_data->ipstr) == 0 && m_data->port == other.GetPort();
}

int CSockAddrStorage::SetIp(const char* ip) {
    if (ip == nullptr) {
        invalidate();
        return -1;
    }
    SSockAddrStorageData& d = *m_data;
    size_t len = strnlen(ip, sizeof d.ipstr);
    if (len == sizeof d.ipstr) {
        // A cut text would name another host.
        OSTRA_LOG(LOG_WARN, "this:%p %s : SetIp failed! Invalid parameter, ipstr is longer than %u characters\n",
                  static_cast<void*>(this), __func__, static_cast<unsigned int>(sizeof d.ipstr - 1));
        invalidate();
        return -1;
    }
    memset(d.ipstr, 0, sizeof d.ipstr);
    memcpy(d.ipstr, ip, len);
    d.input_type = memchr(ip, ':', len) != nullptr ? SOCKADDR_TYPE_IPV6 : SOCKADDR_TYPE_NONE;

    CSockAddrIPv4 v4;
    if (d.input_type == SOCKADDR_TYPE_NONE && v4.SetIp(d.ipstr) == 0) {
        d.real_type = d.input_type = SOCKADDR_TYPE_IPV4;
        v4.SetPort(d.port);
        v4.GetAddr(reinterpret_cast<sockaddr*>(&d.addr4));
        return 0;
    }
    CSockAddrIPv6 v6;
    if (v6.SetIp(d.ipstr) != 0) {
        invalidate();
        return -1;
    }
    v6.SetPort(d.port);
    v6.GetAddr(reinterpret_cast<sockaddr*>(&d.addr6));
    if (d.input_type == SOCKADDR_TYPE_IPV6 && v4.SetIp(d.ipstr) == 0) {
        d.real_type = SOCKADDR_TYPE_IPV4;
        v4.SetPort(d.port);
        v4.GetAddr(reinterpret_cast<sockaddr*>(&d.addr4));
        return 0;
    }
    d.real_type = d.input_type = SOCKADDR_TYPE_IPV6;
    return 0;
}

int CSockAddrStorage::SetPort(unsigned short port) {
    m_data->port = port;
    store_port();
    return 0;
}

int CSockAddrStorage::SetAddr(const char* ip, unsigned short port) {
    if (SetIp(ip) != 0)
        return -1;
    return SetPort(port);
}

int CSockAddrStorage::SetAddr(const sockaddr_in* sa) {
    if (sa == nullptr)
        return -1;
    if (sa->sin_family == AF_INET) {
        char text[INET_ADDRSTRLEN];
        formatIPv4(sa->sin_addr, text, sizeof text);
        return SetAddr(text, ntohs(sa->sin_port));
    }
    if (sa->sin_family != AF_INET6)
        return -1;
    sockaddr_in6 sa6;
    memcpy(&sa6, sa, sizeof sa6);
    char text[128];
    if (!formatIPv6(sa6.sin6_addr, text, sizeof text)) {
        errno = ENOSPC;
        OSTRA_LOG(LOG_WARN, "this:%p inet_ntop_b error:%d, %s\n", static_cast<void*>(this), errno, strerror(errno));
        return -1;
    }
    if (SetAddr(text, ntohs(sa6.sin6_port)) != 0)
        return -1;
    m_data->addr6.sin6_scope_id = sa6.sin6_scope_id;
    return 0;
}

int CSockAddrStorage::SetDomainName(const char* name, unsigned short port, int socktype, unsigned long long timeout_ms,
                                    int setPriority) {
    if (!checkLookupSockType(socktype, __func__))
        return -1;
    if (name == nullptr) {
        OSTRA_LOG(LOG_WARN, "this:%p %s : SetDomainName failed! Invalid parameter, ipstr :%s\n",
                  static_cast<void*>(this), __func__, "(null)");
        return -1;
    }
    if (!isLiteral(name)) {
        ADDR_INFO request = {name, ADDR_FAMILY_UNSPEC, socktype};
        ADDR_RECORDS records;
        ADDR_RECORD chosen;
        if (!resolveAddrAll(request, &records, timeout_ms) ||
            !chooseRecord(records, port, socktype, timeout_ms, setPriority, __func__, &chosen))
            return -1;
        return SetAddr(chosen.ipstr, port);
    }
    return SetAddr(name, port);
}

bool CSockAddrStorage::GetRealSockAddr(CSockAddr* out) const {
    if (out == nullptr || out->GetType() != m_data->real_type)
        return false;
    if (m_data->real_type == SOCKADDR_TYPE_IPV4) {
        CSockAddrIPv4* v4 = dynamic_cast<CSockAddrIPv4*>(out);
        return v4 != nullptr && v4->SetAddr(m_data->addr4) == 0;
    }
    if (m_data->real_type == SOCKADDR_TYPE_IPV6) {
        CSockAddrIPv6* v6 = dynamic_cast<CSockAddrIPv6*>(out);
        return v6 != nullptr && v6->SetAddr(&m_data->addr6) == 0;
    }
    OSTRA_LOG(LOG_WARN, "this:%p %s : GetRealSockAddr failed, m_real_type is error :%d!\n",
              static_cast<const void*>(this), __func__, static_cast<int>(m_data->real_type));
    return false;
}

unsigned int CSockAddrStorage::GetRealType() const { return m_data->real_type; }

unsigned int CSockAddrStorage::GetInputType() const { return IsValid() ? m_data->input_type : 0u; }

unsigned short CSockAddrStorage::GetPort() const { return IsValid() ? m_data->port : 0; }

char* CSockAddrStorage::GetIpStr(char* buf, unsigned int len) const {
    if (buf == nullptr || len <= strlen(m_data->ipstr) || m_data->real_type == SOCKADDR_TYPE_NONE)
        return nullptr;
    strcpy(buf, m_data->ipstr);
    return buf;
}

sockaddr* CSockAddrStorage::GetAddr(sockaddr* out) const {
    if (out == nullptr)
        return nullptr;
    if (m_data->input_type == SOCKADDR_TYPE_IPV4) {
        memcpy(out, &m_data->addr4, sizeof m_data->addr4);
        return out;
    }
    if (m_data->input_type == SOCKADDR_TYPE_IPV6) {
        memcpy(out, &m_data->addr6, sizeof m_data->addr6);
        return out;
    }
    return nullptr;
}

unsigned int CSockAddrStorage::GetAddrLen() const {
    if (m_data->input_type == SOCKADDR_TYPE_IPV4)
        return sizeof(sockaddr_in);
    if (m_data->input_type == SOCKADDR_TYPE_IPV6)
        return sizeof(sockaddr_in6);
    return 0;
}

bool CSockAddrStorage::IsValid() const {
    return (m_data->input_type == SOCKADDR_TYPE_IPV4 || m_data->input_type == SOCKADDR_TYPE_IPV6) &&
           m_data->ipstr[0] != '\0';
}

// Both native addresses carry the port, so that GetAddr (input type) and
// GetRealSockAddr (real type) agree on it.
void CSockAddrStorage::store_port() {
    in_port_t port = htons(m_data->port);
    m_data->addr4.sin_port = port;
    m_data->addr6.sin6_port = port;
}

// A failed SetIp leaves no earlier address behind that a socket could still
// use.
void CSockAddrStorage::invalidate() {
    m_data->real_type = SOCKADDR_TYPE_NONE;
    m_data->input_type = SOCKADDR_TYPE_NONE;
}

} // namespace Quorix
} // namespace Darazad
