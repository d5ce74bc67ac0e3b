#include <Quorix/CSockDgram.h>

#include "Socket/Plain/SockDgramData.h"

#include <Quorix/CSockAddrIPv4.h>
#include <Quorix/Types.h>

#include <Darazad/Ostra/Log.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>

namespace Darazad {
namespace Quorix {

using Ostra::LOG_ERROR;
using Ostra::LOG_WARN;

int CSockDgram::SetMulticastTTL(unsigned char ttl) {
    static const char* const kMethod = "Darazad::Quorix::CSockDgram::SetMulticastTTL";
    if (check_status(kMethod) != 0)
        return -1;
    if (m_data->m_ipv4) {
        if (setsockopt(m_sockfd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl) != 0) {
            OSTRA_LOG(LOG_WARN, "this:%p %s : IP_MULTICAST_TTL failed, fd[%d], error:%d, %s\n",
                      static_cast<void*>(this), kMethod, m_sockfd, errno, strerror(errno));
            return -1;
        }
        return 0;
    }
    const int hops = ttl;
    if (setsockopt(m_sockfd, IPPROTO_IPV6, IPV6_MULTICAST_HOPS, &hops, sizeof hops) != 0) {
        OSTRA_LOG(LOG_WARN, "this:%p %s : IP_MULTICAST_HOPS failed, fd[%d], error:%d, %s\n", static_cast<void*>(this),
                  kMethod, m_sockfd, errno, strerror(errno));
        return -1;
    }
    return 0;
}

// Linux applies multicast loopback to the datagrams a socket sends, not to
// those it receives; set here, it rules this socket's own group sends.
int CSockDgram::SetMulticastLoop(bool loop) {
    static const char* const kMethod = "Darazad::Quorix::CSockDgram::SetMulticastLoop";
    if (check_status(kMethod) != 0)
        return -1;
    const CSockAddr* group = m_data->m_multicast.get();
    if (group == nullptr) {
        OSTRA_LOG(LOG_ERROR, "this:%p %s : IP_MULTICAST_LOOP failed, multicast addr:%p, fd[%d]\n",
                  static_cast<void*>(this), kMethod, static_cast<const void*>(group), m_sockfd);
        return -1;
    }
    const int on = loop ? 1 : 0;
    if (group->GetType() == SOCKADDR_TYPE_IPV4) {
        if (setsockopt(m_sockfd, IPPROTO_IP, IP_MULTICAST_LOOP, &on, sizeof on) != 0) {
            OSTRA_LOG(LOG_WARN, "this:%p %s : IP_MULTICAST_LOOP failed, fd[%d], error:%d, %s\n",
                      static_cast<void*>(this), kMethod, m_sockfd, errno, strerror(errno));
            return -1;
        }
        return 0;
    }
    if (setsockopt(m_sockfd, IPPROTO_IPV6, IPV6_MULTICAST_LOOP, &on, sizeof on) != 0) {
        OSTRA_LOG(LOG_WARN, "this:%p %s : IPV6_MULTICAST_LOOP failed, fd[%d], error:%d, %s\n", static_cast<void*>(this),
                  kMethod, m_sockfd, errno, strerror(errno));
        return -1;
    }
    return 0;
}

int CSockDgram::SetMulticastIF(unsigned int ifaddr) {
    static const char* const kMethod = "Darazad::Quorix::CSockDgram::SetMulticastIF";
    SSockDgramData& d = *m_data;
    if (!d.m_multicast)
        return -1;
    if (check_status(kMethod) != 0)
        return -1;
    if (d.m_multicast->GetType() != SOCKADDR_TYPE_IPV4) {
        // An IPv6 group cannot be joined through the IPv4 options; its
        // membership stays as it is.
        errno = EAFNOSUPPORT;
        OSTRA_LOG(LOG_WARN, "this:%p %s : IP_ADD_MEMBERSHIP failed, fd[%d], error:%d, %s\n", static_cast<void*>(this),
                  kMethod, m_sockfd, errno, strerror(errno));
        return -1;
    }
    ip_mreq req{};
    req.imr_multiaddr.s_addr = htonl(static_cast<const CSockAddrIPv4&>(*d.m_multicast).GetIp());
    if (d.m_joined) {
        // Dropped where it is held: the default interface until a move.
        req.imr_interface = d.m_mc_ifaddr;
        if (setsockopt(m_sockfd, IPPROTO_IP, IP_DROP_MEMBERSHIP, &req, sizeof req) != 0) {
            OSTRA_LOG(LOG_WARN, "this:%p %s : IP_DROP_MEMBERSHIP failed, fd[%d], error:%d, %s\n",
                      static_cast<void*>(this), kMethod, m_sockfd, errno, strerror(errno));
            return -1;
        }
        d.m_joined = false;
    }
    req.imr_interface.s_addr = htonl(ifaddr);
    if (setsockopt(m_sockfd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &req, sizeof req) != 0) {
        OSTRA_LOG(LOG_WARN, "this:%p %s : IP_ADD_MEMBERSHIP failed, fd[%d], error:%d, %s\n", static_cast<void*>(this),
                  kMethod, m_sockfd, errno, strerror(errno));
        return -1;
    }
    d.m_joined = true;
    d.m_mc_ifaddr = req.imr_interface;
    if (setsockopt(m_sockfd, IPPROTO_IP, IP_MULTICAST_IF, &req.imr_interface, sizeof req.imr_interface) != 0) {
        OSTRA_LOG(LOG_WARN, "this:%p %s : IP_MULTICAST_IF failed, fd[%d], error:%d, %s\n", static_cast<void*>(this),
                  kMethod, m_sockfd, errno, strerror(errno));
        return -1;
    }
    return 0;
}

int CSockDgram::SetMulticastIF(const char* ifip) {
    static const char* const kMethod = "Darazad::Quorix::CSockDgram::SetMulticastIF";
    if (ifip == nullptr || !m_data->m_multicast)
        return -1;
    if (check_status(kMethod) != 0)
        return -1;
    if (m_data->m_multicast->GetType() == SOCKADDR_TYPE_IPV4) {
        in_addr addr{};
        if (inet_pton(AF_INET, ifip, &addr) != 1) {
            errno = EINVAL; // inet_pton reports bad text by its result alone
            OSTRA_LOG(LOG_WARN, "this:%p %s : inet_pton failed, fd[%d], error:%d, %s\n", static_cast<void*>(this),
                      kMethod, m_sockfd, errno, strerror(errno));
            return -1;
        }
        return SetMulticastIF(static_cast<unsigned int>(ntohl(addr.s_addr)));
    }
    const int index = 0;
    if (setsockopt(m_sockfd, IPPROTO_IPV6, IPV6_MULTICAST_IF, &index, sizeof index) != 0) {
        OSTRA_LOG(LOG_WARN, "this:%p %s : IPV6_MULTICAST_IF faied, fd[%d], error:%d, %s\n", static_cast<void*>(this),
                  kMethod, m_sockfd, errno, strerror(errno));
        return -1;
    }
    return 0;
}

int CSockDgram::SetMulticastFilter(const unsigned int* sources, unsigned int flag, unsigned int count) {
    bool sources_ok = true;
    for (unsigned int i = 0; i < count && sources_ok; ++i)
        sources_ok = sources != nullptr && sources[i] != 0;
    return refuse_filter(flag, false, sources_ok);
}

int CSockDgram::SetMulticastFilter(const char** sources, unsigned int flag, unsigned int count) {
    bool sources_ok = true;
    for (unsigned int i = 0; i < count && sources_ok; ++i)
        sources_ok = sources != nullptr && sources[i] != nullptr;
    return refuse_filter(flag, true, sources_ok);
}

int CSockDgram::SetSockQos(int dscp) { return set_qos_opt("Darazad::Quorix::CSockDgram::SetSockQos", dscp); }

int CSockDgram::SetSockPriority(int) { return refuse_priority("Darazad::Quorix::CSockDgram::SetSockPriority"); }

int CSockDgram::SetSockSendBuf(unsigned int size) {
    return set_buf_opt("Darazad::Quorix::CSockDgram::SetSockSendBuf", true, size);
}

int CSockDgram::SetSockRecvBuf(unsigned int size) {
    return set_buf_opt("Darazad::Quorix::CSockDgram::SetSockRecvBuf", false, size);
}

int CSockDgram::GetSockSendBuf() { return get_buf_opt("Darazad::Quorix::CSockDgram::GetSockSendBuf", true); }

int CSockDgram::GetSockRecvBuf() { return get_buf_opt("Darazad::Quorix::CSockDgram::GetSockRecvBuf", false); }

// Source filters are not offered; the arguments are still checked so that a
// caller learns of a bad one first.
int CSockDgram::refuse_filter(unsigned int flag, bool text_form, bool sources_ok) {
    static const char* const kMethod = "Darazad::Quorix::CSockDgram::SetMulticastFilter";
    if (flag > 1) {
        OSTRA_LOG(LOG_ERROR, "this:%p %s : Set Multicast_Filter flag failed, flag = %u, fd[%d] \n",
                  static_cast<void*>(this), kMethod, flag, m_sockfd);
        return -1;
    }
    if (!m_data->m_multicast) {
        if (text_form)
            OSTRA_LOG(LOG_ERROR, "this:%p %s : Set Multicast_Filter failed, Multicast invalid, addr = %p, fd[%d]\n",
                      static_cast<void*>(this), kMethod, static_cast<void*>(nullptr), m_sockfd);
        else
            OSTRA_LOG(LOG_ERROR, "this:%p %s : Set Multicast_Filter failed, Multicast invalid, addr = :%p, fd[%d]\n",
                      static_cast<void*>(this), kMethod, static_cast<void*>(nullptr), m_sockfd);
        return -1;
    }
    if (check_status(kMethod) != 0)
        return -1;
    if (!sources_ok) {
        if (text_form)
            OSTRA_LOG(LOG_ERROR, "this:%p %s : Set Multicast_Filter ipstr failed, fd[%d] \n", static_cast<void*>(this),
                      kMethod, m_sockfd);
        else
            OSTRA_LOG(LOG_ERROR, "this:%p %s : Set Multicast_Filter ip_h failed, fd[%d] \n", static_cast<void*>(this),
                      kMethod, m_sockfd);
        return -1;
    }
    OSTRA_LOG(LOG_WARN, "this:%p %s : Invalid setting, This feature is not supported on this platform! fd[%d]\n",
              static_cast<void*>(this), kMethod, m_sockfd);
    return -1;
}

} // namespace Quorix
} // namespace Darazad
