/*
 * Listens for TCP connections and hands each accepted descriptor to a CSockStream. Open creates,
 * configures, binds and starts the listener, then records it in the CSockManager registry; Accept
 * takes one pending connection per call and attaches it to an empty stream. When the process is
 * out of descriptors, Accept tries to drop the pending connection instead. Reports of that are
 * limited by counters shared by all acceptors.
 */
#include <Quorix/CSockAcceptor.h>

#include "Core/CNetSock.h"
#include "Net/DescriptorTable.h"
#include "Net/SpareDescriptor.h"
#include "Socket/Addr/NativeAddr.h"
#include "Socket/Plain/CSockManager.h"

#include <Quorix/CSockAddrIPv4.h>
#include <Quorix/CSockAddrIPv6.h>
#include <Quorix/CSockAddrStorage.h>
#include <Quorix/CSockStream.h>
#include <Quorix/Types.h>

#include <Darazad/Ostra/Log.h>
#include <Darazad/Ostra/Time.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <netinet/in.h>
#include <sys/socket.h>

namespace Darazad {
namespace Quorix {

using Ostra::LOG_WARN;

namespace {

// An upper wish only: Linux lowers it to the system's somaxconn limit if that is smaller.
constexpr int kBacklog = 1024;
// Running out of descriptors repeats on every readiness report; one line a
// second says enough.
constexpr uint64_t kOutOfDescriptorsReportMs = 1000;

// 0 means that nothing has been reported yet, so the first shortage is logged at once.
std::atomic<uint64_t> g_last_report_ms{0};
std::atomic<unsigned int> g_dropped_since_report{0};

} // namespace

CSockAcceptor::CSockAcceptor() : CSock(-1, SOCK_KIND_ACCEPTOR) { join_registry(); }

CSockAcceptor::~CSockAcceptor() = default;

int CSockAcceptor::Open(const CSockAddr& local) { return Open(local, true); }

// Returns 0 only once the socket is listening and recorded. A failure after the socket was created
// leaves its descriptor with this object, and the destructor or the next Open closes it.
int CSockAcceptor::Open(const CSockAddr& local, bool v6only) {
    static const char* const kMethod = "Darazad::Quorix::CSockAcceptor::Open";
    const unsigned int family = sockFamilyOf(local);
    if (m_sockfd != -1) {
        OSTRA_LOG(LOG_WARN, "this:%p %s : socket fd[%d] has opened, close old first\n", static_cast<void*>(this),
                  kMethod, m_sockfd);
        Close();
        // adopt_new_fd needs an empty object, whatever Close returned.
        m_sockfd = -1;
    }
    // Comes after the close above, so a refused family still costs the old listener.
    if (family != SOCKADDR_TYPE_IPV4 && family != SOCKADDR_TYPE_IPV6) {
        OSTRA_LOG(LOG_WARN, "this:%p %s : invalid local addresst type[%u]!\n", static_cast<void*>(this), kMethod,
                  family);
        return -1;
    }
    int fd = ::socket(platformFamilyOf(family), SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0) {
        OSTRA_LOG(LOG_WARN, "this:%p %s : socket failed, error:%d,%s\n", static_cast<void*>(this), kMethod, errno,
                  strerror(errno));
        return -1;
    }
    // Adopted before any option is set, so that the early returns below do not leak the
    // descriptor.
    adopt_new_fd(fd);
    int on = 1;
    // Lets a restarted server bind its port again while old connections linger in TIME_WAIT.
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
        OSTRA_LOG(LOG_WARN, "this:%p %s : set reuseaddr failed! fd[%d], error:%d,%s\n", static_cast<void*>(this),
                  kMethod, fd, errno, strerror(errno));
        return -1;
    }
    // Set explicitly in both cases because the system default can be configured. With 0 an IPv6
    // listener also takes IPv4 clients, shown as mapped addresses. It has to be set before bind.
    int only = v6only ? 1 : 0;
    if (family == SOCKADDR_TYPE_IPV6 && setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only) != 0) {
        OSTRA_LOG(LOG_WARN, "this:%p %s : set IPV6_V6ONLY failed! fd[%d], error:%d, %s\n", static_cast<void*>(this),
                  kMethod, fd, errno, strerror(errno));
        return -1;
    }
    NativeAddr addr(local);
    if (::bind(fd, addr.get(), addr.len) != 0) {
        OSTRA_LOG(LOG_WARN, "this:%p %s : bind failed! port[%d] fd[%d], error:%d, %s\n", static_cast<void*>(this),
                  kMethod, addr.port(), fd, errno, strerror(errno));
        return -1;
    }
    if (::listen(fd, kBacklog) != 0) {
        OSTRA_LOG(LOG_WARN, "this:%p %s : listen failed! fd[%d], error:%d, %s\n", static_cast<void*>(this), kMethod, fd,
                  errno, strerror(errno));
        return -1;
    }
    // Normally makes the listener non-blocking, so that Accept returns with EAGAIN when nothing is
    // pending instead of stalling its thread.
    if (set_block_opt() != 0)
        return -1;
    // Taken while descriptors are still at hand; Accept needs it once they
    // have run out.
    Platform::HoldSpareDescriptor();
    // Before the first connection: a burst of them would otherwise grow the
    // descriptor table step by step on the accepting thread.
    Platform::GrowDescriptorTable();
    // The port recorded is the one asked for: with port 0 the system picks a number, but 0 is
    // stored.
    CSockManager::instance()->insertValueByListenFD(fd, std::make_shared<CListenSocketStatus>(fd, addr.port(), family));
    return 0;
}

