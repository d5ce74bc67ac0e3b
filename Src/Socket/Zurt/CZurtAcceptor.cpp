/*
 * Listens for Zurt connections and hands the accepted ones to CZurtStream objects. Open creates
 * the descriptor, applies the options gathered in m_settings, binds, listens and switches the
 * listener to non-blocking. Accept then takes one connection, makes it non-blocking, stores the
 * peer address and attaches the descriptor to the stream. Options are meant to be chosen before
 * Open, though buffer sizes can also be set on an open descriptor.
 */
#include <Quorix/CZurtAcceptor.h>

#include "Socket/Addr/NativeAddr.h"
#include "Socket/Plain/CSockManager.h"
#include "Socket/Zurt/ZurtSettings.h"
#include "Socket/Zurt/ZurtSock.h"
#include "Zurt/Zurt.h"

#include <Quorix/CSockAddrIPv4.h>
#include <Quorix/CSockAddrIPv6.h>
#include <Quorix/CSockAddrStorage.h>
#include <Quorix/CZurtStream.h>
#include <Quorix/Types.h>

#include <Darazad/Ostra/Log.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <memory>
#include <netinet/in.h>

namespace Darazad {
namespace Quorix {

using Ostra::LOG_ERROR;
using Ostra::LOG_INFO;
using Ostra::LOG_WARN;

namespace {

constexpr int kBacklog = 1024;

// The numeric text of a native address, for log lines.
const char* addr_text(const NativeAddr& addr, char* buf, socklen_t len) {
    // The address sits at a different offset in each family's structure, so the cast follows
    // ss_family; anything but IPv6 is read as IPv4.
    const void* ip = addr.storage.ss_family == AF_INET6
                         ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in6*>(&addr.storage)->sin6_addr)
                         : static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(&addr.storage)->sin_addr);
    if (inet_ntop(addr.storage.ss_family, ip, buf, len) == nullptr)
        return "";
    return buf;
}

} // namespace

CZurtAcceptor::CZurtAcceptor() : CSock(-1, SOCK_KIND_ACCEPTOR), m_settings(new SZurtSettings) { join_registry(); }

// The copy gets its own settings object, so a setter called on one acceptor does not change the
// other.
CZurtAcceptor::CZurtAcceptor(const CZurtAcceptor& other)
    : CSock(other), m_settings(new SZurtSettings(*other.m_settings)) {}

CZurtAcceptor& CZurtAcceptor::operator=(const CZurtAcceptor& other) {
    if (this != &other) {
        CSock::operator=(other);
        *m_settings = *other.m_settings;
    }
    return *this;
}

CZurtAcceptor::~CZurtAcceptor() = default;

int CZurtAcceptor::Open(const CSockAddr& local) {
    static const char* const kMethod = "Darazad::Quorix::CZurtAcceptor::Open";
    const unsigned int family = sockFamilyOf(local);
    // This runs before the family check, so even an Open refused for its address type has already
    // closed the former listener.
    if (m_sockfd != -1) {
        OSTRA_LOG(LOG_WARN, "this:%p sockfd %d has opened, close old first\n", static_cast<void*>(this), m_sockfd);
        Close();
        m_sockfd = -1;
    }
    if (family != SOCKADDR_TYPE_IPV4 && family != SOCKADDR_TYPE_IPV6) {
        OSTRA_LOG(LOG_WARN, "this:%p %s : invalid local addresst type[%u]!\n", static_cast<void*>(this), kMethod,
                  family);
        return -1;
    }
    const int fd = Zurt::socket(zurtFamilyOf(family), Zurt::ZURT_SOCK_STREAM, 0);
    NativeAddr addr(local);
    char text[INET6_ADDRSTRLEN];
    // Logged before fd is checked, so a failed socket call also leaves a line with the address and
    // a negative sockfd.
    OSTRA_LOG(LOG_INFO, "this:%p sockfd=%d, bind addr %s:%d\n", static_cast<void*>(this), fd,
              addr_text(addr, text, sizeof text), addr.port());
    if (fd < 0) {
        OSTRA_LOG(LOG_WARN, "this:%p %s : socket failed, %s\n", static_cast<void*>(this), kMethod,
                  Zurt::getlasterror_desc());
        return -1;
    }
    adopt_new_fd(fd);
    const int on = 1;
    if (Zurt::setsockopt(fd, 0, Zurt::ZURT_REUSEADDR, &on, sizeof on) < 0) {
        OSTRA_LOG(LOG_WARN, "this:%p %s : set reuseaddr failed! fd[%d], zurt desc:%s, errno:%d, %s\n",
                  static_cast<void*>(this), kMethod, fd, Zurt::getlasterror_desc(), errno, strerror(errno));
        return -1;
    }
    // What the setters gathered while no descriptor existed is put on the new one here, before
    // bind and listen.
    if (!m_settings->apply(this, kMethod, fd))
        return -1;
    if (Zurt::bind(fd, addr.get(), static_cast<int>(addr.len)) < 0) {
        OSTRA_LOG(LOG_WARN, "this:%p %s : bind failed! fd[%d], port[%d], zurt desc:%s, errno:%d, %s\n",
                  static_cast<void*>(this), kMethod, fd, addr.port(), Zurt::getlasterror_desc(), errno,
                  strerror(errno));
        return -1;
    }
    if (Zurt::listen(fd, kBacklog) < 0) {
        OSTRA_LOG(LOG_WARN, "this:%p %s : listen failed! fd[%d], zurt desc:%s, errno:%d, %s\n",
                  static_cast<void*>(this), kMethod, fd, Zurt::getlasterror_desc(), errno, strerror(errno));
        return -1;
    }
    // Open returns 0 only when this last step works too. Accept relies on it: with a non-blocking
    // listener it returns -1 at once when nothing is pending.
    return set_nonblocking(kMethod, fd, false) ? 0 : -1;
}

