#include <Quorix/CProxyAcceptHandler.h>

#include "Core/CNetSock.h"
#include "Core/HandlerState.h"
#include "Socket/Plain/SockReactor.h"
#include "Socket/Tls/SslAsyncAcceptData.h"
#include "Socket/Tls/SslAsyncData.h"
#include "Socket/Tls/SslError.h"
#include "Socket/Tls/SslHandshakeStep.h"
#include "Socket/Tls/SslSocketBio.h"
#include "Socket/Tls/SslStreamData.h"

#include <Quorix/CSockStream.h>
#include <Quorix/CSslAsyncStream.h>
#include <Quorix/Types.h>

#include <Darazad/Ostra/Log.h>

#include <openssl/err.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>

namespace Darazad {
namespace Quorix {

using Ostra::LOG_ERROR;
using Ostra::LOG_INFO;
using Ostra::LOG_WARN;

// Lock order: listen_mu, queue_mu, then the reactor's locks (SslAsyncAcceptData.h).

namespace {

constexpr int kDefaultHandshakeMs = 5000;

// A table entry made before the queue lock is taken: its allocation may
// wait for the allocator's own lock.
SProxyAcceptData::SynTable::node_type pending_node(int fd, const SProxyAcceptData::Pending& pending) {
    SProxyAcceptData::SynTable one;
    one.emplace(fd, pending);
    return one.extract(one.begin());
}

// The peer of an accepted connection as the cap's key: IPv6, an IPv4
// address mapped. False when it cannot be read.
bool peer_key(int fd, SProxyAcceptData::AddrKey& key) {
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0)
        return false;
    key.fill(0);
    if (peer.ss_family == AF_INET) {
        key[10] = key[11] = 0xff;
        memcpy(&key[12], &reinterpret_cast<const sockaddr_in*>(&peer)->sin_addr, 4);
        return true;
    }
    if (peer.ss_family == AF_INET6) {
        memcpy(key.data(), &reinterpret_cast<const sockaddr_in6*>(&peer)->sin6_addr, 16);
        return true;
    }
    return false;
}

// Under the queue lock: counts a new handshake against its address's cap;
// false when the address has as many in flight as the cap allows.
bool admit_locked(SProxyAcceptData& a, SProxyAcceptData::Pending& p) {
    const unsigned int cap = a.per_addr_cap.load(std::memory_order_relaxed);
    if (cap == 0)
        return true;
    unsigned int& n = a.in_flight[p.addr];
    if (n >= cap)
        return false;
    ++n;
    p.counted = true;
    return true;
}

// Under the queue lock: the handshake left `syntable`.
void release_locked(SProxyAcceptData& a, SProxyAcceptData::Pending& p) {
    if (!p.counted)
        return;
    p.counted = false;
    auto it = a.in_flight.find(p.addr);
    if (it != a.in_flight.end() && --it->second == 0)
        a.in_flight.erase(it);
}

// The proxy whose application handler this thread is calling: a withdrawal
// made from inside that call does not wait for itself.
thread_local const CProxyAcceptHandler* t_calling = nullptr;

} // namespace

CProxyAcceptHandler::CProxyAcceptHandler() : m_data(new SProxyAcceptData) {}

CProxyAcceptHandler::~CProxyAcceptHandler() {
    cleanUpTheQueue();
    {
        std::lock_guard<Ostra::CMutex> lock(m_data->queue_mu);
        for (auto& [fd, stream] : m_data->retired)
            delete stream;
        m_data->retired.clear();
    }
    m_data->listener.Close(); // it has let go of the descriptor if the acceptor went first
    OSTRA_LOG(LOG_INFO, "this:%p destroy CProxyAcceptHandler\n", static_cast<void*>(this));
    delete m_data;
}

int CProxyAcceptHandler::handle_input(int fd) {
    if (fd == m_data->listener.GetHandle())
        return accept_new();
    return handshake_step(fd);
}

int CProxyAcceptHandler::handle_exception(int fd) {
    if (fd != m_data->listener.GetHandle())
        return drop(fd, "The connection socket is exception, sockfd: %d\n");
    OSTRA_LOG(LOG_WARN, "The listening socket is exception, sockfd: %d\n", fd);
    return call_user(0, "this:%p handle_exception obj_id:%I64d, handle sock net event not found obj: %p\n");
}

int CProxyAcceptHandler::handle_input_timeout(int fd) {
    if (fd != m_data->listener.GetHandle())
        return drop(fd, "The connection socket is timeout, sockfd: %d\n");
    OSTRA_LOG(LOG_WARN, "The listening socket is timeout, sockfd: %d\n", fd);
    return call_user(1, "this:%p handle_input_timeout obj_id:%I64d, handle sock net event not found obj: %p\n");
}

int CProxyAcceptHandler::handle_close(CNetHandler*) {
    delete this;
    return 0;
}

CSslAsyncStream* CProxyAcceptHandler::Accept(CSockAddr* peer) {
    CSslAsyncStream* s = nullptr;
    {
        std::lock_guard<Ostra::CMutex> lock(m_data->queue_mu);
        if (m_data->estable.empty())
            return nullptr;
        s = m_data->estable.front();
        m_data->estable.pop_front();
        resume_listener_locked();
    }
    if (peer != nullptr)
        s->GetRemoteAddr(peer);
    return s;
}

int CProxyAcceptHandler::SetBacklog(unsigned int backlog) {
    std::lock_guard<Ostra::CMutex> lock(m_data->queue_mu);
    m_data->backlog = backlog;
    return 0;
}

int CProxyAcceptHandler::SetPemPath(const char* dir) {
    if (dir == nullptr) {
        OSTRA_LOG(LOG_ERROR, "this:%p %s : invalid path\n", static_cast<void*>(this),
                  "Darazad::Quorix::CProxyAcceptHandler::SetPemPath");
        return -1;
    }
    return m_data->engine.SetPemPath(dir);
}

void CProxyAcceptHandler::SetCertVerityPeer(bool verify) { m_data->engine.SetCertVerityPeer(verify); }

int CProxyAcceptHandler::SetOption(int option, int type, void* value) {
    if (option == 7 || option == 8)
        return set_accept_option(option, type);
    return m_data->engine.SetOption(option, type, value);
}

int CProxyAcceptHandler::SetOption(int option, int type, void* value, int len) {
    if (option == 7 || option == 8)
        return set_accept_option(option, type);
    return m_data->engine.SetOption(option, type, value, len);
}

// Options of the accepting side, not of the TLS context: 7 the cap on
// handshakes from one address (`type`, 0 none), 8 TCP_NODELAY on the
// accepted connections (`type` not 0).
int CProxyAcceptHandler::set_accept_option(int option, int type) {
    if (option == 7)
        m_data->per_addr_cap.store(type > 0 ? static_cast<unsigned int>(type) : 0, std::memory_order_relaxed);
    else
        m_data->no_delay.store(type != 0, std::memory_order_relaxed);
    return 0;
}

int CProxyAcceptHandler::SslAccept(CSslAsyncStream* stream) {
    static const char* const kMethod = "Darazad::Quorix::CProxyAcceptHandler::SslAccept";
    SSL*& ssl = stream->m_data->engine.m_data->m_ssl;
    if (ssl == nullptr) {
        OSTRA_LOG(LOG_WARN, "this:%p %s : Accept failed!, ssl :%p\n", static_cast<void*>(this), kMethod,
                  static_cast<void*>(ssl));
        return -1;
    }
    const SslStepResult o = sslHandshakeStep(ssl, SSL_accept);
    const int err = o.err;
    if (o.cls == 0)
        return 0;
    if (o.cls == SSL_ERROR_WANT_READ || o.cls == SSL_ERROR_WANT_WRITE) {
        stream->m_data->want_write = o.cls == SSL_ERROR_WANT_WRITE;
        OSTRA_LOG(LOG_INFO, "this:%p Accepting ssl connection!\n", static_cast<void*>(this));
        return -1;
    }
    const std::string text = sslErrorText();
    SSL_free(ssl);
    ssl = nullptr;
    OSTRA_LOG(LOG_WARN, "this:%p %s : SSL_accept failed, fd :%d, error:%d, %s, %s\n", static_cast<void*>(this), kMethod,
              stream->GetHandle(), err, strerror(err), text.c_str());
    return -2;
}

bool CProxyAcceptHandler::checkBacklogIsFull() {
    std::lock_guard<Ostra::CMutex> lock(m_data->queue_mu);
    return backlog_full_locked();
}

void CProxyAcceptHandler::notifyUser() {
    call_user(2, "this:%p notifyUser obj_id:%I64d, handle sock net event not found obj: %p\n");
}

int CProxyAcceptHandler::doProxyRegister(CNetHandler* handler, CSock& sock, unsigned int mask, int timeout) {
    std::lock_guard<Ostra::CMutex> lock(m_data->queue_mu);
    m_data->user = handler;
    m_data->user_id = handler->GetID();
    m_data->user_timeout = timeout;
    m_data->listen_paused = false;
    if (CNetSock::generalRegisterSock(this, ReactorRef(sock), mask, timeout) == 0 && (mask & MASK_READ))
        m_data->user_registered = true;
    return -1;
}

int CProxyAcceptHandler::doProxyUnregisterSock(CNetHandler* handler, CSock& sock, unsigned int mask) {
    std::lock_guard<Ostra::CMutex> lock(m_data->queue_mu);
    if (handler != m_data->user)
        return -1;
    CNetSock::generalUnregisterSock(this, ReactorRef(sock), mask);
    if (mask & MASK_READ)
        m_data->user_registered = false;
    return -1;
}

int CProxyAcceptHandler::doProxyRemoveSock(CNetHandler* handler, CSock& sock) {
    {
        std::lock_guard<Ostra::CMutex> lock(m_data->queue_mu);
        if (handler != m_data->user)
            return -1;
        CNetSock::generalRemoveSock(this, ReactorRef(sock));
        m_data->user = nullptr; // the application lets the acceptor go: no more calls start
        m_data->user_registered = false;
    }
    cleanUpTheQueue();
    return -1;
}

// New connections of the listening descriptor, as many as the backlog
// leaves room for. With it full the listener's Read interest is withdrawn:
// a readable listener would otherwise come back to every worker at once;
// Accept and every ended handshake give it back once there is room.
int CProxyAcceptHandler::accept_new() {
    SProxyAcceptData& a = *m_data;
    for (;;) {
        {
            std::lock_guard<Ostra::CMutex> lock(a.queue_mu);
            if (backlog_full_locked()) {
                if (!a.listen_paused && a.user_registered) {
                    CNetSock::generalUnregisterSock(this, ReactorRef(a.listener), MASK_READ);
                    a.listen_paused = true;
                }
                return 0;
            }
        }
        CSockStream* tcp = new CSockStream;
        int r;
        {
            // The descriptor cannot be withdrawn under the accept.
            std::lock_guard<std::mutex> lock(a.listen_mu);
            r = a.listener.GetHandle() == -1 ? -1 : a.listener.Accept(*tcp, nullptr);
        }
        if (r != 0) { // nothing pending, or out of descriptors (logged and rate-limited there)
            delete tcp;
            return 0;
        }
        tcp->SetBlockOpt(false);
        if (a.no_delay.load(std::memory_order_relaxed))
            tcp->SetSockNoDelay(true);
        const int fd = tcp->GetHandle();
        SProxyAcceptData::Pending pending{nullptr, 0, {}, false};
        if (a.per_addr_cap.load(std::memory_order_relaxed) != 0 && peer_key(fd, pending.addr)) {
            std::lock_guard<Ostra::CMutex> lock(a.queue_mu);
            if (!admit_locked(a, pending)) {
                // A flood from a few addresses must not fill the backlog
                // that every other client waits behind; refused before
                // anything is made for it.
                OSTRA_LOG(LOG_WARN,
                          "this:%p %s : %u handshakes from the peer of fd %d are running, the connection is refused\n",
                          static_cast<void*>(this), "Darazad::Quorix::CProxyAcceptHandler::handle_input",
                          a.per_addr_cap.load(std::memory_order_relaxed), fd);
                delete tcp;
                continue;
            }
        }
        CSslAsyncStream* conn = initSslSession(tcp);
        if (conn == nullptr) {
            {
                std::lock_guard<Ostra::CMutex> lock(a.queue_mu);
                release_locked(a, pending);
            }
            notifyUser();
            return -1;
        }
        const unsigned long long limit = static_cast<unsigned long long>(handshake_ms());
        pending.stream = conn;
        pending.deadline_ms = sslNowMs() + limit;
        SProxyAcceptData::SynTable::node_type node = pending_node(fd, pending);
        {
            std::lock_guard<Ostra::CMutex> lock(a.queue_mu);
            if (a.user == nullptr) { // withdrawn while it was accepted: nobody would take it
                release_locked(a, node.mapped());
                delete conn;
                return 0;
            }
            auto placed = a.syntable.insert(std::move(node));
            if (!placed.inserted) {
                OSTRA_LOG(LOG_WARN, "%s : The key value already exists in the syntable!, m_sockfd :%d\n",
                          "Darazad::Quorix::CProxyAcceptHandler::handle_input", fd);
                release_locked(a, placed.position->second);
                placed.position->second = placed.node.mapped();
            }
        }
        // Registered outside the lock every handshake step takes (the entry
        // into the multiplexer is a system call); a withdrawal meanwhile has
        // retired the connection, and its registration goes again here.
        const bool armed =
            CNetSock::generalRegisterSock(this, ReactorRef(*conn), MASK_READ, static_cast<int>(limit * 1000)) == 0;
        std::lock_guard<Ostra::CMutex> lock(a.queue_mu);
        if (a.retired.count(fd) != 0) {
            CNetSock::generalRemoveSock(this, ReactorRef(*conn));
        } else if (!armed) {
            auto it = a.syntable.find(fd);
            if (it != a.syntable.end()) {
                release_locked(a, it->second);
                a.syntable.erase(it);
            }
            delete conn; // this handler is closing: the connection cannot be served
        }
    }
}

// One event of a connection in handshake. The step runs outside the queue
// lock: a connection's events come one at a time, and a withdrawn one is
// only moved to the retired table, never freed under its step.
int CProxyAcceptHandler::handshake_step(int fd) {
    SProxyAcceptData& a = *m_data;
    CSslAsyncStream* conn = nullptr;
    unsigned long long deadline = 0;
    {
        std::lock_guard<Ostra::CMutex> lock(a.queue_mu);
        auto it = a.syntable.find(fd);
        if (it == a.syntable.end()) {
            OSTRA_LOG(LOG_WARN, "this:%p %s : The key value not exists in the syntable!, m_sockfd :%d\n",
                      static_cast<void*>(this), "Darazad::Quorix::CProxyAcceptHandler::handle_input", fd);
            return -1;
        }
        conn = it->second.stream;
        deadline = it->second.deadline_ms;
    }
    const unsigned long long now = sslNowMs();
    if (now >= deadline) // bytes dripping in do not stretch the handshake's own limit
        return drop(fd, "The connection socket is timeout, sockfd: %d\n");
    if (conn->m_data->engine.m_data->m_ssl == nullptr && open_session(conn) != 0)
        return drop(fd, "The connection socket is exception, sockfd: %d\n");
    const bool wanted_write = conn->m_data->want_write;
    const int r = SslAccept(conn);
    std::unique_lock<Ostra::CMutex> lock(a.queue_mu);
    if (r == -1) {
        // The interest follows what the step waits for, when that changed.
        if (conn->m_data->want_write != wanted_write && a.retired.count(fd) == 0) {
            const unsigned int want = conn->m_data->want_write ? MASK_WRITE : MASK_READ;
            CNetSock::generalUnregisterSock(this, ReactorRef(*conn), want ^ (MASK_READ | MASK_WRITE));
            CNetSock::generalRegisterSock(this, ReactorRef(*conn), want, 0);
        }
        const unsigned long long left_us = (deadline - now) * 1000;
        return static_cast<int>(left_us > INT_MAX ? INT_MAX : left_us); // the time-out runs to the deadline
    }
    if (a.retired.count(fd) != 0) {
        if (r == -2) {
            auto it = a.syntable.find(fd);
            if (it != a.syntable.end()) {
                release_locked(a, it->second);
                a.syntable.erase(it);
            }
        }
        OSTRA_LOG(LOG_WARN, "%s : The key value ready to destory!, m_sockfd :%d\n",
                  "Darazad::Quorix::CProxyAcceptHandler::handle_input", fd);
        return r == 0 ? 0 : -1;
    }
    // Out of the tables the connection is this call's alone (a withdrawal
    // looks only at them): its registration and, on failure, the stream go
    // outside the lock every handshake and accept shares. A finished one
    // keeps its registration, parked for the application's to take over in
    // place (no removal and new entry in the multiplexer per connection).
    {
        SProxyAcceptData::SynTable::node_type done = a.syntable.extract(fd); // freed after the unlock
        if (!done.empty())
            release_locked(a, done.mapped());
        ++a.handing_over;
        lock.unlock();
    }
    if (r != 0) {
        CNetSock::generalRemoveSock(this, ReactorRef(*conn));
        delete conn;
        conn = nullptr;
    } else if (CNetSock::ParkSock(this, ReactorRef(*conn)) == 0) {
        conn->m_data->parked = true;
    } else {
        CNetSock::generalRemoveSock(this, ReactorRef(*conn));
    }
    lock.lock();
    --a.handing_over;
    const bool taken = conn != nullptr && a.user != nullptr;
    if (taken) {
        conn->m_data->mode = SSL_ASYNC_USER;
        a.estable.push_back(conn);
    } else {
        resume_listener_locked();
    }
    lock.unlock();
    if (conn != nullptr && !taken)
        delete conn; // withdrawn meanwhile: nobody would take it
    notifyUser();
    return r == 0 ? 0 : -1;
}

// A connection in handshake that failed at socket level or ran out of time:
// its registration goes before the stream (and its descriptor) does.
int CProxyAcceptHandler::drop(int fd, const char* line) {
    std::lock_guard<Ostra::CMutex> lock(m_data->queue_mu);
    auto it = m_data->syntable.find(fd);
    if (it == m_data->syntable.end())
        return -1;
    CSslAsyncStream* conn = it->second.stream;
    release_locked(*m_data, it->second);
    m_data->syntable.erase(it);
    OSTRA_LOG(LOG_WARN, line, fd);
    CNetSock::generalRemoveSock(this, ReactorRef(*conn));
    delete conn;
    resume_listener_locked();
    return -1;
}

// The stream of a new connection, its session still to come: that is made
// by the thread of the first handshake step (open_session), so the
// sessions' allocations spread over the workers' heaps instead of all
// coming from the one thread that accepts.
CSslAsyncStream* CProxyAcceptHandler::initSslSession(CSockStream* stream) {
    static const char* const kMethod = "Darazad::Quorix::CProxyAcceptHandler::initSslSession";
    if (stream == nullptr) {
        OSTRA_LOG(LOG_ERROR, "this:%p %s pStream is NULL\n", static_cast<void*>(this), kMethod);
        return nullptr;
    }
    CSslAcceptor& engine = m_data->engine;
    if (engine.option_valid() != 0) {
        delete stream;
        return nullptr;
    }
    SSL_CTX*& ctx = engine.ctx_ref();
    if (ctx == nullptr) {
        if (engine.init_ssl_ctx() != 0) {
            delete stream;
            OSTRA_LOG(LOG_WARN, "this:%p %s : Accept failed!, m_pCtx :%p\n", static_cast<void*>(this), kMethod,
                      static_cast<void*>(ctx));
            return nullptr;
        }
        // Public servers refuse a client's request to renegotiate: each one
        // would cost the server a full handshake.
        SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION);
    }
    CSslAsyncStream* conn = new CSslAsyncStream(false);
    if (conn->SetStream(stream) != 0) {
        delete conn;
        return nullptr;
    }
    return conn;
}

