#include <Quorix/CSslDgram.h>

#include "Core/StartupList.h"
#include "Socket/Addr/AddrText.h"
#include "Socket/Addr/NativeAddr.h"
#include "Socket/Tls/CSessionCache.h"
#include "Socket/Tls/SslContext.h"
#include "Socket/Tls/SslDgramBio.h"
#include "Socket/Tls/SslDgramData.h"
#include "Socket/Tls/SslDgramServer.h"
#include "Socket/Tls/TlsLibrary.h"

#include <Quorix/CSockAddrStorage.h>
#include <Quorix/CSockDgram.h>
#include <Quorix/Types.h>

#include <Darazad/Ostra/Log.h>

#include <openssl/err.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>

namespace Darazad {
namespace Quorix {

using Ostra::LOG_ERROR;
using Ostra::LOG_WARN;

CSessionCache CSslDgram::s_cli_sess_cache_id;
CSessionCache CSslDgram::s_cli_sess_cache_ticket;

namespace {

// Binds resumed sessions to the DTLS servers of this library, as OpenSSL
// requires of a server that caches sessions and verifies clients.
const unsigned char kSessionContext[] = "Quorix DTLS server";

// The ticket keys at library start-up. Keys that could not be made only cost
// the servers their shared tickets, so the start-up goes on.
int start_ticket_keys() {
    CSslDgram::Init();
    return 0;
}

const StartupRegistration kStep(StartupOrder::kSocket + 30, {"DTLS ticket keys", &start_ticket_keys, nullptr});

// The address and port of `addr` as text; false when it holds none.
bool address_text(const CSockAddr& addr, char* ip, size_t len, int& port, int& family) {
    const NativeAddr native(addr);
    family = native.storage.ss_family;
    port = native.port();
    if (family == AF_INET)
        return formatIPv4(reinterpret_cast<const sockaddr_in*>(&native.storage)->sin_addr, ip, len);
    if (family == AF_INET6)
        return formatIPv6(reinterpret_cast<const sockaddr_in6*>(&native.storage)->sin6_addr, ip, len);
    return false;
}

// The client's session key: "%s:%d" of the server's address and port (-1
// for the port with session flag bit 1), followed by the verification
// setting, so that a session made without verifying the server is never
// offered by an object that verifies it.
std::string client_key(const SSslDgramData& d, const char* ip, int port) {
    char key[128];
    snprintf(key, sizeof key, "%s:%d", ip, (d.session_flags & 1) ? -1 : port);
    return std::string(key) + ((d.settings.cert_flags & SSL_CERT_VERIFY_PEER) ? "|verify" : "|noverify");
}

CSessionCache& client_cache(const SSslDgramData& d) {
    return (d.settings.session_mode & SSL_SESSION_BY_ID) ? CSslDgram::s_cli_sess_cache_id
                                                         : CSslDgram::s_cli_sess_cache_ticket;
}

// A list that matches nothing leaves OpenSSL with an empty list, which no
// handshake survives: the default list goes back in.
void keep_default_ciphers(SSL* ssl) {
    SSL_set_cipher_list(ssl, OSSL_default_cipher_list());
    ERR_clear_error();
}

// A session of `ctx` over our datagram BIO on `fd`, waiting in the
// handshake; null after the log line.
SSL* new_session(const void* self, SSL_CTX* ctx, int fd, const char* method) {
    BIO* bio = sslDgramBio(fd);
    SSL* ssl = bio != nullptr ? SSL_new(ctx) : nullptr;
    if (ssl == nullptr) {
        const int err = errno;
        OSTRA_LOG(LOG_WARN, "this:%p %s : SSL_new failed, fd[%d], error:%d, %s\n", self, method, fd, err,
                  strerror(err));
        BIO_free(bio);
        ERR_clear_error();
        return nullptr;
    }
    sslDgramBioWait(bio, true);
    SSL_set_bio(ssl, bio, bio); // the session owns the BIO
    return ssl;
}

std::string next_error_text() {
    char buf[256];
    ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
    return buf;
}

} // namespace

int CSslDgram::Init() {
    if (dtlsMakeTicketKeys())
        return 0;
    OSTRA_LOG(LOG_ERROR, "%s : Generate SESSION TICKET KEY  failed\n", "Darazad::Quorix::CSslDgram::Init");
    return -1;
}

CSslDgram::CSslDgram() : CSock(-1, SOCK_KIND_DGRAM), m_data(new SSslDgramData) {
    tlsLibraryStart();
    join_registry();
}

CSslDgram::~CSslDgram() {
    if (m_data->m_ssl != nullptr) {
        ERR_clear_error();
        SSL_shutdown(m_data->m_ssl); // one call: the close alert goes out, no answer is awaited
    }
    drop_session_objects();
    close_socket();
    delete m_data;
}

int CSslDgram::Open(const CSockAddr* local, bool reuse) { return open(local, reuse); }

int CSslDgram::Connect(const CSockAddr* remote, const CSockAddr* local) {
    SSslDgramData& d = *m_data;
    char ip[128];
    int port = 0, family = 0;
    if (remote == nullptr || !address_text(*remote, ip, sizeof ip, port, family)) {
        OSTRA_LOG(LOG_WARN, "this:%p  DTLS GetIpStr from remote failed!\n", static_cast<void*>(this));
        return -1;
    }
    // Without a local address the socket takes the server's family.
    CSockAddrStorage any_v6("::", 0);
    if (open(local != nullptr ? local : (family == AF_INET6 ? &any_v6 : nullptr), false) != 0)
        return -1;
    if (d.udp->SetRemote(remote) != 0) {
        OSTRA_LOG(LOG_WARN, "this:%p  DTLS Client SetRemote address failed!\n", static_cast<void*>(this));
        close_socket();
        return -1;
    }
    d.m_ctx = init_ssl_ctx(0);
    if (d.m_ctx == nullptr || init_connect_ssl() != 0) {
        drop_session_objects();
        close_socket();
        return -1;
    }
    if (d.settings.cipher_mode == 1 && SSL_set_cipher_list(d.m_ssl, d.settings.cipher_list.c_str()) != 1) {
        OSTRA_LOG(LOG_WARN, "this:%p Cipher List Rule Set Wrong，but the procedure will keep on!\n",
                  static_cast<void*>(this));
        keep_default_ciphers(d.m_ssl);
    }
    set_session(d.m_ssl, ip, port);
    sslDgramBioDeadline(SSL_get_rbio(d.m_ssl), d.handshake_ms);
    ERR_clear_error();
    errno = 0;
    const int r = SSL_connect(d.m_ssl);
    const int err = errno;
    if (r == 1) {
        save_session(d.m_ssl, ip, port);
        handshake_done();
        return 0;
    }
    OSTRA_LOG(LOG_WARN, "this:%p SSL_connect error:%d, ret: %d, errno:%d, %s\n", static_cast<void*>(this),
              SSL_get_error(d.m_ssl, r), r, err, strerror(err));
    OSTRA_LOG(LOG_WARN, "this:%p %s\n", static_cast<void*>(this), SSL_state_string_long(d.m_ssl));
    OSTRA_LOG(LOG_WARN, "this:%p %s\n", static_cast<void*>(this), next_error_text().c_str());
    drop_session_objects();
    close_socket();
    return -1;
}

int CSslDgram::Accept(const CSockAddr* local, bool reuse, const CSockAddr* remote) {
    if (open(local, reuse) != 0)
        return -1;
    if (accept(remote) != 0) {
        close_socket();
        return -1;
    }
    return 0;
}

int CSslDgram::AcceptX(const CSockAddr* remote) {
    if (m_data->udp == nullptr) {
        OSTRA_LOG(LOG_WARN, "this:%p Before invoking AcceptX(), you need to invoke Open() at first!\n",
                  static_cast<void*>(this));
        return -1;
    }
    return accept(remote);
}

int CSslDgram::SetOption(int option, int type, void* value) {
    SSslDgramData& d = *m_data;
    switch (option) {
    case 0:
        d.settings.session_mode = static_cast<unsigned int>(type);
        d.session_flags = value != nullptr ? *static_cast<const unsigned int*>(value) : 0;
        break;
    case 1:
        d.settings.TakeCert(type, static_cast<CSslX509*>(value));
        break;
    case 3:
        d.settings.SetCipherList(type, value, 0, false);
        break;
    case 4:
        // Type 0 (as the TLS stream) or 1 (as the TLS acceptors): `value`
        // holds the limit in ms.
        if ((type == 0 || type == 1) && value != nullptr) {
            const int ms = *static_cast<const int*>(value);
            d.handshake_ms = ms > 0 ? ms : 0;
        }
        break;
    default:
        OSTRA_LOG(LOG_WARN, "this:%p %s : Unknown Option %d Type %d !\n", static_cast<void*>(this),
                  "Darazad::Quorix::CSslDgram::SetOption", option, type);
        break;
    }
    return 0;
}

int CSslDgram::GetSockSendBuf() { return get_buf_opt("Darazad::Quorix::CSslDgram::GetSockSendBuf", true); }

int CSslDgram::SetSockSendBuf(unsigned int size) {
    return set_buf_opt("Darazad::Quorix::CSslDgram::SetSockSendBuf", true, size);
}

int CSslDgram::GetSockRecvBuf() { return get_buf_opt("Darazad::Quorix::CSslDgram::GetSockRecvBuf", false); }

int CSslDgram::SetSockRecvBuf(unsigned int size) {
    return set_buf_opt("Darazad::Quorix::CSslDgram::SetSockRecvBuf", false, size);
}

int CSslDgram::open(const CSockAddr* local, bool reuse) {
    static const char* const kMethod = "Darazad::Quorix::CSslDgram::Open";
    SSslDgramData& d = *m_data;
    if (d.udp != nullptr) {
        OSTRA_LOG(LOG_WARN, "this:%p DTLS connection had been build, open failed!\n", static_cast<void*>(this));
        return -1;
    }
    CSockDgram* udp = new CSockDgram;
    const int r = udp->Open(local, reuse, true);
    if (r != 0) {
        delete udp;
        return r;
    }
    const int fd = udp->GetHandle();
    if (Attach(fd) != 0) {
        OSTRA_LOG(LOG_WARN, "this:%p %s : Attach sockfd failed, m_sockfd: %d, sockfd :%d\n", static_cast<void*>(this),
                  kMethod, m_sockfd, fd);
        udp->Close();
        delete udp;
        return -1;
    }
    d.udp = udp;
    return r;
}

int CSslDgram::accept(const CSockAddr* remote) {
    static const char* const kMethod = "Darazad::Quorix::CSslDgram::AcceptX";
    SSslDgramData& d = *m_data;
    if (option_valid() != 0)
        return -1;
    if (d.m_ssl != nullptr) {
        OSTRA_LOG(LOG_WARN, "this:%p %s : the DTLS session is already established\n", static_cast<void*>(this),
                  kMethod);
        return -1;
    }
    if (remote != nullptr && d.udp->SetRemote(remote) != 0) {
        OSTRA_LOG(LOG_WARN, "this:%p DTLS Server SetRemote failed!\n", static_cast<void*>(this));
        if (!d.udp->IsValid())
            close_socket(); // the failed connect closed it
        return -1;
    }
    d.m_ctx = init_ssl_ctx(1);
    if (d.m_ctx == nullptr)
        return -1;
    SSL_CTX_set_options(d.m_ctx, SSL_OP_CIPHER_SERVER_PREFERENCE);
    if (init_accept_ssl() != 0) {
        drop_session_objects();
        return -1;
    }
    if (d.settings.cipher_mode == 1 && SSL_set_cipher_list(d.m_ssl, d.settings.cipher_list.c_str()) != 1) {
        OSTRA_LOG(LOG_WARN, "this:%p Cipher List Rule Set Wrong!\n", static_cast<void*>(this));
        keep_default_ciphers(d.m_ssl);
    }
    const bool learned = remote == nullptr;
    // The limit covers the wait for the client as well as the handshake.
    sslDgramBioDeadline(SSL_get_rbio(d.m_ssl), d.handshake_ms);
    if (listen_peer() != 0) {
        drop_session_objects();
        return -1;
    }
    ERR_clear_error();
    errno = 0;
    const int r = SSL_accept(d.m_ssl);
    const int err = errno;
    if (r > 0) {
        handshake_done();
        return 0;
    }
    OSTRA_LOG(LOG_WARN, "this:%p SSL_accept error:%d  ret:%d, fd[%d], errno:%d, %s\n", static_cast<void*>(this),
              SSL_get_error(d.m_ssl, r), r, m_sockfd, err, strerror(err));
    OSTRA_LOG(LOG_WARN, "this:%p %s\n", static_cast<void*>(this), SSL_state_string_long(d.m_ssl));
    OSTRA_LOG(LOG_WARN, "this:%p %s\n", static_cast<void*>(this), next_error_text().c_str());
    drop_session_objects();
    if (learned) {
        // Back to an open, unconnected socket for the next AcceptX.
        sockaddr unspec{};
        unspec.sa_family = AF_UNSPEC;
        ::connect(m_sockfd, &unspec, sizeof unspec);
    }
    return -1;
}

int CSslDgram::option_valid() {
    if (m_data->settings.cert != nullptr)
        return 0;
    OSTRA_LOG(LOG_ERROR, "this:%p %s : server need the certificate compulsorily \n", static_cast<void*>(this),
              "Darazad::Quorix::CSslDgram::option_valid");
    return -1;
}

ssl_ctx_st* CSslDgram::init_ssl_ctx(int isServer) {
    static const char* const kMethod = "Darazad::Quorix::CSslDgram::init_ssl_ctx";
    ERR_clear_error();
    SSL_CTX* ctx = SSL_CTX_new(DTLS_method());
    if (ctx == nullptr) {
        OSTRA_LOG(LOG_WARN, "this:%p SSL_CTX_new failed! errno:%d, %s\n", static_cast<void*>(this), errno,
                  strerror(errno));
        return nullptr;
    }
    if (certificate_setup(ctx) != 0) {
        OSTRA_LOG(LOG_WARN, "this:%p certificate_setup failed! errno:%d, %s\n", static_cast<void*>(this), errno,
                  strerror(errno));
        SSL_CTX_free(ctx);
        return nullptr;
    }
    if (isServer && !dtlsInstallCookies(ctx)) {
        OSTRA_LOG(LOG_WARN, "this:%p %s : no cookie secret, the handshake is refused\n", static_cast<void*>(this),
                  kMethod);
        SSL_CTX_free(ctx);
        return nullptr;
    }
    SSL_CTX_set_read_ahead(ctx, 1);
    session_setup(ctx, isServer);
    return ctx;
}

int CSslDgram::certificate_setup(ssl_ctx_st* ctx) {
    static const char* const kMethod = "Darazad::Quorix::CSslDgram::certificate_setup";
    SslSettings& s = m_data->settings;
    sslInstallPassword(ctx, s);
    // Verify mode 3: SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT.
    if (s.cert_flags & SSL_CERT_VERIFY_PEER)
        SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    bool presented = false;
    return sslUseCertObject(ctx, s, this, kMethod, false, presented);
}

// Cache mode 0x302 is SSL_SESS_CACHE_SERVER | SSL_SESS_CACHE_NO_INTERNAL,
// 0x301 SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL, 0
// SSL_SESS_CACHE_OFF; option 0x4000 is SSL_OP_NO_TICKET.
int CSslDgram::session_setup(ssl_ctx_st* ctx, int isServer) {
    static const char* const kMethod = "Darazad::Quorix::CSslDgram::session_setup";
    const unsigned int mode = m_data->settings.session_mode;
    if (mode == 0) {
        SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
    } else if (isServer) {
        SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_SERVER | SSL_SESS_CACHE_NO_INTERNAL);
        dtlsInstallServerCache(ctx);
    } else {
        SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL);
    }
    if (isServer)
        SSL_CTX_set_session_id_context(ctx, kSessionContext, sizeof kSessionContext - 1);
    if (!(mode & SSL_SESSION_TICKETS)) {
        SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
    } else if (isServer && !dtlsInstallTicketKeys(ctx)) {
        OSTRA_LOG(LOG_WARN, "this:%p %s : session-ticket mechanism failed with the initial ticket-keys\n",
                  static_cast<void*>(this), kMethod);
    }
    return 0;
}

