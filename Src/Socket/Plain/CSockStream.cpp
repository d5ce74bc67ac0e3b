/*
 * Implements the TCP stream socket: opening and connecting, sending, receiving and setting options
 * on the one descriptor in m_sockfd. Connect and synConnect both run open_socket, then bind_local,
 * then the connect itself, and hand a failed connect to drop_failed_connect, which leaves the
 * object without a descriptor. Connect may return while the handshake still runs, and
 * GetConnectStatus then fetches its outcome. Send, Recv and WriteV make one attempt and return 0
 * when the kernel can't proceed now, while Send_n and Recv_n poll against a deadline. Recv also
 * reports to CNetSock when the socket's queue has run empty.
 */
#include <Quorix/CSockStream.h>

#include "Core/CNetSock.h"
#include "Net/BoundedConnect.h"
#include "Net/GatherSend.h"
#include "Net/PollError.h"
#include "Net/PollOne.h"
#include "Socket/Addr/NativeAddr.h"
#include "Socket/Plain/SockLog.h"

#include <Quorix/CSockAddr.h>
#include <Quorix/Types.h>

#include <Darazad/Ostra/Log.h>
#include <Darazad/Ostra/Time.h>

#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

namespace Darazad {
namespace Quorix {

using Ostra::LOG_ERROR;
using Ostra::LOG_INFO;
using Ostra::LOG_WARN;

namespace {

// EINTR counts as well: a call broken off by a signal moved no bytes, so trying again later is
// correct and the connection is not at fault.
bool would_block(int err) { return err == EAGAIN || err == EWOULDBLOCK || err == EINTR; }

// Microseconds left until `deadline`; 0 once it has passed.
int64_t left_until(uint64_t deadline) {
    // The comparison must come before the subtraction, because both values are unsigned: with a
    // deadline of 1000 and a clock at 1200 the difference would wrap to a huge wait instead of 0.
    const uint64_t now = Ostra::CTime::getCurrentMicroSecond();
    return now >= deadline ? 0 : static_cast<int64_t>(deadline - now);
}

} // namespace

// Starts without a descriptor (-1). Joining the registry here gives the object the entry that
// CSockManager requires before it can point the object at a descriptor's record.
CSockStream::CSockStream() : CSock(-1, SOCK_KIND_STREAM) { join_registry(); }

CSockStream::~CSockStream() = default;

// Starts a connection without waiting for a handshake in progress. A result of 0 covers both a
// finished connect and EINPROGRESS, so the caller waits until the socket is writable and then asks
// GetConnectStatus.
int CSockStream::Connect(const CSockAddr& remote, CSockAddr* local) {
    static const char* const kMethod = "Darazad::Quorix::CSockStream::Connect";
    if (open_socket(kMethod, remote, local) != 0)
        return -1;
    // Has to precede the connect: the descriptor's blocking mode decides whether that call waits
    // or returns at once with EINPROGRESS.
    if (set_block_opt() != 0)
        return -1;
    if (bind_local(kMethod, local) != 0)
        return -1;
    NativeAddr target(remote);
    // EAGAIN from a TCP connect means no free local port: a failure.
    if (::connect(m_sockfd, target.get(), target.len) == 0 || errno == EINPROGRESS)
        return 0;
    drop_failed_connect(kMethod);
    return -1;
}

// Connects and waits up to timeout_ms for the result. Unlike in Connect, set_block_opt comes last,
// once the connection stands, so 0 means connected and not merely started.
int CSockStream::synConnect(const CSockAddr& remote, CSockAddr* local, int timeout_ms) {
    static const char* const kMethod = "Darazad::Quorix::CSockStream::synConnect";
    if (open_socket(kMethod, remote, local) != 0)
        return -1;
    OSTRA_LOG(LOG_INFO, "this:%p %s : The sockfd: %d is block! Set TCP connection timeout to: %dms\n",
              static_cast<void*>(this), kMethod, m_sockfd, timeout_ms);
    if (bind_local(kMethod, local) != 0)
        return -1;
    NativeAddr target(remote);
    // A blocking connect with send/receive time limits would end early on a
    // signal; a non-blocking connect and a poll for the rest of the limit
    // does not.
    if (Platform::ConnectWithin(m_sockfd, target.get(), target.len, timeout_ms) != 0) {
        drop_failed_connect(kMethod);
        return -1;
    }
    return set_block_opt() != 0 ? -1 : 0;
}

// Fetches the outcome of a connect begun earlier. 0 only says that no error is pending, which also
// holds while the handshake is still running, so it proves a connection only after the socket has
// become writable.
int CSockStream::GetConnectStatus() {
    static const char* const kMethod = "Darazad::Quorix::CSockStream::GetConnectStatus";
    int err = 0;
    socklen_t len = sizeof err;
    // Reading SO_ERROR also clears it: a second call after a failure can return 0, so the first
    // result must be kept.
    if (getsockopt(m_sockfd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) {
        OSTRA_LOG(LOG_WARN, "this:%p %s : getsockopt error, fd[%d], error:%d, %s\n", static_cast<void*>(this), kMethod,
                  m_sockfd, errno, strerror(errno));
        return -2;
    }
    if (err != 0) {
        OSTRA_LOG(LOG_WARN, "this:%p %s : error: %d\n", static_cast<void*>(this), kMethod, err);
        // Hands the socket's own error to the caller, for example ECONNREFUSED, since a successful
        // getsockopt doesn't put it in errno.
        errno = err;
        return -2;
    }
    return 0;
}

// One send attempt. The result may be less than len, and 0 means nothing was taken for now; the
// caller keeps the rest and offers it again.
int CSockStream::Send(const char* buf, unsigned int len) {
    static const char* const kMethod = "Darazad::Quorix::CSockStream::Send";
    if (buf == nullptr || len == 0) {
        OSTRA_LOG(LOG_ERROR, "this:%p %s : send failed! buf[%p], len[%d], fd[%d]\n", static_cast<void*>(this), kMethod,
                  static_cast<const void*>(buf), len, m_sockfd);
        return -1;
    }
    // MSG_NOSIGNAL makes a write to a closed connection fail with EPIPE; without it SIGPIPE would
    // by default end the process.
    ssize_t n = ::send(m_sockfd, buf, len, MSG_NOSIGNAL);
    if (n >= 0)
        return static_cast<int>(n);
    if (would_block(errno))
        return 0;
    OSTRA_LOG(LOG_WARN, "this:%p %s : send failed! buf[%p], len[%u], fd[%d], error:%d, %s\n", static_cast<void*>(this),
              kMethod, static_cast<const void*>(buf), len, m_sockfd, errno, strerror(errno));
    return -1;
}

// Sends until all of len is taken or timeout_us has passed, and returns the bytes taken so far.
// With 1000 bytes of which the first attempt takes 600, the loop polls and then sends 400 from buf
// + 600. A later failure returns -1 even though part of the data has gone out.
int CSockStream::Send_n(const char* buf, unsigned int len, int timeout_us) {
    static const char* const kMethod = "Darazad::Quorix::CSockStream::Send_n";
    int sent = Send(buf, len);
    // The first attempt needs no poll, and with a timeout of 0 or less it is the only one. It also
    // checks buf and len for the loop below.
    if (sent < 0 || timeout_us <= 0)
        return sent;
    const uint64_t deadline = Ostra::CTime::getCurrentMicroSecond() + static_cast<uint64_t>(timeout_us);
    while (static_cast<unsigned int>(sent) < len) {
        // The remaining time is worked out anew in every round, so signals and partial sends can't
        // stretch the total wait.
        const int64_t left = left_until(deadline);
        if (left == 0)
            break;
        int r = Platform::PollOne(m_sockfd, POLLOUT, left);
        if (r < 0) {
            if (errno == EINTR)
                continue;
            OSTRA_LOG(LOG_WARN, "this:%p %s : Send_n select failed, fd[%d], error:%d, %s\n", static_cast<void*>(this),
                      kMethod, m_sockfd, errno, strerror(errno));
            return -1;
        }
        if (r == 0)
            return sent;
        if (Platform::TakePollError(m_sockfd, r)) {
            OSTRA_LOG(LOG_WARN, "this:%p %s : Send_n error, socket exception! fd[%d], error:%d, %s\n",
                      static_cast<void*>(this), kMethod, m_sockfd, errno, strerror(errno));
            return -1;
        }
        if (!(r & POLLOUT))
            return -1;
        ssize_t n = ::send(m_sockfd, buf + sent, len - static_cast<unsigned int>(sent), MSG_NOSIGNAL);
        if (n >= 0) {
            // When the send would block despite the poll, sent stays as it is and the loop polls
            // again with the time left.
            sent += static_cast<int>(n);
        } else if (!would_block(errno)) {
            OSTRA_LOG(LOG_WARN, "this:%p %s : send error, fd[%d], error:%d, %s\n", static_cast<void*>(this), kMethod,
                      m_sockfd, errno, strerror(errno));
            return -1;
        }
    }
    return sent;
}

// One receive attempt. Positive is a byte count, 0 means no input yet, and -1 means the connection
// ended or failed; the peer's close is therefore never reported as 0, unlike in Recv_n.
int CSockStream::Recv(char* buf, unsigned int len) {
    static const char* const kMethod = "Darazad::Quorix::CSockStream::Recv";
    if (buf == nullptr || len == 0) {
        OSTRA_LOG(LOG_ERROR, "this:%p %s : recv failed! buf[%p], len[%d], fd[%d]\n", static_cast<void*>(this), kMethod,
                  static_cast<void*>(buf), len, m_sockfd);
        return -1;
    }
    ssize_t n = ::recv(m_sockfd, buf, len, 0);
    if (n > 0) {
        // Less than asked: the socket's queue is empty now (the reactor
        // knows when that proves nothing is left, see CMultiplexer).
        if (static_cast<size_t>(n) < len)
            CNetSock::NoteShortRead(m_sockfd);
        return static_cast<int>(n);
    }
    if (n == 0) {
        // The peer's orderly close reads like a reset to the caller.
        errno = ECONNRESET;
        return -1;
    }
    if (would_block(errno)) {
        // The reactor need not look for input left after this callback.
        CNetSock::NoteReadToEmpty(m_sockfd);
        return 0;
    }
    if (errno == ECONNRESET)
        return -1;
    OSTRA_LOG(LOG_WARN, "this:%p %s : recv failed, buf[%p], len[%u], fd[%d], error:%d, %s\n", static_cast<void*>(this),
              kMethod, static_cast<void*>(buf), len, m_sockfd, errno, strerror(errno));
    return -1;
}

// Waits for input and returns after the first successful read, which may bring fewer than len
// bytes. 0 stands for two cases that errno separates: ECONNRESET for the peer's close and
// ETIMEDOUT for a time-out.
int CSockStream::Recv_n(char* buf, unsigned int len, int timeout_us) {
    static const char* const kMethod = "Darazad::Quorix::CSockStream::Recv_n";
    if (buf == nullptr || len == 0) {
        OSTRA_LOG(LOG_ERROR, "this:%p %s : recv_n failed! buf[%p], len[%d], timeout:%d, fd[%d]\n",
                  static_cast<void*>(this), kMethod, static_cast<void*>(buf), len, timeout_us, m_sockfd);
        return -1;
    }
    // A timeout of 0 or less puts the deadline at the present moment, so the loop ends before
    // polling or reading and the result is a time-out.
    const uint64_t deadline =
        Ostra::CTime::getCurrentMicroSecond() + static_cast<uint64_t>(timeout_us > 0 ? timeout_us : 0);
    for (;;) {
        const int64_t left = left_until(deadline);
        if (left == 0)
            break;
        int r = Platform::PollOne(m_sockfd, POLLIN, left);
        if (r < 0) {
            if (errno == EINTR)
                continue;
            OSTRA_LOG(LOG_WARN, "this:%p %s : Recv_n select failed, fd[%d], error:%d, %s\n", static_cast<void*>(this),
                      kMethod, m_sockfd, errno, strerror(errno));
            return -1;
        }
        if (r == 0)
            break;
        if (Platform::TakePollError(m_sockfd, r)) {
            OSTRA_LOG(LOG_WARN, "this:%p %s : Recv_n error, socket exception, fd[%d], error:%d, %s\n",
                      static_cast<void*>(this), kMethod, m_sockfd, errno, strerror(errno));
            return -1;
        }
        // POLLHUP is let through because input may still be queued after a hang-up; recv delivers
        // that first and then reports the end as 0.
        if (!(r & (POLLIN | POLLHUP)))
            return -1;
        ssize_t n = ::recv(m_sockfd, buf, len, 0);
        if (n > 0)
            return static_cast<int>(n);
        if (n == 0) {
            errno = ECONNRESET; // tells the peer's close from a time-out
            return 0;
        }
        if (!would_block(errno)) {
            OSTRA_LOG(LOG_WARN, "this:%p %s : recv error fd[%d], buf[%p], len[%u], error:%d, %s\n",
                      static_cast<void*>(this), kMethod, m_sockfd, static_cast<void*>(buf), len, errno,
                      strerror(errno));
            return -1;
        }
    }
    errno = ETIMEDOUT;
    return 0;
}

// Sends several buffers in one attempt. The result counts bytes over all of them and may end in
// the middle of one, so the caller has to work out where to resume.
int CSockStream::WriteV(const iovec* vec, int count) {
    static const char* const kMethod = "Darazad::Quorix::CSockStream::WriteV";
    if (vec == nullptr || count < 1) {
        OSTRA_LOG(LOG_ERROR, "this:%p %s : writev failed! iovec[%p], count[%d], fd[%d]\n", static_cast<void*>(this),
                  kMethod, static_cast<const void*>(vec), count, m_sockfd);
        return -1;
    }
    // Surplus buffers are left out without an error; they show up only as a smaller byte count, as
    // after a partial send.
    if (count > Platform::kMaxGather)
        count = Platform::kMaxGather;
    ssize_t n = Platform::SendGathered(m_sockfd, vec, count);
    if (n >= 0)
        return static_cast<int>(n);
    if (would_block(errno))
        return 0;
    OSTRA_LOG(LOG_WARN, "this:%p %s : send failed! iovec[%p], count:%d, fd[%d], error:%d, %s\n",
              static_cast<void*>(this), kMethod, static_cast<const void*>(vec), count, m_sockfd, errno,
              strerror(errno));
    return -1;
}

int CSockStream::SetSockNoDelay(bool on) {
    return set_int_opt("Darazad::Quorix::CSockStream::SetSockNoDelay", IPPROTO_TCP, TCP_NODELAY, on ? 1 : 0);
}

int CSockStream::SetSockKeepAlive(bool on) {
    return set_int_opt("Darazad::Quorix::CSockStream::SetSockKeepAlive", SOL_SOCKET, SO_KEEPALIVE, on ? 1 : 0);
}

int CSockStream::SetSockQos(int dscp) { return set_qos_opt("Darazad::Quorix::CSockStream::SetSockQos", dscp); }

int CSockStream::SetSockPriority(int) { return refuse_priority("Darazad::Quorix::CSockStream::SetSockPriority"); }

int CSockStream::SetSockSendBuf(unsigned int size) {
    return set_buf_opt("Darazad::Quorix::CSockStream::SetSockSendBuf", true, size);
}

int CSockStream::SetSockRecvBuf(unsigned int size) {
    return set_buf_opt("Darazad::Quorix::CSockStream::SetSockRecvBuf", false, size);
}

int CSockStream::GetSockSendBuf() { return get_buf_opt("Darazad::Quorix::CSockStream::GetSockSendBuf", true); }

int CSockStream::GetSockRecvBuf() { return get_buf_opt("Darazad::Quorix::CSockStream::GetSockRecvBuf", false); }

// The checks and the new socket that Connect and synConnect share.
int CSockStream::open_socket(const char* method, const CSockAddr& remote, CSockAddr* local) {
    // Both address checks run before the old descriptor is closed, so a call with an unusable
    // address leaves an existing connection untouched.
    const unsigned int family = sockFamilyOf(remote);
    if (family != SOCKADDR_TYPE_IPV4 && family != SOCKADDR_TYPE_IPV6) {
        QRX_SOCK_LOG(LOG_WARN, method, "this:%p %s : SockAddr remote type[%u] error\n", static_cast<void*>(this),
                     method, family);
        return -1;
    }
    // A socket has one address family: an IPv4 remote with an IPv6 local address, for instance, is
    // refused here.
    if (local != nullptr && sockFamilyOf(*local) != family) {
        QRX_SOCK_LOG(LOG_WARN, method, "this:%p %s : SockAddr local type[%u] error\n", static_cast<void*>(this), method,
                     sockFamilyOf(*local));
        return -1;
    }
    if (m_sockfd != -1) {
        QRX_SOCK_LOG(LOG_WARN, method, "this:%p %s : socket fd[%d] has opened, close old first\n",
                     static_cast<void*>(this), method, m_sockfd);
        Close();
        // Cleared before the new socket is made, so that a failing ::socket doesn't leave the
        // closed descriptor's number in the object.
        m_sockfd = -1;
    }
    // SOCK_CLOEXEC is set in the same call that creates the descriptor, so another thread's fork
    // and exec can't inherit it in between.
    int fd = ::socket(platformFamilyOf(family), SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0) {
        QRX_SOCK_LOG(LOG_WARN, method, "this:%p %s : create socket failed! error:%d, %s\n", static_cast<void*>(this),
                     method, errno, strerror(errno));
        return -1;
    }
    adopt_new_fd(fd);
    return 0;
}

int CSockStream::bind_local(const char* method, CSockAddr* local) {
    // Without a local address the kernel picks address and port during the connect.
    if (local == nullptr)
        return 0;
    NativeAddr addr(*local);
    if (::bind(m_sockfd, addr.get(), addr.len) != 0) {
        QRX_SOCK_LOG(LOG_WARN, method, "this:%p %s : bind failed! port[%d], fd[%d], error:%d, %s\n",
                     static_cast<void*>(this), method, addr.port(), m_sockfd, errno, strerror(errno));
        return -1;
    }
    return 0;
}

// Logs first, because Close may change errno and the line should carry the connect's error.
// Resetting m_sockfd keeps the next open_socket from closing a number that may by then belong to
// another socket.
void CSockStream::drop_failed_connect(const char* method) {
    QRX_SOCK_LOG(LOG_WARN, method, "this:%p %s : connect faield! fd[%d], error:%d, %s\n", static_cast<void*>(this),
                 method, m_sockfd, errno, strerror(errno));
    Close();
    m_sockfd = -1;
}

} // namespace Quorix
} // namespace Darazad