// Returns 0 with the connection in stream, or -1. An empty queue and an interrupted call also give
// -1 but are not logged, since they are normal for a non-blocking listener.
int CSockAcceptor::Accept(CSockStream& stream, CSockAddr* remote) {
    static const char* const kMethod = "Darazad::Quorix::CSockAcceptor::Accept";
    if (remote != nullptr && remote->GetType() != SOCKADDR_TYPE_IPV4 && remote->GetType() != SOCKADDR_TYPE_IPV6 &&
        remote->GetType() != SOCKADDR_TYPE_STORAGE) {
        OSTRA_LOG(LOG_WARN, "this:%p %s : invalid local address type[%u]!\n", static_cast<void*>(this), kMethod,
                  remote->GetType());
        return -1;
    }
    // Checked before accepting: a connection taken for a stream that cannot
    // hold it would be lost.
    if (stream.GetHandle() != -1) {
        OSTRA_LOG(LOG_WARN, "this:%p %s : Attach sockfd failed, m_sockfd: %d, sockfd :%d\n", static_cast<void*>(this),
                  kMethod, stream.GetHandle(), -1);
        return -1;
    }
    sockaddr_storage peer{};
    socklen_t peer_len = sizeof peer;
    int fd = ::accept4(m_sockfd, reinterpret_cast<sockaddr*>(&peer), &peer_len, SOCK_CLOEXEC);
    if (fd < 0) {
        // Saved at once, because the calls that follow may overwrite errno.
        const int err = errno;
        if (err == EAGAIN || err == EWOULDBLOCK) {
            // Nothing pending: a new connection raises the next readiness,
            // so the reactor need not look at the listener after this call.
            CNetSock::NoteReadToEmpty(m_sockfd);
            return -1;
        }
        if (err == EINTR)
            return -1;
        if (err == EMFILE || err == ENFILE) {
            // The connection that could not be accepted would otherwise stay queued and keep the
            // listener readable, so the same failure would repeat without pause.
            report_out_of_descriptors(kMethod, err, Platform::DropPendingConnection(m_sockfd));
            // Restored so that the caller can still tell a shortage of descriptors from other
            // failures.
            errno = err;
            return -1;
        }
        OSTRA_LOG(LOG_WARN, "this:%p %s : accept failed! fd[%d], error:%d, %s\n", static_cast<void*>(this), kMethod,
                  m_sockfd, err, strerror(err));
        return -1;
    }
    // Registered before Attach, which logs a descriptor the registry does not know as externally
    // created.
    CSockManager::instance()->registerNewFD(&stream, fd);
    storeAcceptedPeer(this, peer, remote);
    if (stream.Attach(fd) != 0) {
        OSTRA_LOG(LOG_WARN, "this:%p %s : Attach sockfd failed, m_sockfd: %d, sockfd :%d\n", static_cast<void*>(this),
                  kMethod, stream.GetHandle(), fd);
        return -1;
    }
    return 0;
}

// The caller owns the returned stream and must delete it; on failure the unique_ptr frees it.
CSockStream* CSockAcceptor::Accept(CSockAddr* remote) {
    std::unique_ptr<CSockStream> stream(new CSockStream);
    if (Accept(*stream, remote) != 0)
        return nullptr;
    return stream.release();
}

int CSockAcceptor::GetSockSendBuf() { return get_buf_opt("Darazad::Quorix::CSockAcceptor::GetSockSendBuf", true); }

int CSockAcceptor::GetSockRecvBuf() { return get_buf_opt("Darazad::Quorix::CSockAcceptor::GetSockRecvBuf", false); }

int CSockAcceptor::SetSockSendBuf(unsigned int size) {
    return set_buf_opt("Darazad::Quorix::CSockAcceptor::SetSockSendBuf", true, size);
}

int CSockAcceptor::SetSockRecvBuf(unsigned int size) {
    return set_buf_opt("Darazad::Quorix::CSockAcceptor::SetSockRecvBuf", false, size);
}

void CSockAcceptor::report_out_of_descriptors(const char* method, int err, bool dropped) {
    // Counted before the time check, so drops during silent periods appear in the next report.
    if (dropped)
        g_dropped_since_report.fetch_add(1, std::memory_order_relaxed);
    const uint64_t now = Ostra::CTime::getCurrentMilliSecond();
    uint64_t last = g_last_report_ms.load(std::memory_order_relaxed);
    // With the last report at 5000 ms, a call at 5600 stays silent and one at 6000 may log.
    if (last != 0 && now - last < kOutOfDescriptorsReportMs)
        return;
    // Several threads can get past the time check together; the exchange succeeds for one of them,
    // and only that one logs and resets the count.
    if (!g_last_report_ms.compare_exchange_strong(last, now, std::memory_order_relaxed))
        return; // another thread reports this second
    OSTRA_LOG(LOG_WARN,
              "this:%p %s : accept failed! fd[%d], error:%d, %s; out of descriptors, pending connections dropped: %u\n",
              static_cast<void*>(this), method, m_sockfd, err, strerror(err),
              g_dropped_since_report.exchange(0, std::memory_order_relaxed));
}

} // namespace Quorix
} // namespace Darazad