// The socket is connected to the server: the BIO sends to it alone.
int CSslDgram::init_connect_ssl() {
    static const char* const kMethod = "Darazad::Quorix::CSslDgram::init_connect_ssl";
    SSslDgramData& d = *m_data;
    d.udp->SetBlockOpt(true);
    const int fd = m_sockfd;
    sockaddr_storage peer{};
    socklen_t peer_len = sizeof peer;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_len) != 0) {
        OSTRA_LOG(LOG_WARN, "this:%p %s : getpeername fd[%d], error:%d, %s\n", static_cast<void*>(this), kMethod, fd,
                  errno, strerror(errno));
        return -1;
    }
    SSL* ssl = new_session(this, d.m_ctx, fd, kMethod);
    if (ssl == nullptr)
        return -1;
    BIO* bio = SSL_get_rbio(ssl);
    sslDgramBioConnected(bio, reinterpret_cast<const sockaddr*>(&peer), peer_len);
    BIO_ctrl(bio, BIO_CTRL_DGRAM_MTU_DISCOVER, 0, nullptr);
    d.m_ssl = ssl;
    return 0;
}

int CSslDgram::init_accept_ssl() {
    static const char* const kMethod = "Darazad::Quorix::CSslDgram::init_accept_ssl";
    SSslDgramData& d = *m_data;
    const int fd = m_sockfd;
    SSL* ssl = new_session(this, d.m_ctx, fd, kMethod);
    if (ssl == nullptr)
        return -1;
    d.udp->SetBlockOpt(true);
    sockaddr_storage peer{};
    socklen_t peer_len = sizeof peer;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_len) == 0)
        sslDgramBioConnected(SSL_get_rbio(ssl), reinterpret_cast<const sockaddr*>(&peer), peer_len);
    SSL_set_accept_state(ssl);
    d.m_ssl = ssl;
    return 0;
}

