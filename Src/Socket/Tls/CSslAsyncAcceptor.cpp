#include <Quorix/CSslAsyncAcceptor.h>

#include "Socket/Tls/SslAsyncAcceptData.h"
#include "Socket/Tls/TlsLibrary.h"

#include <Quorix/CProxyAcceptHandler.h>
#include <Quorix/CSockAddrStorage.h>
#include <Quorix/Types.h>

#include <Darazad/Ostra/Log.h>

#include <cerrno>
#include <cstring>

namespace Darazad {
namespace Quorix {

using Ostra::LOG_ERROR;
using Ostra::LOG_INFO;
using Ostra::LOG_WARN;

namespace {

bool missing_proxy(const CProxyAcceptHandler* proxy, const void* self, const char* method) {
    if (proxy != nullptr)
        return false;
    OSTRA_LOG(LOG_ERROR, "this:%p %s : The proxy object initialization failed!\n", self, method);
    return true;
}

} // namespace

CSslAsyncAcceptor::CSslAsyncAcceptor() : CSock(-1, SOCK_KIND_SSL_ASYNC), m_hsproxy(new CProxyAcceptHandler) {
    tlsLibraryStart();
    join_registry();
}

// The proxy's registrations and connections go before the descriptor is
// closed; the proxy itself ends later on a reactor thread, without the
// acceptor being waited for.
CSslAsyncAcceptor::~CSslAsyncAcceptor() {
    OSTRA_LOG(LOG_INFO, "this:%p destroy CSslAsyncAcceptor\n", static_cast<void*>(this));
    if (m_hsproxy != nullptr) {
        m_hsproxy->withdraw();
        m_hsproxy->Close();
        m_hsproxy = nullptr;
    }
}

int CSslAsyncAcceptor::doProxyRegister(CNetHandler* handler, CSock& sock, unsigned int mask, int timeout) {
    if (missing_proxy(m_hsproxy, this, "Darazad::Quorix::CSslAsyncAcceptor::doProxyRegister"))
        return -1;
    return m_hsproxy->doProxyRegister(handler, sock, mask, timeout);
}

int CSslAsyncAcceptor::doProxyUnregisterSock(CNetHandler* handler, CSock& sock, unsigned int mask) {
    if (missing_proxy(m_hsproxy, this, "Darazad::Quorix::CSslAsyncAcceptor::doProxyUnregisterSock"))
        return -1;
    return m_hsproxy->doProxyUnregisterSock(handler, sock, mask);
}

int CSslAsyncAcceptor::doProxyRemoveSock(CNetHandler* handler, CSock& sock) {
    if (missing_proxy(m_hsproxy, this, "Darazad::Quorix::CSslAsyncAcceptor::doProxyRemoveSock"))
        return -1;
    return m_hsproxy->doProxyRemoveSock(handler, sock);
}

int CSslAsyncAcceptor::Open(const CSockAddr& local) { return Open(local, true); }

int CSslAsyncAcceptor::Open(const CSockAddr& local, bool reuse) {
    static const char* const kMethod = "Darazad::Quorix::CSslAsyncAcceptor::Open";
    if (missing_proxy(m_hsproxy, this, kMethod))
        return -1;
    unsigned int type = local.GetType();
    if (type == SOCKADDR_TYPE_STORAGE) {
        const CSockAddrStorage& st = static_cast<const CSockAddrStorage&>(local);
        type = st.IsValid() ? st.GetInputType() : 0;
    }
    if (type != SOCKADDR_TYPE_IPV4 && type != SOCKADDR_TYPE_IPV6) {
        OSTRA_LOG(LOG_WARN, "this:%p %s : invalid local addresst type[%u]!\n", static_cast<void*>(this), kMethod, type);
        return -1;
    }
    CSockAcceptor& listener = m_hsproxy->m_data->listener;
    if (m_sockfd != -1) {
        OSTRA_LOG(LOG_WARN, "this:%p %s : socket fd: %d has opened, close old first\n", static_cast<void*>(this),
                  kMethod, m_sockfd);
        m_hsproxy->withdraw();
        real_Close();
    }
    if (listener.Open(local, reuse) != 0) {
        const int err = errno;
        OSTRA_LOG(LOG_WARN, "this:%p %s : ssl open error! error:%d, %s\n", static_cast<void*>(this), kMethod, err,
                  strerror(err));
        listener.Close();
        return -1;
    }
    const int fd = listener.GetHandle();
    if (Attach(fd) != 0) {
        OSTRA_LOG(LOG_WARN, "this:%p %s : Attach sockfd failed, m_sockfd: %d, sockfd :%d\n", static_cast<void*>(this),
                  kMethod, m_sockfd, fd);
        listener.Close();
        return -1;
    }
    OSTRA_LOG(LOG_INFO, "this:%p Open m_hsproxy:%p, fd:%d\n", static_cast<void*>(this), static_cast<void*>(m_hsproxy),
              fd);
    return 0;
}

CSslAsyncStream* CSslAsyncAcceptor::Accept(CSockAddr* peer) {
    if (missing_proxy(m_hsproxy, this, "Darazad::Quorix::CSslAsyncAcceptor::Accept"))
        return nullptr;
    return m_hsproxy->Accept(peer);
}

int CSslAsyncAcceptor::SetBacklog(unsigned int backlog) {
    if (missing_proxy(m_hsproxy, this, "Darazad::Quorix::CSslAsyncAcceptor::SetBacklog"))
        return -1;
    return m_hsproxy->SetBacklog(backlog);
}

int CSslAsyncAcceptor::SetPemPath(const char* dir) {
    if (missing_proxy(m_hsproxy, this, "Darazad::Quorix::CSslAsyncAcceptor::SetPemPath"))
        return -1;
    return m_hsproxy->SetPemPath(dir);
}

void CSslAsyncAcceptor::SetCertVerityPeer(bool verify) {
    if (!missing_proxy(m_hsproxy, this, "Darazad::Quorix::CSslAsyncAcceptor::SetCertVerityPeer"))
        m_hsproxy->SetCertVerityPeer(verify);
}

int CSslAsyncAcceptor::SetOption(int option, int type, void* value) {
    if (missing_proxy(m_hsproxy, this, "Darazad::Quorix::CSslAsyncAcceptor::SetOption"))
        return -1;
    return m_hsproxy->SetOption(option, type, value);
}

int CSslAsyncAcceptor::SetOption(int option, int type, void* value, int len) {
    if (missing_proxy(m_hsproxy, this, "Darazad::Quorix::CSslAsyncAcceptor::SetOption"))
        return -1;
    return m_hsproxy->SetOption(option, type, value, len);
}

int CSslAsyncAcceptor::GetSockSendBuf() {
    return get_buf_opt("Darazad::Quorix::CSslAsyncAcceptor::GetSockSendBuf", true);
}

int CSslAsyncAcceptor::SetSockSendBuf(unsigned int size) {
    return set_buf_opt("Darazad::Quorix::CSslAsyncAcceptor::SetSockSendBuf", true, size);
}

int CSslAsyncAcceptor::GetSockRecvBuf() {
    return get_buf_opt("Darazad::Quorix::CSslAsyncAcceptor::GetSockRecvBuf", false);
}

int CSslAsyncAcceptor::SetSockRecvBuf(unsigned int size) {
    return set_buf_opt("Darazad::Quorix::CSslAsyncAcceptor::SetSockRecvBuf", false, size);
}

} // namespace Quorix
} // namespace Darazad