// Takes one pending connection into `stream` and returns 0, or -1 when there is none or a step
// fails. `remote` may be null when the address is not wanted; otherwise its type is checked before
// anything is accepted. The stream must not hold a descriptor yet.
int CZurtAcceptor::Accept(CZurtStream& stream, CSockAddr* remote) {
    static const char* const kMethod = "Darazad::Quorix::CZurtAcceptor::Accept";
    if (remote != nullptr && remote->GetType() != SOCKADDR_TYPE_IPV4 && remote->GetType() != SOCKADDR_TYPE_IPV6 &&
        remote->GetType() != SOCKADDR_TYPE_STORAGE) {
        OSTRA_LOG(LOG_ERROR, "this:%p %s : invalid local address type[%u]!\n", static_cast<void*>(this), kMethod,
                  remote->GetType());
        return -1;
    }
    // Checked before accepting: a connection taken for a stream that cannot
    // hold it would be lost.
    if (stream.GetHandle() != -1) {
        OSTRA_LOG(LOG_WARN, "this:%p %s : Attach sockfd failed, m_sockfd: %d, sockfd :%d\n", static_cast<void*>(this),
                  kMethod, m_sockfd, -1);
        return -1;
    }
    sockaddr_storage peer{};
    int peer_len = sizeof(sockaddr_in6); // the 28-byte buffer of either family
    const int fd = Zurt::accept(m_sockfd, reinterpret_cast<sockaddr*>(&peer), &peer_len);
    if (fd < 0) {
        // Nothing pending is the normal end of an accept loop, not a failure
        // worth a line.
        if (Zurt::getlasterror_code() != Zurt::ZURT_EASYNCRCV)
            OSTRA_LOG(LOG_WARN, "this:%p %s : accept failed! fd[%d], zurt desc:%s, errno:%d, %s\n",
                      static_cast<void*>(this), kMethod, m_sockfd, Zurt::getlasterror_desc(), errno, strerror(errno));
        return -1;
    }
    OSTRA_LOG(LOG_INFO, " ==========  CZurtAcceptor::Accept accept new socket %d\n", fd);
    // A connection the stream cannot take is closed at once rather than left
    // to nobody.
    if (!set_nonblocking(kMethod, fd, true)) {
        // Neither the manager nor the stream has been given fd yet, so closing it is all the
        // cleanup needed.
        Zurt::close(fd);
        return -1;
    }
    // This converts `peer` in place, so it must come before storeAcceptedPeer, which reads the
    // same buffer.
    fromZurtAddr(peer);
    storeAcceptedPeer(this, peer, remote);
    CSockManager::instance()->registerNewFD(&stream, fd);
    if (stream.Attach(fd) != 0) {
        OSTRA_LOG(LOG_WARN, "this:%p %s : Attach sockfd failed, m_sockfd: %d, sockfd :%d\n", static_cast<void*>(this),
                  kMethod, m_sockfd, fd);
        return -1;
    }
    return 0;
}