// The cookie exchange: waits for a ClientHello that returns the cookie of
// its sender, then connects the socket to that sender, so that the
// handshake and the session hear from it alone. 0 or -1.
int CSslDgram::listen_peer() {
    static const char* const kMethod = "Darazad::Quorix::CSslDgram::AcceptX";
    SSslDgramData& d = *m_data;
    BIO_ADDR* client = BIO_ADDR_new();
    if (client == nullptr)
        return -1;
    int r;
    do {
        ERR_clear_error();
        errno = 0;
        r = DTLSv1_listen(d.m_ssl, client); // 0: a datagram was answered or dropped
    } while (r == 0);
    BIO_ADDR_free(client);
    if (r < 0) {
        const int err = errno;
        OSTRA_LOG(LOG_WARN, "this:%p %s : DTLSv1_listen failed, fd[%d], errno:%d, %s, %s\n", static_cast<void*>(this),
                  kMethod, m_sockfd, err, strerror(err), next_error_text().c_str());
        return -1;
    }
    BIO* bio = SSL_get_rbio(d.m_ssl);
    sockaddr_storage connected{};
    socklen_t connected_len = sizeof connected;
    if (getpeername(m_sockfd, reinterpret_cast<sockaddr*>(&connected), &connected_len) == 0)
        return 0; // connected to the expected peer before
    sockaddr_storage peer{};
    socklen_t peer_len = 0;
    if (!sslDgramBioPeer(bio, peer, peer_len) ||
        ::connect(m_sockfd, reinterpret_cast<const sockaddr*>(&peer), peer_len) != 0) {
        OSTRA_LOG(LOG_WARN, "this:%p %s : connect to the client failed, fd[%d], errno:%d, %s\n",
                  static_cast<void*>(this), kMethod, m_sockfd, errno, strerror(errno));
        return -1;
    }
    sslDgramBioConnected(bio, reinterpret_cast<const sockaddr*>(&peer), peer_len);
    return 0;
}

