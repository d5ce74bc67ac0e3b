#include <Quorix/CSockDgram.h>

#include "Net/GatherSend.h"
#include "Net/PollError.h"
#include "Net/PollOne.h"
#include "Net/RecvDatagram.h"
#include "Socket/Addr/NativeAddr.h"
#include "Socket/Plain/SockDgramData.h"

#include <Quorix/CSockAddrIPv4.h>
#include <Quorix/CSockAddrIPv6.h>
#include <Quorix/CSockAddrStorage.h>
#include <Quorix/Types.h>

#include <Darazad/Ostra/Log.h>
#include <Darazad/Ostra/Time.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

namespace Darazad {
namespace Quorix {

using Ostra::LOG_ERROR;
using Ostra::LOG_WARN;

namespace {

bool would_block(int err) { return err == EAGAIN || err == EWOULDBLOCK || err == EINTR; }

bool validAddrType(unsigned int type) { return type >= SOCKADDR_TYPE_IPV4 && type <= SOCKADDR_TYPE_STORAGE; }

// Stores the sender of a datagram into `remote` by its family and the
// object's type.
void storeSender(const void* self, int fd, const sockaddr_storage& from, CSockAddr* remote) {
    const bool v6 = from.ss_family == AF_INET6;
    switch (remote->GetType()) {
    case SOCKADDR_TYPE_IPV4:
        if (v6)
            OSTRA_LOG(LOG_WARN, "this:%p %s : a ipv6 address can not put into CSockAddrIPv4! fd[%d]\n", self,
                      "Darazad::Quorix::CSockDgram::Recv", fd);
        else
            static_cast<CSockAddrIPv4*>(remote)->SetAddr(reinterpret_cast<const sockaddr_in&>(from));
        break;
    case SOCKADDR_TYPE_IPV6:
        // An IPv4 sender is refused by SetAddr and leaves the address as it was.
        static_cast<CSockAddrIPv6*>(remote)->SetAddr(reinterpret_cast<const sockaddr_in6*>(&from));
        break;
    default:
        static_cast<CSockAddrStorage*>(remote)->SetAddr(reinterpret_cast<const sockaddr_in*>(&from));
        break;
    }
}

} // namespace

int CSockDgram::Send(const char* buf, unsigned int len, const CSockAddr* remote) {
    static const char* const kMethod = "Darazad::Quorix::CSockDgram::Send";
    if (buf == nullptr || len == 0) {
        OSTRA_LOG(LOG_ERROR, "this:%p %s : send to failed! Invalid parameter: buf:%p, len:%u, fd[%d]\n",
                  static_cast<void*>(this), kMethod, static_cast<const void*>(buf), len, m_sockfd);
        return -1;
    }
    if (remote == nullptr)
        remote = m_data->m_remote_addr.get();
    if (remote == nullptr) {
        OSTRA_LOG(LOG_ERROR, "this:%p %s : send to failed! remote is null, fd[%d]\n", static_cast<void*>(this), kMethod,
                  m_sockfd);
        return -1;
    }
    if (!remote->IsValid()) {
        OSTRA_LOG(LOG_ERROR, "this:%p %s : send to failed! remote is invalid, fd[%d]\n", static_cast<void*>(this),
                  kMethod, m_sockfd);
        return -1;
    }
    NativeAddr target(*remote);
    ssize_t n = ::sendto(m_sockfd, buf, len, MSG_NOSIGNAL, target.get(), target.len);
    if (n >= 0)
        return static_cast<int>(n);
    if (would_block(errno))
        return 0;
    OSTRA_LOG(LOG_WARN, "this:%p %s : send to failed! fd[%d] error:%d, %s\n", static_cast<void*>(this), kMethod,
              m_sockfd, errno, strerror(errno));
    return -1;
}

int CSockDgram::WriteV(const iovec* vec, int count) {
    static const char* const kMethod = "Darazad::Quorix::CSockDgram::WriteV";
    if (vec == nullptr || !m_data->m_remote_addr) {
        OSTRA_LOG(LOG_ERROR, "this:%p %s : WriteV failed! Invalid parameter: vector:%p, m_remote_addr:%p fd[%d]\n",
                  static_cast<void*>(this), kMethod, static_cast<const void*>(vec),
                  static_cast<void*>(m_data->m_remote_addr.get()), m_sockfd);
        return -1;
    }
    // No buffers would send an empty datagram and report it as "not now".
    if (count < 1) {
        OSTRA_LOG(LOG_ERROR, "this:%p %s : WriteV failed! Invalid parameter: count:%d, fd[%d]\n",
                  static_cast<void*>(this), kMethod, count, m_sockfd);
        return -1;
    }
    if (count > Platform::kMaxGather)
        count = Platform::kMaxGather;
    ssize_t n = Platform::SendGathered(m_sockfd, vec, count);
    if (n >= 0)
        return static_cast<int>(n);
    if (would_block(errno))
        return 0;
    OSTRA_LOG(LOG_WARN, "this:%p %s : send failed! fd[%d] error:%d, %s\n", static_cast<void*>(this), kMethod, m_sockfd,
              errno, strerror(errno));
    return -1;
}

int CSockDgram::Recv(char* buf, unsigned int len, CSockAddr* remote) {
    static const char* const kMethod = "Darazad::Quorix::CSockDgram::Recv";
    if (buf == nullptr || len == 0) {
        OSTRA_LOG(LOG_ERROR, "this:%p %s : recv failed! invalid parameter: buf:%p, len:%u, fd[%d]\n",
                  static_cast<void*>(this), kMethod, static_cast<void*>(buf), len, m_sockfd);
        return -1;
    }
    if (remote != nullptr && !validAddrType(remote->GetType())) {
        OSTRA_LOG(LOG_ERROR, "this:%p %s : recv failed! invalid parameter,remote type:%u, fd[%d]\n",
                  static_cast<void*>(this), kMethod, remote->GetType(), m_sockfd);
        return -1;
    }
    sockaddr_storage from{};
    socklen_t fromlen = sizeof from;
    // A datagram larger than the buffer fails here (EMSGSIZE) instead of
    // coming back cut and looking whole.
    ssize_t n = Platform::RecvDatagram(m_sockfd, buf, len, &from, &fromlen);
    if (n < 0) {
        const int err = errno;
        if (would_block(err))
            return 0;
        OSTRA_LOG(LOG_WARN, "this:%p %s : recv from failed! fd[%d], error:%d, %s\n", static_cast<void*>(this), kMethod,
                  m_sockfd, err, strerror(err));
        errno = err; // tells a cut datagram (EMSGSIZE) from other failures
        return -1;
    }
    if (n > 0 && remote != nullptr)
        storeSender(this, m_sockfd, from, remote);
    return static_cast<int>(n);
}

int CSockDgram::Recv_r(char* buf, unsigned int len, CSockAddr* remote, int timeout_us) {
    static const char* const kMethod = "Darazad::Quorix::CSockDgram::Recv_r";
    if (buf == nullptr || len == 0 || timeout_us <= 0) {
        OSTRA_LOG(LOG_ERROR, "this:%p %s : Recv_r failed! buf[%p], len[%d], timeout:%d, fd[%d]\n",
                  static_cast<void*>(this), kMethod, static_cast<void*>(buf), len, timeout_us, m_sockfd);
        return -1;
    }
    const uint64_t limit = static_cast<uint64_t>(timeout_us);
    const uint64_t start = Ostra::CTime::getCurrentMicroSecond();
    for (;;) {
        const uint64_t used = Ostra::CTime::getCurrentMicroSecond() - start;
        if (used >= limit)
            return 0;
        int r = Platform::PollOne(m_sockfd, POLLIN, static_cast<int64_t>(limit - used));
        if (r < 0) {
            if (errno == EINTR)
                continue;
            OSTRA_LOG(LOG_WARN, "this:%p %s : Recv_r select failed, fd[%d], error:%d, %s\n", static_cast<void*>(this),
                      kMethod, m_sockfd, errno, strerror(errno));
            return -1;
        }
        if (r == 0)
            return 0;
        if (Platform::TakePollError(m_sockfd, r)) {
            OSTRA_LOG(LOG_WARN, "this:%p %s : Recv_r error, socket exception, fd[%d], error:%d, %s\n",
                      static_cast<void*>(this), kMethod, m_sockfd, errno, strerror(errno));
            return -1;
        }
        if (!(r & POLLIN))
            return -1;
        int n = Recv(buf, len, remote);
        if (n != 0)
            return n < 0 ? -1 : n;
    }
}

int CSockDgram::Recv_n(char* buf, unsigned int len, int timeout_us) { return Recv_r(buf, len, nullptr, timeout_us); }

int CSockDgram::RecvMsg(char* buf, unsigned int len, CSockAddr* local, CSockAddr* remote) {
    static const char* const kMethod = "Darazad::Quorix::CSockDgram::RecvMsg";
    if (buf == nullptr || len == 0) {
        OSTRA_LOG(LOG_ERROR, "this:%p %s : RecvMsg failed! invalid parameter: buf:%p, len:%u, fd[%d]\n",
                  static_cast<void*>(this), kMethod, static_cast<void*>(buf), len, m_sockfd);
    } else if (local != nullptr && !validAddrType(local->GetType())) {
        OSTRA_LOG(LOG_ERROR, "this:%p %s : RecvMsg failed! invalid parameter,local type:%u, fd[%d]\n",
                  static_cast<void*>(this), kMethod, local->GetType(), m_sockfd);
    } else if (remote != nullptr && !validAddrType(remote->GetType())) {
        OSTRA_LOG(LOG_ERROR, "this:%p %s : RecvMsg failed! invalid parameter,remote type:%u, fd[%d]\n",
                  static_cast<void*>(this), kMethod, remote->GetType(), m_sockfd);
    } else {
        OSTRA_LOG(LOG_WARN, "this:%p %s : this interface is not support in windows system!\n", static_cast<void*>(this),
                  kMethod);
    }
    return -1;
}

} // namespace Quorix
} // namespace Darazad