// Allocates the stream for the caller, who owns the result and must delete it. Null covers both
// nothing pending and a real failure; the unique_ptr then frees the unused stream.
CZurtStream* CZurtAcceptor::Accept(CSockAddr* remote) {
    std::unique_ptr<CZurtStream> stream(new CZurtStream);
    if (Accept(*stream, remote) != 0)
        return nullptr;
    return stream.release();
}

int CZurtAcceptor::SetLiveMode(bool live) {
    // Only recorded: no descriptor is touched, so a call after Open does not by itself change the
    // listener.
    m_settings->live = live;
    return 0;
}

int CZurtAcceptor::SetLatency(unsigned int ms) {
    return m_settings->setLatency(this, "Darazad::Quorix::CZurtAcceptor::SetLatency", ms);
}

int CZurtAcceptor::SetPassphrase(const char* passphrase, unsigned int keyLength) {
    return m_settings->setPassphrase(this, "Darazad::Quorix::CZurtAcceptor::SetPassphrase", passphrase, keyLength);
}

int CZurtAcceptor::SetFlowWindow(unsigned int packets) {
    return m_settings->setFlowWindow(this, "Darazad::Quorix::CZurtAcceptor::SetFlowWindow", packets);
}

int CZurtAcceptor::GetSockSendBuf() {
    static const char* const kMethod = "Darazad::Quorix::CZurtAcceptor::GetSockSendBuf";
    // The size is asked of the descriptor, not taken from the kept sendBuf, so this gives -1 when
    // check_status refuses.
    return check_status(kMethod) != 0 ? -1 : zurtGetIntOpt(this, kMethod, m_sockfd, Zurt::ZURT_SNDBUF);
}

int CZurtAcceptor::GetSockRecvBuf() {
    static const char* const kMethod = "Darazad::Quorix::CZurtAcceptor::GetSockRecvBuf";
    return check_status(kMethod) != 0 ? -1 : zurtGetIntOpt(this, kMethod, m_sockfd, Zurt::ZURT_RCVBUF);
}

int CZurtAcceptor::SetSockSendBuf(unsigned int size) {
    static const char* const kMethod = "Darazad::Quorix::CZurtAcceptor::SetSockSendBuf";
    // Without a descriptor the size goes to keepSize, with sendBuf as the place to hold it until
    // Open. With one it is set directly on the descriptor and sendBuf stays as it was.
    if (m_sockfd == -1)
        return SZurtSettings::keepSize(this, kMethod, size, m_settings->sendBuf);
    return check_status(kMethod) != 0 ? -1 : zurtSetIntOpt(this, kMethod, m_sockfd, Zurt::ZURT_SNDBUF, size);
}

int CZurtAcceptor::SetSockRecvBuf(unsigned int size) {
    static const char* const kMethod = "Darazad::Quorix::CZurtAcceptor::SetSockRecvBuf";
    // The same two ways as for the send size, with recvBuf as the kept value.
    if (m_sockfd == -1)
        return SZurtSettings::keepSize(this, kMethod, size, m_settings->recvBuf);
    return check_status(kMethod) != 0 ? -1 : zurtSetIntOpt(this, kMethod, m_sockfd, Zurt::ZURT_RCVBUF, size);
}

// Receiving and sending are two separate options, set in that order with the same `as_bool`: false
// from Open, true from Accept. The first failure ends the call, so false can mean that the receive
// side has already changed; callers must treat the descriptor as unusable for their purpose.
bool CZurtAcceptor::set_nonblocking(const char* method, int fd, bool as_bool) {
    if (!zurtSetNonBlocking(fd, Zurt::ZURT_RCVSYN, as_bool)) {
        OSTRA_LOG(LOG_WARN, "this:%p %s : setsockopt rcvio non-block failed! fd[%d], zurt desc:%s, errno:%d, %s\n",
                  static_cast<void*>(this), method, m_sockfd, Zurt::getlasterror_desc(), errno, strerror(errno));
        return false;
    }
    if (!zurtSetNonBlocking(fd, Zurt::ZURT_SNDSYN, as_bool)) {
        OSTRA_LOG(LOG_WARN, "this:%p %s : setsockopt sndio non-block failed! fd[%d], zurt desc:%s, errno:%d, %s\n",
                  static_cast<void*>(this), method, m_sockfd, Zurt::getlasterror_desc(), errno, strerror(errno));
        return false;
    }
    return true;
}

} // namespace Quorix
} // namespace Darazad
