/*
 * Accepts TCP connections and completes the server side of the TLS handshake on them before
 * handing back a stream. Settings are only recorded when they are set; the next accept turns them
 * into an OpenSSL context, which later connections share until a setting marks it stale. Each
 * connection then gets its own session, runs a blocking handshake under a deadline, and is moved
 * into the caller's stream, which ends up non-blocking. A certificate object or a PEM directory
 * has to be configured before the first accept, or every accept fails.
 */
#include <Quorix/CSslAcceptor.h>

#include "Socket/Tls/SslContext.h"
#include "Socket/Tls/SslError.h"
#include "Socket/Tls/SslOptions.h"
#include "Socket/Tls/SslSocketBio.h"
#include "Socket/Tls/SslStreamData.h"
#include "Socket/Tls/TlsLibrary.h"

#include <Quorix/CSockAcceptor.h>
#include <Quorix/CSockAddrStorage.h>
#include <Quorix/CSockStream.h>
#include <Quorix/CSslStream.h>
#include <Quorix/CSslX509.h>
#include <Quorix/Types.h>

#include <Darazad/Ostra/Log.h>

#include <openssl/err.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace Darazad {
namespace Quorix {

using Ostra::LOG_ERROR;
using Ostra::LOG_INFO;
using Ostra::LOG_WARN;

namespace {

constexpr int kDefaultHandshakeMs = 5000;
// Binds resumed sessions to this server, as OpenSSL requires of a server
// that caches sessions and verifies clients.
const unsigned char kSessionContext[] = "Quorix TLS acceptor";

} // namespace

// The listening socket of the record and the acceptor hold one descriptor;
// the record's socket forgets it before the acceptor closes it.
struct SSslAcceptorData {
    CSockAcceptor listener;
    SslSettings settings;
    int verify_peer = 0; // SetCertVerityPeer: 7 or 0
    SSL_CTX* m_ctx = nullptr;
    // A setting changed since the context was built: the next Accept builds
    // it anew (and only then).
    bool stale = true;
    // The cipher list the context was given, and whether it took it: a
    // session of the same list needs no list of its own (parsing one per
    // session is a cost of every handshake).
    std::string ctx_ciphers;
    bool ctx_ciphers_ok = false;

