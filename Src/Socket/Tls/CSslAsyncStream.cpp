#include <Quorix/CSslAsyncStream.h>

#include "Core/CNetSock.h"
#include "Socket/Plain/SockReactor.h"
#include "Socket/Tls/CSessionCache.h"
#include "Socket/Tls/SslAsyncData.h"
#include "Socket/Tls/SslHandshakeStep.h"
#include "Socket/Tls/SslSocketBio.h"
#include "Socket/Tls/SslStreamData.h"
#include "Socket/Tls/TlsLibrary.h"

#include <Quorix/CProxyHandler.h>
#include <Quorix/CSockAddr.h>
#include <Quorix/Types.h>

#include <Darazad/Ostra/Log.h>

#include <openssl/err.h>

#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <utility>

namespace Darazad {
namespace Quorix {

using Ostra::LOG_ERROR;
using Ostra::LOG_WARN;

// Lock order: the proxy's lock (SProxyHandlerData::mu), then the reactor's.

CSessionCache CSslAsyncStream::s_session_cache_id;
CSessionCache CSslAsyncStream::s_session_cache_ticket;

CSslAsyncStream::CSslAsyncStream() : CSslAsyncStream(true) {}

CSslAsyncStream::CSslAsyncStream(bool withProxy) : CSock(-1, SOCK_KIND_SSL_ASYNC), m_data(new SSslAsyncStreamData) {
    tlsLibraryStart();
    join_registry();
    SSslStreamData& e = *m_data->engine.m_data;
    e.cache_id = &s_session_cache_id;
    e.cache_ticket = &s_session_cache_ticket;
    m_data->m_stream = new CSockStream;
    if (withProxy) {
        m_data->proxy = new CProxyHandler;
        m_data->proxy->m_data->m_sslstream = this;
    }
}

// The proxy lets go of the stream and of its registration before anything
// is freed or closed; its own end (handle_close) follows on a reactor
// thread and needs nothing of the stream, so nothing here waits for it.
CSslAsyncStream::~CSslAsyncStream() {
    SSslAsyncStreamData& d = *m_data;
    if (CProxyHandler* proxy = d.proxy) {
        {
            std::lock_guard<std::mutex> lock(proxy->m_data->mu);
            proxy->m_data->m_sslstream = nullptr;
            if (d.mode.load() == SSL_ASYNC_HANDSHAKE && m_sockfd != -1)
                CNetSock::generalRemoveSock(proxy, ReactorRef(*this));
        }
        proxy->Close();
        d.proxy = nullptr;
    }
    // The engine's session says goodbye on the descriptor before it closes.
    CSockStream* tcp = d.m_stream;
    delete m_data;
    m_data = nullptr;
    delete tcp; // closes the descriptor while the TCP connect still owns it
}

int CSslAsyncStream::doProxyRegister(CNetHandler* handler, CSock& sock, unsigned int mask, int timeout) {
    SSslAsyncStreamData& d = *m_data;
    if (d.mode.load() == SSL_ASYNC_USER || d.proxy == nullptr)
        return register_holding(handler, sock, mask, timeout);
    SProxyHandlerData& p = *d.proxy->m_data;
    std::lock_guard<std::mutex> lock(p.mu);
    if (d.mode.load() == SSL_ASYNC_USER) // the handshake ended meanwhile
        return register_holding(handler, sock, mask, timeout);
    p.user = handler;
    p.user_id = handler->GetID();
    p.user_timeout = timeout;
    CNetSock::generalRegisterSock(d.proxy, ReactorRef(sock), mask, timeout);
    return -1;
}

int CSslAsyncStream::doProxyUnregisterSock(CNetHandler* handler, CSock& sock, unsigned int mask) {
    SSslAsyncStreamData& d = *m_data;
    if (d.mode.load() == SSL_ASYNC_USER || d.proxy == nullptr)
        return 0;
    SProxyHandlerData& p = *d.proxy->m_data;
    std::lock_guard<std::mutex> lock(p.mu);
    if (d.mode.load() == SSL_ASYNC_USER)
        return 0;
    if (handler == p.user)
        CNetSock::generalUnregisterSock(d.proxy, ReactorRef(sock), mask);
    return -1;
}

int CSslAsyncStream::doProxyRemoveSock(CNetHandler* handler, CSock& sock) {
    SSslAsyncStreamData& d = *m_data;
    if (d.mode.load() == SSL_ASYNC_USER || d.proxy == nullptr)
        return 0;
    SProxyHandlerData& p = *d.proxy->m_data;
    std::lock_guard<std::mutex> lock(p.mu);
    if (d.mode.load() == SSL_ASYNC_USER)
        return 0;
    if (handler == p.user)
        CNetSock::generalRemoveSock(d.proxy, ReactorRef(sock));
    return -1;
}

int CSslAsyncStream::Connect(const CSockAddr& remote, CSockAddr* local) {
    static const char* const kMethod = "Darazad::Quorix::CSslAsyncStream::Connect";
    SSslAsyncStreamData& d = *m_data;
    if (d.m_stream == nullptr) {
        OSTRA_LOG(LOG_ERROR, "this:%p %s : Connect failed!, m_stream :%p\n", static_cast<void*>(this), kMethod,
                  static_cast<void*>(d.m_stream));
        return -1;
    }
    const unsigned int type = remote.GetType();
    if (type != SOCKADDR_TYPE_IPV4 && type != SOCKADDR_TYPE_IPV6 && type != SOCKADDR_TYPE_STORAGE) {
        OSTRA_LOG(LOG_WARN, "this:%p %s : connect error, address type[%u] error!\n", static_cast<void*>(this), kMethod,
                  type);
        return -1;
    }
    if (d.m_stream->Connect(remote, local) != 0) {
        OSTRA_LOG(LOG_WARN, "this:%p %s :TCP connect error!\n", static_cast<void*>(this), kMethod);
        return -1;
    }
    d.connect_status = -2;
    const int fd = d.m_stream->GetHandle();
    if (Attach(fd) != 0) {
        OSTRA_LOG(LOG_WARN, "this:%p %s : Attach sockfd failed, m_sockfd: %d, sockfd :%d\n", static_cast<void*>(this),
                  kMethod, m_sockfd, fd);
        return -1;
    }
    d.engine.view_descriptor(fd);
    return 0;
}

int CSslAsyncStream::Connect() {
    SSslAsyncStreamData& d = *m_data;
    SSslStreamData& e = *d.engine.m_data;
    if (e.m_ssl == nullptr) {
        OSTRA_LOG(LOG_WARN, "this:%p %s : Connect failed!, m_ssl:%p, fd:%d\n", static_cast<void*>(this),
                  "Darazad::Quorix::CSslAsyncStream::Connect", static_cast<void*>(e.m_ssl), m_sockfd);
        return -1;
    }
    const SslStepResult o = sslHandshakeStep(e.m_ssl, SSL_connect);
    const int err = o.err;
    if (o.cls == 0) {
        d.engine.save_session();
        d.want_write = false;
        d.m_stream->Detach(); // the stream alone owns the descriptor from now on
        d.connect_status = 0;
        return 0;
    }
    if (o.cls == SSL_ERROR_WANT_READ || o.cls == SSL_ERROR_WANT_WRITE) {
        d.want_write = o.cls == SSL_ERROR_WANT_WRITE;
        return -2;
    }
    const unsigned long first = ERR_peek_error();
    OSTRA_LOG(LOG_WARN, "this:%p SSL_connect failed, fd[%d] , SSL_get_error: %d, errno:%d, %s\n",
              static_cast<void*>(this), m_sockfd, o.cls, err, strerror(err));
    OSTRA_LOG(LOG_WARN, "this:%p SSL_state_string_long: %s\n", static_cast<void*>(this),
              SSL_state_string_long(e.m_ssl));
    char buf[256];
    ERR_error_string_n(first, buf, sizeof buf);
    OSTRA_LOG(LOG_WARN, "this:%p ERR_error_string: %s\n", static_cast<void*>(this), buf);
    d.engine.drop_session_objects();
    d.connect_status = -1;
    return -1;
}

int CSslAsyncStream::initSslSession() {
    static const char* const kMethod = "Darazad::Quorix::CSslAsyncStream::initSslSession";
    SSslAsyncStreamData& d = *m_data;
    SSslStreamData& e = *d.engine.m_data;
    if (e.m_ctx != nullptr || e.m_ssl != nullptr) {
        OSTRA_LOG(LOG_WARN, "this:%p %s : initSslSession failed! m_ctx: %p, m_ssl: %p\n", static_cast<void*>(this),
                  kMethod, static_cast<void*>(e.m_ctx), static_cast<void*>(e.m_ssl));
        return -1;
    }
    if (d.proxy == nullptr) {
        OSTRA_LOG(LOG_ERROR, "this:%p %s : The proxy object initialization failed!\n", static_cast<void*>(this),
                  kMethod);
        return -1;
    }
    // Context, session, cipher list, server name and the cached session
    // (keyed by the TCP stream's peer) are the blocking client's steps; the
    // descriptor stays non-blocking and the session's BIO has no deadline:
    // the registration's timeout bounds the handshake. The BIO reads ahead
    // (the reactor is told of input it holds).
    if (d.engine.prepare_client(d.m_stream, kMethod) != 0)
        return -1;
    sslSocketBioReadAhead(SSL_get_rbio(e.m_ssl));
    return 0;
}

int CSslAsyncStream::GetConnectStatus() {
    int expected = -3;
    m_data->connect_status.compare_exchange_strong(expected, -2);
    const int s = m_data->connect_status.load();
    return s == 0 || s == -1 ? s : -2;
}

int CSslAsyncStream::Send(const char* buf, unsigned int len) { return m_data->engine.Send(buf, len); }

unsigned int CSslAsyncStream::GetHeldSendBytes() const { return m_data->engine.GetHeldSendBytes(); }

int CSslAsyncStream::Recv(char* buf, unsigned int len) {
    const int r = m_data->engine.Recv(buf, len);
    report_held_input();
    return r;
}

int CSslAsyncStream::Peek() {
    const int r = m_data->engine.Peek();
    report_held_input();
    return r;
}

int CSslAsyncStream::WriteV(const iovec* vec, int count) { return m_data->engine.WriteV(vec, count); }

int CSslAsyncStream::Send_n(const char* buf, unsigned int len, int timeout_us) {
    return m_data->engine.Send_n(buf, len, timeout_us);
}

int CSslAsyncStream::Recv_n(char* buf, unsigned int len, int timeout_us) {
    const int r = m_data->engine.Recv_n(buf, len, timeout_us);
    report_held_input();
    return r;
}

// Input the session holds has no socket event to come: decrypted bytes a
// short read left, or a whole record read ahead with the one before it (a
// part of one is not reported: its rest comes from the socket). The reactor
// is told while that lasts (a call per read that leaves input, one more when
// it is gone).
void CSslAsyncStream::report_held_input() {
    SSslAsyncStreamData& d = *m_data;
    const bool held = d.engine.input_held();
    if (held || d.held_reported) {
        d.held_reported = held;
        CNetSock::SetInputHeld(m_sockfd, held);
    }
}

// Registration of a stream past its handshake: 0 lets the general path
// register it. The first one of an accepted stream takes over the
// registration the acceptor parked. When the session already holds input
// (the client's first request may come in with its last handshake record),
// the registration is made here so the reactor can be told at once; a
// failure is left to the general path, which reports it.
int CSslAsyncStream::register_holding(CNetHandler* handler, CSock& sock, unsigned int mask, int timeout) {
    const bool hold = (mask & MASK_READ) && m_data->engine.input_held();
    const bool parked = std::exchange(m_data->parked, false);
    if (parked && CNetSock::TakeOverSock(handler, ReactorRef(sock), mask, timeout) == 0) {
        if (hold) {
            m_data->held_reported = true;
            CNetSock::SetInputHeld(m_sockfd, true);
        }
        return -1;
    }
    if (!hold)
        return 0;
    if (CNetSock::generalRegisterSock(handler, ReactorRef(sock), mask, timeout) != 0)
        return 0;
    m_data->held_reported = true;
    CNetSock::SetInputHeld(m_sockfd, true);
    return -1;
}

int CSslAsyncStream::SetOption(int option, int type, void* value) {
    return m_data->engine.SetOption(option, type, value);
}

int CSslAsyncStream::SetOption(int option, int type, void* value, int len) {
    return m_data->engine.SetOption(option, type, value, len);
}

int CSslAsyncStream::GetOption(int option, int& type, void* value, int& len) {
    return m_data->engine.GetOption(option, type, value, len);
}

int CSslAsyncStream::GetPeerCert(CSslX509* cert) { return m_data->engine.GetPeerCert(cert); }

int CSslAsyncStream::SetPemPath(const char* dir) { return m_data->engine.SetPemPath(dir); }

int CSslAsyncStream::SetSockNoDelay(bool on) {
    return set_int_opt("Darazad::Quorix::CSslAsyncStream::SetSockNoDelay", IPPROTO_TCP, TCP_NODELAY, on ? 1 : 0);
}

int CSslAsyncStream::GetSockSendBuf() { return get_buf_opt("Darazad::Quorix::CSslAsyncStream::GetSockSendBuf", true); }

int CSslAsyncStream::SetSockSendBuf(unsigned int size) {
    return set_buf_opt("Darazad::Quorix::CSslAsyncStream::SetSockSendBuf", true, size);
}

int CSslAsyncStream::GetSockRecvBuf() { return get_buf_opt("Darazad::Quorix::CSslAsyncStream::GetSockRecvBuf", false); }

int CSslAsyncStream::SetSockRecvBuf(unsigned int size) {
    return set_buf_opt("Darazad::Quorix::CSslAsyncStream::SetSockRecvBuf", false, size);
}

// The session of a connection the acceptor has just made.
int CSslAsyncStream::SetSsl(ssl_st* ssl) { return m_data->engine.SetSsl(ssl); }

// The accepted descriptor; `stream` is deleted whatever the outcome.
int CSslAsyncStream::SetStream(CSockStream* stream) {
    static const char* const kMethod = "Darazad::Quorix::CSslAsyncStream::SetStream";
    if (stream == nullptr)
        return -1;
    const int fd = stream->GetHandle();
    const int r = Attach(fd);
    if (r != 0) {
        OSTRA_LOG(LOG_WARN, "this:%p %s : SetStream Attach failed ret = %d!\n", static_cast<void*>(this), kMethod, r);
        delete stream;
        return -1;
    }
    stream->Detach();
    delete stream;
    m_data->engine.view_descriptor(fd);
    return 0;
}

} // namespace Quorix
} // namespace Darazad
