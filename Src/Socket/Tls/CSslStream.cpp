#include <Quorix/CSslStream.h>

#include "Socket/Plain/SockLog.h"
#include "Socket/Tls/CSessionCache.h"
#include "Socket/Tls/SslContext.h"
#include "Socket/Tls/SslError.h"
#include "Socket/Tls/SslSocketBio.h"
#include "Socket/Tls/SslStreamData.h"
#include "Socket/Tls/SslX509Data.h"
#include "Socket/Tls/TlsLibrary.h"

#include <Quorix/CSockAddrStorage.h>
#include <Quorix/CSockStream.h>
#include <Quorix/CSslX509.h>
#include <Quorix/Types.h>

#include <Darazad/Ostra/Log.h>

#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <unistd.h>

namespace Darazad {
namespace Quorix {

using Ostra::LOG_ERROR;
using Ostra::LOG_FATAL;
using Ostra::LOG_WARN;

CSessionCache CSslStream::s_session_cache_id;
CSessionCache CSslStream::s_session_cache_ticket;

namespace {

// The cache key of the current connect: the peer's address and port, or
// "#index", followed by the verification setting and the server name, so
// that a session made without verifying the peer (or for another host) is
// never offered by a stream that verifies (or names another host).
std::string session_key(const SSslStreamData& d) {
    const SslSettings& s = d.settings;
    std::string key = (s.session_mode & SSL_SESSION_BY_INDEX) ? "#" + std::to_string(s.session_index) : d.key_base;
    key += (s.cert_flags & SSL_CERT_VERIFY_PEER) ? "|verify|" : "|noverify|";
    key += s.server_name;
    return key;
}

// The new-session callback of the client contexts. Under TLS 1.3 the
// session known right after the handshake cannot be resumed; the server's
// tickets arrive later and come through here (under TLS 1.2 the session of
// a full handshake does too).
int on_new_session(SSL* ssl, SSL_SESSION* session) {
    SSslStreamData* d = sslStreamDataOf(ssl);
    if (d == nullptr || !d->reuse || d->cache == nullptr)
        return 0;
    if ((d->settings.session_mode & SSL_SESSION_BY_INDEX) && !d->session_offered && !d->index_drawn) {
        d->settings.session_index = d->cache->NewIndex();
        d->index_drawn = true;
    }
    d->cache->SaveSession(session, session_key(*d).c_str());
    d->session_saved = true;
    return 0; // the cache took its own reference
}

bool is_ip_literal(const std::string& name) {
    unsigned char buf[sizeof(in6_addr)];
    return inet_pton(AF_INET, name.c_str(), buf) == 1 || inet_pton(AF_INET6, name.c_str(), buf) == 1;
}

} // namespace

SSslStreamData* sslStreamDataOf(SSL* ssl) { return static_cast<SSslStreamData*>(SSL_get_app_data(ssl)); }

CSslStream::CSslStream() : CSock(-1, SOCK_KIND_SSL_STREAM), m_data(new SSslStreamData) {
    tlsLibraryStart();
    m_data->cache_id = &s_session_cache_id;
    m_data->cache_ticket = &s_session_cache_ticket;
    join_registry();
}

CSslStream::~CSslStream() {
    if (m_data->m_ssl != nullptr) {
        ERR_clear_error();
        SSL_shutdown(m_data->m_ssl); // one call: the peer's answer is not awaited
        ERR_clear_error();
    }
    drop_session_objects();
    delete m_data;
}

int CSslStream::Connect(const CSockAddr& remote, CSockAddr* local) {
    static const char* const kMethod = "Darazad::Quorix::CSslStream::Connect";
    const unsigned int type = remote.GetType();
    if (type != SOCKADDR_TYPE_IPV4 && type != SOCKADDR_TYPE_IPV6 && type != SOCKADDR_TYPE_STORAGE) {
        OSTRA_LOG(LOG_WARN, "this:%p %s : connect error, address type[%u] error!\n", static_cast<void*>(this), kMethod,
                  type);
        return -1;
    }
    const int limit = m_data->settings.timeout_ms;
    // One limit for the TCP connect and the handshake together.
    const unsigned long long deadline = limit > 0 ? sslNowMs() + static_cast<unsigned long long>(limit) : 0;
    CSockStream* stream = new CSockStream;
    stream->SetBlockOpt(true);
    if (stream->synConnect(remote, local, limit > 0 ? limit : 0) != 0) {
        OSTRA_LOG(LOG_WARN, "this:%p connect error!\n", static_cast<void*>(this));
        delete stream;
        return -1;
    }
    const int r = connect_within(stream, deadline);
    if (r == -1)
        delete stream;
    return r;
}

int CSslStream::Connect(CSockStream* stream) {
    static const char* const kMethod = "Darazad::Quorix::CSslStream::Connect";
    if (stream == nullptr) {
        OSTRA_LOG(LOG_ERROR, "this:%p %s : stream is NULL\n", static_cast<void*>(this), kMethod);
        return -1;
    }
    const int limit = m_data->settings.timeout_ms;
    return connect_within(stream, limit > 0 ? sslNowMs() + static_cast<unsigned long long>(limit) : 0);
}

int CSslStream::SetOption(int option, int type, void* value) { return set_option(option, type, value, 0, false); }

int CSslStream::SetOption(int option, int type, void* value, int len) {
    return set_option(option, type, value, len, true);
}

int CSslStream::GetOption(int option, int& type, void* value, int&) {
    const SslSettings& s = m_data->settings;
    if (option != 0) {
        OSTRA_LOG(LOG_WARN, "this:%p %s : Unknown Option %d Type %d !\n", static_cast<void*>(this),
                  "Darazad::Quorix::CSslStream::GetOption", option, type);
        return 0;
    }
    type = static_cast<int>(s.session_mode);
    if ((s.session_mode & SSL_SESSION_BY_INDEX) && value != nullptr)
        *static_cast<unsigned int*>(value) = s.session_index;
    return 0;
}

int CSslStream::GetPeerCert(CSslX509* cert) {
    if (m_data->m_ssl == nullptr || cert == nullptr)
        return -1;
    X509* peer = SSL_get1_peer_certificate(m_data->m_ssl);
    if (peer == nullptr)
        return -2;
    SslX509Access::setCert(*cert, peer);
    return 0;
}

int CSslStream::SetPemPath(const char* dir) { return m_data->settings.SetPemDir(dir); }

int CSslStream::GetSockSendBuf() { return get_buf_opt("Darazad::Quorix::CSslStream::GetSockSendBuf", true); }

int CSslStream::SetSockSendBuf(unsigned int size) {
    return set_buf_opt("Darazad::Quorix::CSslStream::SetSockSendBuf", true, size);
}

int CSslStream::GetSockRecvBuf() { return get_buf_opt("Darazad::Quorix::CSslStream::GetSockRecvBuf", false); }

int CSslStream::SetSockRecvBuf(unsigned int size) {
    return set_buf_opt("Darazad::Quorix::CSslStream::SetSockRecvBuf", false, size);
}

// The option table of both SetOption forms; `counted` for the form with a
// length.
int CSslStream::set_option(int option, int type, void* value, int len, bool counted) {
    SslSettings& s = m_data->settings;
    switch (option) {
    case 0:
        s.session_mode = static_cast<unsigned int>(type);
        if (s.session_mode & SSL_SESSION_BY_INDEX)
            s.session_index = value != nullptr ? *static_cast<const unsigned int*>(value) : 0;
        return 0;
    case 1:
        s.TakeCert(type, static_cast<CSslX509*>(value));
        return 0;
    case 3:
        return s.SetCipherList(type, value, len, counted);
    case 4:
        s.timeout_type = type;
        if (type == 0 && value != nullptr)
            s.timeout_ms = *static_cast<const int*>(value);
        return 0;
    case 5:
        return s.SetPassword(value, len, counted);
    case 6:
        return s.SetServerName(value);
    default:
        OSTRA_LOG(LOG_WARN, "this:%p %s : Unknown Option %d Type %d !\n", static_cast<void*>(this),
                  "Darazad::Quorix::CSslStream::SetOption", option, type);
        return 0;
    }
}

// The client handshake over `stream`, bounded by `deadline_ms` (0: none).
int CSslStream::connect_within(CSockStream* stream, unsigned long long deadline_ms) {
    static const char* const kMethod = "Darazad::Quorix::CSslStream::Connect";
    SSslStreamData& d = *m_data;
    if (d.m_ctx != nullptr || d.m_ssl != nullptr) {
        OSTRA_LOG(LOG_FATAL, "this:%p %s : assertion failed: m_ctx == NULL && m_ssl == NULL\n",
                  static_cast<void*>(this), kMethod);
        return -1;
    }
    stream->SetBlockOpt(true);
    if (prepare_client(stream, kMethod) != 0)
        return -1;
    const int fd = stream->GetHandle();
    set_sock_timeout(deadline_ms);
    ERR_clear_error();
    errno = 0;
    const int r = SSL_connect(d.m_ssl);
    const int err = errno;
    set_sock_timeout(0);
    if (r == 1) {
        save_session();
        stream->SetBlockOpt(false);
        if (Attach(fd) != 0) {
            OSTRA_LOG(LOG_WARN, "this:%p %s : Attach sockfd failed, m_sockfd: %d, sockfd :%d\n",
                      static_cast<void*>(this), kMethod, m_sockfd, fd);
            drop_session_objects();
            return -1;
        }
        stream->Detach();
        delete stream;
        return 0;
    }
    const SslOutcome o = sslOutcome(d.m_ssl, r, err);
    const unsigned long first = ERR_peek_error();
    const std::string text = sslErrorText();
    OSTRA_LOG(LOG_WARN, "this:%p SSL_connect failed, fd[%d] return:%d, SSL_get_error: %d, errno:%d, %s, %s\n",
              static_cast<void*>(this), fd, r, o.cls, err, strerror(err), text.c_str());
    OSTRA_LOG(LOG_WARN, "this:%p SSL_state_string_long: %s\n", static_cast<void*>(this),
              SSL_state_string_long(d.m_ssl));
    char buf[256];
    ERR_error_string_n(first, buf, sizeof buf);
    OSTRA_LOG(LOG_WARN, "this:%p ERR_error_string: %s\n", static_cast<void*>(this), buf);
    drop_session_objects();
    return -1;
}

// Context and session of a client handshake over `stream`: certificates,
// cipher list, server name with its host check, and the cached session
// offered. 0, or -1 after the log line with nothing left behind.
int CSslStream::prepare_client(CSockStream* stream, const char* kMethod) {
    SSslStreamData& d = *m_data;
    if (init_ssl_ctx() != 0) {
        OSTRA_LOG(LOG_WARN, "this:%p %s : init ssl_ctx_st error! errno:%d, %s\n", static_cast<void*>(this), kMethod,
                  errno, strerror(errno));
        return -1;
    }
    const int fd = stream->GetHandle();
    if (init_ssl(fd) != 0) {
        OSTRA_LOG(LOG_WARN, "this:%p %s : init ssl_st error! errno:%d, %s\n", static_cast<void*>(this), kMethod, errno,
                  strerror(errno));
        drop_session_objects();
        return -1;
    }
    SslSettings& s = d.settings;
    if (SSL_set_cipher_list(d.m_ssl, s.CipherList()) != 1) {
        OSTRA_LOG(LOG_WARN, "this:%p %s : Cipher List Rule Set Wrong! errno:%d, %s\n", static_cast<void*>(this),
                  kMethod, errno, strerror(errno));
        ERR_clear_error();
    }
    if (!s.server_name.empty()) {
        if (SSL_set_tlsext_host_name(d.m_ssl, s.server_name.c_str()) != 1) {
            OSTRA_LOG(LOG_WARN, "this:%p Unable to set TLS servername extension.\n", static_cast<void*>(this));
            ERR_clear_error();
        }
        // Verification that was asked for also checks that the certificate
        // names the host.
        if (s.cert_flags & SSL_CERT_VERIFY_PEER) {
            if (is_ip_literal(s.server_name))
                X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(d.m_ssl), s.server_name.c_str());
            else
                SSL_set1_host(d.m_ssl, s.server_name.c_str());
        }
    }
    set_session(stream);
    return 0;
}

int CSslStream::init_ssl_ctx() {
    static const char* const kMethod = "Darazad::Quorix::CSslStream::init_ssl_ctx";
    SSL_CTX* ctx = sslNewContext(TLS_client_method(), this, kMethod);
    if (ctx == nullptr)
        return -1;
    m_data->m_ctx = ctx;
    if (certificate_setup() != 0) {
        SSL_CTX_free(ctx);
        m_data->m_ctx = nullptr;
        return -1;
    }
    sslSetWriteMode(ctx);
    return session_setup();
}

int CSslStream::init_ssl(int fd) {
    SSslStreamData& d = *m_data;
    SSL* ssl = sslNewSession(d.m_ctx, fd);
    if (ssl == nullptr) {
        OSTRA_LOG(LOG_WARN, "this:%p init ssl_st error! fd[%d], errno:%d,%s\n", static_cast<void*>(this), fd, errno,
                  strerror(errno));
        ERR_clear_error();
        return -1;
    }
    SSL_set_app_data(ssl, &d);
    d.m_ssl = ssl;
    return 0;
}

int CSslStream::certificate_setup() {
    static const char* const kMethod = "Darazad::Quorix::CSslStream::certificate_setup";
    SSslStreamData& d = *m_data;
    SslSettings& s = d.settings;
    sslInstallPassword(d.m_ctx, s);
    if (s.cert_flags & SSL_CERT_VERIFY_PEER)
        SSL_CTX_set_verify(d.m_ctx, SSL_VERIFY_PEER, nullptr);
    bool presented = false;
    if (sslUseCertObject(d.m_ctx, s, this, kMethod, true, presented) != 0)
        return -1;
    if (presented || !s.has_pem_dir)
        return 0;
    std::string cert, key;
    if (!sslPemFilesOf(s, cert, key, this, kMethod))
        return -1;
    if (access(cert.c_str(), F_OK) != 0 || access(key.c_str(), F_OK) != 0) {
        OSTRA_LOG(LOG_WARN, "this:%p cacert.pem or privkey.pem is inexistent!\n", static_cast<void*>(this));
        return 0;
    }
    return sslUsePemFiles(d.m_ctx, cert, key, this, kMethod);
}

// Mapped onto OpenSSL 3's named calls: cache mode 0x301 is
// SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL, 0 is
// SSL_SESS_CACHE_OFF, option 0x4000 is SSL_OP_NO_TICKET.
int CSslStream::session_setup() {
    SSL_CTX* ctx = m_data->m_ctx;
    const unsigned int mode = m_data->settings.session_mode;
    SSL_CTX_set_session_cache_mode(ctx,
                                   mode != 0 ? SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL : SSL_SESS_CACHE_OFF);
    if (!(mode & SSL_SESSION_TICKETS))
        SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
    if (mode != 0)
        SSL_CTX_sess_set_new_cb(ctx, on_new_session);
    return 0;
}

// Bounds every handshake read and write by `deadline_ms` (0: no bound),
// so the whole handshake ends by it.
void CSslStream::set_sock_timeout(unsigned long long deadline_ms) {
    sslSocketBioDeadline(SSL_get_rbio(m_data->m_ssl), deadline_ms);
}

// Forms the key of this connect and offers the session cached under it.
void CSslStream::set_session(CSockStream* stream) {
    static const char* const kMethod = "Darazad::Quorix::CSslStream::set_session";
    SSslStreamData& d = *m_data;
    const SslSettings& s = d.settings;
    d.session_offered = false;
    d.session_saved = false;
    d.index_drawn = false;
    d.reuse = false;
    d.key_base.clear();
    if (s.session_mode == 0)
        return;
    d.cache = (s.session_mode & SSL_SESSION_BY_ID) ? d.cache_id : d.cache_ticket;
    if (!(s.session_mode & SSL_SESSION_BY_INDEX)) {
        CSockAddrStorage remote;
        if (stream->GetRemoteAddr(&remote) != 0) {
            OSTRA_LOG(LOG_WARN, "this:%p %s: GetRemoteAddr failed! sockfd : %d\n", static_cast<void*>(this), kMethod,
                      stream->GetHandle());
            return;
        }
        char ip[128];
        if (remote.GetIpStr(ip, sizeof ip) == nullptr || remote.GetRealType() == 0)
            return;
        d.key_base = std::string(ip) + ":" + std::to_string(remote.IsValid() ? remote.GetPort() : 0);
    }
    d.reuse = true;
    if ((s.session_mode & SSL_SESSION_BY_INDEX) && s.session_index == 0)
        return;
    if (SSL_SESSION* cached = d.cache->GetSession(session_key(d).c_str())) {
        d.session_offered = true;
        SSL_set_session(d.m_ssl, cached);
        SSL_SESSION_free(cached); // the session object holds its own reference now
    }
}

// After a successful handshake: a server that declined the offered session
// leaves it in the cache no longer; with keys by index the index of a new
// session is drawn now, so that GetOption reports it at once.
void CSslStream::save_session() {
    SSslStreamData& d = *m_data;
    if (!d.reuse || d.settings.session_mode == 0)
        return;
    if (d.session_offered && !SSL_session_reused(d.m_ssl) && !d.session_saved)
        d.cache->RemoveSession(session_key(d).c_str());
    if ((d.settings.session_mode & SSL_SESSION_BY_INDEX) && !d.session_offered && !d.index_drawn) {
        d.settings.session_index = d.cache->NewIndex();
        d.index_drawn = true;
    }
}

void CSslStream::drop_session_objects() {
    SSslStreamData& d = *m_data;
    SSL_free(d.m_ssl);
    SSL_CTX_free(d.m_ctx);
    d.m_ssl = nullptr;
    d.m_ctx = nullptr;
    d.retry_len = 0;
    d.want_read = false;
    ERR_clear_error();
}

// The connection's descriptor, handed over by the acceptor. On failure the
// descriptor goes back to `stream`, which is deleted with it: nothing is
// left open.
int CSslStream::SetStream(CSockStream* stream) {
    static const char* const kMethod = "Darazad::Quorix::CSslStream::SetStream";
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
    return 0;
}

int CSslStream::SetSsl(ssl_st* ssl) {
    static const char* const kMethod = "Darazad::Quorix::CSslStream::SetSsl";
    if (m_data->m_ctx != nullptr || m_data->m_ssl != nullptr) {
        OSTRA_LOG(LOG_FATAL, "this:%p %s : assertion failed: m_ctx == NULL && m_ssl == NULL\n",
                  static_cast<void*>(this), kMethod);
        return -1;
    }
    if (ssl == nullptr)
        return -1;
    m_data->m_ssl = ssl;
    return 0;
}

} // namespace Quorix
} // namespace Darazad
