#pragma once

#include <Quorix/CSock.h>
#include <Quorix/Export.h>

struct ssl_st;     // the TLS library's session, opaque here
struct ssl_ctx_st; // its context

namespace Darazad {
namespace Quorix {

class CSessionCache;
class CSockAddr;
struct SSslDgramData;

/// DTLS over one UDP socket that talks to one peer (IPv4 or IPv6).
///
/// Connect() (client) and Accept() or AcceptX() (server) run the handshake
/// in blocking mode, bounded by option 4 or else by DTLS's own
/// retransmission rules (about 8 minutes against a silent peer); afterwards
/// the socket is non-blocking: Send() and Recv() return 0 when they would
/// have to wait. One object serves one peer; a server that talks to several
/// uses one object, and one socket, per peer.
///
/// The server answers a first ClientHello with a HelloVerifyRequest that
/// carries a cookie (an HMAC of the client's address under a secret of the
/// process), so that a forged sender address gets no more than that small
/// answer, and connects its socket to the client that returned the cookie:
/// datagrams from elsewhere never reach the session. Every send is made with
/// MSG_NOSIGNAL. Sessions are reused through class-wide caches; tickets are
/// sealed with keys made once per process by Init(). One thread at a time.
///
/// Options (SetOption()):
/// | option | `type` | `value` |
/// |---|---|---|
/// | 0 session reuse | 0 off; bit 1 session-id cache on the client (else tickets); bit 2 allow tickets | `int*` session flags: bit 1 leaves the port out of the client's key |
/// | 1 certificate | bit 1 verify the peer, bit 2 present the object's certificate | `CSslX509*`, ownership passes |
/// | 3 cipher list | 1 use `value` | OpenSSL cipher-list text |
/// | 4 handshake time limit | 0 or 1 | `int*` milliseconds; Connect(), Accept() and AcceptX(), the wait for the client included, fail with -1 once it has passed; 0 (the default) leaves DTLS's rules |
class QUORIX_EXPORT CSslDgram : public CSock {
public:
    /// Makes the process's ticket keys; the library calls it at start-up.
    /// @return 0 (also when already made), or -1.
    static int Init();
    /// A closed socket (SOCK_KIND_DGRAM).
    CSslDgram();
    /// Shuts the session down and closes the socket.
    ~CSslDgram() override;
    CSslDgram(const CSslDgram&) = delete;
    CSslDgram& operator=(const CSslDgram&) = delete;

    /// Opens the UDP socket (server side, before AcceptX()).
    /// @param local address and port. @param reuse SO_REUSEADDR.
    /// @return 0, or -1.
    int Open(const CSockAddr* local, bool reuse);
    /// Opens a socket, connects it and runs the client handshake.
    /// @param remote the server. @param local address to bind, or null.
    /// @return 0, or -1 (the socket is closed again).
    int Connect(const CSockAddr* remote, const CSockAddr* local);
    /// Open(), then AcceptX(); on failure the socket is closed again.
    /// @param local address and port. @param reuse SO_REUSEADDR.
    /// @param remote the client to take, or null for the first that
    ///        completes the cookie exchange.
    /// @return 0, or -1.
    int Accept(const CSockAddr* local, bool reuse, const CSockAddr* remote);
    /// The server handshake on the opened socket; on failure the socket stays open.
    /// @param remote the client to take, or null for the first that
    ///        completes the cookie exchange.
    /// @return 0, or -1.
    int AcceptX(const CSockAddr* remote);
    /// Sends one record.
    /// @param buf bytes. @param len how many.
    /// @return bytes sent, 0 when it would have to wait, -1 on failure.
    int Send(const char* buf, unsigned int len);
    /// Receives at most one record's decrypted bytes.
    /// @param[out] buf room for @p len bytes. @param len its size.
    /// @return bytes received, 0 when none has arrived, -1 on failure.
    int Recv(char* buf, unsigned int len);
    /// Sets an option (table in the class notes).
    /// @param option the option id. @param type its type bits. @param value its value.
    /// @return 0.
    int SetOption(int option, int type, void* value);
    /// @return the send buffer size in bytes, or -1.
    int GetSockSendBuf();
    /// SO_SNDBUF. @param size bytes. @return 0, or -1.
    int SetSockSendBuf(unsigned int size);
    /// @return the receive buffer size in bytes, or -1.
    int GetSockRecvBuf();
    /// SO_RCVBUF. @param size bytes. @return 0, or -1.
    int SetSockRecvBuf(unsigned int size);

    /// Client sessions of every DTLS object of the process, by session id.
    static CSessionCache s_cli_sess_cache_id;
    /// Client sessions of every DTLS object of the process, as tickets.
    static CSessionCache s_cli_sess_cache_ticket;

private:
    int open(const CSockAddr* local, bool reuse);
    int accept(const CSockAddr* remote);
    int option_valid();
    ssl_ctx_st* init_ssl_ctx(int isServer);
    int certificate_setup(ssl_ctx_st* ctx);
    int session_setup(ssl_ctx_st* ctx, int isServer);
    int init_connect_ssl();
    int init_accept_ssl();
    int listen_peer();
    void set_session(ssl_st* ssl, const char* ip, int port);
    void save_session(ssl_st* ssl, const char* ip, int port);
    void handshake_done();
    void drop_session_objects();
    void close_socket();
    int io_failure(const char* method, const char* what, int ret, unsigned int len, const char* buf);

    SSslDgramData* m_data;
};

} // namespace Quorix
} // namespace Darazad