    SSslAcceptorData() { settings.timeout_ms = 0; }
};

CSslAcceptor::CSslAcceptor() : CSock(-1, SOCK_KIND_ACCEPTOR), m_data(new SSslAcceptorData) {
    tlsLibraryStart();
    join_registry();
}

CSslAcceptor::~CSslAcceptor() {
    // Deleting the record destroys the listener too, so it has to let go of the shared descriptor
    // before that.
    m_data->listener.Detach();
    SSL_CTX_free(m_data->m_ctx);
    delete m_data;
}

int CSslAcceptor::Open(const CSockAddr& local) { return Open(local, true); }

int CSslAcceptor::Open(const CSockAddr& local, bool reuse) {
    static const char* const kMethod = "Darazad::Quorix::CSslAcceptor::Open";
    unsigned int type = local.GetType();
    if (type == SOCKADDR_TYPE_STORAGE) {
        // A storage address is judged by the family it holds; an invalid one becomes type 0 and is
        // refused below.
        const CSockAddrStorage& st = static_cast<const CSockAddrStorage&>(local);
        type = st.IsValid() ? st.GetInputType() : 0;
    }
    if (type != SOCKADDR_TYPE_IPV4 && type != SOCKADDR_TYPE_IPV6) {
        OSTRA_LOG(LOG_WARN, "this:%p %s : invalid local addresst type[%u]!\n", static_cast<void*>(this), kMethod, type);
        return -1;
    }
    if (m_sockfd != -1) {
        OSTRA_LOG(LOG_WARN, "this:%p %s : socket fd[%d] has opened, close old first\n", static_cast<void*>(this),
                  kMethod, m_sockfd);
        // Only one of the two holders may close the old descriptor: the listener forgets it, then
        // the acceptor closes it.
        m_data->listener.Detach();
        real_Close();
    }
    if (m_data->listener.Open(local, reuse) != 0) {
        OSTRA_LOG(LOG_WARN, "this:%p %s : ssl open error! error:%d, %s\n", static_cast<void*>(this), kMethod, errno,
                  strerror(errno));
        m_data->listener.Close();
        return -1;
    }
    const int fd = m_data->listener.GetHandle();
    // From here the acceptor holds the listener's descriptor as well. If it cannot, the listener
    // is still the only holder and closes it.
    if (Attach(fd) != 0) {
        OSTRA_LOG(LOG_WARN, "this:%p %s : Attach sockfd failed, m_sockfd: %d, sockfd :%d\n", static_cast<void*>(this),
                  kMethod, m_sockfd, fd);
        m_data->listener.Close();
        return -1;
    }
    return 0;
}

// Takes over the connected stream: failures up to the handshake delete it, so the caller must not
// use it after the call, whatever the result. The order is certificate check, context, session,
// handshake, hand-over.
int CSslAcceptor::Accept(CSslStream& out, CSockStream* stream) {
    static const char* const kMethod = "Darazad::Quorix::CSslAcceptor::Accept";
    if (stream == nullptr) {
        OSTRA_LOG(LOG_ERROR, "this:%p %s stream is NULL\n", static_cast<void*>(this), kMethod);
        return -1;
    }
    if (option_valid() != 0) {
        delete stream;
        return -1;
    }
    // The handshake is a single SSL_accept call, so the socket has to block; on a non-blocking one
    // the call could return before the client has answered.
    stream->SetBlockOpt(true);
    SSslAcceptorData& d = *m_data;
    if (d.m_ctx == nullptr || d.stale) {
        // Drops only the acceptor's reference. Sessions made from the old context hold their own,
        // so connections already accepted carry on with the old settings.
        SSL_CTX_free(d.m_ctx);
        // Cleared before the rebuild, so that a failure to create the new context leaves no
        // dangling pointer for the next accept or the destructor.
        d.m_ctx = nullptr;
        if (init_ssl_ctx() != 0) {
            delete stream;
            return -1;
        }
    }
    SSL* ssl = init_ssl(stream->GetHandle());
    if (ssl == nullptr) {
        delete stream;
        return -1;
    }
    SslSettings& s = d.settings;
    set_cipher_list(ssl, this);
    if (s.timeout_type == 1 && s.timeout_ms != 0) {
        OSTRA_LOG(LOG_INFO, "this:%p Setting the listening timeout to :%dms!\n", static_cast<void*>(this),
                  s.timeout_ms);
    } else {
        OSTRA_LOG(LOG_INFO,
                  "this:%p The user does not specify the listening timeout, will set the default 5s timeout!\n",
                  static_cast<void*>(this));
        // The default is written into the settings, so it also serves later accepts. A limit of
        // type 1 with 0 ms ends up here too and becomes 5000 ms.
        s.timeout_type = 1;
        s.timeout_ms = kDefaultHandshakeMs;
    }
    // The limit bounds the whole handshake, however the client spaces its bytes.
    BIO* bio = SSL_get_rbio(ssl);
    // An absolute end time: with 5000 ms, a handshake begun at 20000 has to finish by 25000. A
    // negative limit counts as 0.
    sslSocketBioDeadline(bio, sslNowMs() + static_cast<unsigned long long>(s.timeout_ms > 0 ? s.timeout_ms : 0));
    // Both error sources are emptied so that the text logged on failure belongs to this handshake
    // and not to an earlier call on the thread.
    ERR_clear_error();
    errno = 0;
    const int r = SSL_accept(ssl);
    // Saved at once, since the calls that follow may change errno before it is logged.
    const int err = errno;
    sslSocketBioDeadline(bio, 0);
    if (r != 1) {
        const std::string text = sslErrorText();
        SSL_free(ssl);
        delete stream;
        OSTRA_LOG(LOG_WARN, "this:%p %s : SSL_accept failed, fd[%d], error:%d, %s, %s\n", static_cast<void*>(this),
                  kMethod, m_sockfd, err, strerror(err), text.c_str());
        return -1;
    }
    // The descriptor first: a stream that cannot take it gets no session.
    if (out.SetStream(stream) != 0) {
        SSL_free(ssl);
        return -1;
    }
    // The session is freed here only when the stream refuses it; the socket stream has already
    // been passed to the caller's object and is not deleted.
    if (out.SetSsl(ssl) != 0) {
        SSL_free(ssl);
        return -1;
    }
    out.SetBlockOpt(false);
    return 0;
}

int CSslAcceptor::Accept(CSslStream& out, CSockAddr* peer) {
    // The listening socket is made blocking, so the call waits for a connection to arrive.
    m_data->listener.SetBlockOpt(true);
    CSockStream* stream = m_data->listener.Accept(peer);
    if (stream == nullptr)
        return -1;
    return Accept(out, stream);
}

// On success the caller owns the returned stream; any failure deletes it and gives null.
CSslStream* CSslAcceptor::Accept(CSockAddr* peer) {
    CSslStream* out = new CSslStream;
    if (Accept(*out, peer) != 0) {
        delete out;
        return nullptr;
    }
    return out;
}

int CSslAcceptor::SetPemPath(const char* dir) {
    m_data->stale = true;
    return m_data->settings.SetPemDir(dir);
}

void CSslAcceptor::SetCertVerityPeer(bool verify) {
    // The three flags add up to 7 (1 + 2 + 4): request a certificate, fail without one, and ask
    // only on the first handshake.
    m_data->verify_peer = verify ? (SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT | SSL_VERIFY_CLIENT_ONCE) : 0;
    m_data->stale = true;
}

int CSslAcceptor::SetOption(int option, int type, void* value) { return set_option(option, type, value, 0, false); }

int CSslAcceptor::SetOption(int option, int type, void* value, int len) {
    return set_option(option, type, value, len, true);
}

int CSslAcceptor::GetSockSendBuf() { return get_buf_opt("Darazad::Quorix::CSslAcceptor::GetSockSendBuf", true); }

int CSslAcceptor::SetSockSendBuf(unsigned int size) {
    return set_buf_opt("Darazad::Quorix::CSslAcceptor::SetSockSendBuf", true, size);
}

int CSslAcceptor::GetSockRecvBuf() { return get_buf_opt("Darazad::Quorix::CSslAcceptor::GetSockRecvBuf", false); }

int CSslAcceptor::SetSockRecvBuf(unsigned int size) {
    return set_buf_opt("Darazad::Quorix::CSslAcceptor::SetSockRecvBuf", false, size);
}

// Common end of both SetOption forms; counted tells whether len was really given or is just a
// filler 0. Options that shape the context mark it stale even if the setter reports an error,
// while the time limit and unknown options return early and leave it in use.
int CSslAcceptor::set_option(int option, int type, void* value, int len, bool counted) {
    SslSettings& s = m_data->settings;
    int r = 0;
    switch (option) {
    case 0:
        s.session_mode = static_cast<unsigned int>(type);
        break;
    case 1:
        s.TakeCert(type, static_cast<CSslX509*>(value));
        break;
    case 2:
        // Bits accumulate over calls: 4 followed by 8 leaves 12, which bans both TLS 1.0 and TLS
        // 1.1.
        s.protocol_ban |= type; // bans are never lifted
        break;
    case 3:
        r = s.SetCipherList(type, value, len, counted);
        break;
    case 4:
        s.timeout_type = type;
        // Type 1 with a null value keeps the limit set before.
        if (type == 1 && value != nullptr)
            s.timeout_ms = *static_cast<const int*>(value);
        return 0; // the limit applies per handshake, the context is unaffected
    case 5:
        r = s.SetPassword(value, len, counted);
        break;
    default:
        OSTRA_LOG(LOG_WARN, "this:%p %s : Unknown Option %d Type %d !\n", static_cast<void*>(this),
                  "Darazad::Quorix::CSslAcceptor::SetOption", option, type);
        return 0;
    }
    m_data->stale = true;
    return r;
}

// Checks only that a certificate source was configured; whether it can be loaded shows when the
// context is built.
int CSslAcceptor::option_valid() {
    const SslSettings& s = m_data->settings;
    if (s.has_pem_dir || s.cert != nullptr)
        return 0;
    OSTRA_LOG(LOG_ERROR, "this:%p %s : server need the certificate compulsorily \n", static_cast<void*>(this),
              "Darazad::Quorix::CSslAcceptor::Accept");
    return -1;
}

int CSslAcceptor::init_ssl_ctx() {
    static const char* const kMethod = "Darazad::Quorix::CSslAcceptor::Accept";
    SSL_CTX* ctx = sslNewContext(TLS_server_method(), this, kMethod);
    if (ctx == nullptr)
        return -1;
    // Stored before setup, because the helpers called below reach the context through the record.
    // When the certificate fails it is taken out again, and stale stays true, so the next accept
    // retries.
    m_data->m_ctx = ctx;
    if (certificate_setup() != 0) {
        SSL_CTX_free(ctx);
        m_data->m_ctx = nullptr;
        return -1;
    }
    protocol_ban();
    sslSetWriteMode(ctx);
    session_setup();
    if (!sslServerKeyExchange(ctx))
        OSTRA_LOG(LOG_WARN, "this:%p %s : Error EC CIPHER context!\n", static_cast<void*>(this), kMethod);
    // Remembered with its outcome so that set_cipher_list can skip parsing. A rejected list does
    // not fail the build; its error is cleared and the warning comes with each session.
    m_data->ctx_ciphers = m_data->settings.CipherList();
    m_data->ctx_ciphers_ok = SSL_CTX_set_cipher_list(ctx, m_data->ctx_ciphers.c_str()) == 1;
    ERR_clear_error();
    m_data->stale = false;
    return 0;
}

// The session's cipher list; a list the context was given already is not
// parsed again, and a rejected one is reported for each session as before.
void CSslAcceptor::set_cipher_list(ssl_st* ssl, const void* self) {
    const SSslAcceptorData& d = *m_data;
    const char* list = d.settings.CipherList();
    const bool same = d.ctx_ciphers == list;
    if (same ? d.ctx_ciphers_ok : SSL_set_cipher_list(ssl, list) == 1)
        return;
    OSTRA_LOG(LOG_WARN, "this:%p Cipher List Rule Set Wrong!\n", self);
    ERR_clear_error();
}

int CSslAcceptor::certificate_setup() {
    static const char* const kMethod = "Darazad::Quorix::CSslAcceptor::Accept";
    SSslAcceptorData& d = *m_data;
    SslSettings& s = d.settings;
    // Comes before any key is loaded, since OpenSSL asks for the password while reading an
    // encrypted key.
    sslInstallPassword(d.m_ctx, s);
    // Verify mode 3: SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT.
    if (s.cert_flags & SSL_CERT_VERIFY_PEER)
        SSL_CTX_set_verify(d.m_ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    // Asked-for client verification holds whichever certificate is presented.
    if (d.verify_peer != 0)
        SSL_CTX_set_verify(d.m_ctx, d.verify_peer, nullptr);
    // A certificate object takes precedence: the PEM directory is read only if no object was
    // presented.
    bool presented = false;
    if (sslUseCertObject(d.m_ctx, s, this, kMethod, false, presented) != 0)
        return -1;
    if (presented || !s.has_pem_dir)
        return 0;
    std::string cert, key;
    if (!sslPemFilesOf(s, cert, key, this, kMethod))
        return -1;
    return sslUsePemFiles(d.m_ctx, cert, key, this, kMethod);
}

// The old option bits map to OpenSSL 3's named options: SSL 2.0 no longer
// exists there; SSL_OP_NO_SSLv3, SSL_OP_NO_TLSv1, SSL_OP_NO_TLSv1_1.
void CSslAcceptor::protocol_ban() {
    const int ban = m_data->settings.protocol_ban;
    uint64_t ops = 0;
    if (ban & 2)
        ops |= SSL_OP_NO_SSLv3;
    if (ban & 4)
        ops |= SSL_OP_NO_TLSv1;
    if (ban & 8)
        ops |= SSL_OP_NO_TLSv1_1;
    // Only adds bits to the context. For a ban of 12 these are SSL_OP_NO_TLSv1 and
    // SSL_OP_NO_TLSv1_1; a ban of 0 adds nothing.
    SSL_CTX_set_options(m_data->m_ctx, ops);
}

// Cache mode 2 is SSL_SESS_CACHE_SERVER, 0 SSL_SESS_CACHE_OFF; option
// 0x4000 is SSL_OP_NO_TICKET. Without session reuse no TLS 1.3 tickets are
// issued either.
void CSslAcceptor::session_setup() {
    SSL_CTX* ctx = m_data->m_ctx;
    const unsigned int mode = m_data->settings.session_mode;
    SSL_CTX_set_session_cache_mode(ctx, mode != 0 ? SSL_SESS_CACHE_SERVER : SSL_SESS_CACHE_OFF);
    if (!(mode & SSL_SESSION_TICKETS))
        SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
    if (mode == 0)
        SSL_CTX_set_num_tickets(ctx, 0);
    // The length leaves out the terminating null byte. The resulting 19 bytes fit the 32 that
    // OpenSSL allows for a session id context.
    SSL_CTX_set_session_id_context(ctx, kSessionContext, sizeof kSessionContext - 1);
}

ssl_st* CSslAcceptor::init_ssl(int fd) {
    static const char* const kMethod = "Darazad::Quorix::CSslAcceptor::Accept";
    SSL* ssl = sslNewSession(m_data->m_ctx, fd);
    if (ssl == nullptr) {
        // Copied before the log arguments are built, as those calls may overwrite errno.
        const int err = errno;
        OSTRA_LOG(LOG_WARN, "this:%p %s SSL_new failed, errno:%d, %s, %s\n", static_cast<void*>(this), kMethod, err,
                  strerror(err), sslErrorText().c_str());
    }
    return ssl;
}

// Gives access to the slot itself, so an assignment through it replaces the acceptor's context
// without freeing the old one.
ssl_ctx_st*& CSslAcceptor::ctx_ref() { return m_data->m_ctx; }

const SslSettings& CSslAcceptor::settings() const { return m_data->settings; }

} // namespace Quorix
} // namespace Darazad