// Offers the session cached under the client key.
void CSslDgram::set_session(ssl_st* ssl, const char* ip, int port) {
    SSslDgramData& d = *m_data;
    d.session_offered = false;
    if (d.settings.session_mode == 0)
        return;
    if (SSL_SESSION* cached = client_cache(d).GetSession(client_key(d, ip, port).c_str())) {
        d.session_offered = true;
        SSL_set_session(ssl, cached);
        SSL_SESSION_free(cached); // the session object holds its own reference now
    }
}

// Stores the session of a full handshake; one that resumed the offered
// session is in the cache already. A declined offer is replaced, or every
// later connect would offer it again in vain.
void CSslDgram::save_session(ssl_st* ssl, const char* ip, int port) {
    SSslDgramData& d = *m_data;
    if (d.settings.session_mode == 0 || (d.session_offered && SSL_session_reused(ssl)))
        return;
    if (SSL_SESSION* session = SSL_get_session(ssl))
        client_cache(d).SaveSession(session, client_key(d, ip, port).c_str());
}

// Established: Send and Recv never wait.
void CSslDgram::handshake_done() {
    OSTRA_LOG(Ostra::LOG_INFO, "this:%p DTLS handshake done, fd[%d], %s session\n", static_cast<void*>(this), m_sockfd,
              SSL_session_reused(m_data->m_ssl) ? "resumed" : "new");
    sslDgramBioWait(SSL_get_rbio(m_data->m_ssl), false);
    sslDgramBioDeadline(SSL_get_rbio(m_data->m_ssl), 0);
    m_data->udp->SetBlockOpt(false);
    SetBlockOpt(false);
}

void CSslDgram::drop_session_objects() {
    SSslDgramData& d = *m_data;
    SSL_free(d.m_ssl);
    SSL_CTX_free(d.m_ctx);
    d.m_ssl = nullptr;
    d.m_ctx = nullptr;
    ERR_clear_error();
}

// This object forgets the descriptor, the UDP socket closes it.
void CSslDgram::close_socket() {
    SSslDgramData& d = *m_data;
    Detach();
    if (d.udp != nullptr) {
        d.udp->Close();
        delete d.udp;
        d.udp = nullptr;
    }
}

} // namespace Quorix
} // namespace Darazad