// The server session of an accepted connection, made before its first
// handshake step: 0, or -1 with the failure logged.
int CProxyAcceptHandler::open_session(CSslAsyncStream* conn) {
    static const char* const kMethod = "Darazad::Quorix::CProxyAcceptHandler::initSslSession";
    CSslAcceptor& engine = m_data->engine;
    SSL* ssl = engine.init_ssl(conn->GetHandle());
    if (ssl == nullptr) {
        OSTRA_LOG(LOG_WARN, "this:%p %s : Accept failed!, m_ssl :%p\n", static_cast<void*>(this), kMethod,
                  static_cast<void*>(ssl));
        return -1;
    }
    engine.set_cipher_list(ssl, this);
    sslSocketBioReadAhead(SSL_get_rbio(ssl));
    if (conn->SetSsl(ssl) != 0) { // logged by the stream
        SSL_free(ssl);
        return -1;
    }
    return 0;
}

// Handshakes under way are kept in the retired table (a reactor thread may
// still be in their step); finished connections not yet taken are freed.
void CProxyAcceptHandler::cleanUpTheQueue() {
    std::lock_guard<Ostra::CMutex> lock(m_data->queue_mu);
    for (auto& [fd, pending] : m_data->syntable) {
        CNetSock::generalRemoveSock(this, ReactorRef(*pending.stream));
        release_locked(*m_data, pending);
        m_data->retired[fd] = pending.stream;
    }
    m_data->syntable.clear();
    for (CSslAsyncStream* s : m_data->estable)
        delete s;
    m_data->estable.clear();
}

// The acceptor is going: its registration, its connections and the
// listener's hold on the descriptor end here, before the descriptor closes.
void CProxyAcceptHandler::withdraw() {
    {
        std::lock_guard<Ostra::CMutex> lock(m_data->queue_mu);
        if (m_data->listener.GetHandle() != -1)
            CNetSock::generalRemoveSock(this, ReactorRef(m_data->listener));
        m_data->user = nullptr;
        m_data->user_registered = false;
        m_data->listen_paused = false;
    }
    cleanUpTheQueue();
    {
        // The application may be gone right after this: its calls under way end first.
        std::unique_lock<Ostra::CMutex> lock(m_data->queue_mu);
        const int mine = t_calling == this ? 1 : 0;
        m_data->calls_done.wait(lock, [&] { return m_data->user_calls <= mine; });
    }
    std::lock_guard<std::mutex> lock(m_data->listen_mu);
    m_data->listener.Detach();
}

bool CProxyAcceptHandler::backlog_full_locked() {
    const size_t held = m_data->estable.size() + m_data->syntable.size() + m_data->handing_over;
    if (held <= m_data->backlog)
        return false;
    OSTRA_LOG(LOG_ERROR, "The listening queue is full! m_estable.size :%u, m_syntable.size :%u\n",
              static_cast<unsigned int>(m_data->estable.size()), static_cast<unsigned int>(m_data->syntable.size()));
    return true;
}

// Room again after a pause: the listener's Read interest comes back.
void CProxyAcceptHandler::resume_listener_locked() {
    SProxyAcceptData& a = *m_data;
    if (!a.listen_paused || a.estable.size() + a.syntable.size() + a.handing_over > a.backlog)
        return;
    a.listen_paused = false;
    if (a.user_registered)
        CNetSock::generalRegisterSock(this, ReactorRef(a.listener), MASK_READ, a.user_timeout);
}

int CProxyAcceptHandler::handshake_ms() {
    const SslSettings& s = m_data->engine.settings();
    return s.timeout_type == 1 && s.timeout_ms > 0 ? s.timeout_ms : kDefaultHandshakeMs;
}

// The application's handler, with the listening descriptor: 0 exception,
// 1 input time-out, 2 input (a handshake ended).
// None once the application has removed the acceptor or the acceptor is
// withdrawn; a call under way holds the withdrawal back.
int CProxyAcceptHandler::call_user(int what, const char* missing) {
    SProxyAcceptData& a = *m_data;
    int64_t id;
    const CNetHandler* known;
    {
        std::lock_guard<Ostra::CMutex> lock(a.queue_mu);
        if (a.user == nullptr)
            return -1;
        known = a.user;
        id = a.user_id;
        ++a.user_calls;
    }
    int r = -1;
    if (CNetHandler* user = LookupHandler(id)) {
        const CProxyAcceptHandler* outer = t_calling;
        t_calling = this;
        const int fd = a.listener.GetHandle();
        r = what == 0   ? user->handle_exception(fd)
            : what == 1 ? user->handle_input_timeout(fd)
                        : user->handle_input(fd);
        t_calling = outer;
        user->DecRef();
    } else {
        OSTRA_LOG(LOG_ERROR, missing, static_cast<void*>(this), static_cast<long long>(id),
                  static_cast<const void*>(known));
    }
    std::lock_guard<Ostra::CMutex> lock(a.queue_mu);
    if (--a.user_calls == 0)
        a.calls_done.notify_all();
    return r;
}

} // namespace Quorix
} // namespace Darazad
